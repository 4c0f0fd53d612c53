// The attempt record (RunRecord, station/journal.h) as the upgrade core
// fills it: from the controller's record, the loaded image and the outcome.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/device.h"
#include "firmware/image.h"
#include "firmware/info_header.h"
#include "flow/outcome.h"
#include "flow/steps.h"
#include "station/journal.h"
#include "station/settings.h"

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
