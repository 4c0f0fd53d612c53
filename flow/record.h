// The run journal's record of one attempt, made the same way by both front
// ends from what the upgrade core found and did.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "device/device.h"
#include "firmware/image.h"
#include "flow/outcome.h"
#include "flow/steps.h"
#include "station/journal.h"

namespace flow {

struct RunFacts {
  const char* frontEnd = "cli";        // "window" or "cli"
  const CDevice* device = nullptr;     // the controller used; null when none was found
  Fingerprint identified;              // serial and port, when they were read
  const ImageBuffer* image = nullptr;  // the loaded image (before the merge), null when none was loaded
  std::int32_t imageLen = 0;
  std::string imageSha256;  // when given, the digest of the image as loaded (it may be merged since)
  bool imageFromFile = false;
  std::string imagePath;
  HeaderScanResult header;
  Outcome outcome;
  int packetsWritten = 0;
  int packetsTotal = 0;
  double durationSeconds = 0;
  std::optional<double> writeDurationSeconds;
  std::optional<std::string> signal;
  std::optional<std::string> logKey;
};

// The journal record of `facts`.
RunRecord MakeRunRecord(const RunFacts& facts);

// The tool's version, as the journal and --version give it.
const char* ToolVersion();

}  // namespace flow
