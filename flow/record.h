// The attempt record (RunRecord) and how the upgrade core fills it: from
// the controller's record, the loaded image and the outcome. One record for
// every writer of it; flow/record_json.h turns it into the run JSON and the
// journal's record, cli/report.h into the text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/device.h"
#include "firmware/image.h"
#include "firmware/info_header.h"
#include "flow/outcome.h"
#include "flow/steps.h"
#include "station/journal.h"
#include "station/settings.h"
#include "station/tags.h"

// The record of one upgrade attempt: which controller, which image, what
// happened. One struct for every writer of it: the command line's text
// (cli/report.h), and the run JSON and the journal line (flow/record_json.h),
// so they carry the same values under the same names.

// The controller an attempt worked on, as discovery found it and
// identification classified it.
struct RunController {
  std::string path;  // the system's path of its HID interface
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t version = 0;             // USB bcdDevice
  std::optional<std::string> usbSerial;  // where the system tells it
  std::optional<std::string> usbPort;    // e.g. "1-4.2"
  std::optional<std::string> slot;       // the fixture's label of that port (station/settings.h)
  bool opened = false;                   // the identification could open it
  // Why it was not opened: "busy" (another program holds its lock, so it
  // was not sent a report), "lock_failed" (its lock cannot be had, so it
  // was not sent a report either), "no_access", "gone", ...; empty when
  // unknown.
  std::string notOpenedBecause;
  bool identified = false;  // both identity reports were exchanged
  int family = 0;
  int revision = 0;
  int firmwareMajor = 0, firmwareMinor = 0, firmwareBuild = 0;
  int firmwareYear = 0, firmwareMonth = 0, firmwareDay = 0;  // year within the century
  // Year, month and day as the controller sent them (two BCD digits each);
  // unset where only the decoded values are known.
  std::optional<std::array<std::uint8_t, 3>> firmwareDateBcd;
  int firmwareSize = 0, configSize = 0, packetSize = 0;
  // It lives in a umockdev testbed (platform::HidDetails::emulated): the
  // records of an emulated board say so.
  bool emulated = false;

  bool Upgradable() const { return firmwareSize > 0; }
  // Whether the family is known: the model has sizes or a family of its own.
  bool FamilyKnown() const { return firmwareSize > 0 || family != 0; }
};

// The image an attempt loaded.
struct RunImage {
  std::string source;               // "stored" (built into the program) or "file"
  std::optional<std::string> path;  // file mode
  std::string sha256;               // Sha256Hex (firmware/sha256.h) of the loaded bytes
  int length = 0;                   // bytes loaded
  // The info header's two lines as the window shows them ("HW ID :",
  // "Firmware :"); unset when the image has no header.
  std::optional<std::string> hwIdText;
  std::optional<std::string> firmwareText;
  bool accepted = false;  // the header names an accepted vendor
  // A file longer than the image buffer: its whole size (only its first
  // `length` bytes are loaded and written).
  std::optional<std::uint64_t> fileLength;
  // The whole file (file mode, when it was read to its end): what a
  // release names it by, also when only its first 32768 bytes are loaded.
  std::optional<std::string> fileSha256;
  std::optional<std::uint64_t> wholeFileLength;
  // Whether the header names a product of the controller's model; unset
  // without a header or an identified controller.
  std::optional<bool> modelMatch;

  bool HeaderFound() const { return hwIdText.has_value(); }
};

// What the station's version policy found before the write.
struct RunVersionCheck {
  std::string image;     // the image's version as shown ("1.0 (2024-06-17)", "unreadable (...)")
  std::string board;     // the board's, likewise
  std::string order;     // the image against the board: "older", "same", "newer", "not_comparable"
  std::string decision;  // "write", "refuse", "skip"
  // The builds, shown beside the versions and never compared: the image's
  // header and the board's report 2 count them differently.
  int imageBuild = 0;
  int boardBuild = 0;
};

// What the station's gate (flow/gate.h) answered before the write.
struct RunGateCheck {
  std::string program;   // the gate program's path
  std::string decision;  // "write" or "refuse"
  // How it ended: "exit status 0", "ended by SIGSEGV", "no answer within
  // 5 s", "not started", "not run" (the outcome's detail says why, and
  // holds the first line of its standard error).
  std::string end;
};

struct RunRecord {
  // Milliseconds since 1970-01-01 00:00:00 UTC; unset: the time the record
  // is formatted.
  std::optional<std::int64_t> timeUtcMs;
  std::string runId;  // the attempt's, the same in its started and final records (station/run_id.h)
  std::string toolVersion;
  std::string frontEnd;     // "window", "cli" or "fixture"
  std::string host;         // the station's host name (platform/who.h)
  std::string user;         // the system user the program runs as
  RunTags tags;             // station, operator, board... (station/tags.h)
  bool forced = false;      // an image for another model is written anyway (--force)
  bool allowOlder = false;  // --allow-older: the station's Older=refuse is off for this run
  bool reinstall = false;   // --reinstall: the station's Same=skip is off for this run
  // Whether the run only showed what it would write (--dry-run): nothing
  // was sent for a write, and no result line was written.
  bool dryRun = false;
  // The version policy's finding; unset where it was not reached.
  std::optional<RunVersionCheck> versionCheck;
  // The gate's answer; unset where no gate was set or it was not reached.
  std::optional<RunGateCheck> gate;
  // The board has the image's version already and the station skips such
  // boards (Same=skip): not written, no result line, not a failure.
  bool skipped = false;
  std::optional<RunController> controller;
  std::optional<RunImage> image;
  bool passed = false;
  std::string error;    // the failure's stable code (flow/outcome.h); empty after a pass
  std::string message;  // the failure's text, the operator's message; empty after a pass
  std::string detail;   // what the code does not say ("packet 101 of 384"); may be empty
  bool writeStarted = false;
  bool calibrationMerged = false;
  int packetsWritten = 0;
  int packetsTotal = 0;
  // The packet that was being sent when a deadline cut the write (1-based):
  // neither taken nor refused. Unset otherwise.
  std::optional<int> packetInFlight;
  double durationSeconds = 0;                  // the whole run
  std::optional<double> writeDurationSeconds;  // the firmware write, when it started
  std::optional<std::string> signal;           // the first stop signal, e.g. "SIGTERM"
  std::optional<std::string> logKey;           // the key of the run's line in the result log
  std::string logPath;                         // the result log
  bool logWritten = false;                     // the result line reached the log
  std::string logProblem;                      // why it did not (the lock another program holds, ...)
  std::string journalPath;                     // the run journal
  bool journalWritten = false;                 // the record reached it (not in the journal's own line)
  std::string journalProblem;                  // why it did not
  // The final record reached the system's own log (flow/system_journal.h):
  // unset until it was tried; systemJournalProblem says why not.
  std::optional<bool> systemJournalWritten;
  std::string systemJournalProblem;
  // The controller's lock: unset until it was tried (or when the
  // controller was busy); false when the attempt went on without it, with
  // deviceLockProblem saying why.
  std::optional<bool> deviceLocked;
  std::string deviceLockProblem;
};

namespace flow {

// The record's controller as discovery found and identification classified
// `d`; `start`, when given, says whether it was opened and identified and
// who it was (serial, port). Where the identification did not read them
// (not opened: busy, no access), serial and port come from the system's
// device list, without a transfer. `slots`, when given, names its slot.
RunController ControllerOf(const CDevice& d, const StartResult* start,
                           const std::vector<SlotEntry>* slotMap = nullptr);

// The record's controller for one the system lists but this program could
// not open (`n`): what the list tells of it (attributes, serial, port, the
// slot `slots` names) and why it was not opened.
RunController ListedControllerOf(const Inaccessible& n, const std::vector<SlotEntry>* slotMap = nullptr);

// The record's image: where it came from, the digest and length of the
// bytes as loaded (and of the whole file, when `whole` knows them), and its
// header's lines when `header` found them.
RunImage DescribeImage(ImageSource source, const std::string& path, const ImageBuffer& image,
                       std::int32_t imageLen, const HeaderScanResult& header,
                       const ImageFileFacts* whole = nullptr);

// The record's ending: passed, error, message and detail of `outcome`.
void SetEnding(RunRecord& record, const Outcome& outcome);

// The tool's version, as the journal and --version give it.
const char* ToolVersion();

}  // namespace flow
