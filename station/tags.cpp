/*
 * Checks, parses and merges run tags. TagProblem holds the rules and answers with a message, empty
 * meaning valid; ParseTag splits its text and relies on it for both halves.
 */
#include "station/tags.h"

#include <algorithm>

std::string TagProblem(std::string_view key, std::string_view value) {
  if (key.empty()) return "a tag needs a key before the '='";
  if (key.size() > kMaxTagKey) return "a tag key has at most " + std::to_string(kMaxTagKey) + " characters";
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return "a tag key holds only letters, digits, '_', '-' and '.'";
  }
  if (value.empty()) return "tag '" + std::string(key) + "' needs a value";
  if (value.size() > kMaxTagValue)
    return "a tag value has at most " + std::to_string(kMaxTagValue) + " bytes";
  // Taken as unsigned so that bytes from 0x80 up, such as UTF-8 text, pass.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) return "a tag value holds no control character";
  }
  return std::string();
}

bool ParseTag(std::string_view text, RunTag& tag, std::string& why) {
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    why = "a tag is KEY=VALUE";
    return false;
  }
  // "a=b=c" gives key a and value b=c. `tag` is written only after this check, so a failed parse
  // leaves it unchanged.
  why = TagProblem(text.substr(0, eq), text.substr(eq + 1));
  if (!why.empty()) return false;
  tag.key = std::string(text.substr(0, eq));
  tag.value = std::string(text.substr(eq + 1));
  return true;
}

RunTags MergeTags(RunTags base, const RunTags& more) {
  for (const RunTag& tag : more) {
    // Keys are compared case-sensitively. Since `base` grows during the loop, a key repeated in
    // `more` ends with its last value.
    const auto same =
        std::find_if(base.begin(), base.end(), [&](const RunTag& t) { return t.key == tag.key; });
    if (same != base.end()) {
      same->value = tag.value;
    } else {
      base.push_back(tag);
    }
  }
  return base;
}
