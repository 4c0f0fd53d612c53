// A small JSON writer for the one object fwupgrade-cli prints and the run journal holds. Members keep
// the order they are added in. Strings in this program are 8-bit text
// (paths, the firmware's labels), not necessarily UTF-8, so the writer
// escapes everything outside printable ASCII: the output is plain ASCII and
// always valid JSON, whatever bytes a path holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

// `text` as a JSON string literal, quotes included. '"', '\\' and the control
// characters are escaped (\n, \t, ... or \u00XX); a valid UTF-8 sequence
// becomes its \uXXXX escape (a surrogate pair above U+FFFF); a byte that is
// not part of a valid sequence (a stray continuation byte, an overlong or
// truncated sequence, an encoded surrogate) becomes \ufffd, one per byte.
std::string JsonString(std::string_view text);

class JsonObject {
 public:
  JsonObject& String(std::string_view key, std::string_view value);
  JsonObject& Int(std::string_view key, std::int64_t value);
  // Fixed-point with `decimals` digits, independent of the locale; a value
  // that is not finite is written as null.
  JsonObject& Number(std::string_view key, double value, int decimals);
  JsonObject& Bool(std::string_view key, bool value);
  JsonObject& Null(std::string_view key);
  JsonObject& Object(std::string_view key, const JsonObject& value);
  JsonObject& Array(std::string_view key, const std::vector<JsonObject>& values);
  // Every member of `other`, after this object's own, in their order.
  JsonObject& Members(const JsonObject& other);

  // The object on one line: {"key":value,...}
  std::string Text() const;

 private:
  JsonObject& Raw(std::string_view key, std::string_view rawValue);
  std::string m_members;
};

}  // namespace fw
