// The recording format: one JSON object a line, each an HID call as the
// program made it and what came back. RecordingHid (hid_recorder.h) writes
// it; the emulator's replay (emulator/replay.h) and the test tools read it.
// doc/recording.md describes every field, doc/recording.schema.json checks
// them.
//
// Strings are byte strings: printable ASCII stands as it is, '"' and '\'
// are escaped, every other byte is written as \u00XX with the byte's value
// (\n, \t, \r, \b, \f for those five), so any path or serial survives a
// round trip and every line is valid JSON (platform/json.h writes and reads
// it: TextOfBytes, BytesOfText). Byte buffers are lower-case hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hid.h"

namespace platform::recording {

// Raised whenever a field changes meaning or a required one is added.
inline constexpr int kSchema = 1;

// The kinds of lines.
inline constexpr std::string_view kHeader = "recording";     // the first line
inline constexpr std::string_view kEnumerate = "enumerate";  // paths listed
inline constexpr std::string_view kPathAttributes = "path_attributes";
inline constexpr std::string_view kPathDetails = "path_details";
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kAttributes = "attributes";
inline constexpr std::string_view kDetails = "details";
inline constexpr std::string_view kInterface = "interface";  // what discovery learnt of a path
inline constexpr std::string_view kGet = "get";
inline constexpr std::string_view kSet = "set";
inline constexpr std::string_view kClose = "close";
inline constexpr std::string_view kLock = "lock";
inline constexpr std::string_view kUnlock = "unlock";

struct Event {
  std::string kind;
  // Microseconds on a monotonic clock since the recording began, and how
  // long the call took; -1 where absent (normalised recordings have none).
  std::int64_t t = -1;
  std::int64_t us = -1;

  // "recording": the program and the system it ran on.
  int schema = 0;
  std::string program, version, system;

  std::string status;  // HidStatusName of the call's result
  std::string path;    // enumerate's entries are in `paths`
  std::vector<std::string> paths;
  // The recording's own number of an open handle (1, 2, ... in the order of
  // the opens), not the system's, so that recordings of the same run on
  // different systems compare equal.
  int handle = 0;

  bool hasAttributes = false;
  HidAttributes attributes;
  bool hasDetails = false;
  HidDetails details;

  int report = -1;  // get and set: the report ID (byte 0 of the buffer)
  std::size_t length = 0;
  std::vector<std::uint8_t> sent;      // set: the whole report; get: nothing (only the ID goes out)
  std::vector<std::uint8_t> received;  // get that succeeded: the whole reply
};

// The line of `event`, without a line end.
std::string FormatEvent(const Event& event);

// Reads one line. False with `error` set when it is not an object of this
// format (unknown fields are skipped, so later minor additions still read).
bool ParseEvent(std::string_view line, Event& event, std::string& error);

// "5a3c" and back.
std::string Hex16(std::uint16_t value);
bool ParseHexBytes(std::string_view text, std::vector<std::uint8_t>& out);
std::string HexBytes(const std::uint8_t* data, std::size_t len);

// The status named by HidStatusName; false when the name is unknown.
bool StatusFromName(std::string_view name, HidStatus& status);

}  // namespace platform::recording
