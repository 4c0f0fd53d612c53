// Where a path's last part begins, by the system's own separators: '/' on
// Linux, where a backslash is an ordinary file-name character; '\\' and '/'
// on Windows. The search walks whole characters of the process code page,
// so the 0x5C trail byte of a double-byte character never separates.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The characters that separate the parts of a path on this system.
std::string_view PathSeparators();

// Index of the last separator in `path`, or -1 when it has none.
int FindLastPathSeparator(std::string_view path);

// The marker an installer leaves beside the programs it installs, where
// the programs' logs, journal and locks go to a data folder of the system
// (Windows: %ProgramData%\fwupgrade) instead of beside the programs, which
// only administrators may change. It lies in the administrators' folder, so
// no operator can remove it; one planted in a folder of one's own sends
// that copy's files to the station's data folder, nowhere else.
inline constexpr char kInstalledDataMarker[] = "fwupgrade-data.txt";

// The data folder of an installed station when `programFolder` holds
// kInstalledDataMarker as a file; empty otherwise (the files stay beside
// the program). Always empty on Linux, where a packaged build names its
// folders when it is built.
std::string InstalledDataFolder(const std::string& programFolder);

}  // namespace platform
