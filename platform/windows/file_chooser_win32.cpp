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
  // "desc|pattern|desc|pattern|": pairs, ended by an empty field.
  std::vector<std::string> fields;
  std::string field;
  for (const char* p = filter ? filter : ""; *p != '\0'; ++p) {
    if (*p == '|') {
      fields.push_back(field);
      field.clear();
    } else {
      field += *p;
    }
  }
  // A last pattern without its closing '|' still counts.
  if (!field.empty()) fields.push_back(field);
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    if (fields[i].empty()) break;
    m_request.filters.emplace_back(fields[i], fields[i + 1]);
  }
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
