#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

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

namespace {

std::string WithCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

bool WriteAll(HANDLE h, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>((std::min<std::size_t>)(bytes.size() - done, 1u << 20));
    if (!::WriteFile(h, bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0) return false;
    done += wrote;
  }
  return true;
}

}  // namespace

void ShowText(StdStream stream, const std::string& text, const std::string& title) {
  // Redirected (or a console program's own console): the stream.
  const HANDLE h = HandleOf(stream);
  if (h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN) {
    std::fflush(stream == StdStream::Out ? stdout : stderr);
    if (WriteAll(h, IsTerminal(stream) ? WithCrLf(text) : text)) return;
  }
  // Started from a console: write to it. Its shell does not wait for a
  // window program, so the text follows the prompt it has printed already;
  // the line end before it keeps it off the prompt's line.
  if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
    const HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
    bool written = false;
    if (console != INVALID_HANDLE_VALUE) {
      written = WriteAll(console, WithCrLf("\n" + text));
      ::CloseHandle(console);
    }
    ::FreeConsole();
    if (written) return;
  }
  // No console at all: a message box, the text as it is.
  ::MessageBoxA(nullptr, WithCrLf(text).c_str(), title.c_str(),
                MB_OK | MB_SETFOREGROUND | (stream == StdStream::Err ? MB_ICONERROR : MB_ICONINFORMATION));
}

}  // namespace platform
