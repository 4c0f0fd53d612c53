// The fields of a line of fwupgrade-emulate's report, read strictly: space-
// separated key=value words, a value either a bare word or a double-quoted
// text in the escapes of platform::Quoted (\\, \", \xNN for a byte, \uXXXX
// for a code point), read back to the bytes it stands for. A line that
// breaks that form, or names a field twice, is an error: a value that could
// add a field would show there.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace e2e {

inline bool ParseReportFields(std::string_view text, std::map<std::string, std::string>& fields,
                              std::string& error) {
  fields.clear();
  const auto hex = [](std::string_view digits, std::uint32_t& value) {
    value = 0;
    for (char c : digits) {
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;  // the report writes upper-case digits only
      value = value * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    const std::size_t eq = text.find('=', i);
    const std::size_t space = text.find(' ', i);
    if (eq == std::string_view::npos || (space != std::string_view::npos && space < eq) || eq == i) {
      error = "a word that is not key=value at " + std::to_string(i) + ": " + std::string(text);
      return false;
    }
    const std::string key(text.substr(i, eq - i));
    for (char c : key) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
        error = "a key that is not a name: " + key;
        return false;
      }
    }
    std::string value;
    i = eq + 1;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size() && !closed) {
        const char c = text[i];
        if (c == '"') {
          closed = true;
          ++i;
        } else if (c != '\\') {
          value += c;
          ++i;
        } else if (i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
          value += text[i + 1];
          i += 2;
        } else {
          const char kind = i + 1 < text.size() ? text[i + 1] : '\0';
          const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 0;
          std::uint32_t cp = 0;
          if (digits == 0 || i + 2 + digits > text.size() || !hex(text.substr(i + 2, digits), cp)) {
            error = "a bad escape in the value of " + key;
            return false;
          }
          if (kind == 'x') {
            value += static_cast<char>(cp);
          } else if (cp < 0x800) {
            value += static_cast<char>(0xC0 | (cp >> 6));
            value += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            value += static_cast<char>(0xE0 | (cp >> 12));
            value += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            value += static_cast<char>(0x80 | (cp & 0x3F));
          }
          i += 2 + digits;
        }
      }
      if (!closed || (i < text.size() && text[i] != ' ')) {
        error = "the quoted value of " + key + " does not end the word";
        return false;
      }
    } else {
      const std::size_t end = text.find(' ', i);
      value = std::string(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
      if (value.find('"') != std::string::npos) {
        error = "a quote inside the bare value of " + key;
        return false;
      }
      i = end == std::string_view::npos ? text.size() : end;
    }
    if (!fields.emplace(key, value).second) {
      error = "the field " + key + " twice";
      return false;
    }
  }
  return true;
}

}  // namespace e2e
