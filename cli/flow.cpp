// fwupgrade-cli: options, progress and reports over the upgrade core
// (flow/), which runs the window's steps in the window's order: find the
// accepted controller, lock, open, identify, close; load and check the
// image; reopen, read the configuration, merge the calibration, write,
// close; one result line and the exit code. A worker thread writes while
// this thread shows the progress, as the window's timer does.
//
// Stop signals (SIGINT, SIGTERM, SIGHUP) end the run at once, as failed,
// while nothing has been written; during the write they are held until it
// has ended, because a controller left half-flashed does not start again.
#include "cli/flow.h"

#include <algorithm>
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

#include "cli/options.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "device/device.h"
#include "device/discovery.h"
#include "firmware/image.h"
#include "firmware/info_header.h"
#include "firmware/sha256.h"
#include "flow/messages.h"
#include "flow/outcome.h"
#include "flow/record.h"
#include "flow/steps.h"
#include "platform/exepath.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "station/journal.h"
#include "station/paths.h"
#include "station/test_log.h"

#ifndef FW_VERSION
#define FW_VERSION "0.0.0"
#endif

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

// How many accepted controllers --device and --list look at; beyond it they
// say where they stopped.
constexpr int kMaxControllers = 256;
// How often the main thread looks at the packet counter during the write.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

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

// Lock, open, identify, close: what the window does once it has found a
// controller. A busy controller is not sent a report.
cli::ControllerIdentity IdentifyUnderLock(CDevice& d, flow::ControllerLock& lock, flow::StartResult& start,
                                          bool waitForLock = true) {
  start = flow::IdentifyController(d, lock, waitForLock);
  cli::ControllerIdentity c = IdentityOf(d, start.opened, start.identified);
  if (!start.opened) {
    c.notOpenedBecause = start.outcome.failure == flow::Failure::ControllerBusy
                             ? "busy"
                             : platform::HidStatusName(start.outcome.status);
  }
  return c;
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

// The journal: --journal's file, else the one beside the log.
std::string JournalPath(const cli::CliOptions& options) {
  return options.hasJournal ? options.journalPath : DefaultJournalPath();
}

// Appends the run's record, with the result as the report states it.
bool AppendJournal(const flow::RunFacts& facts, const cli::RunReport& report, const std::string& journal) {
  RunRecord record = flow::MakeRunRecord(facts);
  record.passed = report.passed;
  record.errorCode = report.error;
  record.detail = report.passed ? std::string()
                                : report.message + (report.detail.empty() ? "" : " (" + report.detail + ")");
  return AppendRunRecord(record, journal);
}

// The run's shared state. The signal watch thread may end the run while the
// main thread is anywhere before the write, so the report and the phase are
// changed only under the lock, and whoever moves the phase to Finished
// writes the one result line.
class Run {
 public:
  enum class Phase { Preparing, Writing, Finished };

  Run(const Streams& streams, bool json, Clock::time_point start, std::string journal, bool verbose = false)
      : m_streams(streams), m_json(json), m_verbose(verbose), m_start(start), m_journal(std::move(journal)) {}

  // What the journal record needs beyond the report (the device, the image).
  template <typename F>
  void Facts(F&& change) {
    std::lock_guard lock(m_mutex);
    change(m_facts);
  }

  const Streams& Io() const { return m_streams; }
  std::FILE* Human() const { return m_json ? m_streams.err : m_streams.out; }

  template <typename F>
  void Update(F&& change) {
    std::lock_guard lock(m_mutex);
    change(m_report);
  }

  // The first stop signal received, if any.
  std::optional<std::string> Signal() {
    std::lock_guard lock(m_mutex);
    return m_report.signal;
  }

  // Preparing -> Writing. False when the run has already been ended.
  bool EnterWrite() {
    std::lock_guard lock(m_mutex);
    if (m_phase != Phase::Preparing) return false;
    m_phase = Phase::Writing;
    return true;
  }

  // Ends the run with `outcome`: output, result line, exit code.
  int Finish(const flow::Outcome& outcome) {
    return Finish(outcome.Passed(), flow::MessageText(outcome), flow::ErrorCode(outcome),
                  flow::ErrorDetail(outcome));
  }

  // Ends the run with `passed`, `message`, `error` and `detail`.
  int Finish(bool passed, const std::string& message, const std::string& error, const std::string& detail) {
    std::unique_lock lock(m_mutex);
    if (m_phase == Phase::Finished) return g_nExitCode;
    m_phase = Phase::Finished;
    m_report.passed = passed;
    m_report.message = message;
    m_report.error = error;
    m_report.detail = detail;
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
    m_report.error = "interrupted";
    m_report.detail = platform::SignalName(signal);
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
    const std::optional<std::string> key = WriteTestLogLine("FW_Upgrade", m_report.passed ? 1 : 0);
    m_report.logWritten = key.has_value();
    m_facts.logKey = key;
    m_facts.durationSeconds = m_report.durationSeconds;
    m_facts.packetsWritten = m_report.packetsWritten;
    m_facts.packetsTotal = m_report.packetsTotal;
    m_facts.writeDurationSeconds = m_report.writeDurationSeconds;
    m_facts.signal = m_report.signal;
    const bool journaled = AppendJournal(m_facts, m_report, m_journal);
    Put(Human(), cli::ResultText(m_report));
    // In text mode the report is on stdout; a failure is also said on
    // stderr, where a station's log of errors collects it.
    if (!m_report.passed && !m_json) {
      Put(m_streams.err,
          "fwupgrade-cli: " + cli::Printable(m_report.message) +
              (m_report.error.empty()
                   ? ""
                   : " (" + m_report.error +
                         (m_report.detail.empty() ? "" : ": " + cli::Printable(m_report.detail)) + ")") +
              "\n");
    }
    if (m_verbose) {
      Put(Human(), "Step         result line " +
                       (key ? "\"" + cli::Printable(*key) + "\"" : std::string("not written")) +
                       "; journal " + cli::Printable(m_journal) + (journaled ? "" : " (not written)") + "\n");
    }
    if (!journaled)
      Put(m_streams.err,
          "Warning: the run's record could not be added to " + cli::Printable(m_journal) + "\n");
    if (m_json) Put(m_streams.out, cli::RunJson(m_report).Text() + "\n");
    return g_nExitCode;
  }

  std::mutex m_mutex;
  Phase m_phase = Phase::Preparing;
  cli::RunReport m_report;
  Streams m_streams;
  bool m_json;
  bool m_verbose;
  Clock::time_point m_start;
  std::string m_journal;
  flow::RunFacts m_facts;
};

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

// Every accepted controller, and the accepted ones this user may not open.
struct Found {
  std::unique_ptr<CDevice[]> records = std::make_unique<CDevice[]>(kMaxControllers);
  int count = 0;
  std::vector<flow::Inaccessible> inaccessible;
  bool Truncated() const { return count >= kMaxControllers; }
};

// `inaccessible`: also look for controllers that cannot be opened, which
// opens every interface once more; only where the answer is needed.
Found FindAll(bool inaccessible) {
  Found found;
  found.count = FindControllers(found.records.get(), kMaxControllers);
  if (inaccessible) found.inaccessible = flow::FindInaccessibleControllers();
  return found;
}

std::string StoppedNote() {
  return "Only the first " + std::to_string(kMaxControllers) +
         " accepted controllers were looked at; there may be more.\n";
}

int ListControllers(const cli::CliOptions& options, const Streams& io) {
  // No result line: a listing writes nothing, and a signal simply ends it.
  SignalWatch watch(
      [io](platform::StopSignal) {
        std::fflush(io.out);
        std::_Exit(1);
      },
      io.err);
  Found all = FindAll(true);
  std::vector<cli::ControllerIdentity> found;
  for (int i = 0; i < all.count; ++i) {
    // Identified under its lock, released at once: a controller another
    // program is writing is shown busy and sent nothing.
    flow::ControllerLock lock;
    flow::StartResult start;
    found.push_back(IdentifyUnderLock(all.records[i], lock, start, false));
  }
  for (const flow::Inaccessible& n : all.inaccessible) {
    cli::ControllerIdentity c;
    c.path = n.path;
    c.vendorId = n.attributes.vendorId;
    c.productId = n.attributes.productId;
    c.version = n.attributes.version;
    c.notOpenedBecause = platform::HidStatusName(n.status);
    found.push_back(c);
  }
  std::string text = cli::ListText(found);
  if (all.Truncated()) text += StoppedNote();
  for (const flow::Inaccessible& n : all.inaccessible)
    text += cli::Printable(n.path) + ": " + flow::AccessAdvice(n.status) + "\n";
  if (options.json) {
    Put(io.err, text);
    Put(io.out, cli::ListJson(found).Text() + "\n");
  } else {
    Put(io.out, text);
  }
  return 0;
}

// The stored image as --version and --inspect describe it.
struct ImageFacts {
  bool loaded = false;
  std::int32_t length = 0;
  std::string sha256;
  HeaderScanResult header;
  bool sample = false;
};

constexpr char kSampleMarker[] = "FWUPGRADE SAMPLE IMAGE - NOT A REAL FIRMWARE";

ImageFacts FactsOf(const ImageBuffer& image, std::int32_t length) {
  ImageFacts facts;
  facts.loaded = true;
  facts.length = length;
  const auto bytes = std::span<const std::uint8_t>(
      image.data(), static_cast<std::size_t>(std::clamp(length, 0, kImageBufferSize)));
  facts.sha256 = Sha256Hex(bytes);
  FirmwareInfo info;
  facts.header = ScanFirmwareHeader(image, length, info);
  const std::string_view start(reinterpret_cast<const char*>(image.data()), sizeof kSampleMarker - 1);
  facts.sample = start == kSampleMarker;
  return facts;
}

fw::JsonObject FactsJson(const ImageFacts& f) {
  fw::JsonObject o;
  o.Bool("loaded", f.loaded).Int("length", f.length);
  if (!f.loaded) return o;
  o.String("sha256", f.sha256).Bool("header_found", f.header.found).Bool("accepted", f.header.accepted);
  if (f.header.found) {
    o.String("hw_id", f.header.hwIdText).String("firmware", f.header.firmwareText);
  } else {
    o.Null("hw_id").Null("firmware");
  }
  o.Bool("sample", f.sample);
  return o;
}

std::string FactsText(const ImageFacts& f) {
  std::string text = "  Length     " + std::to_string(f.length) + " bytes\n";
  text += "  SHA-256    " + f.sha256 + "\n";
  if (f.header.found) {
    text += "  HW ID :" + cli::Printable(f.header.hwIdText) + "\n";
    text += "  Firmware :" + cli::Printable(f.header.firmwareText) + "\n";
  } else {
    text += "  no info header found\n";
  }
  text += std::string("  Accepted   ") +
          (f.header.accepted ? "yes" : "no (no accepted vendor in its header)") + "\n";
  if (f.sample) text += "  Sample     yes: the generated sample image, not a real firmware\n";
  return text;
}

int PrintVersion(const cli::CliOptions& options, const Streams& io) {
  auto image = std::make_unique<ImageBuffer>();
  std::int32_t length = 0;
  ImageFacts facts;
  if (LoadFirmwareFromResource(*image, length)) facts = FactsOf(*image, length);
  if (options.json) {
    fw::JsonObject o;
    o.String("program", "fwupgrade-cli")
        .String("version", FW_VERSION)
        .Object("stored_image", FactsJson(facts));
    Put(io.out, o.Text() + "\n");
    return 0;
  }
  std::string text = "fwupgrade-cli " FW_VERSION "\nStored image\n";
  text += facts.loaded ? FactsText(facts) : "  (cannot be loaded)\n";
  Put(io.out, text);
  return 0;
}

int Inspect(const cli::CliOptions& options, const Streams& io) {
  auto image = std::make_unique<ImageBuffer>();
  std::int32_t length = 0;
  const flow::Failure loaded = flow::LoadImage(flow::ImageSource::File, options.inspectPath, *image, length);
  if (loaded != flow::Failure::None) {
    flow::Outcome outcome;
    outcome.failure = loaded;
    const std::string message = flow::MessageText(outcome);
    if (options.json) {
      fw::JsonObject o;
      o.String("path", options.inspectPath)
          .Bool("loaded", false)
          .String("error", flow::ErrorCode(outcome))
          .String("message", message);
      Put(io.out, o.Text() + "\n");
    }
    Put(io.err, "fwupgrade-cli: " + cli::Printable(options.inspectPath) + ": " + message + "\n");
    return 1;
  }
  const ImageFacts facts = FactsOf(*image, length);
  if (options.json) {
    fw::JsonObject o = FactsJson(facts);
    fw::JsonObject top;
    top.String("path", options.inspectPath).Object("image", o);
    Put(io.out, top.Text() + "\n");
  } else {
    Put(io.out, "Image        " + cli::Printable(options.inspectPath) + "\n" + FactsText(facts));
  }
  return facts.header.accepted ? 0 : 1;
}

// A controller that is there but cannot be opened is not "no controller":
// the station must learn what to fix.
int FinishInaccessible(Run& run, const flow::Inaccessible& n) {
  const bool noAccess = n.status == platform::HidStatus::NoAccess;
  return run.Finish(false, "A controller is attached but cannot be opened",
                    noAccess ? "no_access" : "open_failed", n.path + ": " + flow::AccessAdvice(n.status));
}

// Exit code of a run that refused to guess between several controllers.
constexpr int kExitSeveral = 2;

int Upgrade(const cli::CliOptions& options, const Streams& io, Clock::time_point start) {
  Run run(io, options.json, start, JournalPath(options), options.verbose);
  std::FILE* const human = run.Human();
  // --verbose: every step as it is taken.
  auto step = [&](const std::string& text) {
    if (options.verbose) Put(human, "Step         " + text + "\n");
  };
  SignalWatch watch([&run](platform::StopSignal signal) { run.OnSignal(signal); }, io.err);

  // Find the controller: the one at --device, the only one, or with
  // --first the first of several.
  Found all = FindAll(false);
  step(std::to_string(all.count) + " accepted controller(s) found");
  CDevice* device = nullptr;
  if (options.hasDevice || all.count == 0) all.inaccessible = flow::FindInaccessibleControllers();
  if (options.hasDevice) {
    for (int i = 0; i < all.count && !device; ++i) {
      if (all.records[i].m_strDevicePath == options.devicePath) device = &all.records[i];
    }
    const std::string wanted = Resolved(options.devicePath);
    for (int i = 0; i < all.count && !device; ++i) {
      if (Resolved(all.records[i].m_strDevicePath) == wanted) device = &all.records[i];
    }
    if (!device) {
      for (const flow::Inaccessible& n : all.inaccessible) {
        if (n.path == options.devicePath || Resolved(n.path) == wanted) {
          return FinishInaccessible(run, n);
        }
      }
      return run.Finish(
          false,
          "No accepted controller at " + options.devicePath + " (" + std::to_string(all.count) + " found" +
              (all.Truncated() ? ", the first " + std::to_string(kMaxControllers) + " looked at" : "") +
              "; see --list)",
          "no_controller", options.devicePath);
    }
  } else if (all.count == 0) {
    if (!all.inaccessible.empty()) {
      const flow::Inaccessible& n = all.inaccessible.front();
      return FinishInaccessible(run, n);
    }
    flow::Outcome none;
    none.failure = flow::Failure::NoController;
    return run.Finish(none);
  } else if (all.count > 1 && !options.first) {
    // Flashing "whichever came first" on a fixture of several boards is a
    // guess: say which there are and let the station choose.
    std::string text = "fwupgrade-cli: " + std::to_string(all.count) +
                       " accepted controllers are attached; choose one with --device PATH (or --first):\n";
    for (int i = 0; i < all.count; ++i) text += "  " + cli::Printable(all.records[i].m_strDevicePath) + "\n";
    if (all.Truncated()) text += "  " + StoppedNote();
    Put(io.err, text);
    if (options.json) {
      fw::JsonObject o;
      std::vector<fw::JsonObject> paths;
      for (int i = 0; i < all.count; ++i)
        paths.push_back(fw::JsonObject().String("path", all.records[i].m_strDevicePath));
      o.String("result", "refused")
          .Int("exit_code", kExitSeveral)
          .String("error", "several_controllers")
          .Int("count", all.count)
          .Array("controllers", paths);
      Put(io.out, o.Text() + "\n");
    }
    return kExitSeveral;
  } else {
    device = &all.records[0];
  }
  CDevice& d = *device;
  run.Facts([&](flow::RunFacts& f) { f.device = &d; });

  flow::ControllerLock lock;
  flow::StartResult started;
  step("locking, opening and identifying " + cli::Printable(d.m_strDevicePath));
  const cli::ControllerIdentity identity = IdentifyUnderLock(d, lock, started);
  run.Facts([&](flow::RunFacts& f) { f.identified = started.fingerprint; });
  if (started.fingerprint.known)
    step("identified; serial \"" + cli::Printable(started.fingerprint.serial) + "\", port \"" +
         cli::Printable(started.fingerprint.port) + "\"; closed, lock kept for the write");
  run.Update([&](cli::RunReport& r) { r.controller = identity; });
  if (!options.quiet) Put(human, cli::ControllerText(identity));
  if (!started.outcome.Passed()) return run.Finish(started.outcome);

  // The image: the stored one, or the file of --image, with the window's texts.
  auto image = std::make_unique<ImageBuffer>();  // zero-filled
  std::int32_t imageLen = 0;
  cli::ImageReport imageReport;
  imageReport.fromFile = options.hasImage;
  imageReport.path = options.imagePath;
  flow::Outcome loaded;
  step(options.hasImage ? "loading the image file " + cli::Printable(options.imagePath)
                        : std::string("loading the stored image"));
  loaded.failure = flow::LoadImage(options.hasImage ? flow::ImageSource::File : flow::ImageSource::Stored,
                                   options.imagePath, *image, imageLen);
  if (!loaded.Passed()) return run.Finish(loaded);
  FirmwareInfo info;
  const flow::ImageCheck check = flow::CheckImage(*image, imageLen, info);
  imageReport.length = imageLen;
  imageReport.headerFound = check.header.found;
  imageReport.accepted = check.header.accepted;
  imageReport.hwIdText = check.header.hwIdText;
  imageReport.firmwareText = check.header.firmwareText;
  run.Update([&](cli::RunReport& r) { r.image = imageReport; });
  // The journal names the bytes as loaded, before the calibration merge.
  const auto loadedImage = std::make_shared<ImageBuffer>(*image);
  run.Facts([&](flow::RunFacts& f) {
    f.image = loadedImage.get();
    f.imageLen = imageLen;
    f.imageFromFile = options.hasImage;
    f.imagePath = options.imagePath;
    f.header = check.header;
  });
  if (!options.quiet) Put(human, cli::ImageText(imageReport));
  flow::Outcome accepted;
  accepted.failure = check.failure;
  if (!accepted.Passed()) return run.Finish(accepted);
  // An image for another model would fill the flash with the wrong layout
  // (a 0x7C60 image on a 0x7C11 is mostly zeros): refused unless forced.
  step("image accepted (vendor); checking it against the controller's model");
  const flow::Outcome fits = flow::CheckImageForModel(info, d);
  if (!fits.Passed()) {
    if (!options.force) return run.Finish(fits);
    Put(io.err, "Warning: " + cli::Printable(fits.detail) + "; written anyway (--force)\n");
  }

  // The write. From here on a stop signal is held until the write has ended.
  const int total = flow::PacketCount(d);
  run.Update([&](cli::RunReport& r) { r.packetsTotal = total; });
  if (!run.EnterWrite()) {
    for (;;)
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the signal callback is ending the process
  }
  run.Update([&](cli::RunReport& r) { r.writeStarted = true; });
  if (!options.quiet)
    Put(human, "Writing      " + std::to_string(total) + " packets of " + std::to_string(d.m_nPacketSize) +
                   " bytes\n");

  d.m_wProgress.store(0, std::memory_order_relaxed);
  std::atomic<bool> done{false};
  flow::WriteResult outcome;
  const Clock::time_point writeStart = Clock::now();
  std::thread worker;
  try {
    worker = std::thread([&] {
      outcome = flow::WriteController(d, *image, started.fingerprint);
      done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    // Nothing has been sent to the controller yet.
    return run.Finish(false, "The write could not be started (no thread)", "no_thread", "");
  }

  const bool terminal = platform::IsTerminal(platform::StdStream::Err) && !options.quiet;
  cli::ProgressReporter progress(terminal, platform::TerminalColumns(platform::StdStream::Err), total);
  bool announced = false;
  while (!done.load(std::memory_order_acquire)) {
    if (!announced && platform::SignalArrived()) {
      announced = true;
      Put(io.err, progress.Interrupt() + "Signal received (" + platform::SignalName(platform::FirstSignal()) +
                      "): finishing the firmware write first...\n");
    }
    if (!options.quiet)
      Put(io.err, progress.Update(d.m_wProgress.load(std::memory_order_relaxed), SecondsSince(writeStart)));
    std::this_thread::sleep_for(kPollInterval);
  }
  worker.join();
  lock.Release();  // the write has closed the controller
  step(std::string("reopened, ") +
       (outcome.calibrationMerged ? "configuration read and calibration merged" : "configuration not read") +
       ", written, closed; lock released");
  const double writeSeconds = SecondsSince(writeStart);
  const int written = d.m_wProgress.load(std::memory_order_relaxed);
  if (!options.quiet) Put(io.err, progress.Finish(written, writeSeconds));

  run.Update([&](cli::RunReport& r) {
    r.calibrationMerged = outcome.calibrationMerged;
    r.packetsWritten = written;
    r.writeDurationSeconds = writeSeconds;
  });
  return run.Finish(outcome.outcome);
}

// --all: every accepted controller (or each --device) on a worker of its
// own, each through the single run's steps: lock, identify, check the image
// against its model, reopen, read the configuration, merge, write, close.
// A write is bound by its 10 ms pauses, not by the CPU or the bus, so N
// controllers take about the time of one. Each has its own record, handle,
// lock and image copy: one that fails, vanishes or hangs never touches
// another's write.
struct Unit {
  CDevice* device = nullptr;
  std::string wanted;  // the --device path it was chosen by ("" for all)
  flow::ControllerLock lock;
  flow::StartResult start;
  cli::ControllerIdentity identity;
  std::unique_ptr<ImageBuffer> image;
  flow::Outcome outcome;
  flow::WriteResult write;
  bool writeStarted = false;
  double writeSeconds = 0;
  std::atomic<bool> done{false};
};

void RunUnit(Unit& u, const cli::CliOptions& options, const FirmwareInfo& info) {
  CDevice& d = *u.device;
  u.identity = IdentifyUnderLock(d, u.lock, u.start);
  if (!u.start.outcome.Passed()) {
    u.outcome = u.start.outcome;
    return;
  }
  const flow::Outcome fits = flow::CheckImageForModel(info, d);
  if (!fits.Passed() && !options.force) {
    u.outcome = fits;
    return;
  }
  d.m_wProgress.store(0, std::memory_order_relaxed);
  u.writeStarted = true;
  const Clock::time_point writeStart = Clock::now();
  u.write = flow::WriteController(d, *u.image, u.start.fingerprint);
  u.writeSeconds = SecondsSince(writeStart);
  u.lock.Release();  // the write has closed the controller
  u.outcome = u.write.outcome;
}

int UpgradeAll(const cli::CliOptions& options, const Streams& io, Clock::time_point start) {
  Run run(io, options.json, start, JournalPath(options));
  std::FILE* const human = run.Human();
  SignalWatch watch([&run](platform::StopSignal signal) { run.OnSignal(signal); }, io.err);

  Found all = FindAll(false);
  std::vector<std::unique_ptr<Unit>> units;
  if (options.devicePaths.empty()) {
    for (int i = 0; i < all.count; ++i) {
      units.push_back(std::make_unique<Unit>());
      units.back()->device = &all.records[i];
    }
  } else {
    for (const std::string& path : options.devicePaths) {
      units.push_back(std::make_unique<Unit>());
      units.back()->wanted = path;
      const std::string wanted = Resolved(path);
      for (int i = 0; i < all.count && !units.back()->device; ++i) {
        if (all.records[i].m_strDevicePath == path || Resolved(all.records[i].m_strDevicePath) == wanted)
          units.back()->device = &all.records[i];
      }
      for (std::size_t j = 0; j + 1 < units.size(); ++j) {
        if (units[j]->device && units[j]->device == units.back()->device) {
          return run.Finish(false, "--device " + path + " names a controller given before", "usage", path);
        }
      }
    }
  }
  if (units.empty()) {
    all.inaccessible = flow::FindInaccessibleControllers();
    if (!all.inaccessible.empty()) return FinishInaccessible(run, all.inaccessible.front());
    flow::Outcome none;
    none.failure = flow::Failure::NoController;
    return run.Finish(none);
  }

  // The image, once: every controller gets its own copy to merge into.
  ImageBuffer image{};
  std::int32_t imageLen = 0;
  flow::Outcome loaded;
  loaded.failure = flow::LoadImage(options.hasImage ? flow::ImageSource::File : flow::ImageSource::Stored,
                                   options.imagePath, image, imageLen);
  FirmwareInfo info;
  cli::ImageReport imageReport;
  imageReport.fromFile = options.hasImage;
  imageReport.path = options.imagePath;
  imageReport.length = imageLen;
  if (loaded.Passed()) {
    const flow::ImageCheck check = flow::CheckImage(image, imageLen, info);
    loaded.failure = check.failure;
    imageReport.headerFound = check.header.found;
    imageReport.accepted = check.header.accepted;
    imageReport.hwIdText = check.header.hwIdText;
    imageReport.firmwareText = check.header.firmwareText;
    if (!options.quiet) Put(human, cli::ImageText(imageReport));
  }

  // From here on a stop signal is held until every write has ended.
  if (!run.EnterWrite()) {
    for (;;)
      std::this_thread::sleep_for(std::chrono::seconds(1));  // the signal callback is ending the process
  }
  std::vector<std::thread> workers;
  for (auto& u : units) {
    if (!u->device) {
      u->outcome.failure = flow::Failure::NoController;
      u->outcome.detail = u->wanted;
      u->done = true;
      continue;
    }
    if (!loaded.Passed()) {
      u->outcome = loaded;
      u->done = true;
      continue;
    }
    u->image = std::make_unique<ImageBuffer>(image);
    try {
      Unit* unit = u.get();
      workers.emplace_back([unit, &options, &info] {
        RunUnit(*unit, options, info);
        unit->done.store(true, std::memory_order_release);
      });
    } catch (const std::system_error&) {
      u->outcome.detail = "no thread";
      u->outcome.failure = flow::Failure::DeviceNotConnected;  // nothing was sent
      u->done = true;
    }
  }

  const bool terminal = platform::IsTerminal(platform::StdStream::Err) && !options.quiet;
  cli::FixtureProgress progress(terminal, platform::TerminalColumns(platform::StdStream::Err));
  auto rows = [&] {
    std::vector<cli::FixtureRow> r;
    for (auto& u : units) {
      cli::FixtureRow row;
      row.path = u->device ? u->device->m_strDevicePath : u->wanted;
      row.model = u->device ? cli::Hex4(u->device->m_wProductID) : "----";
      row.total = u->device ? flow::PacketCount(*u->device) : 0;
      row.written = u->device ? u->device->m_wProgress.load(std::memory_order_relaxed) : 0;
      if (u->done.load(std::memory_order_acquire)) {
        row.result = u->outcome.Passed() ? "Pass" : std::string("Fail: ") + flow::ErrorCode(u->outcome);
      }
      r.push_back(std::move(row));
    }
    return r;
  };
  const Clock::time_point writeStart = Clock::now();
  bool announced = false;
  for (;;) {
    bool everyone = true;
    for (auto& u : units) everyone &= u->done.load(std::memory_order_acquire);
    if (!announced && platform::SignalArrived()) {
      announced = true;
      Put(io.err, std::string("Signal received (") + platform::SignalName(platform::FirstSignal()) +
                      "): finishing every firmware write first...\n");
    }
    if (everyone) break;
    if (!options.quiet) Put(io.err, progress.Update(rows(), SecondsSince(writeStart)));
    std::this_thread::sleep_for(kPollInterval);
  }
  for (std::thread& w : workers) w.join();
  if (!options.quiet) Put(io.err, progress.Finish(rows()));

  // One result line per controller, in the order they were listed.
  const std::optional<std::string> signal = run.Signal();
  std::vector<fw::JsonObject> entries;
  std::string text;
  int passed = 0;
  for (auto& u : units) {
    cli::RunReport r;
    r.passed = u->outcome.Passed();
    r.message = flow::MessageText(u->outcome);
    r.error = flow::ErrorCode(u->outcome);
    r.detail = flow::ErrorDetail(u->outcome);
    if (u->device) r.controller = u->identity;
    if (loaded.Passed() || imageReport.length > 0) r.image = imageReport;
    r.writeStarted = u->writeStarted;
    r.calibrationMerged = u->write.calibrationMerged;
    r.packetsWritten = u->write.packetsWritten;
    r.packetsTotal = u->device ? flow::PacketCount(*u->device) : 0;
    r.durationSeconds = SecondsSince(start);
    if (u->writeStarted) r.writeDurationSeconds = u->writeSeconds;
    r.signal = signal;
    r.logPath = g_strLogPath;
    const std::optional<std::string> key = WriteTestLogLine("FW_Upgrade", r.passed ? 1 : 0);
    r.logWritten = key.has_value();
    flow::RunFacts facts;
    facts.device = u->device;
    facts.identified = u->start.fingerprint;
    if (loaded.Passed()) {
      facts.image = &image;
      facts.imageLen = imageLen;
      facts.imageFromFile = options.hasImage;
      facts.imagePath = options.imagePath;
      facts.header.found = imageReport.headerFound;
      facts.header.hwIdText = imageReport.hwIdText;
      facts.header.firmwareText = imageReport.firmwareText;
    }
    facts.packetsWritten = r.packetsWritten;
    facts.packetsTotal = r.packetsTotal;
    facts.durationSeconds = r.durationSeconds;
    facts.writeDurationSeconds = r.writeDurationSeconds;
    facts.signal = signal;
    facts.logKey = key;
    if (!AppendJournal(facts, r, JournalPath(options)))
      Put(io.err, "Warning: the record of " + cli::Printable(r.controller ? r.controller->path : u->wanted) +
                      " could not be added to " + cli::Printable(JournalPath(options)) + "\n");
    passed += r.passed ? 1 : 0;
    entries.push_back(cli::RunJson(r));
    const std::string path = u->device ? u->device->m_strDevicePath : u->wanted;
    text += "Controller   " + cli::Printable(path) +
            (r.passed ? ": Pass" : ": Fail: " + cli::Printable(r.message));
    if (!r.passed && !r.error.empty())
      text += " (" + r.error + (r.detail.empty() ? "" : ": " + cli::Printable(r.detail)) + ")";
    text += r.logWritten ? "\n" : " (the result line could not be written)\n";
  }
  const int total = static_cast<int>(units.size());
  const bool allPassed = passed == total;
  g_nExitCode = allPassed ? 0 : 1;
  if (signal) text += "Signal       " + *signal + " received; every write was finished first\n";
  text += std::string("Result       ") + (allPassed ? "Pass" : "Fail") + " (" + std::to_string(passed) +
          " of " + std::to_string(total) + " passed)\n";
  text += "Log          " + cli::Printable(g_strLogPath) + "\n";
  Put(human, text);
  if (options.json) {
    fw::JsonObject o;
    o.String("result", allPassed ? "pass" : "fail")
        .Int("exit_code", g_nExitCode)
        .Int("count", total)
        .Int("passed", passed)
        .Number("duration_s", SecondsSince(start), 3);
    if (signal) {
      o.String("signal", *signal);
    } else {
      o.Null("signal");
    }
    o.Array("controllers", entries);
    Put(io.out, o.Text() + "\n");
  }
  return g_nExitCode;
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
  if (options.version) return PrintVersion(options, io);
  if (options.hasInspect) return Inspect(options, io);

  // A station script that stops reading must not end a write by SIGPIPE.
  platform::IgnoreBrokenPipe();
  DerivePaths(platform::ExecutablePath());
  if (options.list) return ListControllers(options, io);
  return options.all ? UpgradeAll(options, io, start) : Upgrade(options, io, start);
}

}  // namespace cli
