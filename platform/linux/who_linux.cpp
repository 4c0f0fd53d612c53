/*
 * Names the host, the effective user and a path's owner, tests group membership, and looks for a
 * way someone other than root could change a file. Failures come back as values: an empty host or
 * owner name, but a text from RootOnlyProblem, whose empty string means no problem was found.
 */
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/who.h"

namespace platform {

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte stays zero, so a name cut to fit still ends.
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

std::string UserName() {
  const uid_t uid = ::geteuid();
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user missing from the passwd database (a container's numeric uid)
  // is still named by its number.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
    return found->pw_name;
  return "uid " + std::to_string(uid);
}

// True also when the group cannot be looked up; false comes only once it was found.
bool InGroup(const char* group) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrnam_r(group, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return true;
  // getgroups need not list the effective group, so it is compared by itself.
  if (::getegid() == found->gr_gid) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<std::size_t>(i)] == found->gr_gid) return true;
  return false;
}

std::string OwnerOf(const std::string& path) {
  struct stat st {};
  // For a link this is the link's own owner, not its target's.
  if (::lstat(path.c_str(), &st) != 0) return std::string();
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(st.st_uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
    return found->pw_name;
  return "uid " + std::to_string(st.st_uid);
}

std::string RootOnlyProblem(const std::string& path) {
  // Judged on the resolved path, so a link cannot point past the check;
  // the resolved path's folders are each judged in turn.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return path + " cannot be found (" + std::strerror(errno) + ")";
  const std::string real(resolved);
  std::free(resolved);
  auto judge = [](const std::string& p, bool file) -> std::string {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return p + " cannot be examined (" + std::strerror(errno) + ")";
    if (file && !S_ISREG(st.st_mode)) return p + " is not a regular file";
    if (st.st_uid != 0) return p + " is not root's (owner " + OwnerOf(p) + ")";
    // Only the write bits count, so a sticky folder such as /tmp (mode 1777) is refused too.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return p + " may be written by its group or by others";
    return std::string();
  };
  std::string problem = judge(real, true);
  // For /etc/fw/a.conf this judges /etc/fw, /etc and then /, stopping at the first problem. Slash
  // 0 must end the loop by hand: slash - 1 would wrap and rfind would start again from the end.
  for (std::size_t slash = real.rfind('/'); problem.empty() && slash != std::string::npos;
       slash = slash == 0 ? std::string::npos : real.rfind('/', slash - 1)) {
    problem = judge(slash == 0 ? std::string("/") : real.substr(0, slash), false);
  }
  return problem;
}

}  // namespace platform
