// The attempt record (RunRecord, station/journal.h) as the upgrade core
// fills it: from the controller's record, the loaded image and the outcome.
#pragma once

#include <cstdint>
#include <string>

#include "device/device.h"
#include "firmware/image.h"
#include "firmware/info_header.h"
#include "flow/outcome.h"
#include "flow/steps.h"
#include "station/journal.h"

namespace flow {

// The record's controller as discovery found and identification classified
// `d`; `start`, when given, says whether it was opened and identified and
// who it was (serial, port).
RunController ControllerOf(const CDevice& d, const StartResult* start);

// The record's image: where it came from, the digest and length of the
// bytes as loaded, and its header's lines when `header` found them.
RunImage DescribeImage(ImageSource source, const std::string& path, const ImageBuffer& image,
                       std::int32_t imageLen, const HeaderScanResult& header);

// The record's ending: passed, error, message and detail of `outcome`.
void SetEnding(RunRecord& record, const Outcome& outcome);

// The tool's version, as the journal and --version give it.
const char* ToolVersion();

}  // namespace flow
