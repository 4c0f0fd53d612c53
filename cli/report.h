// The attempt record (RunRecord, flow/record.h) as fwupgrade-cli shows it:
// the human text, and the documents around the run JSON, whose members
// flow/record_json.h writes for the run JSON and the journal alike. Pure,
// so the schema is unit-tested without a controller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flow/error_codes.h"
#include "flow/record_json.h"
#include "platform/json.h"
#include "platform/text.h"
#include "station/journal.h"

namespace cli {

using fw::JsonObject;

// The record's JSON, written once for the run JSON and the journal.
using flow::ControllerJson;
using flow::ExitStatusOfCode;
using flow::ImageJson;
using flow::OversizeText;
using flow::RunJson;

// Every text from outside (a serial, a port, a path, an image's labels) is
// shown through Printable (platform/text.h): escaped, so it can never start
// a line, move the cursor or turn the text around it.
using platform::Printable;

// Four uppercase hex digits, as in the controller's VID_xxxx names.
std::string Hex4(std::uint16_t value);
// "20YY-MM-DD" from the controller's decoded date fields.
std::string ControllerDateText(const RunController& c);

// The version of the JSON contract (doc/schema/*.schema.json). Every
// document printed under --json begins with it as "schema".
inline constexpr int kJsonSchemaVersion = 1;

// `body` as a document: "schema" first, then body's members.
JsonObject Document(const JsonObject& body);

// The recording of this run (--record, or the new file beside it that root
// made), which every later Document names as "recording".
void SetRecordingName(const std::string& path);

// A command line that does nothing: "result" "refused", with the code
// (usage, several_controllers), its exit status from the table, its
// message and detail.
JsonObject RefusalJson(flow::Error error, const std::string& message, const std::string& detail);

// --help under --json: the usage text as one member.
JsonObject HelpJson(const std::string& usage);

JsonObject ListJson(const std::vector<RunController>& controllers);

std::string ControllerText(const RunController& c);
std::string ImageText(const RunImage& image);
std::string ResultText(const RunRecord& run);
// "slot A1, serial SN-7, firmware 3.0": which board, as an operator reads
// it at the fixture (slot or port, serial, the firmware it had), each part
// where known; empty when nothing is.
std::string BoardText(const RunController& c);
// "3.0": the firmware version the controller reported.
std::string FirmwareText(const RunController& c);
// "Versions     image 1.0 (2024-06-17), controller 3.0 (2010-07-27):
// older; write" and a line for a comparison that could not be made.
std::string VersionCheckText(const RunVersionCheck& check);
// What a dry run would write: "Dry run      would write image X (version V,
// sha256 H) to board S in slot A2, which has version W".
std::string DryRunText(const RunRecord& run);
// The result word of a board's line: "Pass", "Fail", "Skipped", "Would write".
std::string ResultLabel(const RunRecord& run);
std::string ListText(const std::vector<RunController>& controllers);

}  // namespace cli
