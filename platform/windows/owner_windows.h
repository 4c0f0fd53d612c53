// Who owns a Windows object, for the words that say what keeps a lock or a
// file from this program.
#pragma once

#include <string>

namespace platform::win {

// The account that owns the kernel object `handle` (a mutex, an event):
// "DOMAIN\user", or "" where the system does not say.
std::string OwnerOfKernelObject(void* handle);

}  // namespace platform::win
