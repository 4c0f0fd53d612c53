// CFileDialog and the chooser a test installs, the same on every dialog
// framework: compiled into each framework's library (platform/qt,
// platform/windows), whose backend adds SystemFileChooser, the system's own
// open-file dialog.
#include "platform/dialog.h"

namespace platform {

namespace {

FileChooser& InstalledChooser() {
  static FileChooser chooser;
  return chooser;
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
  std::optional<std::string> chosen = chooser ? chooser(m_request) : SystemFileChooser(m_request);
  if (!chosen) return IDCANCEL;
  m_strPath = *chosen;
  return IDOK;
}

}  // namespace platform
