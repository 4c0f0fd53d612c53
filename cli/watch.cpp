// fwupgrade-cli --watch: a fixture that never waits. The scheduler of the
// upgrade core (flow/watch.h) attaches, writes and ends the boards; this
// file only shows what it is told: the lines, the rows of the slots, and
// with --json one event object per line. Everything is told on the main
// thread, in the order boards end.
#include "flow/watch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "flow/outcome.h"
#include "flow/record.h"
#include "platform/atomic_file.h"
#include "platform/json.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "platform/text.h"
#include "station/journal.h"
#include "station/paths.h"
#include "station/result_log.h"

namespace cli {
namespace {

// The version of the event objects --watch --json prints, one per line.
constexpr int kWatchSchema = 1;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What the view keeps of one board for its rows.
struct Shown {
  // Stays empty until Note sees the board with a slot. DrawRows looks boards up by the names in
  // m_slots, which are never empty, so a board without a slot gets no row.
  std::string slot;
  std::uint16_t model = 0;
  int total = 0;
  int written = 0;
  // True from the start because OnAttached creates the entry; OnDetached clears it but keeps the
  // entry, so the row can still show how the board ended.
  bool attached = true;
  bool reported = false;
  // The last tenth OnProgress has told. Starting at -1 makes 0 percent the first one due, so a
  // full write gives eleven events, 0 to 100.
  int lastDecile = -1;
  std::string result;  // the row's "Pass" / "Fail: code"
  std::optional<RunController> controller;
};

// Turns the scheduler's callbacks into three kinds of output: event objects on stdout under
// --json, lines for people on m_human, and the live rows on stderr. The callbacks update m_boards,
// and DrawRows later builds the rows from it, so a callback that changes a board's state need not
// redraw anything.
class WatchView : public flow::WatchObserver {
 public:
  WatchView(const CliOptions& options, const Streams& io, Clock::time_point start)
      : m_options(options),
        m_io(io),
        m_start(start),
        m_human(options.json ? io.err : io.out),
        m_journal(JournalPath(options)),
        m_progress(platform::IsTerminal(platform::StdStream::Err) && !options.quiet,
                   platform::TerminalColumns(platform::StdStream::Err)) {}

  // Printed even with --quiet. Under --json stdout gets the refusal document here, not an event
  // object made by Event.
  void OnRefused(const std::string& problem) override {
    Put(m_io.err, "fwupgrade-cli: " + Printable(problem) + " (see --help)\n");
    if (m_options.json) Put(m_io.out, Document(RefusalJson(flow::Error::Usage, problem, "")).Text() + "\n");
  }
  void OnImage(const RunImage& image) override {
    if (!m_options.quiet) Put(m_human, ImageText(image));
  }
  // The run ends here without a board, so under --json a "finished" event with zero counts is
  // sent. It carries "error", but not the "skipped" and "signal" keys that OnFinished writes.
  void OnImageFailed(const flow::Outcome& failed) override {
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
  }
  void OnGateRefused(const std::string& problem) override {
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
  }
  // argv must hold at least one element, since front() on an empty vector is undefined. Only the
  // program is shown, not its arguments.
  void OnGate(const flow::GateSettings& gate) override {
    if (!m_options.quiet)
      Put(m_human, "Gate         " + Printable(gate.argv.front()) + " (" + gate.from +
                       ") answers for each board before its write\n");
  }
  void OnMonitorFailed(const std::string& error) override {
    Put(m_io.err, "fwupgrade-cli: cannot watch for controllers: " + error + "\n");
  }
  // The signal watch created here belongs to the view and lasts until the view is destroyed, so it
  // covers the rest of the run, including the writes finished after a stop.
  void OnWatching(const std::string& method, const std::optional<int>& boards) override {
    // Signals only set the flag the scheduler's stop rule looks at: writes
    // in flight finish.
    m_signals.emplace(platform::SignalCallback{}, m_io.err);
    if (!m_options.quiet)
      Put(m_human, "Watching     for controllers (" + method + ")" +
                       (boards ? "; ends after " + std::to_string(*boards) + " results" : "") +
                       "; a stop signal ends it once the writes in flight have ended\n");
    // The "boards" key is present either way: a number when the watch ends after that many
    // results, null when it has no such limit.
    fw::JsonObject o = Event("watching", nullptr);
    o.String("method", method);
    if (boards)
      o.Int("boards", *boards);
    else
      o.Null("boards");
    Emit(o);
  }
  void OnLeftAlone(const std::string& path, const std::optional<std::string>& serial) override {
    if (m_options.quiet) return;
    Put(m_human, "Left alone   " + Printable(path) + " (serial " + (serial ? Printable(*serial) : "-") +
                     " is not in " + Printable(m_options.serialsPath) + ")\n");
  }
  // Creates the board's entry and gives it its place in m_order, which DrawRows uses to find the
  // newest board of a slot. Ids must not be 0, because DrawRows takes 0 to mean that no board was
  // found.
  void OnAttached(const flow::WatchBoard& b) override {
    Shown& s = m_boards[b.id];
    s.model = b.model;
    m_order.push_back(b.id);
    Emit(Event("attached", &b));
    if (m_options.verbose)
      Put(m_human, "Attached     board " + std::to_string(b.id) + " at " + Printable(b.path) + "\n");
  }
  void OnWriting(const flow::WatchBoard& b, const RunRecord& r) override {
    // Note has to run before the event is built, because it fills s.slot, which the event reads.
    Shown& s = Note(b);
    fw::JsonObject o = Event("started", &b);
    o.String("slot", s.slot).String("serial", b.serial).Int("packets_total", r.packetsTotal);
    if (r.controller) o.Object("controller", ControllerJson(*r.controller));
    Emit(o);
  }
  void OnProgress(const flow::WatchBoard& b, int written, int total) override {
    Shown& s = Note(b);
    s.written = written;
    // Integer division gives the tenth reached. If 10 percent was told last and this call is at
    // 37, the tenth is 3, and the loop sends 20 and then 30, both with the current packet count.
    // Nothing is sent while no packet is written or the total is 0.
    const int decile = ProgressPercent(written, total) / 10;
    // Every tenth is told once, in order.
    while (total > 0 && written > 0 && s.lastDecile < decile) {
      ++s.lastDecile;
      fw::JsonObject o = Event("progress", &b);
      o.String("slot", s.slot)
          .Int("percent", s.lastDecile * 10)
          .Int("packets", written)
          .Int("packets_total", total);
      Emit(o);
    }
  }
  void OnResult(const flow::WatchBoard& b, const RunRecord& r, bool journaled) override;
  // Sends no event of its own and leaves the result text empty; a bounce is told to people only,
  // and only with --verbose.
  void OnBounce(const flow::WatchBoard& b) override {
    m_boards[b.id].reported = true;
    if (m_options.verbose)
      Put(m_human, "Bounced      board " + std::to_string(b.id) + " at " + Printable(b.path) +
                       " (gone before it could be opened; not counted)\n");
  }
  // The slot is added only when the board has one; a board can leave before it is given any.
  void OnDetached(const flow::WatchBoard& b) override {
    m_boards[b.id].attached = false;
    fw::JsonObject o = Event("detached", &b);
    if (!b.slot.empty()) o.String("slot", b.slot);
    Emit(o);
  }
  void OnStopping(const std::string& signal, int inFlight) override {
    Put(m_io.err, "Signal received (" + signal + "): " +
                      (inFlight ? "finishing the " + std::to_string(inFlight) + " writes in flight first...\n"
                                : "ending the watch\n"));
  }
  void OnTick() override { DrawRows(false); }
  void OnFinished(const flow::WatchSummary& summary) override;

 private:
  // Builds the head shared by the events; callers append their own keys before Emit. Pass null for
  // an event about the whole watch, which then has no "board" or "path".
  fw::JsonObject Event(const char* name, const flow::WatchBoard* b) const {
    fw::JsonObject o;
    o.Int("schema", kWatchSchema)
        .String("event", name)
        .String("time_utc", UtcIsoTime(CurrentUtcMs()))
        .Number("elapsed_s", SecondsSince(m_start), 3);
    if (b) o.Int("board", b->id).String("path", b->path);
    return o;
  }
  // The test for --json sits here, so callers build their events unconditionally.
  void Emit(const fw::JsonObject& event) {
    if (m_options.json) Put(m_io.out, event.Text() + "\n");
  }
  // The board's state as told, its slot among the rows once it has one.
  Shown& Note(const flow::WatchBoard& b) {
    Shown& s = m_boards[b.id];
    s.total = b.packetsTotal;
    s.controller = b.controller;
    // The first slot a board gets is kept; a later different one is ignored. A second board in a
    // known slot adds no row, it takes over the existing one.
    if (!b.slot.empty() && s.slot.empty()) {
      s.slot = b.slot;
      if (std::find(m_slots.begin(), m_slots.end(), s.slot) == m_slots.end()) m_slots.push_back(s.slot);
    }
    return s;
  }
  void DrawRows(bool last);

  // Held by reference, so the options must outlive the view.
  const CliOptions& m_options;
  Streams m_io;
  Clock::time_point m_start;
  // stderr under --json, which keeps the event stream on stdout free of text for people.
  std::FILE* m_human;
  std::string m_journal;
  FixtureProgress m_progress;
  std::optional<SignalWatch> m_signals;
  // Entries are never erased, and a std::map keeps references valid when others are added, so the
  // Shown& that Note returns stays good.
  std::map<int, Shown> m_boards;     // by board id
  std::vector<int> m_order;          // ids in the order boards were attached
  std::vector<std::string> m_slots;  // rows, in the order slots first showed a board
};

// The board's end: its event, its row and its line.
void WatchView::OnResult(const flow::WatchBoard& b, const RunRecord& r, bool journaled) {
  Shown& s = Note(b);
  s.reported = true;
  s.written = r.packetsWritten;
  if (!journaled)
    Put(m_io.err, "Warning: the record of board " + std::to_string(b.id) + " could not be added to " +
                      Printable(m_journal) + "\n");
  // The row shows only the error code of a failure; the message and detail go into the line below.
  s.result = r.passed || r.skipped ? ResultLabel(r) : "Fail: " + r.error;
  const std::string board = r.controller ? BoardText(*r.controller) : "";
  fw::JsonObject o = Event("ended", &b);
  o.String("slot", s.slot).Bool("passed", r.passed).Bool("skipped", r.skipped).Object("run", RunJson(r));
  Emit(o);
  // Which board in which slot, with the firmware it had: what the
  // operator reads at the fixture.
  std::string line = "Board " + std::to_string(b.id) + "      " + Printable(s.slot) + " " +
                     Printable(b.path) + (board.empty() ? "" : " (" + board + ")") + ": " + ResultLabel(r) +
                     (r.passed ? "" : ": " + Printable(r.message));
  if (!r.passed && !r.error.empty())
    line += " (" + r.error + (r.detail.empty() ? "" : ": " + Printable(r.detail)) + ")";
  if (r.passed && r.dryRun) {
    // Cuts the first 13 characters and the last one; the line end is added further down. The text
    // must have at least 13 characters, or substr throws std::out_of_range.
    const std::string would = DryRunText(r).substr(13);
    line += "\n  " + would.substr(0, would.size() - 1);
  }
  line += r.logWritten || r.skipped || r.dryRun ? "\n" : " (the result line could not be written)\n";
  // Failures always, as --quiet keeps them. On a terminal the rows are
  // taken away for the line and drawn again below it at the next tick.
  if (!m_options.quiet || !r.passed) {
    // The rows are on stderr while the line may go to stdout, so they are cleared first; otherwise
    // the line would land among them.
    Put(m_io.err, m_progress.Clear());
    Put(m_human, line);
  }
}

void WatchView::DrawRows(bool last) {
  if (m_options.quiet) return;
  std::vector<FixtureRow> rows;
  std::size_t width = 0;
  // Measured in terminal columns of the printable form, not in bytes, so that names with
  // multi-byte characters still line up.
  for (const std::string& slot : m_slots) width = std::max(width, platform::TextColumns(Printable(slot)));
  for (const std::string& slot : m_slots) {
    // The slot's latest board.
    int latest = 0;
    // The last match wins: if boards 1 and 3 were both in this slot, the row shows board 3.
    for (int id : m_order)
      if (m_boards[id].slot == slot) latest = id;
    if (!latest) continue;
    const Shown& s = m_boards[latest];
    FixtureRow row;
    // The slot first, then which board is in it (serial, firmware).
    row.slot = slot + std::string(width - platform::TextColumns(Printable(slot)), ' ');
    row.model = Hex4(s.model);
    row.total = s.total;
    row.written = s.written;
    // Empty until the board has ended, so an earlier detach alone does not add "(unplugged)".
    row.result = s.reported ? s.result : "";
    if (s.reported && !s.attached) row.result += " (unplugged)";
    row.board = latest;
    if (s.controller) {
      row.serial = s.controller->usbSerial.value_or("");
      if (s.controller->identified) row.firmware = FirmwareText(*s.controller);
    }
    rows.push_back(std::move(row));
  }
  Put(m_io.err, last ? m_progress.Finish(rows) : m_progress.Update(rows, SecondsSince(m_start)));
}

void WatchView::OnFinished(const flow::WatchSummary& summary) {
  // The rows are finished first so that the summary is printed below them. The summary itself
  // appears even with --quiet.
  DrawRows(true);
  const bool allPassed = summary.AllPassed();
  std::string text;
  if (summary.signal)
    text += "Signal       " + *summary.signal + " received; every write in flight was finished first\n";
  // With 3 passed of 4 results, none skipped and AllPassed false, this reads "Fail (3 of 4 boards
  // passed)".
  text += std::string("Result       ") + (allPassed ? "Pass" : "Fail") + " (" +
          std::to_string(summary.passed) + " of " + std::to_string(summary.results) +
          (m_options.dryRun ? " boards would be written" : " boards passed") +
          (summary.skipped ? ", " + std::to_string(summary.skipped) + " skipped" : "") + ")\n";
  text += "Log          " + Printable(g_strLogPath) + "\n";
  Put(m_human, text);
  fw::JsonObject o = Event("finished", nullptr);
  o.String("result", allPassed ? "pass" : "fail")
      .Int("exit_code", summary.exitCode)
      .Int("count", summary.results)
      .Int("passed", summary.passed)
      .Int("skipped", summary.skipped);
  if (summary.signal)
    o.String("signal", *summary.signal);
  else
    o.Null("signal");
  Emit(o);
}

}  // namespace

int WatchFixture(const CliOptions& options, const Streams& io, Clock::time_point start) {
  // These checks come before the plan is built, so a usage error returns before the scheduler
  // exists.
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
  flow::WatchPlan plan;
  plan.settings = SettingsOf(options, io, start);
  plan.source = SourceOf(options);
  plan.imagePath = options.imagePath;
  if (options.hasBoards) plan.boards = options.boards;
  if (options.hasSerialsFile) plan.serialsPath = options.serialsPath;
  if (options.hasBoardTimeout) {
    // Rounded to the nearest millisecond instead of truncated, so a product that falls just below
    // a whole number in floating point does not lose one: 2.5 s gives 2500.
    plan.boardTimeout = std::chrono::milliseconds(std::llround(options.boardTimeoutSeconds * 1000));
    plan.boardTimeoutDetail = "--board-timeout " + SecondsText(options.boardTimeoutSeconds) + " s passed";
    plan.boardTimeoutMessage = "The board was not written within --board-timeout " +
                               SecondsText(options.boardTimeoutSeconds) + " s; nothing was sent for a write";
  }
  // Asked by the scheduler. It names the first signal that arrived, even if others followed.
  plan.stop = []() -> std::optional<std::string> {
    if (!platform::SignalArrived()) return std::nullopt;
    return platform::SignalName(platform::FirstSignal());
  };
  // Declared before the run that refers to it, so it is destroyed after it.
  WatchView view(options, io, start);
  flow::WatchRun watch(std::move(plan), view);
  return watch.Execute();
}

}  // namespace cli
