// One upgrade attempt on one controller, the inside of a run (flow/run.h,
// which sequences it for every front end): lock, open, identify, close;
// load and check the image; check it against the controller's model; then
// on a worker reopen, check it is the same controller, read the
// configuration, merge the calibration, write, close. The attempt keeps
// the one record of what happened (station/journal.h) and tells its
// observer each step, each packet taken and the end. Front ends never
// include this header: they watch the run.
//
// Ending an attempt writes its result line and its journal record, once.
// A stop signal before the write ends it at once (Interrupted); during the
// write it is held, and noted in the record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/device.h"
#include "firmware/image.h"
#include "firmware/info_header.h"
#include "flow/gate_settings.h"
#include "flow/outcome.h"
#include "flow/plan.h"
#include "flow/policy.h"
#include "flow/record.h"
#include "flow/record_batch.h"
#include "flow/steps.h"
#include "station/journal.h"
#include "station/paths.h"
#include "station/settings.h"

namespace flow {

class Attempt;

// What the run (flow/run.h) is told. Every call comes on the thread that
// runs the step (the worker for Write, which tells each packet the
// controller takes as it is taken); OnEnd on the thread that ends the
// attempt. The record passed is a copy, consistent.
class AttemptObserver {
 public:
  virtual ~AttemptObserver() = default;
  // A step is about to run.
  virtual void OnStep(Attempt& /*attempt*/, Step /*step*/) {}
  // A step has run; the record holds what it found.
  virtual void OnStepDone(Attempt& /*attempt*/, Step /*step*/, const Outcome& /*outcome*/,
                          const RunRecord& /*record*/) {}
  // Packets written so far of the write's total.
  virtual void OnProgress(Attempt& /*attempt*/, int /*written*/, int /*total*/) {}
  // The attempt has ended: the record is final, its result line written
  // (record.logWritten) and its journal record appended (`journaled`).
  virtual void OnEnd(Attempt& /*attempt*/, const RunRecord& /*record*/, bool /*journaled*/) {}
};

class Attempt {
 public:
  // `device`: the chosen controller's record, or null while none is chosen
  // (an attempt that ends without one: no controller, a refused choice).
  Attempt(CDevice* device, AttemptObserver& observer, AttemptSettings settings);
  ~Attempt();
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  // The controller chosen after the attempt began (the selection step).
  void SetDevice(CDevice* device);
  // A controller the attempt names without working on it: one the system
  // lists that cannot be opened (so it has no record of discovery's).
  void SetListedController(const RunController& controller);
  CDevice* Device() const { return m_device; }

  // The steps. Each records its facts and its outcome as the outcome so far.
  Outcome Identify();
  Failure LoadImage(ImageSource source, const std::string& path, ImageBuffer& image, std::int32_t& imageLen);
  // The vendor check, then (where the settings name one) the approved list.
  ImageCheck CheckImage(const ImageBuffer& image, std::int32_t imageLen, FirmwareInfo& info);
  // An image loaded and checked once for several attempts (--all):
  // `image` as DescribeImage gives it (null when none was loaded), and how
  // the load and check ended.
  void UseImage(const std::optional<RunImage>& image, const Outcome& outcome);
  // Refuse: ImageModelMismatch ends the way; Warn: passes, the outcome's
  // detail saying what differs; Off: always passes.
  Outcome CheckModel(const FirmwareInfo& info);
  // The station's version policy on the identified board and `info`'s
  // image, recorded. Refuse ends the way with ImageOlder; Skip marks the
  // attempt skipped (its Finish writes no result line, and it is no
  // failure); Write passes, also when the versions cannot be compared.
  VersionDecision CheckVersion(const FirmwareInfo& info);
  bool Skipped() const;
  // The station's gate, where the settings name one, asked about the
  // identified board and `info`'s image; recorded. RefusedByGate ends the
  // way; passes without a gate. Blocks until the gate answers or its
  // deadline passes.
  Outcome CheckGate(const FirmwareInfo& info);
  // After a Cut in a process that goes on (a fixture's per-board
  // deadline): waits for the worker to return, then releases the lock the
  // cut kept. Stop a write first (CDevice::m_bStopWrite).
  void ReleaseAfterCut();
  // Preparing -> Writing: from here on a stop signal is held. False when
  // the attempt has ended already (a signal came first).
  bool EnterWrite();
  // The write's steps, on the worker; releases the lock once the
  // controller is closed. Just before the first packet the journal gets
  // the attempt's started record, so a write that never ends (power lost,
  // the program killed) still leaves its trace; `Started` says whether it
  // was appended.
  WriteResult Write(ImageBuffer& image);
  bool StartedJournaled() const;

  // Runs `body` (which calls Write, or the steps before it) on the
  // attempt's worker thread. False, with the outcome NoThread and nothing
  // sent, when no thread can be started.
  bool StartWorker(std::function<void()> body);
  // True from StartWorker until the body has returned.
  bool WorkerRunning() const { return m_worker.joinable() && !m_workerDone.load(std::memory_order_acquire); }
  bool WorkerStarted() const { return m_worker.joinable(); }
  void JoinWorker();

  // The packets the controller has taken of this attempt's write.
  int PacketsWritten() const;

  // Replaces the outcome so far (a front end's own ending, such as a
  // refused choice).
  void SetOutcome(const Outcome& outcome);
  Outcome OutcomeSoFar() const;
  // Notes the first stop signal, e.g. "SIGTERM"; later ones are ignored.
  void NoteSignal(const std::string& name);
  std::optional<std::string> Signal() const;
  // A stop signal: before the write, ends the attempt as Interrupted and
  // returns true (the lock stays held: the caller ends the process);
  // during or after the write, only notes it.
  bool Interrupt(const std::string& signalName);

  // The deadline of the whole run (fwupgrade-cli --timeout) has passed:
  // ends the attempt now as timed out (WriteFail, TimedOut). A write that
  // has started is ended where it is, with `limit` as the detail: the
  // packets the controller took are the record's packets_written, the one
  // being sent its in_flight (the controller is left half-written). A
  // write whose every packet was taken ends as a pass. Before the write
  // the outcome says `beforeMessage`. An attempt whose worker has
  // returned already ends with its own outcome. The lock stays held and a
  // running worker runs on: the caller ends the process. False when the
  // attempt had ended already.
  bool Cut(const std::string& limit, const std::string& beforeMessage);

  // Ends the attempt with the outcome so far (or `outcome`): an attempt
  // that wrote nothing and did not fail is NotStarted. Releases the lock,
  // writes the result line, appends the journal record, tells the
  // observer. Only the first call ends it; false for later ones.
  bool Finish();
  bool Finish(const Outcome& outcome);
  // Ends the attempt's record now, when its result is shown (the window):
  // the outcome is fixed, the lock released, the final record appended to
  // the journal and sent to the system's log, with no result line and a
  // null log_key. The Finish that follows (the window closing) writes the
  // result line, appends a Logged record of the same run id with its key,
  // and tells the observer. False when the attempt had ended already.
  bool Conclude();
  // Finish for several attempts that end together (a fixture's, once its
  // writes have ended): their result lines in one write of the log, their
  // final records in one append to the journal (flow/record_batch.h),
  // in the order given; then each observer is told, in that order. An
  // attempt that has ended already is left as it is (a concluded one
  // writes its result line as Finish writes it).
  static void FinishTogether(const std::vector<Attempt*>& attempts);
  bool Ended() const;
  // Ends the attempt with no result line and no record: a refused command
  // line, which logs nothing. False when it had ended already.
  bool Abandon();

  // A copy of the record as it stands.
  RunRecord Record() const;
  const Fingerprint& Identified() const { return m_identified; }

 private:
  bool FinishLocked(std::unique_lock<std::mutex>& lock);
  // The ending fixed in the record, and the request that writes the final
  // record to the system's log and the journal (FinishLocked, Conclude);
  // with `logged`, the result line first.
  RecordRequest EndingLocked(bool logged);
  // The request's outcome, written, into the record.
  void TakeEndingLocked(const RecordRequest& request);
  // The result line and the Logged record of a concluded attempt.
  bool LogConcludedLocked(std::unique_lock<std::mutex>& lock);
  void Done(Step step, const Outcome& outcome);
  // Whether the loaded image is for the identified controller's model, as
  // the record says it (unset without a header or an identified model).
  void NoteModelMatchLocked(const FirmwareInfo& info);

  enum class Phase { Preparing, Writing, Ended };

  CDevice* m_device;
  AttemptObserver& m_observer;
  AttemptSettings m_settings;
  ControllerLock m_lock;
  Fingerprint m_identified;

  mutable std::mutex m_mutex;  // the record, the outcome and the phase
  Phase m_phase = Phase::Preparing;
  RunRecord m_record;
  Outcome m_outcome;
  bool m_wrote = false;  // WriteFirmware returned 1
  std::chrono::steady_clock::time_point m_writeStart;
  ImageSource m_source = ImageSource::Stored;  // of the image last loaded
  std::string m_path;
  ImageFileFacts m_file;  // the whole file of the image last loaded
  bool m_startedJournaled = false;
  bool m_concluded = false;  // Conclude has written the final record
  bool m_logged = false;     // its result line has been written since
  bool m_skipped = false;

  std::thread m_worker;
  std::atomic<bool> m_workerDone{false};
};

}  // namespace flow
