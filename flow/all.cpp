#include "flow/all.h"

#include <algorithm>

#include "flow/policy.h"
#include "flow/steps.h"
#include "station/result_log.h"

namespace flow {

struct AllRun::Event {
  enum class Kind { StepDone, Progress, Done, Signal };
  Kind kind = Kind::Done;
  int board = 0;
  Step step = Step::Identify;
  Outcome outcome;
  RunRecord record;
  int written = 0;
  int total = 0;
  bool skipped = false;
  std::string signal;
};

// What a board's run tells goes to the runner's thread; its end (told
// where the fixture is reported) goes on at once.
class AllRun::BoardObserver : public RunObserver {
 public:
  BoardObserver(AllRun& all, int index) : m_all(all), m_index(index) {}
  void OnStepDone(Run&, Step step, const Outcome& outcome, const RunRecord& record) override {
    Event e;
    e.kind = Event::Kind::StepDone;
    e.board = m_index;
    e.step = step;
    e.outcome = outcome;
    e.record = record;
    m_all.Post(std::move(e));
  }
  void OnProgress(Run&, int written, int total) override {
    Event e;
    e.kind = Event::Kind::Progress;
    e.board = m_index;
    e.written = written;
    e.total = total;
    m_all.Post(std::move(e));
  }
  void OnEnd(Run&, const RunRecord& record, bool journaled) override {
    m_all.m_observer.OnBoardEnd(m_index, record, journaled);
  }

 private:
  AllRun& m_all;
  int m_index;
};

struct AllRun::Board {
  Board(AllRun& all, int index) : observer(all, index) {}
  BoardObserver observer;
  std::unique_ptr<Run> run;
  AllBoard facts;
  bool worker = false;  // its worker was started
};

AllRun::AllRun(AllPlan plan, AllObserver& observer) : m_plan(std::move(plan)), m_observer(observer) {
  // The lead run's deadline is the runner's (Expired); its texts are the plan's.
  Plan lead;
  lead.settings = m_plan.settings;
  lead.deadlineDetail = m_plan.deadlineDetail;
  lead.deadlineMessage = m_plan.deadlineMessage;
  m_lead = std::make_unique<Run>(std::move(lead), m_observer.Lead());
}

AllRun::~AllRun() {
  m_deadline.reset();
  for (auto& b : m_boards) b->run->JoinWorker();
}

void AllRun::Post(Event event) {
  {
    std::lock_guard lock(m_eventsMutex);
    m_events.push_back(std::move(event));
  }
  m_eventsCv.notify_one();
}

bool AllRun::Interrupt(const std::string& signalName) {
  if (m_lead->Interrupt(signalName)) return true;
  Event e;
  e.kind = Event::Kind::Signal;
  e.signal = signalName;
  Post(std::move(e));
  return false;
}

bool AllRun::Choose(Selection& selection) {
  std::vector<std::string> listed;
  std::string problem;
  if (!ReadSerialList(*m_plan.serialsPath, listed, problem)) {
    Outcome refusal;
    refusal.failure = Failure::Usage;
    refusal.message = problem;
    selection.refusal = refusal;
    return false;
  }
  std::vector<Choice> kept;
  for (const Choice& choice : selection.choices) {
    const std::optional<std::string> serial =
        choice.device ? ControllerOf(*choice.device, nullptr).usbSerial : std::nullopt;
    if (!choice.device || (serial && std::find(listed.begin(), listed.end(), *serial) != listed.end())) {
      kept.push_back(choice);
    } else {
      m_observer.OnLeftAlone(choice.device->m_strDevicePath, serial);
    }
  }
  selection.choices = kept;
  return true;
}

void AllRun::StartBoards(const Selection& selection, const SharedImage& image) {
  std::vector<AllBoard> facts;
  for (const Choice& choice : selection.choices) {
    const int index = static_cast<int>(m_boards.size());
    auto b = std::make_unique<Board>(*this, index);
    Plan plan;
    plan.settings = m_plan.settings;
    plan.beforeWrite = m_plan.beforeWrite;
    plan.deadlineDetail = m_plan.deadlineDetail;
    plan.deadlineMessage = m_plan.deadlineMessage;
    b->run = std::make_unique<Run>(std::move(plan), b->observer, choice.device);
    AllBoard& f = b->facts;
    f.wanted = choice.wanted;
    f.found = choice.device != nullptr;
    f.path = choice.device ? choice.device->m_strDevicePath : choice.wanted;
    f.productId = choice.device ? choice.device->m_wProductID : 0;
    f.packetsTotal = choice.device ? PacketCount(*choice.device) : 0;
    f.controller = b->run->Record().controller;
    b->run->UseImage(image);
    if (!choice.device) b->run->SetOutcome(NoControllerOutcome(choice, selection));
    facts.push_back(f);
    m_boards.push_back(std::move(b));
  }
  m_observer.OnBoards(facts);
  for (auto& bp : m_boards) {
    Board& b = *bp;
    const int index = static_cast<int>(&bp - m_boards.data());
    if (b.facts.found && image.outcome.Passed()) {
      Run* run = b.run.get();
      const FirmwareInfo* info = &image.info;
      b.worker = run->StartWorker([this, run, info, index] {
        // Refused by the model check, the station's policy or the gate, or
        // a dry run: nothing is sent.
        if (run->Identify().Passed() && run->Proceed(*info)) run->Write();
        Event done;
        done.board = index;
        done.outcome = run->OutcomeSoFar();
        done.skipped = run->Skipped();
        Post(std::move(done));
      });
    }
    if (!b.worker) {
      Event done;
      done.board = index;
      done.outcome = b.run->OutcomeSoFar();
      done.skipped = b.run->Skipped();
      Post(std::move(done));
    }
  }
}

void AllRun::Relay() {
  std::size_t pending = m_boards.size();
  bool announced = false;
  while (pending > 0) {
    Event e;
    {
      std::unique_lock lock(m_eventsMutex);
      m_eventsCv.wait(lock, [this] { return !m_events.empty(); });
      e = std::move(m_events.front());
      m_events.pop_front();
    }
    switch (e.kind) {
      case Event::Kind::StepDone:
        m_observer.OnBoardStepDone(e.board, e.step, e.outcome, e.record);
        break;
      case Event::Kind::Progress:
        m_observer.OnBoardProgress(e.board, e.written, e.total);
        break;
      case Event::Kind::Done:
        --pending;
        m_observer.OnBoardDone(e.board, e.outcome, e.skipped);
        break;
      case Event::Kind::Signal:
        if (!announced) m_observer.OnSignal(e.signal);
        announced = true;
        break;
    }
  }
}

AllReport AllRun::Report(bool cut) {
  AllReport report;
  report.cut = cut;
  report.signal = m_lead->Signal();
  // The boards' ends are written together: one write of the log, one
  // append to the journal (flow/record_batch.h).
  std::vector<Run*> runs;
  for (auto& b : m_boards) {
    if (report.signal) b->run->NoteSignal(*report.signal);
    runs.push_back(b->run.get());
  }
  Run::FinishTogether(runs);
  for (auto& b : m_boards) {
    const RunRecord r = b->run->Record();
    report.passed += r.passed ? 1 : 0;
    report.skipped += r.skipped ? 1 : 0;
    report.records.push_back(r);
    report.wanted.push_back(b->facts.wanted);
  }
  report.total = static_cast<int>(m_boards.size());
  g_nExitCode = report.AllPassed() ? 0 : 1;
  return report;
}

void AllRun::Expired() {
  std::unique_lock lock(m_reporting);
  if (m_reported) return;
  if (!m_writing) {
    lock.unlock();
    if (m_lead->Cut()) m_observer.Lead().OnDeadline(*m_lead, m_lead->Record());
    return;
  }
  m_reported = true;
  for (auto& b : m_boards) {
    if (b->run->Writing()) b->run->Cut();
  }
  m_observer.OnReport(Report(true));
}

RunEnd AllRun::Execute() {
  auto ended = [](bool here) { return here ? RunEnd::Ended : RunEnd::Elsewhere; };
  if (m_plan.deadline) m_deadline = std::make_unique<DeadlineWatch>(m_plan.deadline, [this] { Expired(); });
  Selection selection = Select(m_plan.request);
  if (selection.several || selection.refusal.failure == Failure::Usage) {
    if (!m_lead->Abandon()) return RunEnd::Elsewhere;
    m_observer.OnRefused(selection, selection.refusal);
    return RunEnd::Refused;
  }
  if (!selection.refusal.Passed()) return ended(m_lead->Finish(selection.refusal));
  if (m_plan.serialsPath) {
    if (!Choose(selection)) {
      if (!m_lead->Abandon()) return RunEnd::Elsewhere;
      m_observer.OnRefused(selection, selection.refusal);
      return RunEnd::Refused;
    }
    if (selection.choices.empty()) {
      Outcome none;
      none.failure = Failure::NoController;
      none.detail = "no attached controller has a serial that " + *m_plan.serialsPath + " lists";
      return ended(m_lead->Finish(none));
    }
  }
  // The image, once: every controller gets its own copy to merge into.
  // The lead run is told its steps; its record names no image (each
  // board's does).
  RunObserver& lead = m_observer.Lead();
  lead.OnStep(*m_lead, Step::LoadImage);
  m_image = LoadSharedImage(m_plan.source, m_plan.imagePath, m_plan.settings, true);
  Outcome loaded;
  if (!m_image->described) loaded = m_image->outcome;
  lead.OnStepDone(*m_lead, Step::LoadImage, loaded, m_lead->Record());
  if (m_image->described) {
    lead.OnStep(*m_lead, Step::CheckImage);
    m_observer.OnImage(*m_image->described);
    lead.OnStepDone(*m_lead, Step::CheckImage, m_image->outcome, m_lead->Record());
  }

  // From here on a stop signal is held until every write has ended.
  {
    std::lock_guard lock(m_reporting);
    if (!m_lead->EnterWrite()) return RunEnd::Elsewhere;
    m_writing = true;
    StartBoards(selection, *m_image);
  }
  Relay();
  {
    std::lock_guard lock(m_reporting);
    if (m_reported) return RunEnd::Elsewhere;  // the deadline is reporting and ending the process
    m_reported = true;
  }
  for (auto& b : m_boards) b->run->JoinWorker();
  m_observer.OnReport(Report(false));
  return RunEnd::Ended;
}

}  // namespace flow
