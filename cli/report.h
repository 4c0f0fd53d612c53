// The attempt record (RunRecord, station/journal.h) as fwupgrade-cli shows
// it: the human text and the run JSON, with the journal line's names for
// the same values. Pure, so the schema is unit-tested without a controller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "station/journal.h"
#include "station/json.h"

namespace cli {

using fw::JsonObject;
using fw::JsonString;

// `text` with every control character (and DEL) written as \xNN, so a
// path or label can never start a line or move the cursor of the output
// it is printed in.
std::string Printable(const std::string& text);

// Four uppercase hex digits, as in the controller's VID_xxxx names.
std::string Hex4(std::uint16_t value);
// "20YY-MM-DD" from the controller's decoded date fields.
std::string ControllerDateText(const RunController& c);

JsonObject ControllerJson(const RunController& c);
JsonObject ImageJson(const RunImage& image);
JsonObject RunJson(const RunRecord& run);
JsonObject ListJson(const std::vector<RunController>& controllers);

std::string ControllerText(const RunController& c);
std::string ImageText(const RunImage& image);
std::string ResultText(const RunRecord& run);
std::string ListText(const std::vector<RunController>& controllers);

}  // namespace cli
