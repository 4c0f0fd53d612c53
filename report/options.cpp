/*
 * Turns the command line into an Options value and reads the two kinds of time the report meets.
 * ParseOptions walks the arguments once, hands times to ParseTime and connection strings to
 * DatabaseRefusal, and checks how the options fit together after the last one. ParseTime accepts
 * what a person types, with a zone or in local time; ParseRecordTime takes one fixed form. Both
 * count days with DaysFromCivil, except for local times, which go through the C library's time
 * zone rules. Nothing is kept between calls.
 */
#include "report/options.h"

#include <cctype>
#include <ctime>

#include "report/database.h"

namespace report {

namespace {

// Reads exactly n digits from position at; a sign, a blank or a string that ends too soon gives
// false. After a failure out may hold part of the number, so callers must drop it.
bool Digits(const std::string& s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool ValidTagKey(const std::string& key) {
  if (key.empty() || key.size() > 32) return false;
  for (char c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// Local broken-down time to UTC seconds, or nullopt for a time the local
// clock skipped. Of two readings of a repeated time, the earlier.
std::optional<std::int64_t> LocalToUtc(int y, int mo, int d, int h, int mi, int s) {
  std::optional<std::int64_t> best;
  // Both readings are asked for by name, since tm_isdst = -1 would leave the choice to mktime.
  // When 02:30 occurs twice, the summer reading is the earlier instant. When clocks jump from
  // 02:00 to 03:00, 02:30 comes back as 01:30 or 03:30, neither matches, and best stays empty.
  for (int dst : {1, 0}) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = dst;
    // mktime may rewrite the fields of tm, so the check below compares with the arguments instead.
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    if (!localtime_r(&t, &back)) continue;
    // Only a reading that shows the same wall-clock time is one.
    if (back.tm_year == y - 1900 && back.tm_mon == mo - 1 && back.tm_mday == d && back.tm_hour == h &&
        back.tm_min == mi && back.tm_sec == s) {
      if (!best || t < *best) best = t;
    }
  }
  return best;
}

}  // namespace

// The year is taken to start in March, which puts the leap day last, and is split into eras of 400
// years with 146097 days. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4
// * 146097 + 135080 - 719468 is 0.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Years below zero are shifted by 399 so that the division rounds down and yoe stays within 0 to
  // 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 gives the days before a month: 31 for April, 61
  // for May. Adding -3 to the unsigned m wraps round to m - 3.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<std::int64_t> ParseTime(const std::string& text, std::string& error) {
  const std::string bad = "not an ISO 8601 time (YYYY-MM-DD[THH:MM[:SS]][Z|+HH:MM]): " + text;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  if (!Digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2, mo) ||
      text[7] != '-' || !Digits(text, 8, 2, d)) {
    error = bad;
    return std::nullopt;
  }
  std::size_t i = 10;
  if (i < text.size() && (text[i] == 'T' || text[i] == ' ')) {
    if (!Digits(text, i + 1, 2, h) || i + 3 >= text.size() || text[i + 3] != ':' ||
        !Digits(text, i + 4, 2, mi)) {
      error = bad;
      return std::nullopt;
    }
    i += 6;
    if (i < text.size() && text[i] == ':') {
      if (!Digits(text, i + 1, 2, s)) {
        error = bad;
        return std::nullopt;
      }
      i += 3;
      if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
        std::size_t j = i + 1;
        // The first digit after the separator is worth 100 ms, the next 10, then 1; scale is 0
        // from there on, so further digits are read but dropped. .5 gives 500 and .0499 gives 49.
        int scale = 100;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
          ms += (text[j] - '0') * scale;
          scale /= 10;
          ++j;
        }
        if (j == i + 1) {
          error = bad;
          return std::nullopt;
        }
        i = j;
      }
    }
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || s > 59) {
    error = "no such date or time: " + text;
    return std::nullopt;
  }
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) {
    error = "no such date or time: " + text;
    return std::nullopt;
  }
  // Without a zone the time is local. mktime works in whole seconds, so the milliseconds are added
  // afterwards.
  if (i == text.size()) {
    auto t = LocalToUtc(y, mo, d, h, mi, s);
    if (!t) {
      error = "the local clock never shows " + text + " (it was set forward): give a UTC offset or Z";
      return std::nullopt;
    }
    return *t * 1000 + ms;
  }
  int offsetMin = 0;
  if (text[i] == 'Z' && i + 1 == text.size()) {
    offsetMin = 0;
  } else if (text[i] == '+' || text[i] == '-') {
    int oh = 0, om = 0;
    std::size_t j = i + 1;
    if (!Digits(text, j, 2, oh)) {
      error = bad;
      return std::nullopt;
    }
    j += 2;
    if (j < text.size() && text[j] == ':') ++j;
    if (j < text.size()) {
      if (!Digits(text, j, 2, om)) {
        error = bad;
        return std::nullopt;
      }
      j += 2;
    }
    if (j != text.size() || oh > 23 || om > 59) {
      error = bad;
      return std::nullopt;
    }
    offsetMin = (oh * 60 + om) * (text[i] == '-' ? -1 : 1);
  } else {
    error = bad;
    return std::nullopt;
  }
  // An offset says how far local time is ahead of UTC, so it is taken off: 10:00+01:00 has
  // offsetMin 60 and becomes 09:00Z.
  const std::int64_t secs = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offsetMin * 60;
  return secs * 1000 + ms;
}

std::optional<std::int64_t> ParseRecordTime(const std::string& text) {
  // The journal's own form only: YYYY-MM-DDTHH:MM:SS.fffZ.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  // The length is tested first, which keeps the fixed positions below inside the string.
  if (text.size() != 24 || !Digits(text, 0, 4, y) || text[4] != '-' || !Digits(text, 5, 2, mo) ||
      text[7] != '-' || !Digits(text, 8, 2, d) || text[10] != 'T' || !Digits(text, 11, 2, h) ||
      text[13] != ':' || !Digits(text, 14, 2, mi) || text[16] != ':' || !Digits(text, 17, 2, s) ||
      text[19] != '.' || !Digits(text, 20, 3, ms) || text[23] != 'Z') {
    return std::nullopt;
  }
  // Second 60 is let through for a leap second and gives the same value as the first second of the
  // next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return (DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s) * 1000 + ms;
}

// Stops at the first argument it cannot accept. The options gathered up to then are returned along
// with the error, so a caller has to look at error first.
ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions out;
  Options& o = out.options;
  bool formatGiven = false;
  auto fail = [&](const std::string& e) {
    out.error = e;
    return out;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument whatever it looks like and moves i past it: --station --csv names a
    // station called --csv.
    auto value = [&](std::string& v) {
      if (i + 1 >= args.size()) return false;
      v = args[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--csv" || a == "--json") {
      if (formatGiven) return fail("give one of --csv and --json");
      formatGiven = true;
      o.format = a == "--csv" ? Format::Csv : Format::Json;
    } else if (a == "--html") {
      if (!value(v) || v.empty()) return fail("--html needs a file name");
      if (!o.htmlFile.empty()) return fail("--html is given twice");
      o.htmlFile = v;
    } else if (a == "--since" || a == "--until" || a == "--now") {
      // A repeated --since, --until or --now replaces the earlier one, unlike --station, --slot
      // and --serial, which refuse a second value.
      if (!value(v)) return fail(a + " needs a time");
      std::string e;
      auto t = ParseTime(v, e);
      if (!t) return fail(a + ": " + e);
      (a == "--since" ? o.sinceMs : a == "--until" ? o.untilMs : o.nowMs) = t;
    } else if (a == "--station" || a == "--slot" || a == "--serial") {
      if (!value(v)) return fail(a + " needs a value");
      auto& slot = a == "--station" ? o.station : a == "--slot" ? o.slot : o.serial;
      if (slot) return fail(a + " is given twice");
      slot = v;
    } else if (a == "--db") {
      if (!value(v) || v.empty()) return fail("--db needs a connection string (postgresql://HOST/DB)");
      if (!o.db.empty()) return fail("--db is given twice");
      // Checked before it is stored, because o.db is later printed as part of the report.
      const std::string refusal = DatabaseRefusal(v);
      if (!refusal.empty()) return fail("--db: " + refusal);
      o.db = v;
    } else if (a == "--tag") {
      if (!value(v)) return fail("--tag needs KEY=VALUE");
      // The first = splits the argument, so lot=a=b gives the key lot and the value a=b.
      const auto eq = v.find('=');
      if (eq == std::string::npos || !ValidTagKey(v.substr(0, eq)) || eq + 1 == v.size()) {
        return fail("--tag needs KEY=VALUE (KEY: 1 to 32 of A-Z a-z 0-9 _ . -): " + v);
      }
      o.tags.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--") {
      // Moving the outer loop's own i ends that loop as well; names that begin with a dash can be
      // given this way.
      for (++i; i < args.size(); ++i) o.journals.push_back(args[i]);
    } else if (a.size() > 1 && a[0] == '-') {
      return fail("unknown option: " + a);
    } else {
      o.journals.push_back(a);
    }
  }
  // Since is inclusive and until exclusive, so equal bounds would select nothing.
  if (o.sinceMs && o.untilMs && *o.untilMs <= *o.sinceMs) return fail("--until must be later than --since");
  if (!o.db.empty() && !o.journals.empty()) {
    return fail(
        "give journals or --db, not both (the collector's database already holds the journals' records)");
  }
  if (!o.help && o.journals.empty() && o.db.empty()) {
    return fail("name at least one journal (fwupgrade-runs.jsonl), or the line's database with --db");
  }
  return out;
}

// The text is fixed: the 0.01 is not taken from kAlpha, nor the exit statuses from main, so a
// change there must be made here by hand.
std::string HelpText() {
  return R"(Usage: fwupgrade-report [OPTIONS] JOURNAL...
       fwupgrade-report [OPTIONS] --db postgresql://HOST[:PORT]/DATABASE

A line report over fwupgrade's run journals (fwupgrade-runs.jsonl, rotated
.1 files and .gz files alike): yield, failures, suspect slots, firmware
versions, throughput and write durations. It reads the records only and
never talks to a controller.

Window and filters (each figure counts only the runs that match; a run's
time is its final record's, else its started record's):
  --since TIME        runs at or after TIME
  --until TIME        runs before TIME
                      TIME: ISO 8601, YYYY-MM-DD[THH:MM[:SS[.fff]]], then Z or
                      an offset (+01:00) for UTC; without one, local time (a
                      repeated hour of a clock change: its first occurrence)
  --station NAME      the station (the tag station, else the host)
  --slot LABEL        the fixture slot (the slot label, else the USB port)
  --serial SERIAL     one board
  --tag KEY=VALUE     runs with this tag (repeat: all of them)
  --now TIME          judge boards still in flight as of TIME (default: now)

The line's database (Linux):
  --db CONNECTION     read the records from the collector's PostgreSQL
                      (deploy/postgresql/fwupgrade.sql, written by rsyslog's
                      ompgsql) instead of journals: a libpq URI or key=value
                      string, postgresql://HOST[:PORT]/DATABASE?user=NAME or
                      service=NAME. A password is refused there (a command
                      line is seen by every user of the machine): libpq takes
                      it from ~/.pgpass (or PGPASSFILE) or a service file
                      (~/.pg_service.conf, PGSERVICEFILE). Only the runs of
                      the window and filters are read, and the same figures
                      follow from them as from the journals.

Output (the summary on the terminal by default):
  --csv               the figures as CSV tables, one after another
  --json              one JSON object (doc/schema/report.schema.json)
  --html FILE         also write one self-contained page with charts
  --help              this text

Counting: a run is passed or failed by its final record; a failed run whose
write never began is "skipped" (the board kept its firmware). A started
record without its final is "half-written" once it is older than 15 minutes
or another run followed on the same host and USB port; before that the board
is still in flight and counted apart.

Suspect slots: each slot's failures (every attempt but a pass) are compared
with the rest of its station's by Fisher's exact test, one-sided (does this
slot fail more?), and the p-values over all slots compared are corrected by
Holm's method; a slot is flagged when its corrected p-value is below 0.01.

Malformed lines are counted, named by file and line, and skipped.
Exit status: 0 with a report, 2 on a command line not understood, 1 when a
journal or the database cannot be read.
)";
}

}  // namespace report
