// One run of the upgrade core on one controller, sequenced here for every
// front end: select, identify, load (or take a shared image), check the
// image and the model, the station's policy, the front end's gate, enter
// the write, write, finish. The run follows a plan (flow/plan.h) and tells
// its observer every step, every packet the controller takes and the end;
// a front end only shows what it is told and never looks at the run's
// state to learn it.
//
// A front end that follows the operator (the window) calls the stages at
// its own moments: Select and Identify when it opens, LoadImage and
// CheckImage at each image, StartWrite at the Upgrade click (its consent),
// Finish when it closes. The command line calls Execute, which runs them
// one after the other. --all and --watch (flow/all.h, flow/watch.h) run
// one per controller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/device.h"
#include "firmware/image.h"
#include "firmware/info_header.h"
#include "flow/outcome.h"
#include "flow/plan.h"
#include "flow/record.h"
#include "flow/selection.h"
#include "station/journal.h"

namespace flow {

class Attempt;
class Run;

// What a front end is told, pushed as it happens. OnStep, OnStepDone and
// OnProgress come on the thread that runs the step (the worker for the
// write, and for every step of --all's and --watch's boards); OnEnd on the
// thread that ends the run (also a signal's or the deadline's). The record
// passed is a consistent copy.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // A step is about to run.
  virtual void OnStep(Run& /*run*/, Step /*step*/) {}
  // A step has run; the record holds what it found.
  virtual void OnStepDone(Run& /*run*/, Step /*step*/, const Outcome& /*outcome*/,
                          const RunRecord& /*record*/) {}
  // Packets the controller has taken of the write's total, once per
  // packet, on the writing thread. A front end
  // draws at its own pace from what it is told.
  virtual void OnProgress(Run& /*run*/, int /*written*/, int /*total*/) {}
  // The run has ended: the record is final, its result line written
  // (record.logWritten) and its journal record appended (`journaled`).
  virtual void OnEnd(Run& /*run*/, const RunRecord& /*record*/, bool /*journaled*/) {}
  // The plan's deadline has cut the run (after OnEnd, on the deadline's
  // thread): the lock stays held and a write may still be going; the
  // front end ends the process.
  virtual void OnDeadline(Run& /*run*/, const RunRecord& /*record*/) {}
};

// An image loaded and checked once for several runs (--all, --watch).
struct SharedImage {
  ImageBuffer bytes{};
  std::int32_t length = 0;
  FirmwareInfo info;
  std::optional<RunImage> described;  // null when none was loaded
  Outcome outcome;                    // how the load and the checks ended
};

// Loads the image of `source` and checks it (its vendor, then the
// station's approved list of `settings`). `wholeFile`: the record names
// the whole file's length and digest (--all).
std::unique_ptr<SharedImage> LoadSharedImage(ImageSource source, const std::string& path,
                                             const AttemptSettings& settings, bool wholeFile);

// Calls `expired` once at `at`, on a thread of its own, unless it is
// destroyed first; nothing without a time. Declared after what the
// callback uses.
class DeadlineWatch {
 public:
  DeadlineWatch(std::optional<std::chrono::steady_clock::time_point> at, std::function<void()> expired);
  ~DeadlineWatch();
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_stop = false;
  std::thread m_thread;
};

// How Execute (or the selection) ended, for the front end to say.
enum class RunEnd {
  Chosen,     // Select only: one controller chosen, the run goes on
  Ended,      // the run ended here: its record is told (OnEnd), the exit code set
  Elsewhere,  // a signal or the deadline ended it on their thread, which ends the process
  Several,    // several controllers and one wanted: nothing done, Selection() says them
  Refused,    // a choice the command line cannot follow (a controller named twice): nothing logged
};

class Run {
 public:
  // `device`: a controller chosen already (--all's and --watch's); else
  // Select chooses one. The plan's deadline starts now.
  Run(Plan plan, RunObserver& observer, CDevice* device = nullptr);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // The command line's run from start to end: Select by `request`,
  // Identify, LoadImage and CheckImage of the plan's image, then
  // StartWrite and the write on a worker, which this thread waits for,
  // then Finish.
  RunEnd Execute(const SelectionRequest& request);

  // The stages.
  // Discovery and the choice. Several or an unfollowable choice end
  // nothing (RunEnd::Several, Refused: the caller says why and abandons
  // the run); no controller (or one that cannot be opened) sets the
  // outcome that ends the run.
  RunEnd Select(const SelectionRequest& request);
  const Selection& Chosen() const { return *m_selection; }
  Outcome Identify();
  Failure LoadImage(ImageSource source, const std::string& path, ImageBuffer& image, std::int32_t& imageLen);
  // The vendor check, then (where the settings name one) the approved list.
  ImageCheck CheckImage(const ImageBuffer& image, std::int32_t imageLen, FirmwareInfo& info);
  // The image of every board of a fixture, loaded once (null: none loaded).
  void UseImage(const SharedImage& image);
  // After the image: the model check, the station's version policy, a dry
  // run's end, the plan's gate and its stop rule, then the write entered.
  // True when the write is to go on (Write); false when the run is to end
  // with its outcome so far (nothing written).
  bool Proceed(const FirmwareInfo& info);
  // The write, on the calling thread: reopen, same controller,
  // configuration, merge, write, close. The image is the last loaded (or
  // the shared one's copy) unless `image` is given.
  void Write(ImageBuffer* image = nullptr);
  // Proceed, then Write on the run's worker. False, with the outcome so far
  // saying why (NoThread when no thread could be had), when no write began.
  bool StartWrite(const FirmwareInfo& info, ImageBuffer& image);
  // Runs `body` on the run's worker (--all's, --watch's whole board).
  bool StartWorker(std::function<void()> body);
  void JoinWorker();
  // True from StartWrite until the worker has returned.
  bool Writing() const;

  // Preparing -> writing without a write of its own (--all's lead run):
  // from here on a stop signal is held. False when the run has ended.
  bool EnterWrite();
  Outcome OutcomeSoFar() const;

  // Replaces the outcome so far: a front end's own ending (the window's
  // earlier failure).
  void SetOutcome(const Outcome& outcome);
  // A stop signal: before the write, ends the run as Interrupted (true:
  // the caller ends the process, the lock stays held); later only noted.
  bool Interrupt(const std::string& signalName);
  void NoteSignal(const std::string& name);
  std::optional<std::string> Signal() const;
  // Ends the run where it is at the deadline (see Attempt::Cut).
  bool Cut();
  // After a Cut in a process that goes on (--board-timeout): waits for the
  // worker, then releases the lock the cut kept (Attempt::ReleaseAfterCut).
  void ReleaseAfterCut();
  bool Finish();
  // Finish for several runs that end together (Attempt::FinishTogether).
  static void FinishTogether(const std::vector<Run*>& runs);
  bool Finish(const Outcome& outcome);
  // The window's: the record ends when the result is shown, the result
  // line when it closes (see Attempt::Conclude).
  bool Conclude();
  // Ends the run with no result line and no record (a refused command line).
  bool Abandon();
  bool Ended() const;

  RunRecord Record() const;
  Identity Identified() const;
  CDevice* Device() const;
  bool Skipped() const;
  const Plan& PlanOf() const { return m_plan; }

 private:
  class Relay;

  Plan m_plan;
  RunObserver& m_observer;
  std::unique_ptr<Relay> m_relay;
  std::unique_ptr<Attempt> m_attempt;
  std::unique_ptr<Selection> m_selection;
  std::unique_ptr<ImageBuffer> m_ownImage;  // Execute's, or a copy of the shared one
  std::int32_t m_ownImageLen = 0;
  ImageBuffer* m_image = nullptr;
  std::unique_ptr<DeadlineWatch> m_deadline;
};

}  // namespace flow
