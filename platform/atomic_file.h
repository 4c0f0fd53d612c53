// Whole-file reads and replacements for small text files that other programs
// read while we write them (the result log, the settings file). One backend
// per operating system (linux/atomic_file_linux.cpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Files beyond this size are refused rather than read into memory. A result
// log gains about 40 bytes a run, so this is millions of runs.
inline constexpr std::size_t kMaxProfileBytes = std::size_t{256} << 20;

enum class FileReadStatus {
  kOk,       // `out` holds the whole file
  kMissing,  // nothing exists at the path
  kError,    // it exists but cannot be read, is not a regular file, or is too large
};

// Reads the regular file at `path` whole into `out` (emptied first). Never
// blocks on a FIFO or a device.
FileReadStatus ReadWholeFile(const std::string& path, std::string& out);

// Makes `contents` the whole contents of the file at `path`, creating it when
// missing. True on success.
//
// The new contents go to a temporary file in the same folder, which is
// flushed to disk and then renamed over the old file, so anyone who opens the
// file, and the file after a crash or a power cut, has either the old
// contents or the new ones. The replacement keeps the old file's permission
// bits (and its owner and group where we may set them); a new file gets 0666
// less the umask. A symbolic link is followed and its target replaced (a
// dangling link fails).
//
// When no temporary file can be made in the folder (a folder we may not
// write) but the file itself is writable, the file is overwritten in place;
// that path is not atomic, it is the only way the write can happen at all.
//
// False, with the file as it was, when `path` is empty, names something that
// is not a regular file, names a file we may not write (its read-only bit is
// respected even though a rename could replace it), or the folder refuses.
// A writer killed at the wrong moment can leave a hidden temporary file
// ".<name>.tmp<suffix>" beside the file; the file itself is whole.
bool ReplaceFileContents(const std::string& path, std::string_view contents);

}  // namespace platform
