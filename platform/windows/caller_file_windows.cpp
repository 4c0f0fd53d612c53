// Windows has no sudo and no identity to act for: named files are opened
// as they are named, a recording as before (created or emptied).
#include <cstdio>

#include "platform/caller_file.h"

namespace platform {

bool ActsForAnotherUser() { return false; }

PreparedFile PrepareCallerFile(const std::string& path, CallerUse, const std::string&, const std::string&,
                               const std::function<bool(std::string_view)>&) {
  PreparedFile f;
  f.ok = !path.empty();
  f.path = path;
  if (!f.ok) f.error = "an empty file name";
  return f;
}

bool IsPreparedFile(const std::string&) { return false; }

std::FILE* OpenRecordingFile(const std::string& path, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) error = "cannot write the recording " + path;
  return file;
}

void ForgetPreparedFiles() {}

}  // namespace platform
