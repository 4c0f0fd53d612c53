// The open-file chooser on Win32 (GetOpenFileNameA), and CFileDialog on top
// of it.
// Before windows.h, whose macros of the same names (WM_CLOSE, IDOK, ...)
// would otherwise replace the names the header declares.
#include "platform/dialog.h"
//
#include <windows.h>
// commdlg.h needs the types windows.h defines.
#include <commdlg.h>

#include <vector>

namespace platform {

namespace {

FileChooser& InstalledChooser() {
  static FileChooser chooser;
  return chooser;
}

std::optional<std::string> SystemChooser(const FileChooserRequest& request) {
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

}  // namespace

void SetFileChooser(FileChooser chooser) { InstalledChooser() = std::move(chooser); }

CFileDialog::CFileDialog(bool /*openFileDialog*/, const char* /*defaultExt*/, const char* fileName,
                         std::uint32_t flags, const char* filter, CWnd* /*parent*/) {
  if (fileName != nullptr) m_strPath = fileName;
  m_request.flags = flags;
  m_request.filters = ParseFileFilter(filter);
}

int CFileDialog::DoModal() {
  m_request.title = m_strTitle;
  const FileChooser& chooser = InstalledChooser();
  std::optional<std::string> chosen = chooser ? chooser(m_request) : SystemChooser(m_request);
  if (!chosen) return IDCANCEL;
  m_strPath = *chosen;
  return IDOK;
}

}  // namespace platform
