// The write of fwupgrade-cli: one controller (a run of the upgrade core,
// flow/run.h), or with --all every one (flow/all.h). This file only shows
// what the runs tell it: the steps (--verbose), the controller and the
// image, the progress the writing thread pushes, and the record at the end
// (text, JSON; the core has written the result line and the journal).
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
#include "flow/all.h"
#include "flow/outcome.h"
#include "flow/record.h"
#include "flow/run.h"
#include "flow/selection.h"
#include "platform/hid_recorder.h"
#include "platform/json.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "platform/text.h"
#include "station/paths.h"
#include "station/result_log.h"

namespace cli {

namespace {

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
class SingleRunView : public flow::RunObserver {
 public:
  SingleRunView(const CliOptions& options, const Streams& io) : m_options(options), m_io(io) {}

  std::FILE* Human() const { return m_options.json ? m_io.err : m_io.out; }

  void Step(const std::string& text) const {
    if (m_options.verbose) Put(Human(), "Step         " + text + "\n");
  }

  void OnStep(flow::Run& run, flow::Step step) override {
    switch (step) {
      case flow::Step::Identify:
        if (run.Device())
          Step("locking, opening and identifying " + Printable(run.Device()->m_strDevicePath));
        break;
      case flow::Step::LoadImage:
        // --all's image is said as it is checked (FixtureView::OnImage).
        if (m_writes)
          Step(m_options.hasImage ? "loading the image file " + Printable(m_options.imagePath)
                                  : std::string("loading the stored image"));
        break;
      case flow::Step::CheckModel:
        Step("image accepted (vendor); checking it against the controller's model");
        break;
      case flow::Step::CheckVersion:
        Step("checking the image's version against the controller's (the station's policy)");
        break;
      case flow::Step::Write:
        if (m_writes) WriteStarting(run.Record().packetsTotal, run.Device()->m_nPacketSize);
        break;
      default:
        break;
    }
  }

  void OnStepDone(flow::Run& run, flow::Step step, const flow::Outcome& outcome,
                  const RunRecord& record) override {
    if (step == flow::Step::Select) {
      if (m_writes) Step(std::to_string(run.Chosen().count) + " accepted controller(s) found");
    } else if (step == flow::Step::Write) {
      if (m_writes) WriteEnded(record);
    } else if (step == flow::Step::Identify) {
      const flow::Identity f = run.Identified();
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

  // As the write begins, on the worker (the main thread waits for it).
  void WriteStarting(int total, int packetSize) {
    if (!m_options.quiet)
      Put(Human(),
          "Writing      " + std::to_string(total) + " packets of " + std::to_string(packetSize) + " bytes\n");
    if (!m_options.quiet)
      m_progress.emplace(platform::IsTerminal(platform::StdStream::Err),
                         platform::TerminalColumns(platform::StdStream::Err), total);
    m_writeStart = Clock::now();
  }

  void OnProgress(flow::Run&, int written, int /*total*/) override {
    if (!m_announced && platform::SignalArrived()) {
      m_announced = true;
      Put(m_io.err, (m_progress ? m_progress->Interrupt() : std::string()) + "Signal received (" +
                        platform::SignalName(platform::FirstSignal()) +
                        "): finishing the firmware write first...\n");
    }
    if (m_progress) Put(m_io.err, m_progress->Update(written, SecondsSince(m_writeStart)));
  }

  // After the write, on the worker.
  void WriteEnded(const RunRecord& record) {
    Step(std::string("reopened, ") +
         (record.calibrationMerged ? "configuration read and calibration merged" : "configuration not read") +
         ", written, closed; lock released");
    if (m_progress) Put(m_io.err, m_progress->Finish(record.packetsWritten, SecondsSince(m_writeStart)));
  }

  // The deadline cut the run: what a half-written controller needs, then
  // the process ends (a write may still be going).
  void OnDeadline(flow::Run&, const RunRecord& r) override {
    if (r.writeStarted)
      Put(m_io.err,
          "Deadline     the write was ended at the deadline: the controller is half-written; write it "
          "again\n");
    std::_Exit(g_nExitCode);
  }

  void OnEnd(flow::Run&, const RunRecord& r, bool journaled) override {
    const std::string journal = JournalPath(m_options);
    // A dry run that got as far as the write says what would be written.
    if (m_writes && r.dryRun && r.passed && !m_options.quiet) Put(Human(), DryRunText(r));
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

 protected:
  // The single run's own: the selection, the write and a dry run are
  // said (--all's lead run says none of them).
  bool m_writes = true;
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

flow::Plan SinglePlan(const CliOptions& options, const Streams& io, Clock::time_point start) {
  flow::Plan plan;
  plan.settings = SettingsOf(options, io, start);
  plan.source = SourceOf(options);
  plan.imagePath = options.imagePath;
  if (options.hasTimeout) {
    plan.deadline = start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(options.timeoutSeconds));
    plan.deadlineDetail = DeadlineDetail(options);
    plan.deadlineMessage = DeadlineMessage(options);
  }
  return plan;
}

}  // namespace

int Upgrade(const CliOptions& options, const Streams& io, Clock::time_point start) {
  if (!JournalAccepted(options, io) || !TagsAccepted(options, io)) return kExitUsage;
  SingleRunView view(options, io);
  flow::Run run(SinglePlan(options, io, start), view);
  SignalWatch watch(
      [&run](platform::StopSignal signal) {
        // None of the main thread's exchange may run on into the write, so
        // the process ends here, without the exit-time teardown that would
        // race it.
        if (run.Interrupt(platform::SignalName(signal))) {
          platform::FlushHidRecording();
          std::_Exit(g_nExitCode);
        }
      },
      io.err);
  // The controller: the one at --device, the only one, or with --first the
  // first of several; then the whole run, told to the view.
  switch (run.Execute(RequestOf(options))) {
    case flow::RunEnd::Several:
      if (!run.Abandon()) AwaitSignalExit();
      return run.Chosen().candidates.empty() ? RefuseSeveral(run.Chosen(), options, io)
                                             : RefuseChoice(run.Chosen(), options, io);
    case flow::RunEnd::Refused:
      // One controller named twice cannot happen with one selector; it
      // ends as any refusal of the choice.
      return Ended(run.Finish(run.Chosen().refusal));
    case flow::RunEnd::Elsewhere:
      AwaitSignalExit();
    default:
      return g_nExitCode;
  }
}

// --all: every accepted controller (or each --device), each a run of the
// upgrade core on a worker of its own (flow/all.h); here only what the
// fixture shows: the rows, the lines and the document.
namespace {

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
      : SingleRunView(options, io), m_options(options), m_io(io), m_start(start) {
    m_writes = false;
  }
  void OnEnd(flow::Run& run, const RunRecord& r, bool journaled) override {
    if (!m_options.json) return SingleRunView::OnEnd(run, r, journaled);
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

// The fixture's view: the rows as the boards' runs tell them, a journal
// record that could not be written, the report at the end.
class FixtureView : public flow::AllObserver {
 public:
  FixtureView(const CliOptions& options, const Streams& io, Clock::time_point start)
      : m_options(options),
        m_io(io),
        m_start(start),
        m_lead(options, io, start),
        m_progress(platform::IsTerminal(platform::StdStream::Err) && !options.quiet,
                   platform::TerminalColumns(platform::StdStream::Err)) {}

  flow::RunObserver& Lead() override { return m_lead; }
  std::FILE* Human() const { return m_lead.Human(); }

  void OnRefused(const flow::Selection& selection, const flow::Outcome& refusal) override {
    m_code =
        selection.several ? RefuseChoice(selection, m_options, m_io) : RefuseUsage(refusal, m_options, m_io);
  }
  void OnLeftAlone(const std::string& path, const std::optional<std::string>& serial) override {
    if (m_options.quiet) return;
    Put(Human(), "Left alone   " + Printable(path) + " (serial " +
                     (serial ? Printable(*serial) : std::string("-")) + " is not in " +
                     Printable(m_options.serialsPath) + ")\n");
  }
  void OnImage(const RunImage& image) override {
    if (!m_options.quiet) Put(Human(), ImageText(image));
    if (image.fileLength) Put(m_io.err, "Warning: " + OversizeText(image) + "\n");
  }
  void OnBoards(const std::vector<flow::AllBoard>& boards) override {
    m_writeStart = Clock::now();
    for (const flow::AllBoard& b : boards) {
      FixtureRow row;
      if (b.controller) {
        row.slot = b.controller->slot.value_or("");
        row.port = b.controller->usbPort.value_or("");
        row.serial = b.controller->usbSerial.value_or("");
      }
      row.path = b.path;
      row.model = b.found ? Hex4(b.productId) : "----";
      row.total = b.packetsTotal;
      m_rows.push_back(std::move(row));
      m_paths.push_back(b.path);
    }
    Draw();
  }
  void OnBoardStepDone(int board, flow::Step step, const flow::Outcome&, const RunRecord& record) override {
    // The firmware the board had, once identified.
    if (step == flow::Step::Identify) {
      m_rows[board].total = record.packetsTotal;
      if (record.controller && record.controller->identified)
        m_rows[board].firmware = FirmwareText(*record.controller);
    }
    Draw();
  }
  void OnBoardProgress(int board, int written, int total) override {
    m_rows[board].written = written;
    m_rows[board].total = total;
    Draw();
  }
  void OnBoardDone(int board, const flow::Outcome& o, bool skipped) override {
    m_rows[board].result = !o.Passed()        ? std::string("Fail: ") + flow::ErrorCode(o)
                           : skipped          ? "Skipped"
                           : m_options.dryRun ? "Would write"
                                              : "Pass";
    Draw();
  }
  void OnBoardEnd(int board, const RunRecord& r, bool journaled) override {
    if (journaled) return;
    Put(m_io.err, "Warning: the record of " + Printable(r.controller ? r.controller->path : m_paths[board]) +
                      " could not be added to " + Printable(JournalPath(m_options)) + ": " +
                      Printable(r.journalProblem) + "\n");
  }
  void OnSignal(const std::string& name) override {
    Put(m_io.err, "Signal received (" + name + "): finishing every firmware write first...\n");
  }
  void OnReport(const flow::AllReport& report) override;

  int Code() const { return m_code; }

 private:
  void Draw() {
    if (!m_options.quiet) Put(m_io.err, m_progress.Update(m_rows, SecondsSince(m_writeStart)));
  }

  const CliOptions& m_options;
  const Streams& m_io;
  Clock::time_point m_start;
  FixtureLeadView m_lead;
  FixtureProgress m_progress;
  std::vector<FixtureRow> m_rows;
  std::vector<std::string> m_paths;
  Clock::time_point m_writeStart;
  int m_code = 0;
};

// A board's line of the report: the board, its slot and its firmware
// first (what an operator reads on the fixture), its result, and what a
// dry run would write or why its result line or lock is missing.
std::string BoardLines(const RunRecord& r, const std::string& wanted) {
  std::string name = Printable(r.controller ? r.controller->path : wanted);
  if (r.controller) {
    const std::string label = BoardText(*r.controller);
    if (!label.empty()) name += " (" + label + ")";
  }
  std::string text =
      "Controller   " + name + ": " + ResultLabel(r) + (r.passed ? "" : ": " + Printable(r.message));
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
  return text;
}

// One result line per controller, in the order they were listed; at the
// deadline (`cut`) those still writing have been ended where they were,
// and the process ends here.
void FixtureView::OnReport(const flow::AllReport& report) {
  if (!report.cut && !m_options.quiet) Put(m_io.err, m_progress.Finish(m_rows));
  std::vector<fw::JsonObject> entries;
  std::string text;
  for (std::size_t i = 0; i < report.records.size(); ++i) {
    entries.push_back(RunJson(report.records[i]));
    text += BoardLines(report.records[i], report.wanted[i]);
  }
  const int total = report.total;
  const int passed = report.passed;
  const int skipped = report.skipped;
  const bool allPassed = report.AllPassed();
  if (report.cut)
    text += "Deadline     " + DeadlineDetail(m_options) +
            "; every write still going was ended there: those controllers are half-written\n";
  if (report.signal) text += "Signal       " + *report.signal + " received; every write was finished first\n";
  text += std::string("Result       ") + (allPassed ? "Pass" : "Fail") + " (" + std::to_string(passed) +
          " of " + std::to_string(total) + (m_options.dryRun ? " would be written" : " passed") +
          (skipped ? ", " + std::to_string(skipped) + " skipped" : "") + ")\n";
  text += "Log          " + Printable(g_strLogPath) +
          (m_options.dryRun ? " (no result line: --dry-run wrote nothing)\n" : "\n");
  Put(Human(), text);
  if (m_options.json) {
    fw::JsonObject o = FixtureOutcomeJson(
        allPassed,
        allPassed ? ""
                  : std::to_string(total - passed - skipped) + " of " + std::to_string(total) + " failed",
        "", "");
    o.Int("count", total)
        .Int("passed", passed)
        .Int("skipped", skipped)
        .Bool("dry_run", m_options.dryRun)
        .Number("duration_s", SecondsSince(m_start), 3);
    if (report.signal) {
      o.String("signal", *report.signal);
    } else {
      o.Null("signal");
    }
    o.Array("controllers", entries);
    Put(m_io.out, Document(o).Text() + "\n");
  }
  if (report.cut) std::_Exit(g_nExitCode);
}

}  // namespace

int UpgradeAll(const CliOptions& options, const Streams& io, Clock::time_point start) {
  if (!JournalAccepted(options, io) || !TagsAccepted(options, io)) return kExitUsage;
  flow::AllPlan plan;
  plan.settings = SettingsOf(options, io, start);
  plan.request = RequestOf(options);
  plan.source = SourceOf(options);
  plan.imagePath = options.imagePath;
  if (options.hasSerialsFile) plan.serialsPath = options.serialsPath;
  const flow::Plan single = SinglePlan(options, io, start);
  plan.deadline = single.deadline;
  plan.deadlineDetail = single.deadlineDetail;
  plan.deadlineMessage = single.deadlineMessage;
  FixtureView view(options, io, start);
  flow::AllRun all(std::move(plan), view);
  SignalWatch watch(
      [&all](platform::StopSignal signal) {
        if (all.Interrupt(platform::SignalName(signal))) {
          platform::FlushHidRecording();
          std::_Exit(g_nExitCode);
        }
      },
      io.err);
  switch (all.Execute()) {
    case flow::RunEnd::Refused:
      return view.Code();
    case flow::RunEnd::Elsewhere:
      AwaitSignalExit();
    default:
      return g_nExitCode;
  }
}

}  // namespace cli
