// The settings file and the result log share the executable's name: its
// path with the extension replaced by ".ini" and ".log". They lie beside
// the executable, unless the build or the installation names folders of
// their own (StationFolders): a packaged station keeps its programs where
// no operator may change them, apart from the files the operators write.
#pragma once

#include <string>

// Path of the settings file; empty until DerivePaths runs.
extern std::string g_strIniPath;
// Path of the result log; empty until DerivePaths runs.
extern std::string g_strLogPath;
// Whether the result log and the journal lie in a station's own data
// folder (a station build's, or an installation's), set by DerivePaths:
// there a board is written only by someone who can record it.
extern bool g_bStationData;

// The group whose members may write a station's records and reach its
// controllers.
inline constexpr char kStationGroup[] = "fwupgrade";

// The executable's path without its extension: without the last '.' of the
// file name and what follows it. Only the file name counts (the text after
// the last '/' or '\\', searched as whole multibyte characters), so a '.' in
// a folder name never cuts the path; a name without a '.', or whose only '.'
// is its first character (a hidden file), keeps the whole path. The path is
// used whole however long it is: cutting it to a 259-character buffer would
// put the files in some other folder.
std::string BasePathOf(const std::string& exePath);

// Folders that take the files instead of the executable's own; an empty one
// leaves its files beside the executable.
struct FileFolders {
  std::string settings;  // the settings file
  std::string data;      // the result log, and so the journal and the lock files beside it
};

// The folders of this build and installation: a station build's own
// (configured FW_SETTINGS_DIR and FW_DATA_DIR), else for the data the
// installer's data folder where the installer left its marker beside the
// program (platform::InstalledDataFolder), else none.
FileFolders StationFolders(const std::string& exePath);

// Sets g_strIniPath and g_strLogPath from the executable's path: its base
// name with ".ini" and ".log", in `folders` where they name one and beside
// the executable otherwise. An empty path (the system could not tell it)
// leaves both empty, so the setting reads as its default and no log is
// written anywhere unexpected.
void DerivePaths(const std::string& exePath, const FileFolders& folders);

// The folder the result log lies in (the station's data folder, or the
// program's own): where alone a program running as root makes the files a
// command line or the settings name. Empty until DerivePaths runs.
std::string DataFolder();

// DerivePaths(exePath, StationFolders(exePath)).
void DerivePaths(const std::string& exePath);
