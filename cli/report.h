// What one run of fwupgrade-cli found and did, and its two renderings: the
// human text and the JSON object. Pure, so the schema is unit-tested
// without a controller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "station/json.h"

namespace cli {

using fw::JsonObject;
using fw::JsonString;

// A controller as discovery found it and identification classified it.
struct ControllerIdentity {
  std::string path;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t version = 0;  // USB bcdDevice
  bool opened = false;        // the identification could open it
  // Why it was not opened: "busy" (another program holds its lock, so it
  // was not sent a report), "no_access", "gone", ...; empty when unknown.
  std::string notOpenedBecause;
  bool identified = false;  // both identity reports were exchanged
  int family = 0;
  int revision = 0;
  int firmwareMajor = 0, firmwareMinor = 0, firmwareBuild = 0;
  int firmwareYear = 0, firmwareMonth = 0, firmwareDay = 0;  // year within the century
  int firmwareSize = 0, configSize = 0, packetSize = 0;

  bool Upgradable() const { return firmwareSize > 0; }
};

// The image that was loaded and what its info header says.
struct ImageReport {
  bool fromFile = false;
  std::string path;  // file mode only
  int length = 0;    // bytes loaded
  bool headerFound = false;
  bool accepted = false;
  std::string hwIdText;      // the window's "HW ID :" line, leading space included
  std::string firmwareText;  // the window's "Firmware :" line
};

struct RunReport {
  bool passed = false;
  std::string message;  // the failure's text; empty after a pass
  std::string error;    // the failure's stable code; empty after a pass
  std::string detail;   // what the code does not say; may be empty
  std::optional<ControllerIdentity> controller;
  std::optional<ImageReport> image;
  bool writeStarted = false;
  bool calibrationMerged = false;
  int packetsWritten = 0;
  int packetsTotal = 0;
  double durationSeconds = 0;                  // the whole run
  std::optional<double> writeDurationSeconds;  // reopen to close of the write
  std::optional<std::string> signal;           // the first stop signal received
  std::string logPath;
  bool logWritten = false;  // the result line reached the log
};

// `text` with every control character (and DEL) written as \xNN, so a
// path or label can never start a line or move the cursor of the output
// it is printed in.
std::string Printable(const std::string& text);

// Four uppercase hex digits, as in the controller's VID_xxxx names.
std::string Hex4(std::uint16_t value);
// "20YY-MM-DD" from the controller's decoded date fields.
std::string ControllerDateText(const ControllerIdentity& c);

JsonObject ControllerJson(const ControllerIdentity& c);
JsonObject ImageJson(const ImageReport& image);
JsonObject RunJson(const RunReport& run);
JsonObject ListJson(const std::vector<ControllerIdentity>& controllers);

std::string ControllerText(const ControllerIdentity& c);
std::string ImageText(const ImageReport& image);
std::string ResultText(const RunReport& run);
std::string ListText(const std::vector<ControllerIdentity>& controllers);

}  // namespace cli
