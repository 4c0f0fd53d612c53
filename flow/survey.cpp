#include "flow/survey.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "device/discovery.h"

namespace flow {

namespace {

// How many controllers a listing identifies at once: each identification
// is mostly waiting on its controller, so a fixture of 48 takes about three
// identifications' time, and a listing never opens more than this many
// controllers together.
constexpr int kListAtOnce = 16;

// Identifies records[0..count) on up to kListAtOnce threads, each
// controller under its own lock from before its first report to its close,
// released at once (a listing writes nothing). The results in the records'
// order. Where no thread can be had, the rest are identified on this one.
std::vector<StartResult> IdentifyAll(CDevice* records, int count) {
  std::vector<StartResult> starts(static_cast<std::size_t>(count));
  std::atomic<int> next{0};
  auto work = [&] {
    for (int i; (i = next.fetch_add(1)) < count;) {
      ControllerLock lock;
      starts[static_cast<std::size_t>(i)] = IdentifyController(records[i], lock, false, false);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 1; t < std::min(count, kListAtOnce); ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& t : threads) t.join();
  return starts;
}

}  // namespace

Survey SurveyControllers() {
  Survey s;
  s.records = std::make_unique<CDevice[]>(kMaxControllers);
  s.count = FindControllers(s.records.get(), kMaxControllers);
  s.inaccessible = FindInaccessibleControllers();
  s.starts = IdentifyAll(s.records.get(), s.count);
  return s;
}

ImageFileRead LoadImageFile(const std::string& path, ImageBuffer& image, std::int32_t& imageLen) {
  ImageFileRead f;
  f.loaded = LoadImage(ImageSource::File, path, image, imageLen);
  if (f.loaded == Failure::None) f.fileLength = OversizeFileLength(path);
  return f;
}

}  // namespace flow
