// The settings file and the result log lie beside the executable and share
// its name: the executable's path with its extension replaced by ".ini" and
// ".log".
#pragma once

#include <string>

// Path of the settings file; empty until DerivePaths runs.
extern std::string g_strIniPath;
// Path of the result log; empty until DerivePaths runs.
extern std::string g_strLogPath;

// The executable's path without its extension: without the last '.' of the
// file name and what follows it. Only the file name counts (the text after
// the last '/' or '\\', searched as whole multibyte characters), so a '.' in
// a folder name never cuts the path; a name without a '.', or whose only '.'
// is its first character (a hidden file), keeps the whole path. The path is
// used whole however long it is: cutting it to a 259-character buffer would
// put the files in some other folder.
std::string BasePathOf(const std::string& exePath);

// Sets g_strIniPath and g_strLogPath from the executable's path. An empty
// path (the system could not tell it) leaves both empty, so the setting
// reads as its default and no log is written anywhere unexpected.
void DerivePaths(const std::string& exePath);
