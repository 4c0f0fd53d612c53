// fwupgrade-cli: the upgrade flow of the fwupgrade window for stations with
// no operator. The same steps on the same subsystems, in the same order:
// find the first accepted controller, open, identify, close; load and check
// the image; reopen, read the configuration, merge the calibration, write,
// close; one result line and the exit code. A worker thread writes while
// this thread shows the progress, as the window's timer does.
//
// Stop signals (SIGINT, SIGTERM, SIGHUP) end the run at once, as failed,
// while nothing has been written; during the write they are held until it
// has ended, because a controller left half-flashed does not start again.
#include "cli/flow.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "app/paths.h"
#include "app/test_log.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "device/device.h"
#include "device/discovery.h"
#include "firmware/image.h"
#include "firmware/info_header.h"
#include "firmware/messages.h"
#include "platform/exepath.h"
#include "platform/signals.h"
#include "platform/terminal.h"

#ifndef FW_VERSION
#define FW_VERSION "0.0.0"
#endif

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

// How many accepted controllers --device and --list look at.
constexpr int kMaxControllers = 16;
// How often the main thread looks at the packet counter during the write.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

constexpr char kMsgNoController[] = "No controller found";
constexpr char kMsgNotUpgradable[] = "The controller's model cannot be upgraded (no firmware size)";

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void Put(std::FILE* stream, const std::string& text) {
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
}

cli::ControllerIdentity IdentityOf(const CDevice& d, bool opened, bool identified) {
  cli::ControllerIdentity c;
  c.path = d.m_strDevicePath;
  c.vendorId = d.m_wVendorID;
  c.productId = d.m_wProductID;
  c.version = d.m_wVersion;
  c.opened = opened;
  c.identified = identified;
  c.family = d.m_byFamily;
  c.revision = d.m_byRevision;
  c.firmwareMajor = d.m_byFwMajor;
  c.firmwareMinor = d.m_byFwMinor;
  c.firmwareBuild = d.m_wFwBuild;
  c.firmwareYear = d.m_byFwYear;
  c.firmwareMonth = d.m_byFwMonth;
  c.firmwareDay = d.m_byFwDay;
  c.firmwareSize = d.m_nFirmwareSize;
  c.configSize = d.m_nConfigSize;
  c.packetSize = d.m_nPacketSize;
  return c;
}

// Open, identify, close: what the window does once it has found a controller.
cli::ControllerIdentity OpenIdentifyClose(CDevice& d) {
  d.Open();
  const bool opened = d.IsOpen() != 0;
  const bool identified = opened && d.Identify() != 0;
  d.Close();
  return IdentityOf(d, opened, identified);
}

// A path with the symbolic links of its last component followed (a udev
// SYMLINK such as /dev/touch0 -> hidraw3), for matching --device against
// the paths discovery lists. Only readlink is used: realpath-based
// canonicalisation aborts under umockdev's preload (double free in 0.17.16).
std::string Resolved(const std::string& path) {
  std::filesystem::path current(path);
  for (int hop = 0; hop < 8; ++hop) {
    std::error_code error;
    if (!std::filesystem::is_symlink(current, error) || error) break;
    const std::filesystem::path target = std::filesystem::read_symlink(current, error);
    if (error) break;
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return current.lexically_normal().string();
}

// The run's shared state. The signal watch thread may end the run while the
// main thread is anywhere before the write, so the report and the phase are
// changed only under the lock, and whoever moves the phase to Finished
// writes the one result line.
class Run {
 public:
  enum class Phase { Preparing, Writing, Finished };

  Run(const Streams& streams, bool json, Clock::time_point start)
      : m_streams(streams), m_json(json), m_start(start) {}

  const Streams& Io() const { return m_streams; }
  std::FILE* Human() const { return m_json ? m_streams.err : m_streams.out; }

  template <typename F>
  void Update(F&& change) {
    std::lock_guard lock(m_mutex);
    change(m_report);
  }

  // Preparing -> Writing. False when the run has already been ended.
  bool EnterWrite() {
    std::lock_guard lock(m_mutex);
    if (m_phase != Phase::Preparing) return false;
    m_phase = Phase::Writing;
    return true;
  }

  // Ends the run with `passed` and `message` (kept when the run already
  // holds a message and none is given): output, result line, exit code.
  int Finish(bool passed, const std::string& message) {
    std::unique_lock lock(m_mutex);
    if (m_phase == Phase::Finished) return g_nExitCode;
    m_phase = Phase::Finished;
    m_report.passed = passed;
    if (!message.empty() || passed) m_report.message = message;
    return EmitLocked();
  }

  // The stop-signal callback, on the watch thread.
  void OnSignal(platform::StopSignal signal) {
    std::unique_lock lock(m_mutex);
    if (!m_report.signal) m_report.signal = platform::SignalName(signal);
    if (m_phase != Phase::Preparing) return;  // held until the write ends, or already ending
    m_phase = Phase::Finished;
    m_report.passed = false;
    m_report.message =
        std::string("Interrupted by ") + platform::SignalName(signal) + " before the firmware write";
    const int code = EmitLocked();
    // The main thread may be in the middle of a controller exchange; none of
    // it may run on into the write, so the process ends here, with the lock
    // still held, without the exit-time teardown that would race it.
    std::_Exit(code);
  }

 private:
  int EmitLocked() {
    m_report.durationSeconds = SecondsSince(m_start);
    m_report.logPath = g_strLogPath;
    // The result line first: it is what a station trusts even when stdout
    // has gone.
    m_report.logWritten = WriteTestLog("FW_Upgrade", m_report.passed ? 1 : 0);
    Put(Human(), cli::ResultText(m_report));
    if (m_json) Put(m_streams.out, cli::RunJson(m_report).Text() + "\n");
    return g_nExitCode;
  }

  std::mutex m_mutex;
  Phase m_phase = Phase::Preparing;
  cli::RunReport m_report;
  Streams m_streams;
  bool m_json;
  Clock::time_point m_start;
};

// The worker: what UpgradeThreadProc does, with its outcome handed back in
// a struct instead of window members.
struct WriteOutcome {
  bool opened = false;
  bool calibrationMerged = false;
  int writeResult = 0;
};

WriteOutcome WriteController(CDevice& d, ImageBuffer& image) {
  WriteOutcome outcome;
  d.Open();
  if (d.IsOpen()) {
    outcome.opened = true;
    if (d.m_nConfigSize > 0 && d.ReadConfig()) {
      MergeCalibration(image, std::span<const std::uint8_t>(d.m_ConfigData), d.m_nFirmwareSize,
                       d.m_nConfigSize);
      outcome.calibrationMerged = true;
    }
    outcome.writeResult = d.WriteFirmware(std::span<const std::uint8_t>(image));
  }
  d.Close();
  return outcome;
}

// The watch for the span of one scope; declared after what its callback
// uses, so it ends (and waits for a callback in progress) before that goes.
class SignalWatch {
 public:
  SignalWatch(platform::SignalCallback callback, std::FILE* err) {
    if (!platform::StartSignalWatch(std::move(callback))) {
      Put(err, "Warning: stop signals cannot be watched; a signal during the write would cut it\n");
    }
  }
  ~SignalWatch() { platform::StopSignalWatch(); }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
};

int ListControllers(const cli::CliOptions& options, const Streams& io) {
  // No result line: a listing writes nothing, and a signal simply ends it.
  SignalWatch watch(
      [io](platform::StopSignal) {
        std::fflush(io.out);
        std::_Exit(1);
      },
      io.err);
  auto records = std::make_unique<CDevice[]>(kMaxControllers);
  const int count = FindControllers(records.get(), kMaxControllers);
  std::vector<cli::ControllerIdentity> found;
  for (int i = 0; i < count; ++i) found.push_back(OpenIdentifyClose(records[i]));
  if (options.json) {
    Put(io.err, cli::ListText(found));
    Put(io.out, cli::ListJson(found).Text() + "\n");
  } else {
    Put(io.out, cli::ListText(found));
  }
  return 0;
}

int Upgrade(const cli::CliOptions& options, const Streams& io, Clock::time_point start) {
  Run run(io, options.json, start);
  std::FILE* const human = run.Human();
  SignalWatch watch([&run](platform::StopSignal signal) { run.OnSignal(signal); }, io.err);

  // Find the controller: the first accepted one, or the one at --device.
  std::unique_ptr<CDevice[]> records;
  CDevice* device = &g_Device[0];
  if (!options.hasDevice) {
    if (FindControllers(g_Device, 1) < 1) return run.Finish(false, kMsgNoController);
  } else {
    records = std::make_unique<CDevice[]>(kMaxControllers);
    const int count = FindControllers(records.get(), kMaxControllers);
    device = nullptr;
    for (int i = 0; i < count && !device; ++i) {
      if (records[i].m_strDevicePath == options.devicePath) device = &records[i];
    }
    const std::string wanted = Resolved(options.devicePath);
    for (int i = 0; i < count && !device; ++i) {
      if (Resolved(records[i].m_strDevicePath) == wanted) device = &records[i];
    }
    if (!device) {
      return run.Finish(false, "No accepted controller at " + options.devicePath + " (" +
                                   std::to_string(count) + " found; see --list)");
    }
  }
  CDevice& d = *device;

  const cli::ControllerIdentity identity = OpenIdentifyClose(d);
  run.Update([&](cli::RunReport& r) { r.controller = identity; });
  Put(human, cli::ControllerText(identity));
  if (d.m_nFirmwareSize <= 0) {
    return run.Finish(false, identity.opened ? kMsgNotUpgradable : "The controller could not be opened");
  }

  // The image: the stored one, or the file of --image, with the window's texts.
  auto image = std::make_unique<ImageBuffer>();  // zero-filled
  std::int32_t imageLen = 0;
  cli::ImageReport imageReport;
  imageReport.fromFile = options.hasImage;
  imageReport.path = options.imagePath;
  if (!options.hasImage) {
    if (!LoadFirmwareFromResource(*image, imageLen)) return run.Finish(false, kMsgLoadResourceFail);
  } else if (options.imagePath.empty()) {
    return run.Finish(false, kMsgFileNotAssigned);
  } else {
    switch (LoadFirmwareFromFile(options.imagePath, *image, imageLen)) {
      case FileLoadOutcome::CannotOpen:
        return run.Finish(false, kMsgOpenFileFail);
      case FileLoadOutcome::TooShort:
        return run.Finish(false, kMsgReadFileFail);
      case FileLoadOutcome::Loaded:
        break;
    }
  }
  FirmwareInfo info;
  const HeaderScanResult header = ScanFirmwareHeader(*image, imageLen, info);
  imageReport.length = imageLen;
  imageReport.headerFound = header.found;
  imageReport.accepted = header.accepted;
  imageReport.hwIdText = header.hwIdText;
  imageReport.firmwareText = header.firmwareText;
  run.Update([&](cli::RunReport& r) { r.image = imageReport; });
  Put(human, cli::ImageText(imageReport));
  if (!header.accepted) return run.Finish(false, kMsgFirmwareNotCorrect);

  // The write. From here on a stop signal is held until the write has ended.
  const int total = d.m_nPacketSize > 0 ? d.m_nFirmwareSize / d.m_nPacketSize : 0;
  run.Update([&](cli::RunReport& r) { r.packetsTotal = total; });
  if (!run.EnterWrite()) {
    for (;;)
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the signal callback is ending the process
  }
  run.Update([&](cli::RunReport& r) { r.writeStarted = true; });
  Put(human, "Writing      " + std::to_string(total) + " packets of " + std::to_string(d.m_nPacketSize) +
                 " bytes\n");

  d.m_wProgress.store(0, std::memory_order_relaxed);
  std::atomic<bool> done{false};
  WriteOutcome outcome;
  const Clock::time_point writeStart = Clock::now();
  std::thread worker;
  try {
    worker = std::thread([&] {
      outcome = WriteController(d, *image);
      done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    // Nothing has been sent to the controller yet.
    return run.Finish(false, "The write could not be started (no thread)");
  }

  const bool terminal = platform::IsTerminal(platform::StdStream::Err);
  cli::ProgressReporter progress(terminal, platform::TerminalColumns(platform::StdStream::Err), total);
  bool announced = false;
  while (!done.load(std::memory_order_acquire)) {
    if (!announced && platform::SignalArrived()) {
      announced = true;
      Put(io.err, progress.Interrupt() + "Signal received (" + platform::SignalName(platform::FirstSignal()) +
                      "): finishing the firmware write first...\n");
    }
    Put(io.err, progress.Update(d.m_wProgress.load(std::memory_order_relaxed), SecondsSince(writeStart)));
    std::this_thread::sleep_for(kPollInterval);
  }
  worker.join();
  const double writeSeconds = SecondsSince(writeStart);
  const int written = d.m_wProgress.load(std::memory_order_relaxed);
  Put(io.err, progress.Finish(written, writeSeconds));

  run.Update([&](cli::RunReport& r) {
    r.calibrationMerged = outcome.calibrationMerged;
    r.packetsWritten = written;
    r.writeDurationSeconds = writeSeconds;
  });
  if (!outcome.opened) return run.Finish(false, kMsgDeviceNotConnected);
  if (outcome.writeResult == 0) return run.Finish(false, kMsgWriteFirmwareFail);
  return run.Finish(true, "");
}

}  // namespace

int RunCli(std::span<const std::string_view> args, const Streams& io) {
  const Clock::time_point start = Clock::now();
  const cli::ParseResult parsed = cli::ParseArguments(args);
  if (!parsed.ok) {
    std::fprintf(io.err, "fwupgrade-cli: %s (see --help)\n", parsed.error.c_str());
    return kExitUsage;
  }
  const cli::CliOptions& options = parsed.options;
  if (options.help) {
    Put(io.out, cli::UsageText());
    return 0;
  }
  if (options.version) {
    Put(io.out, "fwupgrade-cli " FW_VERSION "\n");
    return 0;
  }

  // A station script that stops reading must not end a write by SIGPIPE.
  platform::IgnoreBrokenPipe();
  DerivePaths(platform::ExecutablePath());
  return options.list ? ListControllers(options, io) : Upgrade(options, io, start);
}

}  // namespace cli
