#include <windows.h>

#include "platform/terminal.h"

namespace platform {
namespace {
HANDLE HandleOf(StdStream stream) {
  return ::GetStdHandle(stream == StdStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}
}  // namespace

// Only a console screen buffer has a console mode; a pipe or a file has not.
bool IsTerminal(StdStream stream) {
  DWORD mode = 0;
  const HANDLE h = HandleOf(stream);
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

int TerminalColumns(StdStream stream) {
  if (!IsTerminal(stream)) return 0;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(HandleOf(stream), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace platform
