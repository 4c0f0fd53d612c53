#include "flow/run.h"

#include "flow/attempt.h"
#include "flow/steps.h"

namespace flow {

// The attempt's observer: what it is told goes on to the run's.
class Run::Relay : public AttemptObserver {
 public:
  Relay(Run& run, RunObserver& to) : m_run(run), m_to(to) {}
  void OnStep(Attempt&, Step step) override { m_to.OnStep(m_run, step); }
  void OnStepDone(Attempt&, Step step, const Outcome& outcome, const RunRecord& record) override {
    m_to.OnStepDone(m_run, step, outcome, record);
  }
  void OnProgress(Attempt&, int written, int total) override { m_to.OnProgress(m_run, written, total); }
  void OnEnd(Attempt&, const RunRecord& record, bool journaled) override {
    m_to.OnEnd(m_run, record, journaled);
  }

 private:
  Run& m_run;
  RunObserver& m_to;
};

std::unique_ptr<SharedImage> LoadSharedImage(ImageSource source, const std::string& path,
                                             const AttemptSettings& settings, bool wholeFile) {
  auto im = std::make_unique<SharedImage>();
  ImageFileFacts whole;
  im->outcome.failure = flow::LoadImage(source, path, im->bytes, im->length, wholeFile ? &whole : nullptr);
  if (!im->outcome.Passed()) return im;
  const ImageCheck check = flow::CheckImage(im->bytes, im->length, im->info);
  im->outcome.failure = check.failure;
  im->described =
      DescribeImage(source, path, im->bytes, im->length, check.header, wholeFile ? &whole : nullptr);
  // The station's approved list, where it names one.
  if (im->outcome.Passed())
    im->outcome =
        CheckApprovedImage(settings.approvedImages, settings.approvedRootOnly, im->described->sha256);
  return im;
}

DeadlineWatch::DeadlineWatch(std::optional<std::chrono::steady_clock::time_point> at,
                             std::function<void()> expired) {
  if (!at) return;
  m_thread = std::thread([this, at = *at, expired = std::move(expired)] {
    std::unique_lock lock(m_mutex);
    if (m_cv.wait_until(lock, at, [this] { return m_stop; })) return;
    lock.unlock();
    expired();
  });
}

DeadlineWatch::~DeadlineWatch() {
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_cv.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

Run::Run(Plan plan, RunObserver& observer, CDevice* device)
    : m_plan(std::move(plan)),
      m_observer(observer),
      m_relay(std::make_unique<Relay>(*this, observer)),
      m_attempt(std::make_unique<Attempt>(device, *m_relay, m_plan.settings)) {
  // The deadline ends the run as a signal before the write would, and a
  // write still going where it is.
  if (m_plan.deadline)
    m_deadline = std::make_unique<DeadlineWatch>(m_plan.deadline, [this] {
      if (!Cut()) return;
      m_observer.OnDeadline(*this, Record());
    });
}

Run::~Run() {
  m_deadline.reset();
  m_attempt->JoinWorker();
}

RunEnd Run::Execute(const SelectionRequest& request) {
  auto ended = [](bool here) { return here ? RunEnd::Ended : RunEnd::Elsewhere; };
  const RunEnd chosen = Select(request);
  if (chosen == RunEnd::Several || chosen == RunEnd::Refused) return chosen;
  if (chosen != RunEnd::Chosen) return ended(Finish());
  if (!Identify().Passed()) return ended(Finish());
  // The image: the stored one, or the plan's file.
  m_ownImage = std::make_unique<ImageBuffer>();  // zero-filled
  if (LoadImage(m_plan.source, m_plan.imagePath, *m_ownImage, m_ownImageLen) != Failure::None)
    return ended(Finish());
  FirmwareInfo info;
  // The outcome so far keeps the check's detail (which list, which line).
  if (CheckImage(*m_ownImage, m_ownImageLen, info).failure != Failure::None) return ended(Finish());
  if (StartWrite(info, *m_ownImage)) JoinWorker();
  return ended(Finish());
}

RunEnd Run::Select(const SelectionRequest& request) {
  m_observer.OnStep(*this, Step::Select);
  m_selection = std::make_unique<Selection>(flow::Select(request));
  const Selection& s = *m_selection;
  RunEnd end = RunEnd::Chosen;
  if (s.several) {
    end = RunEnd::Several;
  } else if (s.refusal.failure == Failure::Usage) {
    end = RunEnd::Refused;
  } else if (!s.refusal.Passed()) {
    end = RunEnd::Ended;
    // A controller that is there but cannot be opened: the record names it
    // where the plan asks (the window's).
    if (m_plan.nameInaccessible && s.refusal.failure == Failure::Inaccessible && !s.inaccessible.empty())
      m_attempt->SetListedController(ListedControllerOf(s.inaccessible.front(), &m_plan.settings.slotMap));
    m_attempt->SetOutcome(s.refusal);
  } else {
    m_attempt->SetDevice(s.choices.front().device);
  }
  m_observer.OnStepDone(*this, Step::Select, s.refusal, m_attempt->Record());
  return end;
}

Outcome Run::Identify() { return m_attempt->Identify(); }

Failure Run::LoadImage(ImageSource source, const std::string& path, ImageBuffer& image,
                       std::int32_t& imageLen) {
  m_image = &image;
  return m_attempt->LoadImage(source, path, image, imageLen);
}

ImageCheck Run::CheckImage(const ImageBuffer& image, std::int32_t imageLen, FirmwareInfo& info) {
  return m_attempt->CheckImage(image, imageLen, info);
}

void Run::UseImage(const SharedImage& image) {
  m_attempt->UseImage(image.described, image.outcome);
  // Each board merges its calibration into its own copy.
  m_ownImage = std::make_unique<ImageBuffer>(image.bytes);
  m_ownImageLen = image.length;
  m_image = m_ownImage.get();
}

bool Run::Proceed(const FirmwareInfo& info) {
  // An image for another model would fill the flash with the wrong layout
  // (a 0x7C60 image on a 0x7C11 is mostly zeros): refused unless forced.
  if (!m_attempt->CheckModel(info).Passed()) return false;
  // The station's version policy: refused or skipped, nothing is sent.
  if (m_plan.checkVersion && m_attempt->CheckVersion(info) != VersionDecision::Write) return false;
  // The station's gate (a test executive's program) answers for the board,
  // in a dry run too: refused, nothing is sent.
  if (!m_attempt->CheckGate(info).Passed()) return false;
  // A dry run ends here, with the record of what would be written.
  if (m_plan.settings.dryRun) return false;
  if (m_plan.beforeWrite) {
    m_observer.OnStep(*this, Step::Gate);
    const std::optional<Outcome> refused = m_plan.beforeWrite(m_attempt->Record());
    Outcome said;
    if (refused) {
      said = *refused;
      // A refusal that names no failure is still one: nothing is written.
      if (said.Passed()) said.failure = Failure::NotStarted;
      m_attempt->SetOutcome(said);
    }
    m_observer.OnStepDone(*this, Step::Gate, said, m_attempt->Record());
    if (refused) return false;
  }
  if (m_plan.stop) {
    if (const std::optional<std::string> signal = m_plan.stop()) {
      Outcome interrupted;
      interrupted.failure = Failure::Interrupted;
      interrupted.detail = *signal;
      m_attempt->SetOutcome(interrupted);
      return false;
    }
  }
  // From here on a stop signal is held until the write has ended; false
  // when a signal has ended the run first.
  return m_attempt->EnterWrite();
}

void Run::Write(ImageBuffer* image) {
  ImageBuffer* use = image ? image : m_image;
  if (!use) {
    m_ownImage = std::make_unique<ImageBuffer>();
    use = m_ownImage.get();
  }
  m_attempt->Write(*use);
}

bool Run::StartWrite(const FirmwareInfo& info, ImageBuffer& image) {
  if (!Proceed(info)) return false;
  m_image = &image;
  return StartWorker([this] { Write(); });
}

bool Run::EnterWrite() { return m_attempt->EnterWrite(); }
Outcome Run::OutcomeSoFar() const { return m_attempt->OutcomeSoFar(); }

bool Run::StartWorker(std::function<void()> body) { return m_attempt->StartWorker(std::move(body)); }
void Run::JoinWorker() { m_attempt->JoinWorker(); }
bool Run::Writing() const { return m_attempt->WorkerRunning(); }
void Run::SetOutcome(const Outcome& outcome) { m_attempt->SetOutcome(outcome); }
bool Run::Interrupt(const std::string& signalName) { return m_attempt->Interrupt(signalName); }
void Run::NoteSignal(const std::string& name) { m_attempt->NoteSignal(name); }
std::optional<std::string> Run::Signal() const { return m_attempt->Signal(); }
bool Run::Cut() { return m_attempt->Cut(m_plan.deadlineDetail, m_plan.deadlineMessage); }
void Run::ReleaseAfterCut() { m_attempt->ReleaseAfterCut(); }
bool Run::Finish() { return m_attempt->Finish(); }
void Run::FinishTogether(const std::vector<Run*>& runs) {
  std::vector<Attempt*> attempts;
  attempts.reserve(runs.size());
  for (Run* run : runs) attempts.push_back(run->m_attempt.get());
  Attempt::FinishTogether(attempts);
}
bool Run::Finish(const Outcome& outcome) { return m_attempt->Finish(outcome); }
bool Run::Conclude() { return m_attempt->Conclude(); }
bool Run::Abandon() { return m_attempt->Abandon(); }
bool Run::Ended() const { return m_attempt->Ended(); }
RunRecord Run::Record() const { return m_attempt->Record(); }
CDevice* Run::Device() const { return m_attempt->Device(); }
bool Run::Skipped() const { return m_attempt->Skipped(); }

Identity Run::Identified() const {
  const Fingerprint& f = m_attempt->Identified();
  return Identity{f.known, f.serial, f.port};
}

}  // namespace flow
