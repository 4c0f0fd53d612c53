#include "platform/profile.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/file_lock.h"
#include "platform/in_place_rewrite.h"

namespace platform {

namespace {

struct Line {
  std::string_view text;  // without its line end
  // "\r\n", "\n"; for a last line without LF, "" or "\r" (a CRLF cut off
  // at the end of the file). The CR is never part of the text, so ending
  // the line later does not change what it says.
  std::string_view end;
};

std::vector<Line> SplitLines(std::string_view data) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < data.size()) {
    const std::size_t lf = data.find('\n', start);
    if (lf == std::string_view::npos) {
      const std::size_t textEnd = data.back() == '\r' ? data.size() - 1 : data.size();
      lines.push_back({data.substr(start, textEnd - start), data.substr(textEnd)});
      break;
    }
    const std::size_t textEnd = (lf > start && data[lf - 1] == '\r') ? lf - 1 : lf;
    lines.push_back({data.substr(start, textEnd - start), data.substr(textEnd, lf + 1 - textEnd)});
    start = lf + 1;
  }
  return lines;
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// ASCII letters only, so the answer does not depend on the locale and a
// byte of a multibyte character never equals a different one.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

enum class Kind { kBlank, kSection, kEntry };

struct Parsed {
  Kind kind = Kind::kBlank;
  std::string_view name;   // section name or key, trimmed
  std::string_view value;  // entries: everything after the first '='
};

Parsed Classify(std::string_view text, bool firstLine) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (firstLine && text.starts_with(kBom)) text.remove_prefix(kBom.size());
  const std::string_view t = Trim(text);
  Parsed p;
  if (t.empty() || t == "\r") return p;  // "\r": the first CR of a doubled one before the LF
  if (t.front() == '[') {
    p.kind = Kind::kSection;
    const std::string_view inner = t.substr(1);
    p.name = Trim(inner.substr(0, inner.find(']')));
    return p;
  }
  p.kind = Kind::kEntry;
  const std::size_t eq = t.find('=');
  if (eq == std::string_view::npos) {
    p.name = t;
  } else {
    p.name = Trim(t.substr(0, eq));
    p.value = t.substr(eq + 1);
  }
  return p;
}

// Where a section and a key stand in a file.
struct Location {
  std::optional<std::size_t> section;  // header of the section's first occurrence
  std::optional<std::size_t> key;      // first line of the key in any occurrence
  std::size_t lastContent = 0;         // last non-blank line of the first occurrence
};

Location Find(const std::vector<Line>& lines, std::string_view section, std::string_view key) {
  Location at;
  bool inSection = false;  // inside any occurrence of the section
  bool inFirst = false;    // inside its first occurrence
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Parsed p = Classify(lines[i].text, i == 0);
    if (p.kind == Kind::kSection) {
      inSection = EqualNoCase(p.name, section);
      inFirst = inSection && !at.section;
      if (inFirst) {
        at.section = i;
        at.lastContent = i;
      }
      continue;
    }
    if (!inSection || p.kind == Kind::kBlank) continue;
    if (inFirst) at.lastContent = i;
    if (!at.key && EqualNoCase(p.name, key)) at.key = i;
  }
  return at;
}

// A value trimmed of spaces and tabs and of one pair of enclosing quotes.
std::string_view Unquoted(std::string_view value) {
  value = Trim(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = Trim(value.substr(1, value.size() - 2));
  }
  return value;
}

bool HasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

bool ValidSection(std::string_view section) {
  return !Trim(section).empty() && section.find(']') == section.npos && !HasLineBreakOrNul(section);
}

bool ValidKey(std::string_view key) {
  const std::string_view k = Trim(key);
  return !k.empty() && k.front() != '[' && key.find('=') == key.npos && !HasLineBreakOrNul(key);
}

// Decimal digits after an optional sign, stopping at the first other byte,
// saturating beyond the 32-bit range.
unsigned ParseInt(std::string_view v) {
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
  constexpr std::int64_t kMinMagnitude = -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min());
  const std::int64_t limit = negative ? kMinMagnitude : kMax;
  std::int64_t magnitude = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') break;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > limit) {
      magnitude = limit;
      break;
    }
  }
  return negative ? static_cast<unsigned>(-magnitude) : static_cast<unsigned>(magnitude);
}

}  // namespace

namespace {

// The value of the first `key` in `section` of `file`, trimmed of spaces,
// tabs and one pair of enclosing quotes; nothing when the file cannot be
// read, the section or the key is missing, or the value is empty.
std::optional<std::string> ProfileValue(std::string_view section, std::string_view key,
                                        const std::string& file) {
  if (!ValidSection(section) || !ValidKey(key)) return std::nullopt;
  try {
    std::string data;
    // Settings are only read: a link is followed wherever it leads.
    if (ReadWholeFile(file, data, Links::kFollow) != FileReadStatus::kOk) return std::nullopt;
    const std::vector<Line> lines = SplitLines(data);
    const Location at = Find(lines, Trim(section), Trim(key));
    if (!at.key) return std::nullopt;

    const std::string_view value = Unquoted(Classify(lines[*at.key].text, *at.key == 0).value);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  } catch (...) {  // out of memory for the line table
    return std::nullopt;
  }
}

}  // namespace

unsigned GetPrivateProfileInt(std::string_view section, std::string_view key, int defaultValue,
                              const std::string& file) {
  const std::optional<std::string> value = ProfileValue(section, key, file);
  return value ? ParseInt(*value) : static_cast<unsigned>(defaultValue);
}

std::string GetPrivateProfileString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue, const std::string& file) {
  const std::optional<std::string> value = ProfileValue(section, key, file);
  return value ? *value : std::string(defaultValue);
}

std::vector<ProfileEntry> GetPrivateProfileSection(std::string_view section, const std::string& file) {
  std::vector<ProfileEntry> entries;
  if (!ValidSection(section)) return entries;
  try {
    std::string data;
    // Settings are only read: a link is followed wherever it leads.
    if (ReadWholeFile(file, data, Links::kFollow) != FileReadStatus::kOk) return entries;
    const std::vector<Line> lines = SplitLines(data);
    std::unordered_set<std::string> seen;
    bool inSection = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const Parsed p = Classify(lines[i].text, i == 0);
      if (p.kind == Kind::kSection) inSection = EqualNoCase(p.name, Trim(section));
      if (!inSection || p.kind != Kind::kEntry || p.name.starts_with(';')) continue;
      if (!seen.insert(Lower(p.name)).second) continue;
      entries.push_back({std::string(p.name), std::string(Unquoted(p.value))});
    }
  } catch (...) {  // out of memory
    entries.clear();
  }
  return entries;
}

namespace {

// Keys of every occurrence of `section`, in the reader's terms.
std::unordered_set<std::string> KeysOf(const std::vector<Line>& lines, std::string_view section) {
  std::unordered_set<std::string> keys;
  bool inSection = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Parsed p = Classify(lines[i].text, i == 0);
    if (p.kind == Kind::kSection) inSection = EqualNoCase(p.name, section);
    if (inSection && p.kind == Kind::kEntry) keys.insert(Lower(p.name));
  }
  return keys;
}

// The file's contents with the lines `entries` ("key=value" each) where
// WritePrivateProfileString puts `key`: in place of its line when the
// section holds it (then `entries` is that one line), else one after the
// other as new lines.
std::string ComposeLines(std::string_view data, std::string_view section, std::string_view key,
                         const std::vector<std::string>& entries) {
  std::vector<Line> lines = SplitLines(data);
  std::string_view newline = NewFileLineEnd();
  for (const Line& line : lines) {
    if (line.end.ends_with('\n')) {
      newline = line.end;
      break;
    }
  }
  const Location at = Find(lines, Trim(section), Trim(key));

  std::size_t added = 0;
  for (const std::string& entry : entries) added += entry.size() + newline.size();
  std::string out;
  out.reserve(data.size() + section.size() + added + 8);
  auto emitEntries = [&] {
    for (const std::string& entry : entries) out.append(entry).append(newline);
  };
  auto emit = [&out](std::string_view text, std::string_view end) { out.append(text).append(end); };
  // A line that gets a line after it: a cut-off CRLF is completed, a
  // missing line end is the file's own.
  auto ended = [newline](std::string_view end) -> std::string_view {
    if (end.empty()) return newline;
    return end == "\r" ? std::string_view("\r\n") : end;
  };

  if (at.key) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      emit(i == *at.key ? std::string_view(entries.front()) : lines[i].text, lines[i].end);
  } else if (at.section) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i != at.lastContent) {
        emit(lines[i].text, lines[i].end);
        continue;
      }
      emit(lines[i].text, ended(lines[i].end));
      emitEntries();
    }
  } else {
    for (const Line& line : lines) emit(line.text, &line == &lines.back() ? ended(line.end) : line.end);
    out.append("[").append(section).append("]").append(newline);
    emitEntries();
  }
  return out;
}

// The file's contents with key=value set as WritePrivateProfileString
// describes it.
std::string Compose(std::string_view data, std::string_view section, std::string_view key,
                    std::string_view value) {
  std::string entry;
  entry.reserve(key.size() + 1 + value.size());
  entry.append(key).append("=").append(value);
  return ComposeLines(data, section, key, {entry});
}

// The file's current contents for a change: false when it exists but
// cannot be read whole (writing then would lose what we could not read).
bool ReadForChange(const std::string& file, std::string& data) {
  switch (ReadWholeFile(file, data)) {
    case FileReadStatus::kOk:
    case FileReadStatus::kMissing:
      return true;
    case FileReadStatus::kError:
      break;
  }
  return false;
}

}  // namespace

bool WritePrivateProfileString(std::string_view section, std::string_view key, std::string_view value,
                               const std::string& file) {
  if (file.empty() || !ValidSection(section) || !ValidKey(key) || HasLineBreakOrNul(value)) return false;
  try {
    // From the read to the rename: a writer in between would be lost.
    const CGuardLock lock(file);
    if (!lock.IsLocked()) return false;
    std::string data;
    if (!ReadForChange(file, data)) return false;
    return ReplaceFileContents(file, Compose(data, section, key, value));
  } catch (...) {  // out of memory
    return false;
  }
}

namespace {

// The key index beside a result log: what a whole read of the log last
// found, so that the next entry need not read the whole log again.
//
// It says: the file's first `size` bytes (its prefix, ending in `anchor`)
// hold one occurrence of `section`, the last section of the prefix, whose
// last line is an entry with a line end; of its keys (lowered and trimmed,
// as keys compare) the greatest kTopKeys are `topKeys`, and every other
// one is less than `bound` (empty when `topKeys` holds them all). Entries
// are only ever added after the prefix, never inside it (a new key goes
// after the section's last line, which is the prefix's last line), so the
// prefix stays as it was while the file grows. A key at or above `bound`
// is then taken exactly when `topKeys` or a line after the prefix holds it,
// and those lines are all that is left to read. The keys are times, so a
// run's key is above every earlier second's, and only the keys of its own
// second (its alternatives "_2", "_3" ... sort after it) need checking:
// they are among the newest lines. A key below `bound` (the clock set
// back), a file whose size or anchor does not match (rotated, edited,
// replaced) or anything but entries after the prefix sends the entry to
// the whole rewrite, which reads every key and writes a new index.
struct KeyIndex {
  std::string section;  // lowered and trimmed
  unsigned long long size = 0;
  std::string anchor;   // the last kAnchorBytes bytes of the prefix (fewer in a shorter one)
  std::string newline;  // the line end of new lines
  std::string bound;
  std::vector<std::string> topKeys;  // ascending
};

constexpr std::size_t kTopKeys = 64;

// `keys` (ascending, no two alike) as an index holds them beside `bound`.
void KeepTop(std::vector<std::string> keys, KeyIndex& index) {
  if (keys.size() > kTopKeys) {
    keys.erase(keys.begin(), keys.end() - static_cast<std::ptrdiff_t>(kTopKeys));
    index.bound = std::max(index.bound, keys.front());
  }
  index.topKeys = std::move(keys);
}

constexpr std::size_t kAnchorBytes = 64;
// How much of the log's end is read: the lines after the prefix, kept
// below kIndexRefresh by writing a new index once they pass it.
constexpr std::size_t kTailWindow = std::size_t{256} << 10;
constexpr std::size_t kIndexRefresh = std::size_t{64} << 10;
constexpr std::string_view kIndexMagic = "fwupgrade-key-index 1";

std::string IndexPathOf(const std::string& file) { return file + ".keys"; }

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<std::string> Unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string FormatIndex(const KeyIndex& index) {
  std::string out = std::string(kIndexMagic) + " " + Hex(index.section) + " " + std::to_string(index.size) +
                    " " + Hex(index.anchor) + " " + Hex(index.newline) + " " + Hex(index.bound) + " .";
  for (const std::string& key : index.topKeys) out.append(" ").append(Hex(key));
  return out + "\n";
}

// The index at `path`, or nothing when it is missing or not exactly one
// line of the form FormatIndex writes.
std::optional<KeyIndex> ReadIndex(const std::string& path) {
  std::string text;
  if (ReadWholeFile(path, text, Links::kAsForWriting, 65536) != FileReadStatus::kOk || text.size() >= 65536)
    return std::nullopt;
  if (!text.starts_with(kIndexMagic) || text.back() != '\n') return std::nullopt;
  std::string_view rest =
      std::string_view(text).substr(kIndexMagic.size(), text.size() - kIndexMagic.size() - 1);
  std::vector<std::string_view> fields;
  while (!rest.empty()) {
    if (rest.front() != ' ') return std::nullopt;
    rest.remove_prefix(1);
    const std::size_t space = rest.find(' ');
    fields.push_back(rest.substr(0, space));
    rest = space == rest.npos ? std::string_view() : rest.substr(space);
  }
  if (fields.size() < 6 || fields.size() > 6 + kTopKeys || fields[5] != ".") return std::nullopt;
  KeyIndex index;
  const std::optional<std::string> section = Unhex(fields[0]);
  const std::optional<std::string> anchor = Unhex(fields[2]);
  const std::optional<std::string> newline = Unhex(fields[3]);
  const std::optional<std::string> bound = Unhex(fields[4]);
  if (!section || !anchor || !newline || !bound || fields[1].empty() || fields[1].size() > 19)
    return std::nullopt;
  for (std::size_t i = 6; i < fields.size(); ++i) {
    std::optional<std::string> key = Unhex(fields[i]);
    // Ascending and above the bound, or it is not an index this program wrote.
    if (!key || *key < *bound || (!index.topKeys.empty() && *key <= index.topKeys.back()))
      return std::nullopt;
    index.topKeys.push_back(std::move(*key));
  }
  for (const char c : fields[1]) {
    if (c < '0' || c > '9') return std::nullopt;
    index.size = index.size * 10 + static_cast<unsigned long long>(c - '0');
  }
  if ((*newline != "\n" && *newline != "\r\n") || index.size == 0 || anchor->empty() ||
      anchor->size() > kAnchorBytes || anchor->back() != '\n' || anchor->size() > index.size)
    return std::nullopt;
  index.section = *section;
  index.anchor = *anchor;
  index.newline = *newline;
  index.bound = *bound;
  return index;
}

// The index of `data`, a whole log, for `section`; nothing when the log is
// not one an entry can be appended to (the section is not its last section
// and only occurrence, or its last line is not an entry with a line end).
std::optional<KeyIndex> IndexOf(std::string_view data, std::string_view section) {
  const std::vector<Line> lines = SplitLines(data);
  if (lines.empty() || !lines.back().end.ends_with('\n')) return std::nullopt;
  KeyIndex index;
  index.section = Lower(Trim(section));
  index.newline = std::string(NewFileLineEnd());
  for (const Line& line : lines) {
    if (line.end.ends_with('\n')) {
      index.newline = std::string(line.end);
      break;
    }
  }
  if (index.newline != "\n" && index.newline != "\r\n") return std::nullopt;
  int occurrences = 0;
  bool inSection = false;
  std::set<std::string> keys;
  Kind last = Kind::kBlank;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Parsed p = Classify(lines[i].text, i == 0);
    last = p.kind;
    if (p.kind == Kind::kSection) {
      inSection = EqualNoCase(p.name, Trim(section));
      if (inSection) ++occurrences;
      continue;
    }
    if (inSection && p.kind == Kind::kEntry) keys.insert(Lower(p.name));
  }
  if (occurrences != 1 || !inSection || last != Kind::kEntry) return std::nullopt;
  KeepTop(std::vector<std::string>(keys.begin(), keys.end()), index);
  index.size = data.size();
  index.anchor = std::string(data.substr(data.size() - std::min(data.size(), kAnchorBytes)));
  return index;
}

// The index is written in place, like the log (platform/in_place_rewrite.h:
// a rename would make it the writer's), cut to nothing first: a write cut
// short leaves a prefix without the final line feed, which ReadIndex
// refuses.
void StoreIndex(const std::string& file, std::string_view text) {
  WriteFileInPlace(IndexPathOf(file), text, true);
}

// Empties the index beside `file`: the log is about to change otherwise
// than by an append, and a crash in between must not leave an index that
// describes the old log.
void ClearIndex(const std::string& file) {
  std::string old;
  if (ReadWholeFile(IndexPathOf(file), old, Links::kAsForWriting, 1) == FileReadStatus::kOk && !old.empty())
    WriteFileInPlace(IndexPathOf(file), std::string_view());
}

// Writes the index of `data` (the log just written whole) beside `file`;
// a log that cannot have one gets none. Failure costs only the next
// entry's speed.
void WriteIndex(const std::string& file, std::string_view data, std::string_view section) {
  if (const std::optional<KeyIndex> index = IndexOf(data, section)) {
    StoreIndex(file, FormatIndex(*index));
    return;
  }
  ClearIndex(file);
}

// What the index lets an entry do without reading the whole log: the keys
// after the prefix, and where the log ends.
struct Appendable {
  KeyIndex index;
  std::unordered_set<std::string> laterKeys;  // lowered and trimmed
  unsigned long long fileSize = 0;
  std::string end;  // the file's last bytes, for the next index's anchor
};

// Whether the log may take an entry of `section` (with none, of the
// section its index names) by an append: its index matches it and only
// entries follow the prefix. Under the log's lock.
std::optional<Appendable> CheckAppendable(const std::string& file, std::optional<std::string_view> section) {
  std::optional<KeyIndex> index = ReadIndex(IndexPathOf(file));
  if (!index || (section && index->section != Lower(Trim(*section)))) return std::nullopt;
  Appendable a;
  std::string tail;
  if (ReadWholeFile(file, tail, Links::kAsForWriting, kTailWindow, &a.fileSize) != FileReadStatus::kOk)
    return std::nullopt;
  const unsigned long long prefixStart = index->size - index->anchor.size();
  if (a.fileSize < index->size || a.fileSize - prefixStart > tail.size()) return std::nullopt;
  const std::size_t at = tail.size() - static_cast<std::size_t>(a.fileSize - prefixStart);
  if (std::string_view(tail).substr(at, index->anchor.size()) != index->anchor) return std::nullopt;
  const std::string_view later = std::string_view(tail).substr(at + index->anchor.size());
  if (!later.empty() && later.back() != '\n') return std::nullopt;  // a cut-off line: the rewrite ends it
  for (const Line& line : SplitLines(later)) {
    const Parsed p = Classify(line.text, false);
    if (p.kind != Kind::kEntry) return std::nullopt;
    a.laterKeys.insert(Lower(p.name));
  }
  a.end = tail.substr(tail.size() - std::min(tail.size(), kAnchorBytes));
  a.index = std::move(*index);
  return a;
}

enum class AppendResult { kWritten, kFailed, kNeedsRewrite };

std::string UnfinishedRewrite(const std::string& file) {
  return "the rewrite of " + file + " that was cut short cannot be finished (" + RewriteCopyOf(file) +
         " holds it)";
}

// The key of `entry` (its own or the first free alternative) against the
// lowered keys `taken` and, with an index, its top keys; nullopt when the
// index cannot prove one new (it may be in the prefix, or none is free
// among those it knows), so the whole rewrite decides.
std::optional<std::string> FreeKeyByIndex(const ProfileAddition& entry, const KeyIndex& index,
                                          const std::unordered_set<std::string>& taken) {
  std::string chosen = entry.key;
  for (int n = 2;; ++n) {
    const std::string lowered = Lower(Trim(chosen));
    if (lowered < index.bound) return std::nullopt;
    const std::vector<std::string>& top = index.topKeys;
    if (!std::binary_search(top.begin(), top.end(), lowered) && !taken.contains(lowered)) return chosen;
    if (n > kMaxAlternatives || !entry.alternative) return std::nullopt;
    chosen = entry.alternative(n);
    if (!ValidKey(chosen)) return std::nullopt;
  }
}

// A new index once the lines after the prefix pass kIndexRefresh: the log
// as `a` found it with `added` appended, whose keys are now `taken`.
void RefreshIndex(const std::string& file, const Appendable& a, const std::string& added,
                  const std::unordered_set<std::string>& taken) {
  const unsigned long long newSize = a.fileSize + added.size();
  if (newSize - a.index.size <= kIndexRefresh) return;
  KeyIndex next = a.index;
  next.size = newSize;
  const std::string end = a.end + added.substr(added.size() - std::min(added.size(), kAnchorBytes));
  next.anchor = end.substr(end.size() - std::min(end.size(), kAnchorBytes));
  std::set<std::string> keys(next.topKeys.begin(), next.topKeys.end());
  keys.insert(taken.begin(), taken.end());
  KeepTop(std::vector<std::string>(keys.begin(), keys.end()), next);
  StoreIndex(file, FormatIndex(next));
}

// The entries appended in one write, when the index proves each key (or
// its first free alternative) new; kNeedsRewrite when it cannot for one
// of them.
AppendResult AppendEntries(const std::string& file, std::string_view section,
                           const std::vector<const ProfileAddition*>& entries,
                           std::vector<std::string>& chosen) {
  const std::optional<Appendable> a = CheckAppendable(file, section);
  if (!a) return AppendResult::kNeedsRewrite;
  std::unordered_set<std::string> taken = a->laterKeys;
  std::string lines;
  chosen.clear();
  for (const ProfileAddition* entry : entries) {
    std::optional<std::string> key = FreeKeyByIndex(*entry, a->index, taken);
    if (!key) return AppendResult::kNeedsRewrite;
    taken.insert(Lower(Trim(*key)));
    lines.append(*key).append("=").append(entry->value).append(a->index.newline);
    chosen.push_back(std::move(*key));
  }
  if (!AppendToFile(file, lines)) return AppendResult::kFailed;
  RefreshIndex(file, *a, lines, taken);
  return AppendResult::kWritten;
}

// The key of `entry` against the lowered keys `taken` of the whole file
// (and the entries before it); nullopt and `whyNot` when none is free.
std::optional<std::string> FreeKey(const ProfileAddition& entry, const std::unordered_set<std::string>& taken,
                                   std::string& whyNot) {
  std::string chosen = entry.key;
  for (int n = 2; taken.contains(Lower(Trim(chosen))); ++n) {
    if (n > kMaxAlternatives || !entry.alternative) {
      whyNot = "no free key";
      return std::nullopt;
    }
    chosen = entry.alternative(n);
    if (!ValidKey(chosen)) {
      whyNot = "not a valid entry";
      return std::nullopt;
    }
  }
  return chosen;
}

// The entries written by replacing the file whole (and its index), each
// key chosen against every key the file holds. Under the log's lock.
void RewriteWithEntries(const std::string& file, std::string_view section,
                        const std::vector<const ProfileAddition*>& entries, std::vector<ProfileAdded*>& out) {
  std::string data;
  if (!ReadForChange(file, data)) {
    for (ProfileAdded* o : out) o->whyNot = file + " cannot be read (not a regular file, or refused)";
    return;
  }
  std::unordered_set<std::string> taken = KeysOf(SplitLines(data), Trim(section));
  std::vector<std::string> lines;
  std::vector<ProfileAdded*> placed;
  std::string firstKey;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::optional<std::string> key = FreeKey(*entries[i], taken, out[i]->whyNot);
    if (!key) continue;
    taken.insert(Lower(Trim(*key)));
    if (lines.empty()) firstKey = *key;
    lines.push_back(*key + "=" + entries[i]->value);
    out[i]->key = std::move(*key);
    placed.push_back(out[i]);
  }
  if (lines.empty()) return;
  const std::string contents = ComposeLines(data, section, firstKey, lines);
  // In place under the lock, so the log keeps its owner (RewriteInPlace);
  // the index is emptied first, so a crash leaves none that lies.
  ClearIndex(file);
  if (!RewriteInPlace(file, data, contents)) {
    for (ProfileAdded* o : placed) {
      o->key.reset();
      o->whyNot = file + " cannot be written";
    }
    return;
  }
  WriteIndex(file, contents, section);
}

}  // namespace

std::optional<std::string> ProfileWriteProblem(const std::string& file) {
  if (file.empty()) return std::string("no log");
  try {
    const CGuardLock lock(file);
    if (!lock.IsLocked()) return lock.Problem();
    if (FinishInterruptedRewrite(file) == RewriteRecovery::kFailed) return UnfinishedRewrite(file);
    // Where the next entry is an append, an empty append takes its steps.
    if (CheckAppendable(file, std::nullopt)) {
      if (!AppendToFile(file, "")) return file + " cannot be written";
      return std::nullopt;
    }
    // Else the rewrite's: the log read whole and opened for writing in
    // place (a missing log is made empty), nothing changed. The rewrite's
    // copy is not needed for the line to arrive (RewriteInPlace).
    std::string data;
    if (!ReadForChange(file, data)) return file + " cannot be read (not a regular file, or refused)";
    if (!WriteFileInPlace(file, std::nullopt, true)) return file + " cannot be written";
    return std::nullopt;
  } catch (...) {
    return std::string("out of memory");
  }
}

std::vector<ProfileAdded> AddPrivateProfileStrings(std::string_view section,
                                                   const std::vector<ProfileAddition>& entries,
                                                   const std::string& file) {
  std::vector<ProfileAdded> out(entries.size());
  auto failAll = [&](const std::string& why) {
    for (ProfileAdded& o : out)
      if (o.whyNot.empty()) o.whyNot = why;
    return out;
  };
  if (file.empty()) return failAll("no log");
  if (!ValidSection(section)) return failAll("not a valid entry");
  try {
    std::vector<const ProfileAddition*> valid;
    std::vector<ProfileAdded*> results;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!ValidKey(entries[i].key) || HasLineBreakOrNul(entries[i].value)) {
        out[i].whyNot = "not a valid entry";
        continue;
      }
      valid.push_back(&entries[i]);
      results.push_back(&out[i]);
    }
    if (valid.empty()) return out;
    const CGuardLock lock(file);
    if (!lock.IsLocked()) return failAll(lock.Problem());
    if (FinishInterruptedRewrite(file) == RewriteRecovery::kFailed) return failAll(UnfinishedRewrite(file));

    std::vector<std::string> chosen;
    switch (AppendEntries(file, section, valid, chosen)) {
      case AppendResult::kWritten:
        for (std::size_t i = 0; i < results.size(); ++i) results[i]->key = std::move(chosen[i]);
        return out;
      case AppendResult::kFailed:
        return failAll(file + " cannot be written");
      case AppendResult::kNeedsRewrite:
        break;
    }
    RewriteWithEntries(file, section, valid, results);
    return out;
  } catch (...) {  // out of memory, or thrown by an alternative
    for (ProfileAdded& o : out) o.key.reset();
    return failAll("out of memory");
  }
}

std::optional<std::string> AddPrivateProfileString(std::string_view section, std::string_view key,
                                                   std::string_view value, const std::string& file,
                                                   const std::function<std::string(int)>& alternative,
                                                   std::string* whyNot) {
  try {
    std::vector<ProfileAdded> added =
        AddPrivateProfileStrings(section, {{std::string(key), std::string(value), alternative}}, file);
    if (!added.front().key && whyNot) *whyNot = added.front().whyNot;
    return added.front().key;
  } catch (...) {  // out of memory
    if (whyNot) *whyNot = "out of memory";
    return std::nullopt;
  }
}

}  // namespace platform
