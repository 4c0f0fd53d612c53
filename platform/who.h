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

}  // namespace platform
