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

// In the order given, each key once, in lower case (keys compare without
// case: "Station" and "station" are one tag).
using RunTags = std::vector<RunTag>;

// Longest key and value.
inline constexpr std::size_t kMaxTagKey = 32;
inline constexpr std::size_t kMaxTagValue = 256;

// The most tags a run carries, and the most bytes they take in a journal
// record's "tags" object as JSON writes it (a non-ASCII character is
// escaped to 6 or 12 bytes): what keeps every record well below the
// 8 KB a syslog collector takes by default (station/journal.h).
inline constexpr std::size_t kMaxTags = 8;
inline constexpr std::size_t kMaxTagsJsonBytes = 1024;

// Why `key` and `value` cannot be a tag, or empty when they can. A key is
// 1 to kMaxTagKey ASCII letters, digits, '_', '-' or '.' (a JSON member
// name and a collector's field name without quoting); a value is 1 to
// kMaxTagValue bytes with no control character (one line of a log).
std::string TagProblem(std::string_view key, std::string_view value);

// "KEY=VALUE" (the first '=' divides) into `tag`, the key in lower case;
// false with `why` set when it is not a valid tag.
bool ParseTag(std::string_view text, RunTag& tag, std::string& why);

// Why `tags` are more than a run carries (more than kMaxTags, or more than
// kMaxTagsJsonBytes as JSON), or empty when they are not.
std::string TagsProblem(const RunTags& tags);

// The key in lower case, as a tag stores it.
std::string TagKey(std::string_view key);

// `base` with each of `more` added, a key already in `base` (compared
// without case) taking the value from `more`, in place.
RunTags MergeTags(RunTags base, const RunTags& more);
