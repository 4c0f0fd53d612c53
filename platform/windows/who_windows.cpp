/*
 * Asks Windows for the computer's name and the current user's name, and gives an empty string when
 * the system returns neither.
 */
#include <windows.h>

#include <string>

#include "platform/who.h"

namespace platform {

std::string HostName() {
  char name[256] = {};
  DWORD size = sizeof name;
  if (!::GetComputerNameExA(ComputerNameDnsHostname, name, &size)) {
    // The failed call may have overwritten the size, so it is set again.
    size = sizeof name;
    if (!::GetComputerNameA(name, &size)) return std::string();
  }
  return std::string(name, size);
}

std::string UserName() {
  char name[257] = {};  // UNLEN + 1
  DWORD size = sizeof name;
  if (!::GetUserNameA(name, &size) || size == 0) return std::string();
  return std::string(name, size - 1);  // the count includes the terminating NUL
}

}  // namespace platform
