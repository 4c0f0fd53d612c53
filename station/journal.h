// The run journal: beside the result log, one JSON object per run on one
// line, appended and never rewritten, holding what a station needs to trace
// a controller back to the run that flashed it (which controller, which
// image, what happened). The result log's one line per run stays as it is;
// the journal is the detailed record next to it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "station/json.h"
#include "station/tags.h"

// The record of one upgrade attempt: which controller, which image, what
// happened. One struct for every writer of it: the command line's text and
// run JSON (cli/report.h) and the journal line below, so they carry the same
// values under the same names.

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
  // The final record reached the system's own log (station/system_journal.h):
  // unset until it was tried; systemJournalProblem says why not.
  std::optional<bool> systemJournalWritten;
  std::string systemJournalProblem;
  // The controller's lock: unset until it was tried (or when the
  // controller was busy); false when the attempt went on without it, with
  // deviceLockProblem saying why.
  std::optional<bool> deviceLocked;
  std::string deviceLockProblem;
};

// Milliseconds since 1970-01-01 00:00:00 UTC, now.
std::int64_t CurrentUtcMs();

// `ms` as ISO 8601 in UTC with milliseconds: "2026-12-18T20:07:21.123Z".
// Any 64-bit value, the years before 1970 and past 9999 included.
std::string UtcIsoTime(std::int64_t ms);

// How the attempt ended, as every JSON form of the record says it:
// "message" (empty after a pass), "error" and "detail" (null after a pass).
void AddOutcomeJson(fw::JsonObject& o, const RunRecord& record);

// The controller's firmware date as every record and text shows it:
// "2010-07-27", or, when a byte it sent is not two BCD digits (a blank
// controller's 0xFF), those bytes as they came, year first: "not BCD: FF FF FF".
std::string FirmwareDateText(const RunController& controller);

// The layout version of a journal record ("schema").
inline constexpr int kJournalSchema = 1;

// Which of an attempt's records: the one appended just before the first
// firmware packet, the one appended when it has ended, or (the window,
// whose result line is written when it closes, after its final record)
// the short one that gives the result line's key then.
enum class JournalRecord { Started, Final, Logged };

// The record's result word: "pass", "fail", "skipped" (left alone by the
// version policy) or, in a dry run, "would_write".
const char* ResultWord(const RunRecord& record);

// The key of the run's line as the journal names it: without the space
// that the result log's key format ends with.
std::string JournalLogKey(const std::string& logKey);

// The most bytes of a journal line, its line end included: well below the
// 8 KB a syslog collector takes by default (rsyslog's maxMessageSize), so
// a forwarded record always arrives whole. The tags are capped (station/
// tags.h); each text the record holds has a budget of its own, and a text
// over it is cut on a character, ending in kCutMarker.
inline constexpr std::size_t kMaxRecordBytes = 6144;
inline constexpr char kCutMarker[] = "...(cut)";

// `text` as it goes into a record under a budget of `maxJsonBytes` bytes
// of JSON (its quotes not counted): whole when it fits, else its longest
// start (whole characters) that fits with kCutMarker after it.
std::string CutForRecord(std::string_view text, std::size_t maxJsonBytes);

// The record as one journal line's object (no line end), as
// doc/schema/journal.schema.json describes it. Every member is always
// there, null where it is not known, so a reader never has to guess:
// schema, record ("started" / "final"), run_id, time, version, front_end,
// host, user, tags {...}, forced, controller {path, vendor_id, product_id,
// version (four hex digits each), serial, port, slot, firmware_before
// {version, build, date}}, family, image {source, path, sha256, length,
// file_sha256, file_length, hw_id, firmware, model_match},
// calibration_merged, result ("pass" / "fail"; null when started),
// message, error, detail, packets_written (the packets the controller took),
// packets_total, in_flight (the packet being sent when a deadline cut the
// write; null otherwise), duration_s,
// write_duration_s (seconds, 3 decimals), signal, log_key, device_locked,
// device_lock_problem, emulated (the controller lives in a umockdev testbed),
// system_journal_written (the final record reached the system's log; null
// in a started record and before it was tried).
//
// A Logged record holds only schema, record ("logged"), run_id, time,
// version, front_end, log_key (null when the line could not be written)
// and log_written.
fw::JsonObject RunRecordJson(const RunRecord& record, JournalRecord kind = JournalRecord::Final);

// File name of the journal beside the result log.
inline constexpr char kJournalName[] = "fwupgrade-runs.jsonl";

// The journal beside the result log: g_strLogPath's folder + kJournalName;
// empty while g_strLogPath is (no log, so no journal either).
std::string DefaultJournalPath();

// Appends the record (as `kind`) as one line to the journal at
// `journalPath`, creating it when missing. True when the whole line reached the disk (flushed).
//
// Under the result log's lock (platform/file_lock.h, the lock the result
// line is written under), so runs append in turn and a station that reads
// the log and the journal together sees them agree; a journal outside the
// log's folder (one shared by several stations) is also locked by its own
// lock file. One write with O_APPEND, a line feed first when a torn line
// ends the file, cut back when the write fails partway; symbolic links as
// for the log (platform/atomic_file.h). False, with the journal as it was,
// when `journalPath` is empty, a lock cannot be had in time, or the
// journal cannot be written; then `whyNot`, when given, says why.
//
// `journalOnly`: the file must be a journal already or be made new (see
// JournalRefusalForRoot); checked again on the file the append opens.
bool AppendRunRecord(const RunRecord& record, const std::string& journalPath,
                     JournalRecord kind = JournalRecord::Final, std::string* whyNot = nullptr,
                     bool journalOnly = false);

// Whether `line` (without its line end) is one record of a journal: a JSON
// object that holds the members every record starts with ("schema",
// "record", "run_id", "time", "version", "front_end"; before the schema was
// numbered "time", "version", "front_end").
bool IsRunRecordLine(std::string_view line);

// A journal named on the command line of a program that runs as root: it
// may write any file, and the record holds text the caller chose (the
// controller's path). So only a new file (made exclusively) or a journal
// already (its last line IsRunRecordLine) is taken; anything else gets the
// reason it is refused. Empty: the file may be used. Not a link, which root
// never follows (platform/atomic_file.h).
std::string JournalRefusalForRoot(const std::string& journalPath);
