// The attempt record (RunRecord, station/journal.h) as fwupgrade-cli shows
// it: the human text and the run JSON, with the journal line's names for
// the same values. Pure, so the schema is unit-tested without a controller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flow/error_codes.h"
#include "platform/text.h"
#include "station/journal.h"
#include "station/json.h"

namespace cli {

using fw::JsonObject;
using fw::JsonString;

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

// The exit status of a document that ended with the code named `error`
// (flow/error_codes.h): 0 when it passed, the code's row otherwise, and 1
// for a failure that names no code of the table.
int ExitStatusOfCode(bool passed, const std::string& error);

// --help under --json: the usage text as one member.
JsonObject HelpJson(const std::string& usage);

// What a file longer than the image buffer warns of ("FILE has N bytes;
// only its first 32768 bytes are written"), without a line end; empty for
// an image that is not such a file.
std::string OversizeText(const RunImage& image);

JsonObject ControllerJson(const RunController& c);
JsonObject ImageJson(const RunImage& image);
JsonObject RunJson(const RunRecord& run);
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
