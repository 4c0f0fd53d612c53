/*
 * Turns raw 8-bit strings into the UTF-8 the JSON library needs and back, writes and parses
 * documents, and builds objects one member at a time. Keys and string values are converted on
 * their way in. JsonObject's typed setters end in Value, which stores the member and returns the
 * object, so calls chain; Members copies entries straight across.
 */
#include "platform/json.h"

#include <cmath>

#include "platform/text.h"

namespace platform {

std::string TextOf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t length = DecodeUtf8(text, i, cp);
    // Only one byte is consumed here, so decoding resumes at the very next one. 0xE9 becomes C3
    // A9.
    if (length == 0) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

// Unlike TextOf, valid sequences are widened too: the bytes C3 A9 come out as C3 83 C2 A9.
std::string TextOfBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string BytesOfText(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    std::uint32_t cp = 0;
    const std::size_t length = DecodeUtf8(utf8, i, cp);
    // Tested before cp, since a zero length would never advance i.
    if (length == 0) {  // the library hands over valid UTF-8 only; kept as it is
      out += utf8[i++];
    } else if (cp < 0x100) {
      out += static_cast<char>(cp);
      i += length;
    } else {
      out.append(utf8.substr(i, length));
      i += length;
    }
  }
  return out;
}

// Indent -1 selects the single-line form; true turns on the ASCII escapes.
std::string Dump(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

bool Parse(std::string_view text, Json& out, std::string* error) {
  try {
    out = Json::parse(text.begin(), text.end());
    return true;
  } catch (const Json::exception& e) {
    if (error) *error = e.what();
  } catch (const std::exception& e) {  // out of memory
    if (error) *error = e.what();
  }
  // Whatever out held before, a failure leaves it null.
  out = Json();
  return false;
}

}  // namespace platform

namespace fw {

namespace {
std::string Key(std::string_view key) { return platform::TextOf(key); }
}  // namespace

JsonObject& JsonObject::String(std::string_view key, std::string_view value) {
  return Value(key, platform::TextOf(value));
}

JsonObject& JsonObject::Int(std::string_view key, std::int64_t value) { return Value(key, value); }

JsonObject& JsonObject::Number(std::string_view key, double value, int decimals) {
  if (!std::isfinite(value)) return Null(key);
  const double scale = std::pow(10.0, decimals);
  // Halves round away from zero: 0.125 to 2 decimals goes 12.5, 13, 0.13. The scaling can
  // overflow, as with 1e308 and 2 decimals, hence the second finite check.
  const double rounded = std::round(value * scale) / scale;
  return Value(key, std::isfinite(rounded) ? platform::Json(rounded) : platform::Json());
}

JsonObject& JsonObject::Bool(std::string_view key, bool value) { return Value(key, value); }

JsonObject& JsonObject::Null(std::string_view key) { return Value(key, nullptr); }

JsonObject& JsonObject::Object(std::string_view key, const JsonObject& value) {
  // A copy: later changes to value don't show here.
  return Value(key, value.m_value);
}

JsonObject& JsonObject::Array(std::string_view key, const std::vector<JsonObject>& values) {
  platform::Json array = platform::Json::array();
  for (const JsonObject& v : values) array.push_back(v.m_value);
  return Value(key, std::move(array));
}

JsonObject& JsonObject::Value(std::string_view key, platform::Json value) {
  // A repeated key keeps its position and takes the new value.
  m_value[Key(key)] = std::move(value);
  return *this;
}

JsonObject& JsonObject::Members(const JsonObject& other) {
  for (auto it = other.m_value.begin(); it != other.m_value.end(); ++it) m_value[it.key()] = it.value();
  return *this;
}

}  // namespace fw
