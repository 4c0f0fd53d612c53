// A fixture that never waits (fwupgrade-cli --watch, and any front end of
// a fixture): every accepted controller that is attached at the start or
// plugged in later is a board, one run of the upgrade core (flow/run.h) on
// a worker of its own, under the rules --all follows (the controller's
// lock, the model check, the identity check before the write, one result
// line and one journal record each). The scheduler owns the device
// monitor and tells its observer everything on the thread that called
// Execute, so a front end draws without locks; boards are told ended in
// the order they end.
//
// A board is an attachment: it begins when its interface is told arrived
// (or found at the start) and ends when it is told left. While it is
// attached its path is never taken for a new board, so a board that passed
// and stays in its slot is not written again; one unplugged and plugged in
// again is a new board.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "flow/outcome.h"
#include "flow/plan.h"
#include "flow/run.h"
#include "station/journal.h"

namespace platform {
class IDeviceMonitor;
}

namespace flow {

struct WatchPlan {
  AttemptSettings settings;
  ImageSource source = ImageSource::Stored;
  std::string imagePath;
  // --boards: the watch ends after this many boards (bounces not counted).
  std::optional<int> boards;
  // --serials: the list of the boards that may be written; the others are
  // left alone, sent nothing.
  std::optional<std::string> serialsPath;
  // Looked at every round: once it names a stop, no board is started and
  // none enters its write; the watch ends once the writes in flight have.
  StopRule stop;
  // Looked at every round: once true, no new board is started, the boards
  // attached run to their ends (their writes included), and the watch
  // ends once they have. Unlike `stop` it names no signal, so no record
  // notes one (the fixture window's Stop button).
  std::function<bool()> finish;
  // Asked of each board just before its write, on its worker.
  BeforeWriteGate beforeWrite;
  // --board-timeout: a board not ended this long after it was attached is
  // cut where it is (its write stopped before its next packet) as
  // TimedOut, with this detail and message; the others go on.
  std::optional<std::chrono::milliseconds> boardTimeout;
  std::string boardTimeoutDetail;
  std::string boardTimeoutMessage;
};

// One board, as far as it is known when it is told.
struct WatchBoard {
  int id = 0;  // 1, 2, ... in the order boards were attached
  std::string path;
  // The system's list's (before any transfer), then the identified
  // controller's once it is known.
  std::string port;
  std::string serial;
  // The fixture's label of its port ([Slots]), else the port once known,
  // else its path; empty until it is first placed (writing or ended).
  std::string slot;
  std::uint16_t model = 0;  // the product ID
  // The controller as identified (its firmware before the write, its
  // serial and port); null until identification has run.
  std::optional<RunController> controller;
  int packetsTotal = 0;
};

// How the watch ended.
struct WatchSummary {
  int results = 0;  // boards that ended with a result (bounces are none)
  int passed = 0;
  int skipped = 0;
  std::optional<std::string> signal;
  int exitCode = 0;
  // A board the station skips was not to be written: no failure.
  bool AllPassed() const { return results > 0 && passed + skipped == results; }
};

class WatchObserver {
 public:
  virtual ~WatchObserver() = default;
  // Before any board: the --serials list cannot be read (a refused
  // command line), the image cannot be written (nothing is), the device
  // monitor cannot be opened.
  virtual void OnRefused(const std::string& /*problem*/) {}
  virtual void OnImageFailed(const Outcome& /*outcome*/) {}
  virtual void OnMonitorFailed(const std::string& /*error*/) {}
  // The station's gate cannot be run by this program (GateProblem): every
  // board would be refused, so none is started.
  virtual void OnGateRefused(const std::string& /*problem*/) {}
  // The gate that answers for each board before its write.
  virtual void OnGate(const GateSettings& /*gate*/) {}
  // The image every board gets, loaded and checked once.
  virtual void OnImage(const RunImage& /*image*/) {}
  // Watching from now on, by `method`; ends after `boards` results.
  virtual void OnWatching(const std::string& /*method*/, const std::optional<int>& /*boards*/) {}
  // A board --serials does not list, left alone (once per attachment).
  virtual void OnLeftAlone(const std::string& /*path*/, const std::optional<std::string>& /*serial*/) {}
  virtual void OnAttached(const WatchBoard& /*board*/) {}
  // A board's run tells a step; its write begins (slot and controller known).
  virtual void OnStep(const WatchBoard& /*board*/, Step /*step*/, const Outcome& /*outcome*/,
                      const RunRecord& /*record*/) {}
  virtual void OnWriting(const WatchBoard& /*board*/, const RunRecord& /*record*/) {}
  // Packets the controller has taken of the total, as they are taken.
  virtual void OnProgress(const WatchBoard& /*board*/, int /*packets*/, int /*total*/) {}
  // The board's run has ended: its result line and journal record written
  // (`journaled` says whether the record got there).
  virtual void OnResult(const WatchBoard& /*board*/, const RunRecord& /*record*/, bool /*journaled*/) {}
  // The board was gone before it could be opened (a connector's bounce):
  // nothing was sent, no result, not counted.
  virtual void OnBounce(const WatchBoard& /*board*/) {}
  virtual void OnDetached(const WatchBoard& /*board*/) {}
  // A stop was asked for: no new board; `inFlight` boards finish first.
  virtual void OnStopping(const std::string& /*signal*/, int /*inFlight*/) {}
  // The scheduler went round once (about every 20 ms) with nothing else
  // to tell: time has passed, for a front end that shows it.
  virtual void OnTick() {}
  virtual void OnFinished(const WatchSummary& /*summary*/) {}
};

class WatchRun {
 public:
  WatchRun(WatchPlan plan, WatchObserver& observer);
  ~WatchRun();
  WatchRun(const WatchRun&) = delete;
  WatchRun& operator=(const WatchRun&) = delete;

  // Watches until the stop or --boards ends it and every write in flight
  // has ended; the exit code (also in g_nExitCode).
  int Execute();

 private:
  struct Board;
  class BoardObserver;
  struct Event;
  // The --serials list and the image, before any board: false when the
  // watch cannot begin (the exit code set).
  bool Prepare();
  bool LoadTheImage();
  // The rounds: the stop, the monitor's arrivals and departures, the
  // boards' events, until the watch may end.
  void Watch(platform::IDeviceMonitor& monitor);
  void NoteStop();
  void Attach(const std::string& path);
  void Detach(const std::string& path);
  void Relay();
  void CutSlowBoards();
  void Handle(Event& e);
  void Report(Board& b);
  void Place(Board& b);
  WatchBoard FactsOf(const Board& b) const;
  bool MayStartAnother() const;
  int Attempted() const { return m_startedCount - m_bounces; }
  bool InFlight() const;
  std::optional<std::string> StopAsked() const;
  void Post(Event e);

  WatchPlan m_plan;
  WatchObserver& m_observer;
  std::unique_ptr<SharedImage> m_image;
  std::vector<std::unique_ptr<Board>> m_boards;
  std::map<std::string, Board*> m_attached;  // path -> its board, while attached
  int m_startedCount = 0;
  int m_results = 0;
  int m_bounces = 0;  // boards gone before they could be opened
  int m_passed = 0;
  int m_skipped = 0;
  std::atomic<bool> m_stopping{false};
  std::string m_stopName;
  bool m_finishing = false;            // the plan's finish was asked (the scheduler's thread's)
  std::vector<std::string> m_serials;  // --serials: the boards that may be written
  std::set<std::string> m_leftAlone;   // paths said left alone, while attached

  std::mutex m_eventsMutex;
  std::deque<Event> m_events;
};

}  // namespace flow
