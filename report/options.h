// fwupgrade-report's command line: the journals to read, the time window,
// the filters and the output form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace report {

enum class Format { Text, Csv, Json };

struct Options {
  std::vector<std::string> journals;
  // A libpq connection string (postgresql://... or key=value) of the line
  // collector's database, read instead of journals; never one with a
  // password (report/database.h).
  std::string db;
  std::optional<std::int64_t> sinceMs;  // UTC milliseconds, inclusive
  std::optional<std::int64_t> untilMs;  // UTC milliseconds, exclusive
  std::optional<std::string> station;
  std::optional<std::string> slot;
  std::optional<std::string> serial;
  std::vector<std::pair<std::string, std::string>> tags;
  std::optional<std::int64_t> nowMs;  // the moment "still in flight" is judged at
  Format format = Format::Text;
  std::string htmlFile;
  bool help = false;
};

struct ParsedOptions {
  Options options;
  std::string error;  // empty when the command line was understood
};

ParsedOptions ParseOptions(const std::vector<std::string>& args);

// An ISO 8601 time: YYYY-MM-DD, then optionally T (or a space) HH:MM,
// :SS and .fff, then Z or an offset (+HH, +HHMM, +HH:MM). Without a zone
// it is local time: a time the local clock skipped (the hour a clock goes
// forward) is an error, and one it shows twice (the hour it goes back) is
// its first occurrence. UTC milliseconds, or nullopt with `error` set.
std::optional<std::int64_t> ParseTime(const std::string& text, std::string& error);

// A journal record's time ("2027-01-02T21:52:19.049Z") as UTC milliseconds.
std::optional<std::int64_t> ParseRecordTime(const std::string& text);

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d);

std::string HelpText();

}  // namespace report
