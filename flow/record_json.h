// The attempt record (RunRecord, flow/record.h) as JSON: one writer for the
// run JSON (fwupgrade-cli --json, --all's entries, --watch's "ended") and
// the run journal's record, so one fact has one name wherever it is
// written. The journal's record holds every member of the run JSON, under
// the same names, and adds its own (schema, record, time, version,
// front_end, host, user, tags, family); where a value differs it is because
// the journal's record is written at another moment (a started record knows
// no result yet) or keeps to its budget (kMaxRecordBytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "flow/record.h"
#include "platform/json.h"

// Which of an attempt's records: the one appended just before the first
// firmware packet, the one appended when it has ended, or (the window,
// whose result line is written when it closes, after its final record)
// the short one that gives the result line's key then.
enum class JournalRecord { Started, Final, Logged };

namespace flow {

// The layout version of a journal record ("schema"). 2: the controller is
// the run JSON's controller (firmware_version, firmware_build and
// firmware_date instead of firmware_before {version, build, date}), and
// the record holds every member of the run JSON.
inline constexpr int kJournalSchema = 2;

// The record's result word: "pass", "fail", "skipped" (left alone by the
// version policy) or, in a dry run, "would_write".
const char* ResultWord(const RunRecord& record);

// The exit status of a document that ended with the code named `error`
// (flow/error_codes.h): 0 when it passed, the code's row otherwise, and 1
// for a failure that names no code of the table.
int ExitStatusOfCode(bool passed, const std::string& error);

// The key of the run's line as the journal names it: without the space
// that the result log's key format ends with.
std::string JournalLogKey(const std::string& logKey);

// The controller's firmware date as every record and text shows it:
// "2010-07-27", or, when a byte it sent is not two BCD digits (a blank
// controller's 0xFF), those bytes as they came, year first: "not BCD: FF FF FF".
std::string FirmwareDateText(const RunController& controller);

// What a file longer than the image buffer warns of ("FILE has N bytes;
// only its first 32768 bytes are written"), without a line end; empty for
// an image that is not such a file.
std::string OversizeText(const RunImage& image);

// The marker a cut text ends in (CutForRecord).
inline constexpr char kCutMarker[] = "...(cut)";

// `text` as it goes into a journal record under a budget of `maxJsonBytes`
// bytes of JSON (its quotes not counted): whole when it fits, else its
// longest start (whole characters) that fits with kCutMarker after it.
std::string CutForRecord(std::string_view text, std::size_t maxJsonBytes);

// The controller as every document names it (the run JSON, --list, the
// refusals, the journal): path, vendor_id, product_id, version (four hex
// digits each), serial, port, slot, opened, not_opened_because, identified,
// family, revision, firmware_version, firmware_build, firmware_date (null
// when not identified), firmware_size, config_size, packet_size,
// upgradable.
fw::JsonObject ControllerJson(const RunController& controller);

// The image: source, path, sha256, length, header_found, accepted, hw_id,
// firmware, file_sha256, file_length (the whole file's, where known),
// warning (a file longer than the buffer), model_match.
fw::JsonObject ImageJson(const RunImage& image);

// How the attempt ended, as every JSON form of the record says it:
// "message" (empty after a pass), "error" and "detail" (null after a pass).
void AddOutcomeJson(fw::JsonObject& o, const RunRecord& record);

// The run JSON's body (cli::Document puts "schema" before it): result,
// exit_code, message, error, detail, forced, allow_older, reinstall,
// dry_run, version_check, run_id, controller, image, write_started,
// calibration_merged, packets_written, packets_total, in_flight,
// duration_s, write_duration_s, signal, log, log_written, log_key, journal,
// journal_written, system_journal_written, emulated, device_locked,
// device_lock_problem.
fw::JsonObject RunJson(const RunRecord& record);

// The record as one journal line's object (no line end), as
// doc/schema/journal-record.schema.json describes it: schema, record
// ("started" / "final" / "dry_run"), run_id, time, version, front_end,
// host, user, tags {...}, family, then every member of RunJson. Every
// member is always there, null where it is not known (a started record's
// result, exit_code, in_flight, write_duration_s, log_key,
// system_journal_written; journal_written, which the record cannot know of
// itself), and each text is cut to its budget, so a line stays within
// kMaxRecordBytes.
//
// A Logged record holds only schema, record ("logged"), run_id, time,
// version, front_end, log_key (null when the line could not be written)
// and log_written.
fw::JsonObject RunRecordJson(const RunRecord& record, JournalRecord kind = JournalRecord::Final);

// Appends the record (as `kind`) to the journal at `journalPath`
// (AppendJournalLine, station/journal.h, says how and when it is refused).
bool AppendRunRecord(const RunRecord& record, const std::string& journalPath,
                     JournalRecord kind = JournalRecord::Final, std::string* whyNot = nullptr,
                     bool journalOnly = false);

}  // namespace flow
