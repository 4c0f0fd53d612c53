/*
 * Tells whether standard output or error is a terminal and how wide it is, and writes text there
 * through stdio, flushed at once.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/terminal.h"

namespace platform {
namespace {
int Descriptor(StdStream stream) { return stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO; }
}  // namespace

bool IsTerminal(StdStream stream) { return isatty(Descriptor(stream)) == 1; }

// 0 means no terminal, a failed size request or a terminal that reports no width.
int TerminalColumns(StdStream stream) {
  const int fd = Descriptor(stream);
  if (isatty(fd) != 1) return 0;
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void ShowText(StdStream stream, const std::string& text, const std::string&) {
  std::FILE* f = stream == StdStream::Out ? stdout : stderr;
  std::fputs(text.c_str(), f);
  std::fflush(f);
}

}  // namespace platform
