// Looking without writing: --list's survey of the attached controllers,
// each identified under its lock and released at once, and --inspect's
// image file. Nothing here writes a board or a record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/device.h"
#include "firmware/image.h"
#include "flow/outcome.h"
#include "flow/selection.h"
#include "flow/steps.h"

namespace flow {

struct Survey {
  std::unique_ptr<CDevice[]> records;  // discovery's, up to kMaxControllers
  int count = 0;
  // How each identification ended, in the records' order.
  std::vector<StartResult> starts;
  // Accepted controllers this user may not open.
  std::vector<Inaccessible> inaccessible;
};

// Every accepted controller, identified up to 16 at a time (a controller
// another program is writing is busy and sent nothing), and those that
// cannot be opened.
Survey SurveyControllers();

// An image file as --inspect reads it: how the load ended, and the whole
// file's length when it is longer than what is loaded.
struct ImageFileRead {
  Failure loaded = Failure::None;
  std::optional<std::uint64_t> fileLength;
};
ImageFileRead LoadImageFile(const std::string& path, ImageBuffer& image, std::int32_t& imageLen);

}  // namespace flow
