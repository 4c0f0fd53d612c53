/*
 * Joins uname's system, release and machine names with spaces; a failed call leaves "Linux".
 */
#include <sys/utsname.h>

#include "platform/hid_recorder.h"

namespace platform {

std::string SystemDescription() {
  struct utsname names {};
  if (::uname(&names) != 0) return "Linux";
  return std::string(names.sysname) + " " + names.release + " " + names.machine;
}

}  // namespace platform
