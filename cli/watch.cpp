// fwupgrade-cli --watch: a fixture that never waits. Every accepted
// controller that is attached at the start or plugged in later is a board:
// one attempt of the upgrade core (flow/attempt.h) on a worker of its own,
// under the rules --all follows (the controller's lock, the model check,
// the identity check before the write, one result line and one journal
// record each). The main thread owns the device monitor, the rows and
// every output, and ends each board's attempt once its worker is done, so
// lines and records follow the order in which boards end.
//
// A board is an attachment: it begins when its interface is told arrived
// (or found at the start) and ends when it is told left. While it is
// attached its path is never taken for a new board, so a board that passed
// and stays in its slot is not written again; one unplugged and plugged in
// again is a new board.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "device/device.h"
#include "device/discovery.h"
#include "firmware/image.h"
#include "firmware/info_header.h"
#include "flow/attempt.h"
#include "flow/outcome.h"
#include "flow/record.h"
#include "flow/steps.h"
#include "platform/atomic_file.h"
#include "platform/device_monitor.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "platform/text.h"
#include "station/journal.h"
#include "station/paths.h"
#include "station/result_log.h"
#include "station/settings.h"

namespace cli {
namespace {

// The version of the event objects --watch --json prints, one per line.
constexpr int kWatchSchema = 1;
// How long the main thread waits for the monitor between two looks at the
// boards' progress.
constexpr auto kTick = std::chrono::milliseconds(20);
// Accepted controllers looked at when the watch starts.
constexpr int kMaxAtStart = 256;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The image every board gets a copy of, loaded and checked once.
struct LoadedImage {
  ImageBuffer bytes{};
  std::int32_t length = 0;
  FirmwareInfo info;
  std::optional<RunImage> described;
  flow::Outcome outcome;  // how the load and the checks ended
};

// One attachment of one board, and its attempt.
struct Board : flow::AttemptObserver {
  Board(const flow::AttemptSettings& settings) : attempt(&device, *this, settings) {}

  void OnEnd(flow::Attempt&, const RunRecord&, bool ok) override { journaled = ok; }

  int id = 0;  // 1, 2, ... in the order boards were attached
  std::string path;
  CDevice device;  // discovery's record of it, then the attempt's
  std::unique_ptr<ImageBuffer> image;
  // Set by the worker once the write has begun (release): the slot and the
  // controller are known then (acquire).
  std::atomic<bool> writing{false};
  bool journaled = true;
  flow::Attempt attempt;

  // The main thread's.
  bool attached = true;  // not told left yet
  bool startedTold = false;
  bool reported = false;         // its attempt is ended: line, record, event
  Clock::time_point attachedAt;  // for --board-timeout
  bool cut = false;              // --board-timeout ended it
  int lastDecile = -1;
  std::string slot;    // the slot label, once known
  std::string result;  // the row's "Pass" / "Fail: code"
  std::string board;   // "slot A1, serial SN-7, firmware 3.0", once ended
};

// The slot of a board: the fixture's label of its USB port ([Slots]), else
// the port, known once identified; its path before that, or where the
// system names no port.
std::string SlotOf(const Board& b, const std::vector<SlotEntry>& slotMap) {
  const std::string& port = b.attempt.Identified().port;
  if (port.empty()) return b.path;
  const std::string slot = SlotOfPort(slotMap, port);
  return slot.empty() ? port : slot;
}

// The attempt of one board, on its worker. A stop signal before the write
// ends it there: nothing more is sent to the board.
void RunAttempt(Board& b, const LoadedImage& image, const std::atomic<bool>& stopping, bool dryRun) {
  if (!b.attempt.Identify().Passed()) return;
  if (!b.attempt.CheckModel(image.info).Passed()) return;
  // Refused or skipped by the station's version policy: nothing is sent.
  if (b.attempt.CheckVersion(image.info) != flow::VersionDecision::Write) return;
  // The station's gate answers for the board; a dry run asks it too.
  if (!b.attempt.CheckGate(image.info).Passed()) return;
  if (dryRun) return;
  if (stopping.load()) {
    flow::Outcome interrupted;
    interrupted.failure = flow::Failure::Interrupted;
    interrupted.detail = platform::SignalName(platform::FirstSignal());
    b.attempt.SetOutcome(interrupted);
    return;
  }
  if (!b.attempt.EnterWrite()) return;
  b.writing.store(true, std::memory_order_release);
  b.attempt.Write(*b.image);
}

class Watch {
 public:
  Watch(const CliOptions& options, const Streams& io, Clock::time_point start)
      : m_options(options),
        m_io(io),
        m_start(start),
        m_human(options.json ? io.err : io.out),
        m_settings(SettingsOf(options, io, start)),
        m_progress(platform::IsTerminal(platform::StdStream::Err) && !options.quiet,
                   platform::TerminalColumns(platform::StdStream::Err)) {}

  int Run();

 private:
  fw::JsonObject Event(const char* name, const Board* b) const {
    fw::JsonObject o;
    o.Int("schema", kWatchSchema)
        .String("event", name)
        .String("time_utc", UtcIsoTime(CurrentUtcMs()))
        .Number("elapsed_s", SecondsSince(m_start), 3);
    if (b) o.Int("board", b->id).String("path", b->path);
    return o;
  }
  void Emit(const fw::JsonObject& event) {
    if (m_options.json) Put(m_io.out, event.Text() + "\n");
  }

  bool LoadTheImage();
  void Attach(const std::string& path);
  void Detach(const std::string& path);
  void Look();  // the boards' progress and ends
  void Report(Board& b);
  void DrawRows(bool last);
  void NoteSlot(Board& b) {
    b.slot = SlotOf(b, m_settings.slotMap);
    if (std::find(m_slots.begin(), m_slots.end(), b.slot) == m_slots.end()) m_slots.push_back(b.slot);
  }
  bool MayStartAnother() const {
    return !m_stopping.load() && (!m_options.hasBoards || Attempted() < m_options.boards);
  }
  // Boards attached and not bounced: what --boards counts.
  int Attempted() const { return m_startedCount - m_bounces; }
  bool InFlight() const {
    for (const auto& b : m_boards)
      if (!b->reported) return true;
    return false;
  }

  const CliOptions& m_options;
  Streams m_io;
  Clock::time_point m_start;
  std::FILE* m_human;
  flow::AttemptSettings m_settings;
  LoadedImage m_image;
  FixtureProgress m_progress;
  std::vector<std::unique_ptr<Board>> m_boards;
  std::map<std::string, Board*> m_attached;  // path -> its board, while attached
  std::vector<std::string> m_slots;          // rows, in the order slots first showed a board
  int m_startedCount = 0;
  int m_results = 0;
  int m_bounces = 0;  // boards gone before they could be opened
  int m_passed = 0;
  int m_skipped = 0;
  std::atomic<bool> m_stopping{false};
  bool m_stopAnnounced = false;
  std::vector<std::string> m_serials;  // --serials: the boards that may be written
  std::set<std::string> m_leftAlone;   // paths said left alone, while attached
};

bool Watch::LoadTheImage() {
  LoadedImage& im = m_image;
  const flow::ImageSource source = SourceOf(m_options);
  im.outcome.failure = flow::LoadImage(source, m_options.imagePath, im.bytes, im.length);
  if (!im.outcome.Passed()) return false;
  const flow::ImageCheck check = flow::CheckImage(im.bytes, im.length, im.info);
  im.outcome.failure = check.failure;
  im.described = flow::DescribeImage(source, m_options.imagePath, im.bytes, im.length, check.header);
  if (!m_options.quiet) Put(m_human, ImageText(*im.described));
  // The station's approved list, where it names one.
  if (im.outcome.Passed())
    im.outcome = flow::CheckApprovedImage(m_settings.approvedImages, m_settings.approvedRootOnly,
                                          im.described->sha256);
  return im.outcome.Passed();
}

void Watch::Attach(const std::string& path) {
  if (m_attached.count(path)) return;  // the same attachment, told again
  if (!MayStartAnother()) return;      // --boards reached, or stopping: left alone
  auto b = std::make_unique<Board>(m_settings);
  // Only accepted controllers' vendor interfaces are boards; anything else
  // plugged in is not opened again.
  if (!FindControllerAt(path, b->device)) return;
  // --serials: a board it does not list is left alone (read from the
  // system's device list, nothing sent).
  if (m_options.hasSerialsFile) {
    const std::optional<std::string> serial = flow::ControllerOf(b->device, nullptr).usbSerial;
    if (!serial || std::find(m_serials.begin(), m_serials.end(), *serial) == m_serials.end()) {
      if (m_leftAlone.insert(path).second && !m_options.quiet)
        Put(m_human, "Left alone   " + Printable(path) + " (serial " + (serial ? Printable(*serial) : "-") +
                         " is not in " + Printable(m_options.serialsPath) + ")\n");
      return;
    }
  }
  b->id = ++m_startedCount;
  b->path = path;
  b->image = std::make_unique<ImageBuffer>(m_image.bytes);
  b->attempt.UseImage(m_image.described, m_image.outcome);
  Board* board = b.get();
  m_attached[path] = board;
  m_boards.push_back(std::move(b));
  Emit(Event("attached", board));
  if (m_options.verbose)
    Put(m_human, "Attached     board " + std::to_string(board->id) + " at " + Printable(path) + "\n");
  // Without a thread the attempt ends as no_thread, nothing sent.
  board->attachedAt = Clock::now();
  board->attempt.StartWorker([board, this] { RunAttempt(*board, m_image, m_stopping, m_options.dryRun); });
}

void Watch::Detach(const std::string& path) {
  m_leftAlone.erase(path);
  auto it = m_attached.find(path);
  if (it == m_attached.end()) return;
  Board* b = it->second;
  m_attached.erase(it);
  b->attached = false;
  fw::JsonObject o = Event("detached", b);
  if (!b->slot.empty()) o.String("slot", b->slot);
  Emit(o);
}

void Watch::Look() {
  for (auto& bp : m_boards) {
    Board& b = *bp;
    if (b.reported) continue;
    const bool running = b.attempt.WorkerRunning();
    if (b.writing.load(std::memory_order_acquire)) {
      if (!b.startedTold) {
        b.startedTold = true;
        NoteSlot(b);
        const RunRecord r = b.attempt.Record();
        fw::JsonObject o = Event("started", &b);
        o.String("slot", b.slot)
            .String("serial", b.attempt.Identified().serial)
            .Int("packets_total", r.packetsTotal);
        if (r.controller) o.Object("controller", ControllerJson(*r.controller));
        Emit(o);
      }
      const int total = b.attempt.PacketsTotal();
      const int written = b.attempt.PacketsWritten();
      const int decile = ProgressPercent(written, total) / 10;
      // Every tenth is told, also those a late look passed over: a loaded
      // machine may look at a board only after several tenths.
      while (total > 0 && written > 0 && b.lastDecile < decile) {
        ++b.lastDecile;
        fw::JsonObject o = Event("progress", &b);
        o.String("slot", b.slot)
            .Int("percent", b.lastDecile * 10)
            .Int("packets", written)
            .Int("packets_total", total);
        Emit(o);
      }
    }
    // --board-timeout: the board's attempt is ended as timed out, its
    // write stopped before its next packet; the others go on.
    if (running && !b.cut && m_options.hasBoardTimeout &&
        SecondsSince(b.attachedAt) >= m_options.boardTimeoutSeconds) {
      b.cut = true;
      b.device.m_bStopWrite.store(true, std::memory_order_relaxed);
      const std::string limit = "--board-timeout " + SecondsText(m_options.boardTimeoutSeconds) + " s passed";
      b.attempt.Cut(limit, "The board was not written within --board-timeout " +
                               SecondsText(m_options.boardTimeoutSeconds) +
                               " s; nothing was sent for a write");
    }
    if (!running) Report(b);
  }
}

// The board's end: the attempt writes its result line and journal record;
// here its event, its row and its line.
void Watch::Report(Board& b) {
  b.attempt.JoinWorker();
  if (b.cut) b.attempt.ReleaseAfterCut();
  b.reported = true;
  // A connector's bounce: the board was gone before it could be opened, so
  // nothing was sent and nothing was attempted. It is no result (no line,
  // no record, not counted); its detached event says it came and went.
  const RunRecord seen = b.attempt.Record();
  if (!seen.writeStarted && seen.controller && !seen.controller->opened &&
      seen.controller->notOpenedBecause == platform::HidStatusName(platform::HidStatus::Gone)) {
    b.attempt.Abandon();
    ++m_bounces;
    if (m_options.verbose)
      Put(m_human, "Bounced      board " + std::to_string(b.id) + " at " + Printable(b.path) +
                       " (gone before it could be opened; not counted)\n");
    return;
  }
  if (b.slot.empty()) NoteSlot(b);
  if (platform::SignalArrived()) b.attempt.NoteSignal(platform::SignalName(platform::FirstSignal()));
  b.attempt.Finish();
  const RunRecord r = b.attempt.Record();
  if (!b.journaled)
    Put(m_io.err, "Warning: the record of board " + std::to_string(b.id) + " could not be added to " +
                      Printable(m_settings.journalPath) + "\n");
  ++m_results;
  m_passed += r.passed ? 1 : 0;
  m_skipped += r.skipped ? 1 : 0;
  b.result = r.passed || r.skipped ? ResultLabel(r) : "Fail: " + r.error;
  if (r.controller) b.board = BoardText(*r.controller);
  fw::JsonObject o = Event("ended", &b);
  o.String("slot", b.slot).Bool("passed", r.passed).Bool("skipped", r.skipped).Object("run", RunJson(r));
  Emit(o);
  // Which board in which slot, with the firmware it had: what the
  // operator reads at the fixture.
  std::string line = "Board " + std::to_string(b.id) + "      " + Printable(b.slot) + " " +
                     Printable(b.path) + (b.board.empty() ? "" : " (" + b.board + ")") + ": " +
                     ResultLabel(r) + (r.passed ? "" : ": " + Printable(r.message));
  if (!r.passed && !r.error.empty())
    line += " (" + r.error + (r.detail.empty() ? "" : ": " + Printable(r.detail)) + ")";
  if (r.passed && r.dryRun) {
    const std::string would = DryRunText(r).substr(13);
    line += "\n  " + would.substr(0, would.size() - 1);
  }
  line += r.logWritten || r.skipped || r.dryRun ? "\n" : " (the result line could not be written)\n";
  // Failures always, as --quiet keeps them. On a terminal the rows are
  // taken away for the line and drawn again below it at the next tick.
  if (!m_options.quiet || !r.passed) {
    Put(m_io.err, m_progress.Clear());
    Put(m_human, line);
  }
}

void Watch::DrawRows(bool last) {
  if (m_options.quiet) return;
  std::vector<FixtureRow> rows;
  std::size_t width = 0;
  for (const std::string& slot : m_slots) width = std::max(width, platform::TextColumns(Printable(slot)));
  for (const std::string& slot : m_slots) {
    // The slot's latest board.
    const Board* latest = nullptr;
    for (const auto& b : m_boards)
      if (b->slot == slot) latest = b.get();
    if (!latest) continue;
    FixtureRow row;
    // The slot first, then which board is in it (serial, firmware).
    row.slot = slot + std::string(width - platform::TextColumns(Printable(slot)), ' ');
    row.model = Hex4(latest->device.m_wProductID);
    row.total = latest->attempt.PacketsTotal();
    row.written = latest->attempt.PacketsWritten();
    row.result = latest->reported ? latest->result : "";
    if (latest->reported && !latest->attached) row.result += " (unplugged)";
    row.board = latest->id;
    const RunRecord record = latest->attempt.Record();
    if (record.controller) {
      row.serial = record.controller->usbSerial.value_or("");
      if (record.controller->identified) row.firmware = FirmwareText(*record.controller);
    }
    rows.push_back(std::move(row));
  }
  Put(m_io.err, last ? m_progress.Finish(rows) : m_progress.Update(rows, SecondsSince(m_start)));
}

int Watch::Run() {
  std::string problem;
  if (m_options.hasSerialsFile && !flow::ReadSerialList(m_options.serialsPath, m_serials, problem)) {
    Put(m_io.err, "fwupgrade-cli: " + Printable(problem) + " (see --help)\n");
    if (m_options.json) Put(m_io.out, Document(RefusalJson(flow::Error::Usage, problem, "")).Text() + "\n");
    g_nExitCode = kExitUsage;
    return g_nExitCode;
  }
  if (!LoadTheImage()) {
    const flow::Outcome failed = m_image.outcome;
    const std::string detail = flow::ErrorDetail(failed);
    Put(m_io.err, "fwupgrade-cli: " + Printable(flow::MessageText(failed)) + " (" + flow::ErrorCode(failed) +
                      (detail.empty() ? "" : ": " + Printable(detail)) + "); nothing is written\n");
    if (m_options.json) {
      fw::JsonObject o = Event("finished", nullptr);
      o.String("result", "fail")
          .Int("exit_code", flow::ExitStatusOf(flow::ErrorOf(failed)))
          .Int("count", 0)
          .Int("passed", 0)
          .String("error", flow::ErrorCode(failed));
      Emit(o);
    }
    g_nExitCode = flow::ExitStatusOf(flow::ErrorOf(failed));
    return g_nExitCode;
  }

  // A gate that may not run refuses every board: the watch ends before the
  // first, nothing written.
  if (m_settings.gate.Set()) {
    const std::string problem = flow::GateProblem(m_settings.gate);
    if (!problem.empty()) {
      Put(m_io.err, "fwupgrade-cli: " + Printable(problem) + " (" + flow::CodeOf(flow::Error::RefusedByGate) +
                        "); nothing is written\n");
      if (m_options.json) {
        fw::JsonObject o = Event("finished", nullptr);
        o.String("result", "fail")
            .Int("exit_code", flow::ExitStatusOf(flow::Error::RefusedByGate))
            .Int("count", 0)
            .Int("passed", 0)
            .String("error", flow::CodeOf(flow::Error::RefusedByGate));
        Emit(o);
      }
      g_nExitCode = flow::ExitStatusOf(flow::Error::RefusedByGate);
      return g_nExitCode;
    }
    if (!m_options.quiet)
      Put(m_human, "Gate         " + Printable(m_settings.gate.argv.front()) + " (" + m_settings.gate.from +
                       ") answers for each board before its write\n");
  }

  // The monitor first, then the boards there already: none falls between.
  std::string error;
  std::unique_ptr<platform::IDeviceMonitor> monitor = platform::OpenDeviceMonitor(error);
  if (!monitor) {
    Put(m_io.err, "fwupgrade-cli: cannot watch for controllers: " + error + "\n");
    g_nExitCode = 1;
    return 1;
  }
  // Signals only set the flag the loop looks at: writes in flight finish.
  SignalWatch signals({}, m_io.err);
  if (!m_options.quiet)
    Put(m_human,
        "Watching     for controllers (" + monitor->Method() + ")" +
            (m_options.hasBoards ? "; ends after " + std::to_string(m_options.boards) + " results" : "") +
            "; a stop signal ends it once the writes in flight have ended\n");
  {
    fw::JsonObject o = Event("watching", nullptr);
    o.String("method", monitor->Method());
    if (m_options.hasBoards)
      o.Int("boards", m_options.boards);
    else
      o.Null("boards");
    Emit(o);
  }
  {
    auto present = std::make_unique<CDevice[]>(kMaxAtStart);
    const int count = FindControllers(present.get(), kMaxAtStart);
    for (int i = 0; i < count; ++i) Attach(present[i].m_strDevicePath);
  }

  std::vector<platform::DeviceEvent> events;
  for (;;) {
    if (platform::SignalArrived() && !m_stopAnnounced) {
      m_stopAnnounced = true;
      m_stopping.store(true);
      int inFlight = 0;
      for (const auto& b : m_boards) inFlight += b->reported ? 0 : 1;
      Put(m_io.err,
          std::string("Signal received (") + platform::SignalName(platform::FirstSignal()) + "): " +
              (inFlight ? "finishing the " + std::to_string(inFlight) + " writes in flight first...\n"
                        : "ending the watch\n"));
    }
    const bool enough = m_options.hasBoards && Attempted() >= m_options.boards;
    if ((m_stopping.load() || enough) && !InFlight()) break;
    events.clear();
    monitor->Wait(kTick, events);
    for (const platform::DeviceEvent& e : events) {
      if (e.kind == platform::DeviceEvent::Kind::Left)
        Detach(e.path);
      else
        Attach(e.path);
    }
    Look();
    DrawRows(false);
  }
  DrawRows(true);

  const std::optional<std::string> signal =
      platform::SignalArrived() ? std::optional<std::string>(platform::SignalName(platform::FirstSignal()))
                                : std::nullopt;
  // A board the station skips was not to be written: no failure.
  const bool allPassed = m_results > 0 && m_passed + m_skipped == m_results;
  g_nExitCode = allPassed ? 0 : 1;
  std::string text;
  if (signal) text += "Signal       " + *signal + " received; every write in flight was finished first\n";
  text += std::string("Result       ") + (allPassed ? "Pass" : "Fail") + " (" + std::to_string(m_passed) +
          " of " + std::to_string(m_results) +
          (m_options.dryRun ? " boards would be written" : " boards passed") +
          (m_skipped ? ", " + std::to_string(m_skipped) + " skipped" : "") + ")\n";
  text += "Log          " + Printable(g_strLogPath) + "\n";
  Put(m_human, text);
  fw::JsonObject o = Event("finished", nullptr);
  o.String("result", allPassed ? "pass" : "fail")
      .Int("exit_code", g_nExitCode)
      .Int("count", m_results)
      .Int("passed", m_passed)
      .Int("skipped", m_skipped);
  if (signal)
    o.String("signal", *signal);
  else
    o.Null("signal");
  Emit(o);
  return g_nExitCode;
}

}  // namespace

int WatchFixture(const CliOptions& options, const Streams& io, Clock::time_point start) {
  if (!JournalAccepted(options, io) || !TagsAccepted(options, io)) return kExitUsage;
  // Root runs only a gate the station's root-owned settings name: one from
  // the command line could be any program of whoever typed it.
  if (options.hasGate && platform::RunsAsRoot()) {
    const std::string message =
        "--gate is refused for a program running as root: name the gate in the station's settings "
        "([Policy] Gate=), a program root owns";
    Put(io.err, "fwupgrade-cli: " + message + " (see --help)\n");
    if (options.json) Put(io.out, Document(RefusalJson(flow::Error::Usage, message, "")).Text() + "\n");
    g_nExitCode = kExitUsage;
    return kExitUsage;
  }
  Watch watch(options, io, start);
  return watch.Run();
}

}  // namespace cli
