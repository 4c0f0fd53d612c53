// The full path of the running executable, with links resolved
// (linux/exepath_linux.cpp: /proc/self/exe). No length limit: a path longer
// than the 259 characters of a Windows buffer is returned whole. Empty when
// the system cannot tell.
#pragma once

#include <string>

namespace platform {

std::string ExecutablePath();

}  // namespace platform
