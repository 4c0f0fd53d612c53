// Whole-file reads and replacements, and appends, for small text files that
// other programs read while we write them (the result log, the settings
// file, the run journal). One backend
// per operating system (linux/atomic_file_linux.cpp,
// windows/atomic_file_windows.cpp).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The longest file name (one path component) the systems take, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// Files beyond this size are refused rather than read into memory. A result
// log gains about 40 bytes a run, so this is millions of runs.
inline constexpr std::size_t kMaxProfileBytes = std::size_t{256} << 20;

// Symbolic links. Anyone who may write the station folder may put a link
// where the log or the settings file should be, so a link is followed only
// into a file of the link's own owner, and never by a program running as
// root (effective user 0), for whom every file is writable. Otherwise, and
// for a link that leads nowhere or in a loop, the call refuses: a read
// reports kError, a write or append returns false, and nothing is changed.
// The file reached is checked again once open, so a link swapped in between
// is refused too. On Windows no link (no reparse point) is followed at all.
//
// A file that is only ever read (the settings file) may instead be read
// through any link, as every other program reads it: reading it cannot
// change another owner's file, and a link to a file of settings is how a
// station shares one.
enum class Links {
  kAsForWriting,  // the rule above, for a file that this program also writes
  kFollow,        // every link is followed (a dangling one reads as missing)
};

enum class FileReadStatus {
  kOk,       // `out` holds the whole file
  kMissing,  // nothing exists at the path
  kError,    // it exists but cannot be read, is not a regular file, is too large, or is a refused link
};

// Reads the regular file at `path` whole into `out` (emptied first), or
// with `lastBytes` only its last `lastBytes` bytes (the size limit then
// applies to those). Never blocks on a FIFO or a device. With `fileSize`,
// the size of the whole file as opened goes there on kOk.
FileReadStatus ReadWholeFile(const std::string& path, std::string& out, Links links = Links::kAsForWriting,
                             std::size_t lastBytes = 0, unsigned long long* fileSize = nullptr);

// Makes `contents` the whole contents of the file at `path`, creating it when
// missing. True on success.
//
// The new contents go to a temporary file in the same folder, which is
// flushed to disk and then renamed over the old file, so anyone who opens the
// file, and the file after a crash or a power cut, has either the old
// contents or the new ones. The replacement keeps the old file's permission
// bits, its owner and its group: an unprivileged writer cannot give the file
// to another owner, so it becomes the writer's, but the group stays (the
// writer is a member of it, or could not have written through it), so
// everyone who could write the file still can. Where even the group cannot
// be kept (a file writable only through its "other" bits, by a writer
// outside its group), and where no temporary file can be made in the folder
// (a folder we may not write), the file is overwritten in place instead,
// keeping its identity; that path is not atomic, but it is the only way the
// line arrives at all; so is a path too long for any new name beside it. A
// new file is readable and writable by its owner and group whatever the
// umask (Linux: 0660; in a set-group-ID folder the group is the folder's),
// so the next operator of the station can write it too. Symbolic links as
// above.
//
// Replacing is a read-modify-write for the caller: whoever changes the file
// holds its CGuardLock (platform/file_lock.h) around the read and this call,
// which also keeps the in-place rewrite from meeting another writer.
//
// False, with the file as it was, when `path` is empty, names something that
// is not a regular file, names a file we may not write (its read-only bit is
// respected even though a rename could replace it), is a refused link, or
// the folder refuses. A writer killed at the wrong moment can leave a hidden
// temporary file ".<name>.tmp<suffix>" beside the file; the file itself is
// whole.
bool ReplaceFileContents(const std::string& path, std::string_view contents);

// Writes the regular file at `path` where it is, keeping its identity:
// its owner, group, permission bits and folder entry stay as they are, so
// a writer who may write the file but does not own it changes nothing but
// its bytes. With `contents` the file is first cut to nothing, then
// `contents` written and flushed to disk; without, it is only opened for
// writing (whether it could be written). A missing file is made (as
// ReplaceFileContents makes a new one) only with `create`. Symbolic links
// as above. Not atomic: a crash can leave any prefix of `contents` (see
// platform/in_place_rewrite.h for the rewrite that is crash safe). False
// when the file is missing (without `create`), is not a regular file, is a
// refused link, or cannot be opened or written.
bool WriteFileInPlace(const std::string& path, std::optional<std::string_view> contents, bool create = false);

// What tells the file at `path` from another one later put at its name
// (Linux: its device and inode; Windows: its volume and file index), as
// text; empty when nothing readable is there or it is a refused link.
std::string FileIdentityOf(const std::string& path);

// The name of a new temporary file for replacing `target`: in its folder,
// ".<name>.tmp<suffix>", with <name> cut short (at a whole character) where
// the whole would pass kMaxFileNameBytes. Each call gives another name.
std::string TemporaryNameOf(const std::string& target);

// Appends `line` to the file at `path` (made as ReplaceFileContents makes
// a new file, when missing) with one write at the end of the file, then flushes it to disk.
// True when the whole line reached the disk.
//
// When the file's last byte is not a line feed (an earlier append that was
// cut short), a line feed goes first, so that a torn line never swallows
// this one. A write that fails partway is cut back off, so the file never
// keeps a part of `line`. Symbolic links as above; the caller holds the
// CGuardLock of the file the append goes with, so that no other append
// lands between the check of the last byte and the write, or after a write
// that is cut back.
//
// With `onlyAfter`, the file must be one the caller recognises: a missing
// file is made exclusively (never one that appears meanwhile), and an
// existing one is appended to only when onlyAfter(its last line, without
// the line end) holds, judged on the very file opened; otherwise false.
bool AppendToFile(const std::string& path, std::string_view line,
                  const std::function<bool(std::string_view)>& onlyAfter = {});

// How much of a file's end AppendToFile reads to find its last line.
inline constexpr std::size_t kLastLineBytes = std::size_t{1} << 20;

// The last line of `tail` (the end of a file), without its line end; empty
// when the text holds no whole line's end before it.
inline std::string_view LastLineOf(std::string_view tail) {
  if (!tail.empty() && tail.back() == '\n') tail.remove_suffix(1);
  if (!tail.empty() && tail.back() == '\r') tail.remove_suffix(1);
  const std::size_t start = tail.rfind('\n');
  return start == std::string_view::npos ? tail : tail.substr(start + 1);
}

// Whether this program runs with the powers of the system's administrator
// (Linux: effective user 0), for whom every file is writable.
bool RunsAsRoot();

}  // namespace platform
