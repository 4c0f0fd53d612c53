// Private-profile (INI) files: the one integer setting and the result log.
//
// The file is treated as bytes in lines; nothing is decoded, so any byte
// (invalid UTF-8, NUL, a double-byte code page) passes through untouched.
//
// Lines. A line ends at LF; a CR just before the LF belongs to the line end.
// A lone CR is an ordinary byte. The last line may have no line end.
// Classifying a line ignores leading spaces and tabs (and a UTF-8 byte order
// mark at the start of the file):
//   - "[name]" opens section `name` (the text up to the first ']', or to the
//     end of the line when there is none, with spaces and tabs trimmed);
//   - "key=value" is an entry of the current section: the key is the text
//     before the first '=', trimmed of spaces and tabs, the value everything
//     after it; a line with text but no '=' is a key without a value;
//   - a line of nothing but spaces and tabs is blank.
// Lines before the first section header belong to no section.
// Section names and keys compare without regard to the case of ASCII letters
// (other bytes compare exactly), after trimming spaces and tabs on both sides.
// A section may appear more than once; lookups see all of its occurrences in
// file order, so of a key given twice the first one counts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The integer value of `key` in `section` of `file`.
//
// `defaultValue` (converted to unsigned) when the file is missing or cannot
// be read (also when it is not a regular file, or is larger than
// kMaxProfileBytes), when the section or the key is missing, or when the
// value is empty. The file is only read, so a symbolic link at `file` is
// followed wherever it leads (Links::kFollow of atomic_file.h); a dangling
// one is a missing file. Otherwise the
// value, with spaces, tabs and one pair of enclosing quotes (" or ') removed,
// reads as: an optional '+' or '-', then decimal digits up to the first other
// byte; no digits at all read as 0 (so "abc" gives 0, "12abc" gives 12 and
// "0x10" gives 0). Numbers beyond the 32-bit range saturate at 4294967295 or
// -2147483648, so a long run of digits never reads as 0; negative numbers are
// returned in two's complement ("-1" gives 4294967295).
unsigned GetPrivateProfileInt(std::string_view section, std::string_view key, int defaultValue,
                              const std::string& file);

// The integer value of `key` in `section` of `file` as the system's own
// private-profile reader gives it: GetPrivateProfileIntA on Windows (which
// reads "0x10" as 16, for one), GetPrivateProfileInt above where the system
// has no reader of its own. `defaultValue` for an empty `file`.
unsigned GetSystemPrivateProfileInt(std::string_view section, std::string_view key, int defaultValue,
                                    const std::string& file);

// The line end of the lines written into a file that has none yet: the
// system's own, CRLF on Windows and LF elsewhere.
std::string_view NewFileLineEnd();

// The text value of `key` in `section` of `file`: found, trimmed and
// unquoted exactly as GetPrivateProfileInt finds it, the bytes taken as
// they are (a "; comment" after the value is part of it: comments have
// lines of their own). `defaultValue` in every case where
// GetPrivateProfileInt gives its default.
std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue, const std::string& file);

struct ProfileEntry {
  std::string key;    // trimmed, as written (case kept)
  std::string value;  // trimmed, one pair of enclosing quotes removed
};

// Every entry of `section` of `file`, in file order over all occurrences
// of the section; of a key given twice (compared as keys compare) only the
// first; a line whose key starts with ';' is a comment, not an entry. Empty when the file cannot be read as
// for GetPrivateProfileInt, or the section is missing or empty.
std::vector<ProfileEntry> GetPrivateProfileSection(std::string_view section, const std::string& file);

// Sets `key` in `section` of `file` to `value`. True when the file now holds
// it.
//
// The entry is written as passed, key + '=' + value, with no byte added or
// removed. When the section holds the key already (first occurrence, as the
// reader sees it), that whole line is replaced and keeps its line end.
// Otherwise a new line goes after the last non-blank line of the first
// occurrence of the section, or, when the section is missing, a header line
// "[" + section + "]" and the entry go at the end of the file (no blank line
// is added before them). The file and every other line stay byte for byte
// as they were. New lines end like the first line of the file that has a line
// end (CRLF or LF), NewFileLineEnd() in a file without any; when the file's last line has no
// line end and a line is added after it, it gets one.
//
// The file is replaced as a whole (see platform/atomic_file.h): a reader or a
// crash sees the old contents or the new ones, never a mixture. It keeps its
// permissions, owner and group as far as atomic_file.h can; a new file gets
// the usual 0666 less the umask. A symbolic link is followed only as
// atomic_file.h allows. Writers of this program take turns: each holds the
// file's CGuardLock (platform/file_lock.h) from its read of the file to the
// replacement, so that no two of them read the same old file and one
// replacement drops the other's line. A writer that cannot get the lock
// within kFileLockWait writes nothing and returns false.
//
// False, with the file untouched, when: `file` is empty; the section name is
// empty or holds ']' ; the key is empty, holds '=' or starts with '[' (after
// trimming spaces and tabs); any of the three holds CR, LF or NUL (they would
// break the line structure); the existing file cannot be read whole (it is
// then not overwritten with a partial copy); the lock cannot be had; or it
// cannot be written.
bool WritePrivateProfileString(std::string_view section, std::string_view key, std::string_view value,
                               const std::string& file);

// How many keys AddPrivateProfileString tries before it gives up.
inline constexpr int kMaxAlternatives = 100000;

// Adds a new entry to `section` of `file` and never replaces one: a log
// whose lines are records. When the section holds `key` already (in any of
// its occurrences, compared as the reader compares keys), the first of
// alternative(2), alternative(3), ... up to alternative(kMaxAlternatives)
// that it does not hold is used instead. Within the one lock, so two
// writers never choose the same key. The line goes where
// WritePrivateProfileString puts a new key. Where the section is the
// file's only and last one and its last line an entry, that is the end of
// the file, and the line is appended in one write and flushed (AppendToFile
// of atomic_file.h), its key checked against the key index beside the file
// (`file` + ".keys", see profile.cpp) and the lines after the point the
// index describes, never against the whole file; otherwise, and wherever
// the index does not match the file, the file is rewritten whole, in
// place and crash safe through its rewrite's copy (RewriteInPlace of
// platform/in_place_rewrite.h, never by a rename, so the file keeps its
// owner, group and mode whoever writes it), and the index (emptied before
// the rewrite, written in place too) written anew. A rewrite a crash cut
// short is first finished or discarded (FinishInterruptedRewrite). The
// file's bytes and the key chosen are the same either way. The key
// written, or nullopt with the file untouched for the
// reasons WritePrivateProfileString gives, when an alternative is not a
// valid key, or when none is free. Then `whyNot`, when given, says why
// for the operator (CGuardLock::Problem for the lock).
std::optional<std::string> AddPrivateProfileString(std::string_view section, std::string_view key,
                                                   std::string_view value, const std::string& file,
                                                   const std::function<std::string(int)>& alternative,
                                                   std::string* whyNot = nullptr);

// One entry for AddPrivateProfileStrings: its key, its value, and the
// alternatives tried when the key is taken (as AddPrivateProfileString's).
struct ProfileAddition {
  std::string key;
  std::string value;
  std::function<std::string(int)> alternative;
};

// What became of one entry: the key written, or nullopt and why not.
struct ProfileAdded {
  std::optional<std::string> key;
  std::string whyNot;
};

// AddPrivateProfileString for each of `entries`, in their order, as one
// write: under one hold of the lock, in one append and one flush (or one
// replacement of the file and its index), so a batch of results costs the
// disk what one result costs. The file's bytes and the keys chosen are
// those the calls one after the other would give: each key is chosen
// against the file and the entries before it. An entry that is not valid,
// or has no free key, is left out with its reason; where the file cannot
// be written (the lock, a refused link, an unwritable log) every entry
// fails with the reason, and the file is untouched.
std::vector<ProfileAdded> AddPrivateProfileStrings(std::string_view section,
                                                   const std::vector<ProfileAddition>& entries,
                                                   const std::string& file);

// Whether a line could be written to `file` now: under the writers' lock,
// through the very steps an entry takes: a rewrite a crash cut short
// finished, then an empty append where the next entry is an append, else
// the file read for a change and opened for writing in place (a missing
// file is made empty). nullopt when that
// worked, else why not, for the operator.
std::optional<std::string> ProfileWriteProblem(const std::string& file);

}  // namespace platform
