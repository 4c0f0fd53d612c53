// JSON for the whole tree: nlohmann/json (Debian nlohmann-json3-dev,
// header-only), with members kept in the order they are added
// (ordered_json) and one way of writing a document: one line, plain ASCII
// (every character outside printable ASCII as its \uXXXX escape), as the
// run JSON, the journal and the recordings have always been written.
//
// The library takes UTF-8 only. Strings in this program are 8-bit text
// from outside (paths, serials, product strings, the image's header
// lines), not necessarily UTF-8, so each goes through TextOf (a document's
// text) or TextOfBytes (a recording's byte string) before it reaches the
// library; Dump then never meets a string it would refuse.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using Json = nlohmann::ordered_json;

// `text` as valid UTF-8: each valid UTF-8 sequence (RFC 3629) as it is, and
// each other byte (a stray continuation byte, an overlong or truncated
// sequence, an encoded surrogate, a Latin-1 letter) as the character of its
// own value, U+0080 to U+00FF, as a recording writes every such byte. So
// distinct bytes stay distinct, where one replacement character for all of
// them would make "\xE9" and "\xFF" the same text.
std::string TextOf(std::string_view text);

// Every byte of `bytes` as the character of its value (U+0000 to U+00FF):
// a byte string that reads back byte for byte (BytesOfText).
std::string TextOfBytes(std::string_view bytes);

// The inverse of TextOfBytes for the UTF-8 text the library reads: each
// character below U+0100 as the byte of its value, a wider one kept as its
// UTF-8.
std::string BytesOfText(std::string_view utf8);

// `value` on one line, plain ASCII. A string that is not valid UTF-8 after
// all (one that did not go through TextOf) is written with U+FFFD for the
// bytes it cannot take, never refused: a record is never lost at the last
// step, after a board was written.
std::string Dump(const Json& value);

// `text` as one JSON value. False (with `error`, when given, saying where
// and why) when it is not one; never throws for bad input.
bool Parse(std::string_view text, Json& out, std::string* error = nullptr);

}  // namespace platform

namespace fw {

// A builder of one object with the names and types the documents use, over
// platform::Json: each string goes through platform::TextOf.
class JsonObject {
 public:
  JsonObject() : m_value(platform::Json::object()) {}
  explicit JsonObject(platform::Json value) : m_value(std::move(value)) {}

  JsonObject& String(std::string_view key, std::string_view value);
  JsonObject& Int(std::string_view key, std::int64_t value);
  // Rounded to `decimals` digits; a value that is not finite is written as
  // null.
  JsonObject& Number(std::string_view key, double value, int decimals);
  JsonObject& Bool(std::string_view key, bool value);
  JsonObject& Null(std::string_view key);
  JsonObject& Object(std::string_view key, const JsonObject& value);
  JsonObject& Array(std::string_view key, const std::vector<JsonObject>& values);
  // A value made elsewhere (its strings already through TextOf).
  JsonObject& Value(std::string_view key, platform::Json value);
  // Every member of `other`, after this object's own, in their order (a
  // member this object has already takes other's value in its own place).
  JsonObject& Members(const JsonObject& other);

  const platform::Json& Json() const { return m_value; }
  // The object on one line: {"key":value,...}
  std::string Text() const { return platform::Dump(m_value); }

 private:
  platform::Json m_value;
};

}  // namespace fw
