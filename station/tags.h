// Free tags of a run (station, operator, board, work order...): KEY=VALUE
// pairs that a station passes in (fwupgrade-cli --tag, the [Station]
// section of the settings file) and the run journal carries, so a record
// answers where, by whom and for which board it was made.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct RunTag {
  std::string key;
  std::string value;
};

// In the order given, each key once.
using RunTags = std::vector<RunTag>;

// Longest key and value.
inline constexpr std::size_t kMaxTagKey = 32;
inline constexpr std::size_t kMaxTagValue = 256;

// Why `key` and `value` cannot be a tag, or empty when they can. A key is
// 1 to kMaxTagKey ASCII letters, digits, '_', '-' or '.' (a JSON member
// name and a collector's field name without quoting); a value is 1 to
// kMaxTagValue bytes with no control character (one line of a log).
std::string TagProblem(std::string_view key, std::string_view value);

// "KEY=VALUE" (the first '=' divides) into `tag`; false with `why` set when
// it is not a valid tag.
bool ParseTag(std::string_view text, RunTag& tag, std::string& why);

// `base` with each of `more` added, a key already in `base` taking the
// value from `more`, in place.
RunTags MergeTags(RunTags base, const RunTags& more);
