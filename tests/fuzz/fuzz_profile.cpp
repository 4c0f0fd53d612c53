// The private-profile reader and writer over any file contents, section,
// key and value.
//
// Reader: GetPrivateProfileInt agrees with a small reader of our own.
// Writer: when WritePrivateProfileString returns true, the new file is the
// old one with exactly the key's line replaced (keeping its line end), or
// one entry (and a section header when the section was missing) inserted
// at the place the writer's contract names; every other line is there byte
// for byte, and the key reads back as key=value (and through
// GetPrivateProfileInt as the number, for a numeric value). When it returns
// false the file is untouched, and the arguments were ones it must refuse.
//
// Input: byte 0 holds flags (bit 0: no file beforehand), then section, key
// and value each ended by a NUL byte, then the file contents.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/profile.h"

namespace {

std::string g_dir;
std::string g_file;

void RemoveScratch() {
  std::remove(g_file.c_str());
  std::remove((g_file + ".lock").c_str());  // the writers' lock file beside it
  ::rmdir(g_dir.c_str());
}

bool WriteRaw(const std::string& path, std::string_view data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

std::optional<std::string> ReadRaw(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// --- a reader of our own, written from the file format's rules -----------

struct RawLine {
  std::string text;
  std::string end;
  bool operator==(const RawLine&) const = default;
};

std::vector<RawLine> Lines(std::string_view data) {
  std::vector<RawLine> out;
  while (!data.empty()) {
    const std::size_t lf = data.find('\n');
    if (lf == std::string_view::npos) {
      // A CRLF cut off at the end of the file: the CR ends the text.
      const bool cr = data.back() == '\r';
      out.push_back({std::string(data.substr(0, data.size() - (cr ? 1 : 0))), cr ? "\r" : ""});
      break;
    }
    const bool crlf = lf > 0 && data[lf - 1] == '\r';
    out.push_back({std::string(data.substr(0, crlf ? lf - 1 : lf)), crlf ? "\r\n" : "\n"});
    data.remove_prefix(lf + 1);
  }
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  const std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    const unsigned char lx = (x >= 'A' && x <= 'Z') ? x + 32 : x, ly = (y >= 'A' && y <= 'Z') ? y + 32 : y;
    if (lx != ly) return false;
  }
  return true;
}

enum class Kind { kBlank, kHeader, kEntry };

struct Meaning {
  Kind kind = Kind::kBlank;
  std::string_view name;
  std::string_view value;
};

Meaning Read(const std::vector<RawLine>& lines, std::size_t i) {
  std::string_view t = lines[i].text;
  if (i == 0 && t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
  t = TrimBlanks(t);
  // A line that is nothing but a stray CR (the first of a doubled one) holds
  // nothing.
  if (t == "\r") t = {};
  Meaning m;
  if (t.empty()) return m;
  if (t[0] == '[') {
    m.kind = Kind::kHeader;
    m.name = TrimBlanks(t.substr(1, t.find(']') == std::string_view::npos ? t.npos : t.find(']') - 1));
    return m;
  }
  m.kind = Kind::kEntry;
  const std::size_t eq = t.find('=');
  m.name = TrimBlanks(t.substr(0, eq));
  if (eq != std::string_view::npos) m.value = t.substr(eq + 1);
  return m;
}

struct Where {
  bool sectionFound = false;
  std::optional<std::size_t> key;  // first line of the key, any occurrence of the section
};

Where Locate(const std::vector<RawLine>& lines, std::string_view section, std::string_view key) {
  Where w;
  bool in = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Meaning m = Read(lines, i);
    if (m.kind == Kind::kHeader) {
      in = SameName(m.name, TrimBlanks(section));
      w.sectionFound = w.sectionFound || in;
    } else if (in && m.kind == Kind::kEntry && !w.key && SameName(m.name, TrimBlanks(key))) {
      w.key = i;
    }
  }
  return w;
}

bool HasBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }
bool SectionOk(std::string_view s) { return !TrimBlanks(s).empty() && s.find(']') == s.npos && !HasBreak(s); }
bool KeyOk(std::string_view k) {
  return !TrimBlanks(k).empty() && TrimBlanks(k)[0] != '[' && k.find('=') == k.npos && !HasBreak(k);
}

unsigned RefNumber(std::string_view v, unsigned fallback) {
  v = TrimBlanks(v);
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
    v = TrimBlanks(v.substr(1, v.size() - 2));
  if (v.empty()) return fallback;
  bool negative = false;
  if (v[0] == '+' || v[0] == '-') {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  long double n = 0;  // wide enough that saturation is decided exactly
  for (const char c : v) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    if (n > 1e12L) break;
  }
  if (negative) {
    if (n > 2147483648.0L) return 0x80000000u;
    return static_cast<unsigned>(-static_cast<long long>(n));
  }
  if (n > 4294967295.0L) return 0xFFFFFFFFu;
  return static_cast<unsigned>(n);
}

unsigned RefGetInt(std::string_view data, std::string_view section, std::string_view key, int dflt) {
  const unsigned fallback = static_cast<unsigned>(dflt);
  if (!SectionOk(section) || !KeyOk(key)) return fallback;
  const std::vector<RawLine> lines = Lines(data);
  const Where w = Locate(lines, section, key);
  if (!w.key) return fallback;
  return RefNumber(Read(lines, *w.key).value, fallback);
}

// A plain decimal number the way a program would write one.
std::optional<long long> PlainNumber(std::string_view v) {
  if (v.empty() || v.size() > 11) return std::nullopt;
  std::size_t i = (v[0] == '-') ? 1 : 0;
  if (i == v.size()) return std::nullopt;
  for (std::size_t j = i; j < v.size(); ++j) {
    if (v[j] < '0' || v[j] > '9') return std::nullopt;
  }
  const long long n = std::stoll(std::string(v));
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return n;
}

// --- the checks -----------------------------------------------------------

void CheckWrite(std::string_view oldData, bool existed, std::string_view section, std::string_view key,
                std::string_view value, const std::string& newData) {
  const std::vector<RawLine> before = Lines(oldData), after = Lines(newData);
  const Where was = Locate(before, section, key);
  const std::string entry = std::string(key) + "=" + std::string(value);
  std::string newline = "\n";
  for (const RawLine& l : before) {
    if (l.end.ends_with('\n')) {
      newline = l.end;
      break;
    }
  }

  // Split both into a common head, the changed middle and a common tail.
  std::size_t head = 0;
  while (head < before.size() && head < after.size() && before[head] == after[head]) ++head;
  std::size_t tail = 0;
  while (tail < before.size() - head && tail < after.size() - head &&
         before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) {
    ++tail;
  }
  const std::vector<RawLine> gone(before.begin() + head, before.end() - tail);
  const std::vector<RawLine> came(after.begin() + head, after.end() - tail);

  if (was.key) {
    // Replaced in place, keeping the line end (or already exactly this line).
    FUZZ_CHECK(after.size() == before.size());
    FUZZ_CHECK(gone.size() == came.size() && gone.size() <= 1);
    FUZZ_CHECK(after[*was.key].text == entry);
    FUZZ_CHECK(after[*was.key].end == before[*was.key].end);
  } else {
    // Inserted: the entry, after a header line when the section was missing.
    const std::size_t added = was.sectionFound ? 1 : 2;
    FUZZ_CHECK(after.size() == before.size() + added);
    std::vector<RawLine> expect;
    std::size_t keep = 0;  // lines of `gone` that are the unterminated last line
    if (gone.size() == 1) {
      // The unterminated last line gets its end: a cut-off CRLF is completed.
      FUZZ_CHECK(!gone[0].end.ends_with('\n') && head + 1 == before.size() && tail == 0);
      expect.push_back({gone[0].text, gone[0].end.empty() ? newline : "\r\n"});
      keep = 1;
    }
    FUZZ_CHECK(gone.size() == keep);
    if (!was.sectionFound) {
      FUZZ_CHECK(tail == 0);
      expect.push_back({"[" + std::string(section) + "]", newline});
    }
    expect.push_back({entry, newline});
    auto join = [](const std::vector<RawLine>& ls) {
      std::string out;
      for (const RawLine& l : ls) out += l.text + l.end;
      return out;
    };
    FUZZ_CHECK(join(came) == join(expect));
    if (was.sectionFound) {
      // Right after the last non-blank line of the section's first occurrence,
      // as the old file's lines read (ending the last line must not change
      // what it says; the readback below checks the new file).
      const std::size_t at = after.size() - tail - 1;
      FUZZ_CHECK(at > 0 && at <= before.size() && Read(before, at - 1).kind != Kind::kBlank);
      bool first = false, seen = false;
      for (std::size_t i = 0; i < at; ++i) {
        const Meaning m = Read(before, i);
        if (m.kind == Kind::kHeader) {
          const bool match = SameName(m.name, TrimBlanks(section));
          first = match && !seen;
          seen = seen || match;
        }
      }
      FUZZ_CHECK(first);
      for (std::size_t i = at + 1; i < after.size(); ++i) {
        const Meaning m = Read(after, i);
        if (m.kind == Kind::kHeader) break;
        FUZZ_CHECK(m.kind == Kind::kBlank);
      }
    }
  }
  (void)existed;

  // The key reads back as written.
  const Where now = Locate(after, section, key);
  FUZZ_CHECK(now.key.has_value());
  FUZZ_CHECK(after[*now.key].text == entry);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base =
      ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  std::string dir = std::string(base) + "/fw-fuzz-profile-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  g_dir = dir;
  g_file = g_dir + "/fwupgrade.log";
  std::atexit(RemoveScratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view parts[3];
  for (std::string_view& part : parts) {
    const std::size_t nul = rest.find('\0');
    part = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  const std::string_view section = parts[0], key = parts[1], value = parts[2], contents = rest;
  const bool existed = (flags & 1) == 0;

  std::remove(g_file.c_str());
  if (existed) FUZZ_CHECK(WriteRaw(g_file, contents));
  const std::string_view oldData = existed ? contents : std::string_view();

  // Reading first, with two defaults so a fallback cannot pass for a value.
  for (const int dflt : {1, -7}) {
    FUZZ_CHECK(platform::GetPrivateProfileInt(section, key, dflt, g_file) ==
               RefGetInt(oldData, section, key, dflt));
  }

  const bool mayWrite = SectionOk(section) && KeyOk(key) && !HasBreak(value);
  const bool wrote = platform::WritePrivateProfileString(section, key, value, g_file);
  const std::optional<std::string> now = ReadRaw(g_file);
  // On a scratch folder of our own every proper write succeeds.
  FUZZ_CHECK(wrote == mayWrite);
  if (!wrote) {
    FUZZ_CHECK(now.has_value() == existed);
    FUZZ_CHECK(!now || *now == contents);
    return 0;
  }
  FUZZ_CHECK(now.has_value());
  CheckWrite(oldData, existed, section, key, value, *now);

  for (const int dflt : {1, -7}) {
    const unsigned got = platform::GetPrivateProfileInt(section, key, dflt, g_file);
    FUZZ_CHECK(got == RefGetInt(*now, section, key, dflt));
    if (const std::optional<long long> n = PlainNumber(value)) {
      FUZZ_CHECK(got == static_cast<unsigned>(*n));
    }
  }
  return 0;
}
