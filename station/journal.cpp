#include "station/journal.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/caller_file.h"
#include "platform/file_lock.h"
#include "platform/mbcs.h"
#include "station/paths.h"

namespace {

std::string Hex4(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
  return text;
}

// Floor division, so times before 1970 land in the right day and second.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Year, month, day of a count of days since 1970-01-01 (the proleptic
// Gregorian calendar; H. Hinnant's civil_from_days).
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

std::string FolderOf(const std::string& path) {
  const int separator = std::max(platform::FindLastChar(path, '/'), platform::FindLastChar(path, '\\'));
  return separator < 0 ? std::string() : path.substr(0, static_cast<std::size_t>(separator) + 1);
}

// A strict reader of one JSON text, for telling a journal's line from
// anything else. Only whether it parses, and the top level's member names.
class JsonCheck {
 public:
  explicit JsonCheck(std::string_view text) : m_text(text) {}

  // The text is exactly one object; its top-level member names go to
  // `names`.
  bool Object(std::vector<std::string>& names) {
    Space();
    if (!ObjectValue(0, &names)) return false;
    Space();
    return m_at == m_text.size();
  }

 private:
  static constexpr int kMaxDepth = 32;

  bool ObjectValue(int depth, std::vector<std::string>* names) {
    if (depth > kMaxDepth || !Take('{')) return false;
    Space();
    if (Take('}')) return true;
    for (;;) {
      std::string name;
      Space();
      if (!String(&name)) return false;
      if (names) names->push_back(name);
      Space();
      if (!Take(':') || !Value(depth + 1)) return false;
      Space();
      if (Take('}')) return true;
      if (!Take(',')) return false;
    }
  }

  bool Value(int depth) {
    Space();
    if (m_at >= m_text.size()) return false;
    const char c = m_text[m_at];
    if (c == '{') return ObjectValue(depth, nullptr);
    if (c == '[') {
      if (depth > kMaxDepth) return false;
      ++m_at;
      Space();
      if (Take(']')) return true;
      for (;;) {
        if (!Value(depth + 1)) return false;
        Space();
        if (Take(']')) return true;
        if (!Take(',')) return false;
      }
    }
    if (c == '"') return String(nullptr);
    for (const std::string_view word : {"true", "false", "null"}) {
      if (m_text.substr(m_at, word.size()) == word) {
        m_at += word.size();
        return true;
      }
    }
    return Number();
  }

  bool String(std::string* out) {
    if (!Take('"')) return false;
    while (m_at < m_text.size()) {
      const char c = m_text[m_at++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (m_at >= m_text.size()) return false;
        const char e = m_text[m_at++];
        if (e == 'u') {
          for (int i = 0; i < 4; ++i, ++m_at)
            if (m_at >= m_text.size() || !std::isxdigit(static_cast<unsigned char>(m_text[m_at])))
              return false;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
        if (out) out->push_back('?');
        continue;
      }
      if (out) out->push_back(c);
    }
    return false;
  }

  bool Number() {
    const std::size_t start = m_at;
    Take('-');
    if (!Digits()) return false;
    if (m_text[start + (m_text[start] == '-')] == '0' && m_at - start > 1u + (m_text[start] == '-'))
      return false;
    if (Take('.') && !Digits()) return false;
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (!Digits()) return false;
    }
    return true;
  }

  bool Digits() {
    const std::size_t start = m_at;
    while (m_at < m_text.size() && std::isdigit(static_cast<unsigned char>(m_text[m_at]))) ++m_at;
    return m_at > start;
  }

  void Space() {
    while (m_at < m_text.size() && std::string_view(" \t\r\n").find(m_text[m_at]) != std::string_view::npos)
      ++m_at;
  }

  bool Take(char c) {
    if (m_at < m_text.size() && m_text[m_at] == c) {
      ++m_at;
      return true;
    }
    return false;
  }

  std::string_view m_text;
  std::size_t m_at = 0;
};

// The budgets of a record's texts, in bytes of JSON (station/journal.h).
constexpr std::size_t kPathBudget = 512;   // the controller's path, the image's
constexpr std::size_t kTextBudget = 512;   // the message
constexpr std::size_t kShortBudget = 256;  // detail, serial, lock problem, header lines
constexpr std::size_t kNameBudget = 128;   // host, user, port, slot, version, signal...

std::size_t JsonBytes(std::string_view text) { return fw::JsonString(text).size() - 2; }

// Bytes of the UTF-8 character that starts at `at` (1 for a stray byte).
std::size_t CharBytes(std::string_view text, std::size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  const std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  std::size_t i = 1;
  while (i < n && at + i < text.size() && (static_cast<unsigned char>(text[at + i]) & 0xC0) == 0x80) ++i;
  return i;
}

}  // namespace

std::string CutForRecord(std::string_view text, std::size_t maxJsonBytes) {
  if (JsonBytes(text) <= maxJsonBytes) return std::string(text);
  const std::size_t marker = sizeof kCutMarker - 1;
  const std::size_t room = maxJsonBytes > marker ? maxJsonBytes - marker : 0;
  std::size_t at = 0, used = 0;
  while (at < text.size()) {
    const std::size_t n = CharBytes(text, at);
    const std::size_t bytes = JsonBytes(text.substr(at, n));
    if (used + bytes > room) break;
    used += bytes;
    at += n;
  }
  std::string cut(text.substr(0, at));
  // A stray byte's escape may differ once it stands alone: measured again.
  while (!cut.empty() && JsonBytes(cut) > room) cut.pop_back();
  return cut + kCutMarker;
}

bool IsRunRecordLine(std::string_view line) {
  std::vector<std::string> names;
  if (!JsonCheck(line).Object(names)) return false;
  // The members every record begins with, in their order: schema 1's, or
  // those of the records written before the schema was numbered.
  auto startsWith = [&](std::initializer_list<const char*> first) {
    if (names.size() < first.size()) return false;
    std::size_t i = 0;
    for (const char* name : first)
      if (names[i++] != name) return false;
    return true;
  };
  return startsWith({"schema", "record", "run_id", "time", "version", "front_end"}) ||
         startsWith({"time", "version", "front_end"});
}

std::string JournalRefusalForRoot(const std::string& journalPath) {
  std::string text;
  switch (
      platform::ReadWholeFile(journalPath, text, platform::Links::kAsForWriting, platform::kLastLineBytes)) {
    case platform::FileReadStatus::kMissing:
      return std::string();
    case platform::FileReadStatus::kError:
      return journalPath +
             " is not a journal this program may write (not a regular file, a link, or unreadable)";
    case platform::FileReadStatus::kOk:
      break;
  }
  if (IsRunRecordLine(platform::LastLineOf(text))) return std::string();
  return journalPath +
         " is not a journal (its last line is not a run's record); as root only a new file or "
         "a journal is written";
}

std::int64_t CurrentUtcMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string UtcIsoTime(std::int64_t ms) {
  const std::int64_t days = FloorDiv(ms, 86400000);
  const std::int64_t inDay = ms - days * 86400000;
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(year), month, day, static_cast<long long>(inDay / 3600000),
                static_cast<long long>(inDay / 60000 % 60), static_cast<long long>(inDay / 1000 % 60),
                static_cast<long long>(inDay % 1000));
  return text;
}

std::string FirmwareDateText(const RunController& c) {
  char text[32];
  if (c.firmwareDateBcd) {
    const std::array<std::uint8_t, 3>& b = *c.firmwareDateBcd;
    const bool bcd =
        std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return (v >> 4) <= 9 && (v & 0xF) <= 9; });
    if (!bcd) {
      std::snprintf(text, sizeof text, "not BCD: %02X %02X %02X", b[0], b[1], b[2]);
      return text;
    }
  }
  std::snprintf(text, sizeof text, "20%02d-%02d-%02d", c.firmwareYear % 100, c.firmwareMonth % 100,
                c.firmwareDay % 100);
  return text;
}

void AddOutcomeJson(fw::JsonObject& o, const RunRecord& r) {
  o.String("message", r.message);
  if (r.error.empty()) {
    o.Null("error").Null("detail");
  } else {
    o.String("error", r.error).String("detail", r.detail);
  }
}

std::string JournalLogKey(const std::string& logKey) {
  std::string key = logKey;
  while (!key.empty() && key.back() == ' ') key.pop_back();
  return key;
}

const char* ResultWord(const RunRecord& r) {
  if (r.skipped) return "skipped";
  if (r.passed) return r.dryRun ? "would_write" : "pass";
  return "fail";
}

fw::JsonObject RunRecordJson(const RunRecord& r, JournalRecord kind) {
  auto optionalString = [](fw::JsonObject& o, std::string_view key, const std::optional<std::string>& v,
                           std::size_t budget = kNameBudget) {
    if (v) {
      o.String(key, CutForRecord(*v, budget));
    } else {
      o.Null(key);
    }
  };
  const bool started = kind == JournalRecord::Started;
  fw::JsonObject o;
  o.Int("schema", kJournalSchema);
  o.String("record", started                         ? "started"
                     : kind == JournalRecord::Logged ? "logged"
                     : r.dryRun                      ? "dry_run"
                                                     : "final");
  o.String("run_id", CutForRecord(r.runId, kNameBudget));
  o.String("time", UtcIsoTime(r.timeUtcMs.value_or(CurrentUtcMs())));
  o.String("version", CutForRecord(r.toolVersion, kNameBudget));
  o.String("front_end", CutForRecord(r.frontEnd, kNameBudget));
  if (kind == JournalRecord::Logged) {
    if (r.logKey) {
      o.String("log_key", CutForRecord(JournalLogKey(*r.logKey), kNameBudget));
    } else {
      o.Null("log_key");
    }
    return o.Bool("log_written", r.logWritten);
  }
  o.String("host", CutForRecord(r.host, kNameBudget)).String("user", CutForRecord(r.user, kNameBudget));
  fw::JsonObject tags;
  for (const RunTag& tag : r.tags) tags.String(tag.key, tag.value);
  o.Object("tags", tags);
  o.Bool("forced", r.forced).Bool("allow_older", r.allowOlder).Bool("reinstall", r.reinstall);
  if (r.versionCheck) {
    o.Object("version_check", fw::JsonObject()
                                  .String("image", r.versionCheck->image)
                                  .String("board", r.versionCheck->board)
                                  .String("order", r.versionCheck->order)
                                  .String("decision", r.versionCheck->decision)
                                  .Int("image_build", r.versionCheck->imageBuild)
                                  .Int("board_build", r.versionCheck->boardBuild));
  } else {
    o.Null("version_check");
  }
  if (r.controller) {
    const RunController& c = *r.controller;
    fw::JsonObject j;
    j.String("path", CutForRecord(c.path, kPathBudget))
        .String("vendor_id", Hex4(c.vendorId))
        .String("product_id", Hex4(c.productId))
        .String("version", Hex4(c.version));
    optionalString(j, "serial", c.usbSerial, kShortBudget);
    optionalString(j, "port", c.usbPort);
    optionalString(j, "slot", c.slot);
    if (c.identified) {
      const std::string date = FirmwareDateText(c);
      j.Object("firmware_before",
               fw::JsonObject()
                   .String("version", std::to_string(c.firmwareMajor) + "." + std::to_string(c.firmwareMinor))
                   .Int("build", c.firmwareBuild)
                   .String("date", date));
    } else {
      j.Null("firmware_before");
    }
    o.Object("controller", j);
  } else {
    o.Null("controller");
  }
  if (r.controller && r.controller->FamilyKnown()) {
    o.Int("family", r.controller->family);
  } else {
    o.Null("family");
  }
  if (r.image) {
    const RunImage& i = *r.image;
    fw::JsonObject j;
    j.String("source", CutForRecord(i.source, kNameBudget));
    optionalString(j, "path", i.path, kPathBudget);
    j.String("sha256", CutForRecord(i.sha256, kNameBudget)).Int("length", i.length);
    optionalString(j, "file_sha256", i.fileSha256, kNameBudget);
    if (i.wholeFileLength) {
      j.Int("file_length", static_cast<std::int64_t>(*i.wholeFileLength));
    } else {
      j.Null("file_length");
    }
    optionalString(j, "hw_id", i.hwIdText, kShortBudget);
    optionalString(j, "firmware", i.firmwareText, kShortBudget);
    if (i.modelMatch) {
      j.Bool("model_match", *i.modelMatch);
    } else {
      j.Null("model_match");
    }
    o.Object("image", j);
  } else {
    o.Null("image");
  }
  o.Bool("calibration_merged", r.calibrationMerged);
  if (started) {
    // Nothing has ended yet.
    o.Null("result").String("message", "").Null("error").Null("detail");
  } else {
    o.String("result", ResultWord(r));
    RunRecord outcome;
    outcome.message = CutForRecord(r.message, kTextBudget);
    outcome.error = CutForRecord(r.error, kNameBudget);
    outcome.detail = CutForRecord(r.detail, kShortBudget);
    AddOutcomeJson(o, outcome);
  }
  o.Int("packets_written", r.packetsWritten).Int("packets_total", r.packetsTotal);
  if (r.packetInFlight && !started) {
    o.Int("in_flight", *r.packetInFlight);
  } else {
    o.Null("in_flight");
  }
  o.Number("duration_s", r.durationSeconds, 3);
  if (r.writeDurationSeconds && !started) {
    o.Number("write_duration_s", *r.writeDurationSeconds, 3);
  } else {
    o.Null("write_duration_s");
  }
  optionalString(o, "signal", r.signal);
  if (r.logKey && !started) {
    o.String("log_key", CutForRecord(JournalLogKey(*r.logKey), kNameBudget));
  } else {
    o.Null("log_key");
  }
  if (r.deviceLocked) {
    o.Bool("device_locked", *r.deviceLocked);
  } else {
    o.Null("device_locked");
  }
  optionalString(
      o, "device_lock_problem",
      r.deviceLocked && !*r.deviceLocked ? std::optional<std::string>(r.deviceLockProblem) : std::nullopt,
      kShortBudget);
  o.Bool("emulated", r.controller && r.controller->emulated);
  if (r.systemJournalWritten && !started) {
    o.Bool("system_journal_written", *r.systemJournalWritten);
  } else {
    o.Null("system_journal_written");
  }
  return o;
}

std::string DefaultJournalPath() {
  if (g_strLogPath.empty()) return std::string();
  return FolderOf(g_strLogPath) + kJournalName;
}

bool AppendRunRecord(const RunRecord& record, const std::string& journalPath, JournalRecord kind,
                     std::string* whyNot, bool journalOnly) {
  if (journalPath.empty()) {
    if (whyNot) *whyNot = "no journal";
    return false;
  }
  try {
    return AppendRunRecordLines(RunRecordJson(record, kind).Text() + "\n", journalPath, whyNot, journalOnly);
  } catch (...) {  // out of memory
    if (whyNot) *whyNot = "out of memory";
    return false;
  }
}

bool AppendRunRecordLines(const std::string& lines, const std::string& journalPath, std::string* whyNot,
                          bool journalOnly) {
  auto fail = [&](std::string why) {
    if (whyNot) *whyNot = std::move(why);
    return false;
  };
  if (journalPath.empty()) return fail("no journal");
  try {
    // Always in this order, log first, so two runs never wait on each other.
    std::optional<platform::CGuardLock> logLock, ownLock;
    if (!g_strLogPath.empty()) {
      logLock.emplace(g_strLogPath);
      if (!logLock->IsLocked()) return fail(logLock->Problem());
    }
    // A prepared journal (platform/caller_file.h) is locked on its own
    // descriptor by the append: a lock file beside it would be made with
    // this program's powers in a folder the caller chose.
    if ((g_strLogPath.empty() || FolderOf(journalPath) != FolderOf(g_strLogPath)) &&
        !platform::IsPreparedFile(journalPath)) {
      ownLock.emplace(journalPath);
      if (!ownLock->IsLocked()) return fail(ownLock->Problem());
    }
    if (journalOnly) {
      if (!platform::AppendToFile(journalPath, lines, IsRunRecordLine))
        return fail(journalPath + " is not a journal, or cannot be written");
      return true;
    }
    if (!platform::AppendToFile(journalPath, lines))
      return fail(journalPath + " cannot be written (not a regular file, a refused link, or refused)");
    return true;
  } catch (...) {  // out of memory
    return fail("out of memory");
  }
}
