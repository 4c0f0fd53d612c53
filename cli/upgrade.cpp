// The write of fwupgrade-cli: one controller, or with --all every one,
// each an attempt of the upgrade core (flow/attempt.h) that this file only
// watches: it prints the steps it is told of, the progress, and the record
// at the end (text, JSON; the core has written the result line and the
// journal). A worker thread writes while this thread shows the progress,
// as the window's timer does.
//
// Stop signals (SIGINT, SIGTERM, SIGHUP) end the run at once, as failed,
// while nothing has been written; during the write they are held until it
// has ended, because a controller left half-flashed does not start again.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "device/device.h"
#include "firmware/image.h"
#include "firmware/info_header.h"
#include "flow/attempt.h"
#include "flow/outcome.h"
#include "flow/record.h"
#include "flow/selection.h"
#include "flow/steps.h"
#include "platform/atomic_file.h"
#include "platform/hid_recorder.h"
#include "platform/json.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "platform/text.h"
#include "station/paths.h"
#include "station/result_log.h"

namespace cli {

flow::ImageSource SourceOf(const CliOptions& options) {
  return options.hasImage ? flow::ImageSource::File : flow::ImageSource::Stored;
}

flow::AttemptSettings SettingsOf(const CliOptions& options, const Streams& io, Clock::time_point start) {
  flow::AttemptSettings s;
  s.frontEnd = "cli";
  s.modelCheck = options.force ? flow::ModelCheck::Warn : flow::ModelCheck::Refuse;
  s.forced = options.force;
  s.journalPath = JournalPath(options);
  s.journalOnly = JournalOnly(options);
  s.start = start;
  // The station's slots and tags; --tag adds to them and overrides.
  const StationSettings station = StationOf(io.err);
  s.slotMap = station.slotMap;
  s.tags = MergeTags(station.tags, options.tags);
  s.versionPolicy.refuseOlder = station.refuseOlder;
  s.versionPolicy.skipSame = station.skipSame;
  s.versionPolicy.allowOlder = options.allowOlder;
  s.versionPolicy.reinstall = options.reinstall;
  s.approvedImages = station.approvedImages;
  s.dryRun = options.dryRun;
  // The gate: the command line's (refused for root, see WatchFixture), else
  // the station's, which a program running as root runs only when nobody
  // else could have changed it.
  if (options.hasGate) {
    s.gate.argv.push_back(options.gateProgram);
    s.gate.argv.insert(s.gate.argv.end(), options.gateArgs.begin(), options.gateArgs.end());
    s.gate.from = "--gate";
  } else if (!station.gate.empty()) {
    s.gate.argv.push_back(station.gate);
    s.gate.from = "[Policy] Gate";
  }
  s.gate.rootOnly = platform::RunsAsRoot();
  s.gate.timeout = std::chrono::milliseconds(std::llround(options.gateTimeoutSeconds * 1000));
  return s;
}

namespace {

// How often the main thread looks at the packet counter during the write.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The process never returns from here: a stop signal is ending it (the
// signal watch's callback finishes the attempt and exits).
[[noreturn]] void AwaitSignalExit() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// The exit code once this thread has ended the attempt; when a stop signal
// or the deadline ended it first on their thread, that thread is ending
// the process (with the record's output), so this one waits for it.
int Ended(bool endedHere) {
  if (!endedHere) AwaitSignalExit();
  return g_nExitCode;
}

// What the deadline of --timeout says: the detail ("--timeout 3 s
// passed") and the message of a run it ends before the write.
std::string DeadlineDetail(const CliOptions& options) {
  return "--timeout " + SecondsText(options.timeoutSeconds) + " s passed";
}
std::string DeadlineMessage(const CliOptions& options) {
  return "The deadline of --timeout " + SecondsText(options.timeoutSeconds) +
         " s passed before the firmware write";
}

// Calls `expired` once at the --timeout deadline, on a thread of its own,
// unless the scope ends first. Declared after what the callback uses.
class DeadlineWatch {
 public:
  DeadlineWatch(const CliOptions& options, Clock::time_point start, std::function<void()> expired) {
    if (!options.hasTimeout) return;
    const auto at = start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(options.timeoutSeconds));
    m_thread = std::thread([this, at, expired = std::move(expired)] {
      std::unique_lock lock(m_mutex);
      if (m_cv.wait_until(lock, at, [this] { return m_stop; })) return;
      lock.unlock();
      expired();
    });
  }
  ~DeadlineWatch() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_stop = false;
  std::thread m_thread;
};

// A command line refused once the controllers are known (one named twice,
// by a link and by its node): exit 2, nothing logged, as any usage error.
int RefuseUsage(const flow::Outcome& refusal, const CliOptions& options, const Streams& io) {
  Put(io.err, "fwupgrade-cli: " + Printable(refusal.message) + " (see --help)\n");
  if (options.json)
    Put(io.out, Document(RefusalJson(flow::Error::Usage, refusal.message, refusal.detail)).Text() + "\n");
  return kExitUsage;
}

// The single run's watcher: the steps as they are taken (--verbose), the
// controller and the image as they are known, the progress bar, and the
// record at the end.
class SingleRunView : public flow::AttemptObserver {
 public:
  SingleRunView(const CliOptions& options, const Streams& io) : m_options(options), m_io(io) {}

  std::FILE* Human() const { return m_options.json ? m_io.err : m_io.out; }

  void Step(const std::string& text) const {
    if (m_options.verbose) Put(Human(), "Step         " + text + "\n");
  }

  void OnStep(flow::Attempt& attempt, flow::Step step) override {
    switch (step) {
      case flow::Step::Identify:
        if (attempt.Device())
          Step("locking, opening and identifying " + Printable(attempt.Device()->m_strDevicePath));
        break;
      case flow::Step::LoadImage:
        Step(m_options.hasImage ? "loading the image file " + Printable(m_options.imagePath)
                                : std::string("loading the stored image"));
        break;
      case flow::Step::CheckModel:
        Step("image accepted (vendor); checking it against the controller's model");
        break;
      case flow::Step::CheckVersion:
        Step("checking the image's version against the controller's (the station's policy)");
        break;
      default:
        break;
    }
  }

  void OnStepDone(flow::Attempt& attempt, flow::Step step, const flow::Outcome& outcome,
                  const RunRecord& record) override {
    if (step == flow::Step::Identify) {
      const flow::Fingerprint& f = attempt.Identified();
      if (f.known)
        Step("identified; serial " + platform::Quoted(f.serial) + ", port " + platform::Quoted(f.port) +
             "; closed, lock kept for the write");
      if (!m_options.quiet && record.controller) Put(Human(), ControllerText(*record.controller));
    } else if (step == flow::Step::CheckImage) {
      if (!m_options.quiet && record.image) Put(Human(), ImageText(*record.image));
      if (record.image && record.image->fileLength)
        Put(m_io.err, "Warning: " + OversizeText(*record.image) + "\n");
    } else if (step == flow::Step::CheckModel && !outcome.Passed() && m_options.force) {
      Put(m_io.err, "Warning: " + Printable(outcome.detail) + "; written anyway (--force)\n");
    } else if (step == flow::Step::CheckVersion && record.versionCheck && !m_options.quiet) {
      Put(Human(), VersionCheckText(*record.versionCheck));
    }
  }

  // Before the write, on the main thread.
  void WriteStarting(int total) {
    if (!m_options.quiet)
      m_progress.emplace(platform::IsTerminal(platform::StdStream::Err),
                         platform::TerminalColumns(platform::StdStream::Err), total);
    m_writeStart = Clock::now();
  }

  void OnProgress(flow::Attempt&, int written, int /*total*/) override {
    if (!m_announced && platform::SignalArrived()) {
      m_announced = true;
      Put(m_io.err, (m_progress ? m_progress->Interrupt() : std::string()) + "Signal received (" +
                        platform::SignalName(platform::FirstSignal()) +
                        "): finishing the firmware write first...\n");
    }
    if (m_progress) Put(m_io.err, m_progress->Update(written, SecondsSince(m_writeStart)));
  }

  // After the write, on the main thread.
  void WriteEnded(const RunRecord& record) {
    Step(std::string("reopened, ") +
         (record.calibrationMerged ? "configuration read and calibration merged" : "configuration not read") +
         ", written, closed; lock released");
    if (m_progress) Put(m_io.err, m_progress->Finish(record.packetsWritten, SecondsSince(m_writeStart)));
  }

  void OnEnd(flow::Attempt&, const RunRecord& r, bool journaled) override {
    const std::string journal = JournalPath(m_options);
    Put(Human(), ResultText(r));
    // In text mode the report is on stdout; a failure is also said on
    // stderr, where a station's log of errors collects it.
    if (!r.passed && !r.skipped && !m_options.json) {
      Put(m_io.err, "fwupgrade-cli: " + Printable(r.message) +
                        (r.error.empty()
                             ? ""
                             : " (" + r.error + (r.detail.empty() ? "" : ": " + Printable(r.detail)) + ")") +
                        "\n");
    }
    if (m_options.verbose) {
      Put(Human(), "Step         result line " +
                       (r.logKey ? "\"" + Printable(*r.logKey) + "\"" : std::string("not written")) +
                       "; journal " + Printable(journal) + (journaled ? "" : " (not written)") + "\n");
    }
    if (!journaled)
      Put(m_io.err, "Warning: the run's record could not be added to " + Printable(journal) + ": " +
                        Printable(r.journalProblem) + "\n");
    if (m_options.json) Put(m_io.out, Document(RunJson(r)).Text() + "\n");
  }

 private:
  const CliOptions& m_options;
  const Streams& m_io;
  std::optional<ProgressReporter> m_progress;
  Clock::time_point m_writeStart;
  bool m_announced = false;
};

// Exit code of a run that refused to guess between several controllers.
constexpr int kExitSeveral = flow::ExitStatusOf(flow::Error::SeveralControllers);

int RefuseSeveral(const flow::Selection& s, const CliOptions& options, const Streams& io) {
  std::string text = "fwupgrade-cli: " + std::to_string(s.count) +
                     " accepted controllers are attached; choose one with --device PATH (or --first):\n";
  for (int i = 0; i < s.count; ++i) text += "  " + Printable(s.records[i].m_strDevicePath) + "\n";
  if (s.Truncated()) text += "  " + StoppedNote();
  Put(io.err, text);
  if (options.json) {
    std::vector<fw::JsonObject> found;
    for (int i = 0; i < s.count; ++i)
      found.push_back(ControllerJson(flow::ControllerOf(s.records[i], nullptr)));
    const std::string message =
        std::to_string(s.count) +
        " accepted controllers are attached; choose one with --device PATH (or --first)";
    Put(io.out, Document(RefusalJson(flow::Error::SeveralControllers, message, "")
                             .Int("count", s.count)
                             .Array("controllers", found))
                        .Text() +
                    "\n");
  }
  return kExitSeveral;
}

// A --serial or --port that several controllers have: the command line
// cannot be followed. Nothing is logged and nothing sent, as for any
// command line that is refused.
int RefuseChoice(const flow::Selection& s, const CliOptions& options, const Streams& io) {
  const std::string option = flow::SelectorOption(s.ambiguous.kind);
  const std::string what = s.ambiguous.kind == flow::Selector::Kind::Serial ? "USB serial" : "USB port";
  const std::string sentence = std::to_string(s.candidates.size()) + " accepted controllers have " + what +
                               " " + Printable(s.ambiguous.value);
  std::string text = "fwupgrade-cli: " + sentence + "; choose one with --device PATH" +
                     (s.ambiguous.kind == flow::Selector::Kind::Serial ? " or --port P" : "") + ":\n";
  std::vector<fw::JsonObject> listed;
  for (const CDevice* d : s.candidates) {
    const RunController c = flow::ControllerOf(*d, nullptr);
    text += "  " + Printable(d->m_strDevicePath) + "  port " + (c.usbPort ? Printable(*c.usbPort) : "-") +
            "  serial " + (c.usbSerial ? Printable(*c.usbSerial) : "-") + "\n";
    listed.push_back(ControllerJson(c));
  }
  Put(io.err, text);
  if (options.json) {
    fw::JsonObject o =
        RefusalJson(flow::Error::SeveralControllers, sentence, option + " " + s.ambiguous.value);
    o.Int("count", static_cast<std::int64_t>(s.candidates.size())).Array("controllers", listed);
    Put(io.out, Document(o).Text() + "\n");
  }
  return kExitSeveral;
}

flow::SelectionRequest RequestOf(const CliOptions& options) {
  flow::SelectionRequest request;
  request.first = options.first;
  request.all = options.all;
  for (const std::string& path : options.devicePaths)
    request.selectors.push_back({flow::Selector::Kind::Path, path});
  for (const std::string& serial : options.serials)
    request.selectors.push_back({flow::Selector::Kind::Serial, serial});
  for (const std::string& port : options.ports)
    request.selectors.push_back({flow::Selector::Kind::Port, port});
  return request;
}

}  // namespace

int Upgrade(const CliOptions& options, const Streams& io, Clock::time_point start) {
  if (!JournalAccepted(options, io) || !TagsAccepted(options, io)) return kExitUsage;
  SingleRunView view(options, io);
  flow::Attempt attempt(nullptr, view, SettingsOf(options, io, start));
  SignalWatch watch(
      [&attempt](platform::StopSignal signal) {
        // None of the main thread's exchange may run on into the write, so
        // the process ends here, without the exit-time teardown that would
        // race it.
        if (attempt.Interrupt(platform::SignalName(signal))) {
          platform::FlushHidRecording();
          std::_Exit(g_nExitCode);
        }
      },
      io.err);
  // The deadline ends the run as a signal before the write would, and a
  // write still going where it is.
  DeadlineWatch deadline(options, start, [&attempt, &options, &io] {
    if (!attempt.Cut(DeadlineDetail(options), DeadlineMessage(options))) return;
    if (attempt.Record().writeStarted)
      Put(io.err,
          "Deadline     the write was ended at the deadline: the controller is half-written; write it "
          "again\n");
    std::_Exit(g_nExitCode);
  });

  // The controller: the one at --device, the only one, or with --first the
  // first of several.
  flow::Selection selection = flow::Select(RequestOf(options));
  view.Step(std::to_string(selection.count) + " accepted controller(s) found");
  if (selection.several && !selection.candidates.empty()) {
    if (!attempt.Abandon()) AwaitSignalExit();
    return RefuseChoice(selection, options, io);
  }
  if (selection.several) {
    if (!attempt.Abandon()) AwaitSignalExit();
    return RefuseSeveral(selection, options, io);
  }
  if (!selection.refusal.Passed()) return Ended(attempt.Finish(selection.refusal));
  attempt.SetDevice(selection.choices.front().device);

  const flow::Outcome identified = attempt.Identify();
  if (!identified.Passed()) return Ended(attempt.Finish(identified));
  // The image: the stored one, or the file of --image, with the window's texts.
  auto image = std::make_unique<ImageBuffer>();  // zero-filled
  std::int32_t imageLen = 0;
  flow::Outcome step;
  step.failure = attempt.LoadImage(SourceOf(options), options.imagePath, *image, imageLen);
  if (!step.Passed()) return Ended(attempt.Finish(step));
  FirmwareInfo info;
  // The outcome so far keeps the check's detail (which list, which line).
  if (attempt.CheckImage(*image, imageLen, info).failure != flow::Failure::None)
    return Ended(attempt.Finish());
  // An image for another model would fill the flash with the wrong layout
  // (a 0x7C60 image on a 0x7C11 is mostly zeros): refused unless forced.
  const flow::Outcome fits = attempt.CheckModel(info);
  if (!fits.Passed()) return Ended(attempt.Finish(fits));
  // The station's version policy: refused or skipped, nothing is sent.
  if (attempt.CheckVersion(info) != flow::VersionDecision::Write) return Ended(attempt.Finish());
  if (options.dryRun) {
    if (!options.quiet) Put(view.Human(), DryRunText(attempt.Record()));
    return Ended(attempt.Finish());
  }

  // The write. From here on a stop signal is held until the write has ended.
  if (!attempt.EnterWrite()) AwaitSignalExit();
  const CDevice& d = *attempt.Device();
  if (!options.quiet)
    Put(view.Human(), "Writing      " + std::to_string(flow::PacketCount(d)) + " packets of " +
                          std::to_string(d.m_nPacketSize) + " bytes\n");
  view.WriteStarting(flow::PacketCount(d));
  if (attempt.StartWorker([&attempt, &image] { attempt.Write(*image); })) {
    while (attempt.WorkerRunning()) {
      attempt.Poll();
      std::this_thread::sleep_for(kPollInterval);
    }
    attempt.JoinWorker();
    view.WriteEnded(attempt.Record());
  }
  return Ended(attempt.Finish());
}

// --all: every accepted controller (or each --device) on a worker of its
// own, each an attempt: lock, identify, check the image against its model,
// reopen, read the configuration, merge, write, close. A write is bound by
// its 10 ms pauses, not by the CPU or the bus, so N controllers take about
// the time of one. Each has its own record, handle, lock and image copy:
// one that fails, vanishes or hangs never touches another's write.
namespace {

// The fixture's watcher: the rows are drawn from the main thread's poll;
// what each attempt is told needs nothing more, but a journal record that
// could not be written is said.
class FixtureView : public flow::AttemptObserver {
 public:
  FixtureView(const CliOptions& options, const Streams& io) : m_options(options), m_io(io) {}
  void OnEnd(flow::Attempt&, const RunRecord& r, bool journaled) override {
    if (journaled) return;
    Put(m_io.err, "Warning: the record of " + Printable(r.controller ? r.controller->path : m_wanted) +
                      " could not be added to " + Printable(JournalPath(m_options)) + ": " +
                      Printable(r.journalProblem) + "\n");
  }
  void Wanted(const std::string& wanted) { m_wanted = wanted; }

 private:
  const CliOptions& m_options;
  const Streams& m_io;
  std::string m_wanted;
};

struct Unit {
  Unit(CDevice* device, std::string wantedPath, const CliOptions& options, const Streams& io,
       const flow::AttemptSettings& settings)
      : wanted(std::move(wantedPath)), view(options, io), attempt(device, view, settings) {
    view.Wanted(wanted);
  }
  std::string wanted;  // the --device path it was chosen by ("" for all)
  FixtureView view;
  flow::Attempt attempt;
  std::unique_ptr<ImageBuffer> image;
  // Which board in which slot, for the rows: as the record had it when the
  // controller was chosen (from the system's list, before any transfer).
  std::optional<RunController> controller;
};

void RunUnit(Unit& u, const FirmwareInfo& info, bool dryRun) {
  if (!u.attempt.Identify().Passed()) return;
  if (!u.attempt.CheckModel(info).Passed()) return;
  // Refused or skipped by the station's version policy: nothing is sent.
  if (u.attempt.CheckVersion(info) != flow::VersionDecision::Write) return;
  if (dryRun) return;
  u.attempt.Write(*u.image);
}

// The members --all's document begins with: how the whole fixture ended.
// A failure of the whole run (no controller, a signal or the deadline
// before any write) names its code; otherwise each entry names its own.
fw::JsonObject FixtureOutcomeJson(bool passed, const std::string& message, const std::string& error,
                                  const std::string& detail) {
  fw::JsonObject o;
  o.String("result", passed ? "pass" : "fail")
      .Int("exit_code", ExitStatusOfCode(passed, error))
      .String("message", message);
  if (error.empty()) {
    o.Null("error").Null("detail");
  } else {
    o.String("error", error).String("detail", detail);
  }
  return o;
}

// The run as a whole, until the writes start: it ends what a stop signal,
// the deadline or a refused choice ends, and prints --all's document
// (with no entry) for it.
class FixtureLeadView : public SingleRunView {
 public:
  FixtureLeadView(const CliOptions& options, const Streams& io, Clock::time_point start)
      : SingleRunView(options, io), m_options(options), m_io(io), m_start(start) {}
  void OnEnd(flow::Attempt& attempt, const RunRecord& r, bool journaled) override {
    if (!m_options.json) return SingleRunView::OnEnd(attempt, r, journaled);
    Put(Human(), ResultText(r));
    fw::JsonObject o = FixtureOutcomeJson(r.passed, r.message, r.error, r.detail);
    o.Int("count", 0).Int("passed", 0).Number("duration_s", SecondsSince(m_start), 3);
    if (r.signal) {
      o.String("signal", *r.signal);
    } else {
      o.Null("signal");
    }
    o.Array("controllers", {});
    Put(m_io.out, Document(o).Text() + "\n");
  }

 private:
  const CliOptions& m_options;
  const Streams& m_io;
  Clock::time_point m_start;
};

}  // namespace

int UpgradeAll(const CliOptions& options, const Streams& io, Clock::time_point start) {
  if (!JournalAccepted(options, io) || !TagsAccepted(options, io)) return kExitUsage;
  const flow::AttemptSettings settings = SettingsOf(options, io, start);
  // The run as a whole, until the writes start: what a stop signal or a
  // refused choice ends.
  FixtureLeadView leadView(options, io, start);
  flow::Attempt lead(nullptr, leadView, settings);
  std::FILE* const human = leadView.Human();
  SignalWatch watch(
      [&lead](platform::StopSignal signal) {
        if (lead.Interrupt(platform::SignalName(signal))) {
          platform::FlushHidRecording();
          std::_Exit(g_nExitCode);
        }
      },
      io.err);
  // Who reports the fixture: the main thread once every write has ended,
  // or the deadline, which ends every write still going where it is.
  std::mutex reporting;
  bool writing = false, reported = false;
  std::vector<std::unique_ptr<Unit>> units;
  std::function<int(bool)> report;
  DeadlineWatch deadline(options, start, [&] {
    std::unique_lock lock(reporting);
    if (reported) return;
    if (!writing) {
      lock.unlock();
      if (lead.Cut(DeadlineDetail(options), DeadlineMessage(options))) std::_Exit(g_nExitCode);
      return;
    }
    reported = true;
    for (auto& u : units) {
      if (u->attempt.WorkerRunning()) u->attempt.Cut(DeadlineDetail(options), DeadlineMessage(options));
    }
    std::_Exit(report(true));
  });

  flow::Selection selection = flow::Select(RequestOf(options));
  if (selection.several) {
    if (!lead.Abandon()) AwaitSignalExit();
    return RefuseChoice(selection, options, io);
  }
  if (selection.refusal.failure == flow::Failure::Usage) {
    if (!lead.Abandon()) AwaitSignalExit();
    return RefuseUsage(selection.refusal, options, io);
  }
  if (!selection.refusal.Passed()) return Ended(lead.Finish(selection.refusal));
  // --serials: the boards it does not list are left alone, sent nothing.
  if (options.hasSerialsFile) {
    std::vector<std::string> listed;
    std::string problem;
    if (!flow::ReadSerialList(options.serialsPath, listed, problem)) {
      if (!lead.Abandon()) AwaitSignalExit();
      flow::Outcome refusal;
      refusal.failure = flow::Failure::Usage;
      refusal.message = problem;
      return RefuseUsage(refusal, options, io);
    }
    std::vector<flow::Choice> kept;
    for (const flow::Choice& choice : selection.choices) {
      const std::optional<std::string> serial =
          choice.device ? flow::ControllerOf(*choice.device, nullptr).usbSerial : std::nullopt;
      if (!choice.device || (serial && std::find(listed.begin(), listed.end(), *serial) != listed.end())) {
        kept.push_back(choice);
      } else if (!options.quiet) {
        Put(human, "Left alone   " + Printable(choice.device->m_strDevicePath) + " (serial " +
                       (serial ? Printable(*serial) : std::string("-")) + " is not in " +
                       Printable(options.serialsPath) + ")\n");
      }
    }
    selection.choices = kept;
    if (selection.choices.empty()) {
      flow::Outcome none;
      none.failure = flow::Failure::NoController;
      none.detail = "no attached controller has a serial that " + options.serialsPath + " lists";
      return Ended(lead.Finish(none));
    }
  }

  // The image, once: every controller gets its own copy to merge into.
  ImageBuffer image{};
  std::int32_t imageLen = 0;
  ImageFileFacts whole;
  flow::Outcome loaded;
  loaded.failure = flow::LoadImage(SourceOf(options), options.imagePath, image, imageLen, &whole);
  FirmwareInfo info;
  std::optional<RunImage> described;
  if (loaded.Passed()) {
    const flow::ImageCheck check = flow::CheckImage(image, imageLen, info);
    loaded.failure = check.failure;
    described =
        flow::DescribeImage(SourceOf(options), options.imagePath, image, imageLen, check.header, &whole);
    if (!options.quiet) Put(human, ImageText(*described));
    if (described->fileLength) Put(io.err, "Warning: " + OversizeText(*described) + "\n");
    // The station's approved list, where it names one.
    if (loaded.Passed())
      loaded =
          flow::CheckApprovedImage(settings.approvedImages, settings.approvedRootOnly, described->sha256);
  }

  // One result line per controller, in the order they were listed; at the
  // deadline (`cut`) those still writing have been ended where they were.
  report = [&](bool cut) {
    const std::optional<std::string> signal = lead.Signal();
    std::vector<fw::JsonObject> entries;
    std::string text;
    int passed = 0, skipped = 0;
    // The controllers' ends are written together: one write of the log,
    // one append to the journal.
    std::vector<flow::Attempt*> attempts;
    for (auto& u : units) {
      if (signal) u->attempt.NoteSignal(*signal);
      attempts.push_back(&u->attempt);
    }
    flow::Attempt::FinishTogether(attempts);
    for (auto& u : units) {
      const RunRecord r = u->attempt.Record();
      passed += r.passed ? 1 : 0;
      skipped += r.skipped ? 1 : 0;
      entries.push_back(RunJson(r));
      std::string name = Printable(r.controller ? r.controller->path : u->wanted);
      if (r.controller) {
        // The board, its slot and its firmware first: what an operator
        // reads on the fixture.
        const std::string label = BoardText(*r.controller);
        if (!label.empty()) name += " (" + label + ")";
      }
      text += "Controller   " + name + ": " + ResultLabel(r) + (r.passed ? "" : ": " + Printable(r.message));
      if (!r.passed && !r.error.empty())
        text += " (" + r.error + (r.detail.empty() ? "" : ": " + Printable(r.detail)) + ")";
      if (r.passed && r.dryRun) {
        const std::string would = DryRunText(r).substr(13);
        text += "\n  " + would.substr(0, would.size() - 1);
      }
      text += r.logWritten || r.skipped || r.dryRun
                  ? "\n"
                  : " (the result line could not be written)\n  Why        " + Printable(r.logProblem) + "\n";
      if (r.deviceLocked && !*r.deviceLocked && r.error != flow::CodeOf(flow::Error::LockFailed))
        text += "  Lock       not held: " + Printable(r.deviceLockProblem) + "\n";
    }
    const int total = static_cast<int>(units.size());
    // A board the station skips was not to be written: no failure.
    const bool allPassed = passed + skipped == total;
    g_nExitCode = allPassed ? 0 : 1;
    if (cut)
      text += "Deadline     " + DeadlineDetail(options) +
              "; every write still going was ended there: those controllers are half-written\n";
    if (signal) text += "Signal       " + *signal + " received; every write was finished first\n";
    text += std::string("Result       ") + (allPassed ? "Pass" : "Fail") + " (" + std::to_string(passed) +
            " of " + std::to_string(total) + (options.dryRun ? " would be written" : " passed") +
            (skipped ? ", " + std::to_string(skipped) + " skipped" : "") + ")\n";
    text += "Log          " + Printable(g_strLogPath) +
            (options.dryRun ? " (no result line: --dry-run wrote nothing)\n" : "\n");
    Put(human, text);
    if (options.json) {
      fw::JsonObject o = FixtureOutcomeJson(
          allPassed,
          allPassed ? ""
                    : std::to_string(total - passed - skipped) + " of " + std::to_string(total) + " failed",
          "", "");
      o.Int("count", total)
          .Int("passed", passed)
          .Int("skipped", skipped)
          .Bool("dry_run", options.dryRun)
          .Number("duration_s", SecondsSince(start), 3);
      if (signal) {
        o.String("signal", *signal);
      } else {
        o.Null("signal");
      }
      o.Array("controllers", entries);
      Put(io.out, Document(o).Text() + "\n");
    }
    return g_nExitCode;
  };

  // From here on a stop signal is held until every write has ended.
  {
    std::lock_guard lock(reporting);
    if (!lead.EnterWrite()) AwaitSignalExit();
    writing = true;
    for (const flow::Choice& choice : selection.choices) {
      units.push_back(std::make_unique<Unit>(choice.device, choice.wanted, options, io, settings));
      Unit& u = *units.back();
      u.controller = u.attempt.Record().controller;
      u.attempt.UseImage(described, loaded);
      if (!choice.device) {
        u.attempt.SetOutcome(flow::NoControllerOutcome(choice, selection));
        continue;
      }
      if (!loaded.Passed()) continue;
      u.image = std::make_unique<ImageBuffer>(image);
      Unit* unit = &u;
      u.attempt.StartWorker([unit, &info, &options] { RunUnit(*unit, info, options.dryRun); });
    }
  }

  const bool terminal = platform::IsTerminal(platform::StdStream::Err) && !options.quiet;
  FixtureProgress progress(terminal, platform::TerminalColumns(platform::StdStream::Err));
  auto rows = [&] {
    std::vector<FixtureRow> r;
    for (auto& u : units) {
      const CDevice* d = u->attempt.Device();
      FixtureRow row;
      const std::optional<RunController>& c = u->controller;
      if (c) {
        row.slot = c->slot.value_or("");
        row.port = c->usbPort.value_or("");
        row.serial = c->usbSerial.value_or("");
      }
      row.path = d ? d->m_strDevicePath : u->wanted;
      row.model = d ? Hex4(d->m_wProductID) : "----";
      row.total = d ? flow::PacketCount(*d) : 0;
      row.written = u->attempt.PacketsWritten();
      // The firmware the board had, once identified (the record is the
      // attempt's, read under its lock).
      const RunRecord record = u->attempt.Record();
      if (record.controller && record.controller->identified) row.firmware = FirmwareText(*record.controller);
      if (!u->attempt.WorkerRunning()) {
        const flow::Outcome o = u->attempt.OutcomeSoFar();
        row.result = !o.Passed()            ? std::string("Fail: ") + flow::ErrorCode(o)
                     : u->attempt.Skipped() ? "Skipped"
                     : options.dryRun       ? "Would write"
                                            : "Pass";
      }
      r.push_back(std::move(row));
    }
    return r;
  };
  const Clock::time_point writeStart = Clock::now();
  bool announced = false;
  for (;;) {
    bool everyone = true;
    for (auto& u : units) everyone &= !u->attempt.WorkerRunning();
    if (!announced && platform::SignalArrived()) {
      announced = true;
      Put(io.err, std::string("Signal received (") + platform::SignalName(platform::FirstSignal()) +
                      "): finishing every firmware write first...\n");
    }
    if (everyone) break;
    if (!options.quiet) Put(io.err, progress.Update(rows(), SecondsSince(writeStart)));
    std::this_thread::sleep_for(kPollInterval);
  }
  {
    std::lock_guard lock(reporting);
    if (reported) AwaitSignalExit();  // the deadline is reporting and ending the process
    reported = true;
  }
  for (auto& u : units) u->attempt.JoinWorker();
  if (!options.quiet) Put(io.err, progress.Finish(rows()));
  return report(false);
}

}  // namespace cli
