// Who and where a run happens, for the run journal: the machine's name and
// the system user the program runs as. Empty where the system cannot tell.
#pragma once

#include <string>

namespace platform {

// The machine's host name (Linux: gethostname; Windows: the DNS host name).
std::string HostName();

// The login name of the user the process runs as (Linux: the effective
// user's passwd entry, else "uid N"; Windows: GetUserName).
std::string UserName();

// Whether the process belongs to `group` (Linux: its effective or a
// supplementary group; true on systems without such groups, and when the
// system has no group of that name).
bool InGroup(const char* group);

// The login name of the owner of the file at `path` (not followed when a
// link), "" where the system does not tell.
std::string OwnerOf(const std::string& path);

// Why the file at `path` could be changed by someone other than root, ""
// when it cannot: on Linux the file and every folder above it must be
// root's and writable neither by their group nor by others, and the file a
// regular one (a link is judged where it leads, each folder on the way
// too). Windows: "" (the installer's folder rights decide there).
std::string RootOnlyProblem(const std::string& path);

}  // namespace platform
