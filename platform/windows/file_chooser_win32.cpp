// The system's open-file chooser on Win32 (GetOpenFileNameA); CFileDialog
// on top of it is platform/framework/file_chooser.cpp.
// Before windows.h, whose macros of the same names (WM_CLOSE, IDOK, ...)
// would otherwise replace the names the header declares.
#include "platform/dialog.h"
//
#include <windows.h>
// commdlg.h needs the types windows.h defines.
#include <commdlg.h>

#include <vector>

namespace platform {

std::optional<std::string> SystemFileChooser(const FileChooserRequest& request) {
  // "desc\0pattern\0...\0\0", as the common dialog takes its filters.
  std::string filter;
  for (const auto& [description, pattern] : request.filters) {
    filter += description;
    filter += '\0';
    filter += pattern;
    filter += '\0';
  }
  filter += '\0';
  std::vector<char> path(32768, '\0');  // the longest path Windows has
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = ::GetActiveWindow();
  ofn.lpstrFilter = request.filters.empty() ? nullptr : filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = path.data();
  ofn.nMaxFile = static_cast<DWORD>(path.size());
  ofn.lpstrTitle = request.title.empty() ? nullptr : request.title.c_str();
  ofn.Flags = request.flags;
  if (!::GetOpenFileNameA(&ofn)) return std::nullopt;  // cancelled, or the dialog failed
  return std::string(path.data());
}

}  // namespace platform
