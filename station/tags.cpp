#include "station/tags.h"

#include <algorithm>

#include "platform/json.h"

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
  why = TagProblem(text.substr(0, eq), text.substr(eq + 1));
  if (!why.empty()) return false;
  tag.key = TagKey(text.substr(0, eq));
  tag.value = std::string(text.substr(eq + 1));
  return true;
}

std::string TagKey(std::string_view key) {
  std::string lower(key);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

std::string TagsProblem(const RunTags& tags) {
  if (tags.size() > kMaxTags)
    return std::to_string(tags.size()) + " tags; a run carries at most " + std::to_string(kMaxTags);
  fw::JsonObject o;
  for (const RunTag& tag : tags) o.String(tag.key, tag.value);
  const std::size_t bytes = o.Text().size();
  if (bytes > kMaxTagsJsonBytes)
    return "the tags take " + std::to_string(bytes) + " bytes in a record; at most " +
           std::to_string(kMaxTagsJsonBytes) + " (a character outside ASCII takes 6)";
  return std::string();
}

RunTags MergeTags(RunTags base, const RunTags& more) {
  for (RunTag& tag : base) tag.key = TagKey(tag.key);
  for (const RunTag& given : more) {
    RunTag tag{TagKey(given.key), given.value};
    const auto same =
        std::find_if(base.begin(), base.end(), [&](const RunTag& t) { return t.key == tag.key; });
    if (same != base.end()) {
      same->value = tag.value;
    } else {
      base.push_back(std::move(tag));
    }
  }
  return base;
}
