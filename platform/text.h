// Text that comes from outside the program (a controller's USB serial, an
// image's header labels, a path, a settings line) as it may be shown on a
// terminal or written into a line of key=value fields. Such text is a byte
// string: mostly UTF-8, but a device or a file can hold any byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Length of the valid UTF-8 sequence at text[i] and its code point in `cp`,
// or 0 when the bytes there do not form one (RFC 3629: no overlong form, no
// encoded surrogate, nothing above U+10FFFF, no truncated sequence).
std::size_t DecodeUtf8(std::string_view text, std::size_t i, std::uint32_t& cp);

// Appends the UTF-8 form of `cp` (at most U+10FFFF). A surrogate code point
// is written in the same three-byte form, which is not valid UTF-8 and reads
// back as three bytes that are not part of a sequence.
void AppendUtf8(std::string& out, std::uint32_t cp);

// Whether a terminal would act on the code point instead of showing it, or
// it would change how the text around it is shown: C0 controls and DEL, C1
// controls (U+0080 to U+009F: CSI, OSC, ...), the line and paragraph
// separators, and the bidirectional marks, embeddings, overrides and
// isolates (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069).
bool IsUnshownCodePoint(std::uint32_t cp);

// `text` safe to print on a terminal, one to one: every code point
// IsUnshownCodePoint names is written as an escape (\x1B for a C0 control
// or DEL, \u009B, \u202E for the others), every byte that is not part of
// valid UTF-8 as \xNN with its value (\xFF), and the backslash itself as
// \\, so two different texts are never shown the same. Printable ASCII and
// every other valid UTF-8 character (é, 中) stand as they are. Hex digits are
// upper case.
std::string Printable(std::string_view text);

// Printable(text) in double quotes, with an inner '"' written \": a value
// in a line of space-separated key=value fields that can add neither a field
// nor a line, whatever it holds.
std::string Quoted(std::string_view text);

// The columns `text` takes when shown, for lining up tables: one per
// code point of valid UTF-8, one per other byte. (Wide East Asian characters
// take two columns on most terminals; they are counted as one.)
std::size_t TextColumns(std::string_view text);

}  // namespace platform
