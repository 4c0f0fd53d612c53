/*
 * Strict UTF-8 decoding and encoding, with the escaping and column counting built on the decoder.
 * Printable and Quoted share one walk, Escaped, which steps through the text by the lengths
 * DecodeUtf8 returns and lets IsUnshownCodePoint choose what to escape. A length of 0 marks a
 * stray byte, and the walking loop must then advance by one itself or it would never end.
 */
#include "platform/text.h"

namespace platform {
namespace {

void AppendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

std::string Escaped(std::string_view text, bool quoted) {
  std::string out;
  out.reserve(text.size() + (quoted ? 2 : 0));
  if (quoted) out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = c;
    std::size_t length = 1;
    if (c >= 0x80) {
      length = DecodeUtf8(text, i, cp);
      if (length == 0) {
        // Only this byte is used up, so a good character after a broken lead survives: E2 41
        // becomes \xE2A.
        AppendHex(out, "\\x", c, 2);
        ++i;
        continue;
      }
    }
    if (c == '\\') {
      out += "\\\\";
    } else if (quoted && c == '"') {
      out += "\\\"";
    } else if (cp < 0x80 && IsUnshownCodePoint(cp)) {
      AppendHex(out, "\\x", cp, 2);
    } else if (IsUnshownCodePoint(cp)) {
      AppendHex(out, "\\u", cp, 4);
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  if (quoted) out += '"';
  return out;
}

}  // namespace

std::size_t DecodeUtf8(std::string_view text, std::size_t i, std::uint32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  if (i >= text.size()) return 0;
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  std::uint32_t minimum = 0;
  std::uint32_t value = 0;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, value = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts at 3 and ends at 0xE9.
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  // The minimum catches overlong forms: E0 80 AF gives 0x2F, below 0x800. On failure `cp` is left
  // untouched.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  cp = value;
  return length;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsUnshownCodePoint(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

std::string Printable(std::string_view text) { return Escaped(text, false); }

std::string Quoted(std::string_view text) { return Escaped(text, true); }

// Counts the text as given, not its escaped form: a raw ESC is one column here, but four once
// Printable has written it as \x1B.
std::size_t TextColumns(std::string_view text) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size(); ++columns) {
    std::uint32_t cp = 0;
    const std::size_t length = DecodeUtf8(text, i, cp);
    i += length ? length : 1;
  }
  return columns;
}

}  // namespace platform
