// Files a command line or a settings file names (an image, a recording, a
// journal), opened under rules that keep the program's own powers away
// from whoever named them. One backend per operating system
// (linux/caller_file_linux.cpp, windows/caller_file_windows.cpp).
//
// Linux, three cases:
//   - A program acting for another user (effective user 0 with SUDO_UID
//     naming an ordinary user, or a real user other than the effective
//     one): every named file is opened by a helper process that has taken
//     that user's identity (groups, group, user) and hands the open
//     descriptor back, so the program reads and writes only what that user
//     may. The program's own process never changes identity, so no other
//     thread ever runs with the user's rights or root's lent out.
//   - A program running as root for itself: a recording or a journal is
//     made only inside `trustedFolder` (the station's data folder, or the
//     program's own), reached from it without following any link, and a
//     file the program did not make is never emptied or replaced.
//   - Any other user: a recording is not written through a link, and an
//     existing file is emptied only when it is a regular file of this user
//     (a shared folder may hold another user's file, or a link planted at
//     the name the station's settings give).
// On Windows there is no sudo and no such identity: the named files are
// opened as before.
//
// Prepare the files before any thread starts, then open them as usual:
// ReadOnlyFile::Open, ReadWholeFile, AppendToFile and OpenRecordingFile
// take a prepared path through what was prepared for it.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

enum class CallerUse {
  kRead,     // an image: read only
  kRecord,   // a recording: a file written from its start
  kJournal,  // a journal: lines appended
};

struct PreparedFile {
  bool ok = false;
  std::string path;   // the file in use: a recording may get a new name beside the named one
  std::string error;  // why the file cannot be used, when not ok
};

// Whether this program acts for another user (see above).
bool ActsForAnotherUser();

// Prepares `path` for `use`. For a recording that as root finds a file at
// `path` already, the new file is made beside it with `tag` in its name
// ("<stem>-<tag><extension>", or "recording-<tag>.jsonl" where the name has
// no stem). An image that cannot be opened for the user is still ok here:
// opening it later fails, as for a file that is not there. A journal is
// checked as the journal rule says (a new file, or a file whose last line
// `isRecord` accepts; acting for another user also an empty file of theirs).
PreparedFile PrepareCallerFile(const std::string& path, CallerUse use, const std::string& trustedFolder,
                               const std::string& tag,
                               const std::function<bool(std::string_view)>& isRecord = {});

// Whether `path` was prepared (and not forgotten). A prepared journal is
// locked on its own descriptor while a line is appended, not by a lock file
// beside it, which would be made with the program's powers.
bool IsPreparedFile(const std::string& path);

// Opens the recording at `path` for writing from its start: the prepared
// file when there is one, otherwise under the rule of this program's user
// (a program running as root refuses a path it has not prepared). Null with
// `error` set when refused.
std::FILE* OpenRecordingFile(const std::string& path, std::string& error);

// Forgets every prepared file (tests).
void ForgetPreparedFiles();

}  // namespace platform
