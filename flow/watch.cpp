#include "flow/watch.h"

#include <algorithm>

#include "device/device.h"
#include "device/discovery.h"
#include "flow/gate.h"
#include "flow/policy.h"
#include "flow/record.h"
#include "flow/steps.h"
#include "platform/device_monitor.h"
#include "station/result_log.h"
#include "station/settings.h"

namespace flow {

namespace {

// How long the scheduler waits for the monitor between two rounds.
constexpr auto kTick = std::chrono::milliseconds(20);
// Accepted controllers looked at when the watch starts.
constexpr int kMaxAtStart = 256;

}  // namespace

struct WatchRun::Event {
  enum class Kind { StepDone, Writing, Progress, Done };
  Kind kind = Kind::Done;
  int board = 0;  // its index in m_boards
  Step step = Step::Identify;
  Outcome outcome;
  RunRecord record;
  int written = 0;
  int total = 0;
};

// A board's run tells the scheduler's thread; its end comes on that
// thread already (the scheduler finishes it).
class WatchRun::BoardObserver : public RunObserver {
 public:
  BoardObserver(WatchRun& watch, int index) : m_watch(watch), m_index(index) {}
  void OnStep(Run& run, Step step) override {
    if (step != Step::Write) return;
    Event e;
    e.kind = Event::Kind::Writing;
    e.board = m_index;
    e.record = run.Record();
    m_watch.Post(std::move(e));
  }
  void OnStepDone(Run&, Step step, const Outcome& outcome, const RunRecord& record) override {
    Event e;
    e.kind = Event::Kind::StepDone;
    e.board = m_index;
    e.step = step;
    e.outcome = outcome;
    e.record = record;
    m_watch.Post(std::move(e));
  }
  void OnProgress(Run&, int written, int total) override {
    Event e;
    e.kind = Event::Kind::Progress;
    e.board = m_index;
    e.written = written;
    e.total = total;
    m_watch.Post(std::move(e));
  }
  void OnEnd(Run&, const RunRecord&, bool ok) override { journaled = ok; }
  bool journaled = true;

 private:
  WatchRun& m_watch;
  int m_index;
};

// One attachment of one board, and its run.
struct WatchRun::Board {
  Board(WatchRun& watch, int index) : observer(watch, index) {}
  int id = 0;
  std::string path;
  CDevice device;  // discovery's record of it, then the run's
  BoardObserver observer;
  std::unique_ptr<Run> run;
  // The scheduler's.
  bool attached = true;   // not told left yet
  bool writing = false;   // its write has begun
  bool reported = false;  // its run is ended: line, record, told
  bool done = false;      // its worker has returned
  bool cut = false;       // --board-timeout ended it
  std::chrono::steady_clock::time_point attachedAt;
  std::string port;
  std::string serial;
  std::string slot;  // the slot label, once placed
  std::optional<RunController> controller;
  int packetsTotal = 0;
};

WatchRun::WatchRun(WatchPlan plan, WatchObserver& observer) : m_plan(std::move(plan)), m_observer(observer) {}

WatchRun::~WatchRun() {
  for (auto& b : m_boards) b->run->JoinWorker();
}

void WatchRun::Post(Event e) {
  std::lock_guard lock(m_eventsMutex);
  m_events.push_back(std::move(e));
}

std::optional<std::string> WatchRun::StopAsked() const { return m_plan.stop ? m_plan.stop() : std::nullopt; }

bool WatchRun::MayStartAnother() const {
  return !m_stopping.load() && !m_finishing && (!m_plan.boards || Attempted() < *m_plan.boards);
}

bool WatchRun::InFlight() const {
  for (const auto& b : m_boards)
    if (!b->reported) return true;
  return false;
}

WatchBoard WatchRun::FactsOf(const Board& b) const {
  WatchBoard w;
  w.id = b.id;
  w.path = b.path;
  w.port = b.port;
  w.serial = b.serial;
  w.slot = b.slot;
  w.model = b.device.m_wProductID;
  w.controller = b.controller;
  w.packetsTotal = b.packetsTotal;
  return w;
}

// The slot of a board: the fixture's label of its USB port ([Slots]), else
// the port, known once identified; its path before that, or where the
// system names no port.
void WatchRun::Place(Board& b) {
  const std::string port = b.run->Identified().port;
  if (port.empty()) {
    b.slot = b.path;
    return;
  }
  const std::string slot = SlotOfPort(m_plan.settings.slotMap, port);
  b.slot = slot.empty() ? port : slot;
}

bool WatchRun::LoadTheImage() {
  m_image = LoadSharedImage(m_plan.source, m_plan.imagePath, m_plan.settings, false);
  if (m_image->described) m_observer.OnImage(*m_image->described);
  return m_image->outcome.Passed();
}

void WatchRun::Attach(const std::string& path) {
  if (m_attached.count(path)) return;  // the same attachment, told again
  if (!MayStartAnother()) return;      // --boards reached, or stopping: left alone
  const int index = static_cast<int>(m_boards.size());
  auto b = std::make_unique<Board>(*this, index);
  // Only accepted controllers' vendor interfaces are boards; anything else
  // plugged in is not opened again.
  if (!FindControllerAt(path, b->device)) return;
  const RunController listed = ControllerOf(b->device, nullptr);
  // --serials: a board it does not list is left alone (read from the
  // system's device list, nothing sent).
  if (m_plan.serialsPath) {
    if (!listed.usbSerial ||
        std::find(m_serials.begin(), m_serials.end(), *listed.usbSerial) == m_serials.end()) {
      if (m_leftAlone.insert(path).second) m_observer.OnLeftAlone(path, listed.usbSerial);
      return;
    }
  }
  b->id = ++m_startedCount;
  b->path = path;
  b->port = listed.usbPort.value_or("");
  b->serial = listed.usbSerial.value_or("");
  Plan plan;
  plan.settings = m_plan.settings;
  plan.beforeWrite = m_plan.beforeWrite;
  plan.deadlineDetail = m_plan.boardTimeoutDetail;
  plan.deadlineMessage = m_plan.boardTimeoutMessage;
  // A stop before the write ends the board there: nothing more is sent.
  plan.stop = [this]() -> std::optional<std::string> {
    if (!m_stopping.load(std::memory_order_acquire)) return std::nullopt;
    return m_stopName;
  };
  b->run = std::make_unique<Run>(std::move(plan), b->observer, &b->device);
  b->run->UseImage(*m_image);
  Board* board = b.get();
  m_attached[path] = board;
  m_boards.push_back(std::move(b));
  m_observer.OnAttached(FactsOf(*board));
  board->attachedAt = std::chrono::steady_clock::now();
  // Without a thread the run ends as no_thread, nothing sent.
  Run* run = board->run.get();
  const FirmwareInfo* info = &m_image->info;
  const bool started = run->StartWorker([this, run, info, index] {
    if (run->Identify().Passed() && run->Proceed(*info)) run->Write();
    Event done;
    done.board = index;
    Post(std::move(done));
  });
  if (!started) {
    Event done;
    done.board = index;
    Post(std::move(done));
  }
}

void WatchRun::Detach(const std::string& path) {
  m_leftAlone.erase(path);
  auto it = m_attached.find(path);
  if (it == m_attached.end()) return;
  Board* b = it->second;
  m_attached.erase(it);
  b->attached = false;
  m_observer.OnDetached(FactsOf(*b));
}

void WatchRun::Relay() {
  std::deque<Event> events;
  {
    std::lock_guard lock(m_eventsMutex);
    events.swap(m_events);
  }
  for (Event& e : events) Handle(e);
}

void WatchRun::Handle(Event& e) {
  Board& b = *m_boards[static_cast<std::size_t>(e.board)];
  switch (e.kind) {
    case Event::Kind::StepDone:
      if (e.step == Step::Identify && e.record.controller) {
        const RunController& c = *e.record.controller;
        if (c.usbPort) b.port = *c.usbPort;
        if (c.usbSerial) b.serial = *c.usbSerial;
        b.controller = c;
        b.packetsTotal = e.record.packetsTotal;
      }
      m_observer.OnStep(FactsOf(b), e.step, e.outcome, e.record);
      break;
    case Event::Kind::Writing: {
      b.writing = true;
      Place(b);
      b.serial = b.run->Identified().serial;
      b.packetsTotal = e.record.packetsTotal;
      m_observer.OnWriting(FactsOf(b), e.record);
      break;
    }
    case Event::Kind::Progress:
      m_observer.OnProgress(FactsOf(b), e.written, e.total);
      break;
    case Event::Kind::Done:
      b.done = true;
      Report(b);
      break;
  }
}

// --board-timeout: a board still going that long after its attachment is
// ended as timed out, its write stopped before its next packet; its lock
// is released once its worker has returned (Report).
void WatchRun::CutSlowBoards() {
  if (!m_plan.boardTimeout) return;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& b : m_boards) {
    if (b->reported || b->done || b->cut || now - b->attachedAt < *m_plan.boardTimeout) continue;
    b->cut = true;
    b->device.m_bStopWrite.store(true, std::memory_order_relaxed);
    b->run->Cut();
  }
}

// The board's end: its run writes its result line and journal record.
void WatchRun::Report(Board& b) {
  b.run->JoinWorker();
  if (b.cut) b.run->ReleaseAfterCut();
  b.reported = true;
  // A connector's bounce: the board was gone before it could be opened, so
  // nothing was sent and nothing was attempted. It is no result (no line,
  // no record, not counted).
  const RunRecord seen = b.run->Record();
  if (!seen.writeStarted && seen.controller && !seen.controller->opened &&
      seen.controller->notOpenedBecause == platform::HidStatusName(platform::HidStatus::Gone)) {
    b.run->Abandon();
    ++m_bounces;
    m_observer.OnBounce(FactsOf(b));
    return;
  }
  if (b.slot.empty()) Place(b);
  if (const std::optional<std::string> signal = StopAsked()) b.run->NoteSignal(*signal);
  b.run->Finish();
  const RunRecord r = b.run->Record();
  ++m_results;
  m_passed += r.passed ? 1 : 0;
  m_skipped += r.skipped ? 1 : 0;
  m_observer.OnResult(FactsOf(b), r, b.observer.journaled);
}

bool WatchRun::Prepare() {
  // A gate that may not run would refuse every board: the watch ends
  // before the first, nothing written.
  if (m_plan.settings.gate.Set()) {
    const std::string gateProblem = GateProblem(m_plan.settings.gate);
    if (!gateProblem.empty()) {
      m_observer.OnGateRefused(gateProblem);
      g_nExitCode = ExitStatusOf(Error::RefusedByGate);
      return false;
    }
    m_observer.OnGate(m_plan.settings.gate);
  }
  std::string problem;
  if (m_plan.serialsPath && !ReadSerialList(*m_plan.serialsPath, m_serials, problem)) {
    m_observer.OnRefused(problem);
    g_nExitCode = ExitStatusOf(Error::Usage);
    return false;
  }
  if (!LoadTheImage()) {
    m_observer.OnImageFailed(m_image->outcome);
    g_nExitCode = ExitStatusOf(ErrorOf(m_image->outcome));
    return false;
  }
  return true;
}

void WatchRun::NoteStop() {
  if (m_stopping.load()) return;
  const std::optional<std::string> signal = StopAsked();
  if (!signal) return;
  m_stopName = *signal;
  m_stopping.store(true, std::memory_order_release);
  int inFlight = 0;
  for (const auto& b : m_boards) inFlight += b->reported ? 0 : 1;
  m_observer.OnStopping(m_stopName, inFlight);
}

void WatchRun::Watch(platform::IDeviceMonitor& monitor) {
  std::vector<platform::DeviceEvent> events;
  for (;;) {
    NoteStop();
    if (!m_finishing && m_plan.finish && m_plan.finish()) m_finishing = true;
    const bool enough = m_plan.boards && Attempted() >= *m_plan.boards;
    if ((m_stopping.load() || m_finishing || enough) && !InFlight()) return;
    events.clear();
    monitor.Wait(kTick, events);
    for (const platform::DeviceEvent& e : events) {
      if (e.kind == platform::DeviceEvent::Kind::Left)
        Detach(e.path);
      else
        Attach(e.path);
    }
    Relay();
    CutSlowBoards();
    m_observer.OnTick();
  }
}

int WatchRun::Execute() {
  if (!Prepare()) return g_nExitCode;
  // The monitor first, then the boards there already: none falls between.
  std::string error;
  std::unique_ptr<platform::IDeviceMonitor> monitor = platform::OpenDeviceMonitor(error);
  if (!monitor) {
    m_observer.OnMonitorFailed(error);
    g_nExitCode = 1;
    return 1;
  }
  m_observer.OnWatching(monitor->Method(), m_plan.boards);
  {
    auto present = std::make_unique<CDevice[]>(kMaxAtStart);
    const int count = FindControllers(present.get(), kMaxAtStart);
    for (int i = 0; i < count; ++i) Attach(present[i].m_strDevicePath);
  }
  Watch(*monitor);

  WatchSummary summary;
  summary.signal = StopAsked();
  summary.results = m_results;
  summary.passed = m_passed;
  summary.skipped = m_skipped;
  summary.exitCode = summary.AllPassed() ? 0 : 1;
  g_nExitCode = summary.exitCode;
  m_observer.OnFinished(summary);
  return g_nExitCode;
}

}  // namespace flow
