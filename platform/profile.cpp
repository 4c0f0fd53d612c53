#include "platform/profile.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_set>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/file_lock.h"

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

// The file's contents with key=value set as WritePrivateProfileString
// describes it.
std::string Compose(std::string_view data, std::string_view section, std::string_view key,
                    std::string_view value) {
  std::vector<Line> lines = SplitLines(data);
  std::string_view newline = NewFileLineEnd();
  for (const Line& line : lines) {
    if (line.end.ends_with('\n')) {
      newline = line.end;
      break;
    }
  }
  const Location at = Find(lines, Trim(section), Trim(key));

  std::string entry;
  entry.reserve(key.size() + 1 + value.size());
  entry.append(key).append("=").append(value);

  std::string out;
  out.reserve(data.size() + section.size() + entry.size() + 8);
  auto emit = [&out](std::string_view text, std::string_view end) { out.append(text).append(end); };
  // A line that gets a line after it: a cut-off CRLF is completed, a
  // missing line end is the file's own.
  auto ended = [newline](std::string_view end) -> std::string_view {
    if (end.empty()) return newline;
    return end == "\r" ? std::string_view("\r\n") : end;
  };

  if (at.key) {
    for (std::size_t i = 0; i < lines.size(); ++i) emit(i == *at.key ? entry : lines[i].text, lines[i].end);
  } else if (at.section) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i != at.lastContent) {
        emit(lines[i].text, lines[i].end);
        continue;
      }
      emit(lines[i].text, ended(lines[i].end));
      emit(entry, newline);
    }
  } else {
    for (const Line& line : lines) emit(line.text, &line == &lines.back() ? ended(line.end) : line.end);
    out.append("[").append(section).append("]").append(newline);
    emit(entry, newline);
  }
  return out;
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

std::optional<std::string> ProfileWriteProblem(const std::string& file) {
  if (file.empty()) return std::string("no log");
  try {
    const CGuardLock lock(file);
    if (!lock.IsLocked()) return lock.Problem();
    std::string data;
    if (!ReadForChange(file, data)) return file + " cannot be read (not a regular file, or refused)";
    if (!ReplaceFileContents(file, data)) return file + " cannot be written";
    return std::nullopt;
  } catch (...) {
    return std::string("out of memory");
  }
}

std::optional<std::string> AddPrivateProfileString(std::string_view section, std::string_view key,
                                                   std::string_view value, const std::string& file,
                                                   const std::function<std::string(int)>& alternative,
                                                   std::string* whyNot) {
  auto fail = [&](std::string why) -> std::optional<std::string> {
    if (whyNot) *whyNot = std::move(why);
    return std::nullopt;
  };
  if (file.empty() || !ValidSection(section) || !ValidKey(key) || HasLineBreakOrNul(value))
    return fail(file.empty() ? "no log" : "not a valid entry");
  try {
    const CGuardLock lock(file);
    if (!lock.IsLocked()) return fail(lock.Problem());
    std::string data;
    if (!ReadForChange(file, data)) return fail(file + " cannot be read (not a regular file, or refused)");

    std::string chosen(key);
    const std::unordered_set<std::string> taken = KeysOf(SplitLines(data), Trim(section));
    for (int n = 2; taken.contains(Lower(Trim(chosen))); ++n) {
      if (n > kMaxAlternatives || !alternative) return fail("no free key");
      chosen = alternative(n);
      if (!ValidKey(chosen)) return fail("not a valid entry");
    }
    if (!ReplaceFileContents(file, Compose(data, section, chosen, value)))
      return fail(file + " cannot be written");
    return chosen;
  } catch (...) {  // out of memory, or thrown by `alternative`
    return fail("out of memory");
  }
}

}  // namespace platform
