// Google Benchmark figures for the parts of a run that do work of their own
// between the paced exchanges: the info-header scan of an image, the
// private-profile writer, and the result line appended to logs of growing
// size. The logs are written where FW_BENCH_DIR points (default: the
// working folder), so the figures include the file system's own cost of the
// whole-file replacement (write, flush, rename).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "firmware/image.h"
#include "firmware/info_header.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "station/paths.h"
#include "station/result_log.h"

namespace {

namespace fs = std::filesystem;

fs::path WorkDir() {
  static const fs::path dir = [] {
    const char* base = std::getenv("FW_BENCH_DIR");
    fs::path d = fs::path(base && *base ? base : ".") / ("fw-micro-bench." + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The worst case of the scan: 32 KB with no tag anywhere, so every offset
// is looked at and nothing ends the search early. The filler avoids the
// tag's first byte, 0x03.
void BM_ScanFirmwareHeader_NoTag(benchmark::State& state) {
  ImageBuffer image{};
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(0x5A + (i * 7) % 0x90);
  FirmwareInfo info;
  for (auto _ : state) {
    HeaderScanResult r = ScanFirmwareHeader(image, kImageBufferSize, info);
    benchmark::DoNotOptimize(r);
    if (r.found) state.SkipWithError("a tag was found in the filler");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kImageBufferSize);
}
BENCHMARK(BM_ScanFirmwareHeader_NoTag);

// A log of `lines` result lines in section [Test_Log], as a station's log
// looks after that many runs.
std::string MakeLog(std::int64_t lines) {
  std::string text = "[Test_Log]\n";
  char line[96];
  for (std::int64_t i = 0; i < lines; ++i) {
    const std::time_t t = 1300000000 + static_cast<std::time_t>(i) * 37;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H:%M:%S", &tm);
    std::snprintf(line, sizeof line, "FW_Upgrade_%s = %s\n", stamp, i % 17 ? "Pass" : "Fail");
    text += line;
  }
  return text;
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

// One run's result line appended to a log of state.range(0) lines. Each
// iteration starts from the same log (restored outside the timing), so the
// log does not grow with the iteration count.
void BM_WriteTestLog_Append(benchmark::State& state) {
  const fs::path pristine = WorkDir() / ("pristine-" + std::to_string(state.range(0)) + ".log");
  const fs::path log = WorkDir() / "fwupgrade.log";
  const std::string text = MakeLog(state.range(0));
  WriteText(pristine, text);
  g_strLogPath = log.string();
  platform::SetTimeHook([] { return std::int64_t{1700000000}; });  // later than every generated line
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(pristine, log, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    WriteTestLog("FW_Upgrade", 1);
  }
  platform::SetTimeHook({});
  // The last append must have landed as one more line at the end.
  std::ifstream in(log, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(in)), {});
  if (after.size() <= text.size() || after.compare(0, text.size(), text) != 0 ||
      after.find(" Pass\n", text.size()) == std::string::npos)
    state.SkipWithError("the result line was not appended");
  state.counters["log_bytes"] = static_cast<double>(text.size());
  g_nExitCode = 0;
}
BENCHMARK(BM_WriteTestLog_Append)->Arg(10)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The profile writer on a small settings-sized file: replacing a key that
// is there, and adding one to a section (the file is restored each time).
void BM_WritePrivateProfileString(benchmark::State& state) {
  const bool replace = state.range(0) != 0;
  const fs::path pristine = WorkDir() / "pristine.ini";
  const fs::path file = WorkDir() / "profile.ini";
  WriteText(pristine, "[FW_Upgrade]\nLoadFWFromResource=1\n\n[Other]\nA=1\nB=2\n");
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(pristine, file, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    const bool ok = platform::WritePrivateProfileString(
        "FW_Upgrade", replace ? "LoadFWFromResource" : "NewKey", "0", file.string());
    if (!ok) state.SkipWithError("the write failed");
  }
  state.SetLabel(replace ? "replace a key" : "add a key");
}
BENCHMARK(BM_WritePrivateProfileString)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(WorkDir(), ec);
  return 0;
}
