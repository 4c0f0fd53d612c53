#include "station/journal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/atomic_file.h"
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

}  // namespace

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

fw::JsonObject RunRecordJson(const RunRecord& r, JournalRecord kind) {
  auto optionalString = [](fw::JsonObject& o, std::string_view key, const std::optional<std::string>& v) {
    if (v) {
      o.String(key, *v);
    } else {
      o.Null(key);
    }
  };
  const bool started = kind == JournalRecord::Started;
  fw::JsonObject o;
  o.Int("schema", kJournalSchema);
  o.String("record", started ? "started" : "final");
  o.String("run_id", r.runId);
  o.String("time", UtcIsoTime(r.timeUtcMs.value_or(CurrentUtcMs())));
  o.String("version", r.toolVersion);
  o.String("front_end", r.frontEnd);
  o.String("host", r.host).String("user", r.user);
  fw::JsonObject tags;
  for (const RunTag& tag : r.tags) tags.String(tag.key, tag.value);
  o.Object("tags", tags);
  o.Bool("forced", r.forced);
  if (r.controller) {
    const RunController& c = *r.controller;
    fw::JsonObject j;
    j.String("path", c.path)
        .String("vendor_id", Hex4(c.vendorId))
        .String("product_id", Hex4(c.productId))
        .String("version", Hex4(c.version));
    optionalString(j, "serial", c.usbSerial);
    optionalString(j, "port", c.usbPort);
    optionalString(j, "slot", c.slot);
    if (c.identified) {
      char date[16];
      std::snprintf(date, sizeof date, "20%02d-%02d-%02d", c.firmwareYear % 100, c.firmwareMonth % 100,
                    c.firmwareDay % 100);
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
    j.String("source", i.source);
    optionalString(j, "path", i.path);
    j.String("sha256", i.sha256).Int("length", i.length);
    optionalString(j, "file_sha256", i.fileSha256);
    if (i.wholeFileLength) {
      j.Int("file_length", static_cast<std::int64_t>(*i.wholeFileLength));
    } else {
      j.Null("file_length");
    }
    optionalString(j, "hw_id", i.hwIdText);
    optionalString(j, "firmware", i.firmwareText);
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
    o.String("result", r.passed ? "pass" : "fail");
    AddOutcomeJson(o, r);
  }
  o.Int("packets_written", r.packetsWritten).Int("packets_total", r.packetsTotal);
  o.Number("duration_s", r.durationSeconds, 3);
  if (r.writeDurationSeconds && !started) {
    o.Number("write_duration_s", *r.writeDurationSeconds, 3);
  } else {
    o.Null("write_duration_s");
  }
  optionalString(o, "signal", r.signal);
  if (r.logKey && !started) {
    o.String("log_key", JournalLogKey(*r.logKey));
  } else {
    o.Null("log_key");
  }
  return o;
}

std::string DefaultJournalPath() {
  if (g_strLogPath.empty()) return std::string();
  return FolderOf(g_strLogPath) + kJournalName;
}

bool AppendRunRecord(const RunRecord& record, const std::string& journalPath, JournalRecord kind) {
  if (journalPath.empty()) return false;
  try {
    const std::string line = RunRecordJson(record, kind).Text() + "\n";
    // Always in this order, log first, so two runs never wait on each other.
    std::optional<platform::CGuardLock> logLock, ownLock;
    if (!g_strLogPath.empty()) {
      logLock.emplace(g_strLogPath);
      if (!logLock->IsLocked()) return false;
    }
    if (g_strLogPath.empty() || FolderOf(journalPath) != FolderOf(g_strLogPath)) {
      ownLock.emplace(journalPath);
      if (!ownLock->IsLocked()) return false;
    }
    return platform::AppendToFile(journalPath, line);
  } catch (...) {  // out of memory
    return false;
  }
}
