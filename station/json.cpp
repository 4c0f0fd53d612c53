/*
 * Builds JSON by appending to one string of finished members, with no tree in between. The typed
 * methods turn their value into JSON text and pass it with the key to Raw, which adds the comma
 * and the colon; Text puts the braces around the result. A nested object is copied in as text when
 * it is added, so it has to be complete by then.
 */
#include "station/json.h"

#include <charconv>
#include <cmath>

#include "platform/text.h"

namespace fw {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU16(std::string& out, std::uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

void AppendCodePoint(std::string& out, std::uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    AppendU16(out, 0xD800 + (cp >> 10));
    AppendU16(out, 0xDC00 + (cp & 0x3FF));
  } else {
    AppendU16(out, cp);
  }
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            AppendU16(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t length = platform::DecodeUtf8(text, i, cp);
    if (length == 0) {
      AppendU16(out, 0xFFFD);
      // Moving on by a single byte lets decoding resume at the next one, so a valid character
      // after a bad byte is kept.
      ++i;
    } else {
      AppendCodePoint(out, cp);
      i += length;
    }
  }
  out += '"';
  return out;
}

// rawValue goes in unescaped, so it must already be valid JSON. A key added twice appears twice.
JsonObject& JsonObject::Raw(std::string_view key, std::string_view rawValue) {
  if (!m_members.empty()) m_members += ',';
  m_members += JsonString(key);
  m_members += ':';
  m_members += rawValue;
  return *this;
}

JsonObject& JsonObject::String(std::string_view key, std::string_view value) {
  return Raw(key, JsonString(value));
}

JsonObject& JsonObject::Int(std::string_view key, std::int64_t value) {
  return Raw(key, std::to_string(value));
}

JsonObject& JsonObject::Number(std::string_view key, double value, int decimals) {
  if (!std::isfinite(value)) return Null(key);
  char buffer[64];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  // The digits have to fit in 64 characters: 1e70 with 3 decimals needs 75, so it becomes null.
  if (error != std::errc()) return Null(key);
  return Raw(key, std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

JsonObject& JsonObject::Bool(std::string_view key, bool value) { return Raw(key, value ? "true" : "false"); }

JsonObject& JsonObject::Null(std::string_view key) { return Raw(key, "null"); }

JsonObject& JsonObject::Object(std::string_view key, const JsonObject& value) {
  return Raw(key, value.Text());
}

JsonObject& JsonObject::Array(std::string_view key, const std::vector<JsonObject>& values) {
  std::string raw = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) raw += ',';
    raw += values[i].Text();
  }
  raw += ']';
  return Raw(key, raw);
}

JsonObject& JsonObject::Members(const JsonObject& other) {
  // The comma is needed only between two non-empty lists; beside an empty one it would break the
  // JSON.
  if (!m_members.empty() && !other.m_members.empty()) m_members += ',';
  m_members += other.m_members;
  return *this;
}

std::string JsonObject::Text() const { return "{" + m_members + "}"; }

}  // namespace fw
