// --all: every accepted controller (or each one the request names) is a
// board, each a run of its own (flow/run.h) on a worker of its own: lock,
// identify, check the image against its model and the station's policy,
// the plan's gate, reopen, read the configuration, merge, write, close. A
// write is bound by its 10 ms pauses, not by the CPU or the bus, so N
// controllers take about the time of one. Each has its own record,
// handle, lock and image copy: one that fails, vanishes or hangs never
// touches another's write. The image is loaded and checked once.
//
// The fixture as a whole is a lead run until the writes start: what a stop
// signal, the deadline or a refused choice ends before any board is
// written. The runner tells its observer everything on the thread that
// called Execute (the boards' workers only hand their events over), but
// for the deadline's report, which comes on the deadline's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "flow/outcome.h"
#include "flow/plan.h"
#include "flow/run.h"
#include "flow/selection.h"
#include "station/journal.h"

namespace flow {

struct AllPlan {
  AttemptSettings settings;
  SelectionRequest request;
  ImageSource source = ImageSource::Stored;
  std::string imagePath;
  // --serials: the list of the boards that may be written; the others are
  // left alone, sent nothing.
  std::optional<std::string> serialsPath;
  // The deadline of the whole run (--timeout) and the texts of its cut.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::string deadlineDetail;
  std::string deadlineMessage;
  // Asked of each board just before its write, on its worker.
  BeforeWriteGate beforeWrite;
};

// One board as it was chosen, before any transfer.
struct AllBoard {
  std::string path;    // the controller's, or the name it was wanted by
  std::string wanted;  // the --device path it was chosen by ("" for all)
  bool found = false;  // a controller is there
  std::uint16_t productId = 0;
  // The write's packets as far as discovery knows them: 0 until the
  // board is identified (its OnBoardStepDone record says them then).
  int packetsTotal = 0;
  // Which board in which slot: as the record had it when the controller
  // was chosen (from the system's list).
  std::optional<RunController> controller;
};

// The fixture's end: one record per board, in the order they were chosen.
struct AllReport {
  std::vector<RunRecord> records;
  std::vector<std::string> wanted;
  bool cut = false;  // the deadline ended every write still going
  std::optional<std::string> signal;
  int total = 0;
  int passed = 0;
  int skipped = 0;
  // A board the station skips was not to be written: no failure.
  bool AllPassed() const { return passed + skipped == total; }
};

class AllObserver {
 public:
  virtual ~AllObserver() = default;
  // The lead run's observer: its end (no controller, a signal or the
  // deadline before any write) and the deadline's cut of it.
  virtual RunObserver& Lead() = 0;
  // A choice the command line cannot follow: several controllers share a
  // serial or port (`selection.several`), a controller named twice, an
  // unreadable --serials list (`refusal`). Nothing was sent or logged.
  virtual void OnRefused(const Selection& /*selection*/, const Outcome& /*refusal*/) {}
  // A board --serials does not list, left alone.
  virtual void OnLeftAlone(const std::string& /*path*/, const std::optional<std::string>& /*serial*/) {}
  // The image, loaded and checked once (before the boards start).
  virtual void OnImage(const RunImage& /*image*/) {}
  // The boards, as they start.
  virtual void OnBoards(const std::vector<AllBoard>& /*boards*/) {}
  // What each board's run tells, by its index in OnBoards' list.
  virtual void OnBoardStepDone(int /*board*/, Step /*step*/, const Outcome& /*outcome*/,
                               const RunRecord& /*record*/) {}
  virtual void OnBoardProgress(int /*board*/, int /*written*/, int /*total*/) {}
  // The board's worker has returned: how its run stands (not ended yet).
  virtual void OnBoardDone(int /*board*/, const Outcome& /*outcome*/, bool /*skipped*/) {}
  // The board's run has ended (its result line and journal record written).
  virtual void OnBoardEnd(int /*board*/, const RunRecord& /*record*/, bool /*journaled*/) {}
  // The first stop signal while boards are written: every write is
  // finished first.
  virtual void OnSignal(const std::string& /*name*/) {}
  // Every board has ended. With `cut` (the deadline, on its thread) the
  // front end ends the process after it: writes may still be going.
  virtual void OnReport(const AllReport& /*report*/) {}
};

class AllRun {
 public:
  AllRun(AllPlan plan, AllObserver& observer);
  ~AllRun();
  AllRun(const AllRun&) = delete;
  AllRun& operator=(const AllRun&) = delete;

  // The whole fixture. Ended: the lead's end or the report was told, the
  // exit code set. Elsewhere: a signal or the deadline is ending the
  // process. Refused: OnRefused was told, nothing logged.
  RunEnd Execute();
  // A stop signal: before the writes, ends the lead run (true: the caller
  // ends the process); later noted, and every write is finished first.
  bool Interrupt(const std::string& signalName);

 private:
  struct Board;
  class BoardObserver;
  struct Event;
  bool Choose(Selection& selection);
  void StartBoards(const Selection& selection, const SharedImage& image);
  void Relay();
  AllReport Report(bool cut);
  void Expired();
  void Post(Event event);

  AllPlan m_plan;
  AllObserver& m_observer;
  std::unique_ptr<Run> m_lead;
  std::vector<std::unique_ptr<Board>> m_boards;
  std::unique_ptr<SharedImage> m_image;

  // Who reports the fixture: this thread once every write has ended, or
  // the deadline, which ends every write still going where it is.
  std::mutex m_reporting;
  bool m_writing = false;
  bool m_reported = false;

  // The boards' events, handed over to the thread that runs Execute.
  std::mutex m_eventsMutex;
  std::condition_variable m_eventsCv;
  std::deque<Event> m_events;
  std::unique_ptr<DeadlineWatch> m_deadline;
};

}  // namespace flow
