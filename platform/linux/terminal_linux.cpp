/*
 * Tells whether stdout or stderr is a terminal and how wide, asked afresh each call.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/terminal.h"

namespace platform {
namespace {
int Descriptor(StdStream stream) { return stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO; }
}  // namespace

bool IsTerminal(StdStream stream) { return isatty(Descriptor(stream)) == 1; }

int TerminalColumns(StdStream stream) {
  const int fd = Descriptor(stream);
  if (isatty(fd) != 1) return 0;
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  // Can be 0 too: a terminal whose size was never set reports that.
  return size.ws_col;
}

}  // namespace platform
