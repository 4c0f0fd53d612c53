#include <windows.h>
// Needs windows.h first.

#include <aclapi.h>

#include <string>

#include "platform/who.h"
#include "platform/windows/owner_windows.h"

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

// Windows stations give the data folder to their users through its ACL
// (the installer's), not through a group of this name.
bool InGroup(const char* /*group*/) { return true; }

namespace {

// The account of an owner SID as "DOMAIN\\user"; frees the descriptor it
// came with.
std::string OwnerName(PSID owner, PSECURITY_DESCRIPTOR descriptor) {
  char name[256] = {}, domain[256] = {};
  DWORD nameLen = sizeof name, domainLen = sizeof domain;
  SID_NAME_USE use;
  std::string result;
  if (owner && ::LookupAccountSidA(nullptr, owner, name, &nameLen, domain, &domainLen, &use))
    result = domain[0] ? std::string(domain) + "\\" + name : std::string(name);
  ::LocalFree(descriptor);
  return result;
}

}  // namespace

std::string OwnerOf(const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                              nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return std::string();
  return OwnerName(owner, descriptor);
}

std::string win::OwnerOfKernelObject(void* handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(static_cast<HANDLE>(handle), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                        nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return std::string();
  return OwnerName(owner, descriptor);
}

std::string RootOnlyProblem(const std::string&) { return std::string(); }

}  // namespace platform
