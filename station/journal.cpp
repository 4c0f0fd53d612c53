#include "station/journal.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/caller_file.h"
#include "platform/file_lock.h"
#include "platform/json.h"
#include "platform/mbcs.h"
#include "station/paths.h"

namespace {

// Floor division, so times before 1970 land in the right day and second.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  // C++ division rounds toward zero, so one is taken off when there is a remainder and the signs
  // differ: -1 / 86400000 is 0, and becomes day -1.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Year, month, day of a count of days since 1970-01-01 (the proleptic
// Gregorian calendar; H. Hinnant's civil_from_days).
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // The shift moves day 0 to the first of March of year 0, so that a leap day ends its year.
  // Traced for z = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives day 1, month 1 and
  // year 369 + 1600 + 1 = 1970.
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
  // The later of the two separators wins and stays in the result, so a file name can be added
  // directly: "C:\a/b.log" gives "C:\a/". A bare file name gives an empty folder.
  const int separator = std::max(platform::FindLastChar(path, '/'), platform::FindLastChar(path, '\\'));
  return separator < 0 ? std::string() : path.substr(0, static_cast<std::size_t>(separator) + 1);
}

}  // namespace

bool IsRunRecordLine(std::string_view line) {
  platform::Json record;
  if (!platform::Parse(line, record) || !record.is_object()) return false;
  std::vector<std::string> names;
  for (auto it = record.begin(); it != record.end(); ++it) names.push_back(it.key());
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
      // No file yet is no reason to refuse, since the append creates it.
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
  // Rounding the day down keeps inDay within 0 to 86399999 before 1970 too: -1 ms is day -1 with
  // 86399999 left, printed as 1969-12-31T23:59:59.999Z.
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

std::string DefaultJournalPath() {
  if (g_strLogPath.empty()) return std::string();
  return FolderOf(g_strLogPath) + kJournalName;
}

bool AppendJournalLine(const std::string& record, const std::string& journalPath, std::string* whyNot,
                       bool journalOnly) {
  try {
    return AppendRunRecordLines(record + "\n", journalPath, whyNot, journalOnly);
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
