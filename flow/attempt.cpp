#include "flow/attempt.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "flow/gate.h"
#include "flow/record_batch.h"
#include "flow/system_journal.h"
#include "platform/profile.h"
#include "platform/who.h"
#include "station/paths.h"
#include "station/result_log.h"
#include "station/run_id.h"

namespace flow {

namespace {

// What to do about records that cannot be written: join the station's
// group, or see the owner of the file in the way.
std::string RecordAdvice(const std::string& file) {
  if (!platform::InGroup(kStationGroup))
    return std::string("; join group ") + kStationGroup + " to write boards here";
  const std::string owner = platform::OwnerOf(file);
  return owner.empty() ? std::string() : "; " + file + " is a file of user " + owner;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Who and where, asked of the system once per process.
const std::string& Host() {
  static const std::string host = platform::HostName();
  return host;
}

const std::string& User() {
  static const std::string user = platform::UserName();
  return user;
}

}  // namespace

Attempt::Attempt(CDevice* device, AttemptObserver& observer, AttemptSettings settings)
    : m_device(nullptr), m_observer(observer), m_settings(std::move(settings)) {
  m_record.runId = NewRunId();
  m_record.toolVersion = ToolVersion();
  m_record.frontEnd = m_settings.frontEnd;
  m_record.host = Host();
  m_record.user = User();
  m_record.tags = m_settings.tags;
  m_record.forced = m_settings.forced;
  m_record.allowOlder = m_settings.versionPolicy.allowOlder;
  m_record.reinstall = m_settings.versionPolicy.reinstall;
  m_record.dryRun = m_settings.dryRun;
  SetDevice(device);
}

// Destroying a std::thread that is still joinable terminates the process, and the worker uses this
// object's members, so destruction waits for it.
Attempt::~Attempt() { JoinWorker(); }

void Attempt::SetDevice(CDevice* device) {
  std::lock_guard lock(m_mutex);
  m_device = device;
  if (device) {
    m_record.controller = ControllerOf(*device, nullptr, &m_settings.slotMap);
  } else {
    m_record.controller.reset();
  }
}

void Attempt::SetListedController(const RunController& controller) {
  std::lock_guard lock(m_mutex);
  m_record.controller = controller;
}

// Outcome and record copy are taken under one lock, so they belong together. The observer is
// called after unlocking because it may call back into Record() or OutcomeSoFar(), which would
// deadlock on the non-recursive mutex.
void Attempt::Done(Step step, const Outcome& outcome) {
  RunRecord record;
  {
    std::lock_guard lock(m_mutex);
    m_outcome = outcome;
    record = m_record;
  }
  m_observer.OnStepDone(*this, step, outcome, record);
}

Outcome Attempt::Identify() {
  m_observer.OnStep(*this, Step::Identify);
  Outcome outcome;
  if (!m_device) {
    outcome.failure = Failure::NoController;
    Done(Step::Identify, outcome);
    return outcome;
  }
  // Runs without m_mutex, so other threads can still read the record during the controller
  // exchange.
  const StartResult start = IdentifyController(*m_device, m_lock, m_settings.waitForLock);
  m_identified = start.fingerprint;
  {
    std::lock_guard lock(m_mutex);
    m_record.controller = ControllerOf(*m_device, &start, &m_settings.slotMap);
    m_record.packetsTotal = PacketCount(*m_device);
    // When the controller is busy, the two lock fields keep their previous values; otherwise an
    // empty lockProblem is recorded as a lock that was obtained.
    if (start.outcome.failure != Failure::ControllerBusy) {
      m_record.deviceLocked = start.lockProblem.empty();
      m_record.deviceLockProblem = start.lockProblem;
    }
  }
  Done(Step::Identify, start.outcome);
  return start.outcome;
}

Failure Attempt::LoadImage(ImageSource source, const std::string& path, ImageBuffer& image,
                           std::int32_t& imageLen) {
  m_observer.OnStep(*this, Step::LoadImage);
  Outcome outcome;
  ImageFileFacts whole;
  outcome.failure = flow::LoadImage(source, path, image, imageLen, &whole);
  {
    std::lock_guard lock(m_mutex);
    m_file = whole;
    // Only an image that loaded is named in the record.
    if (outcome.Passed()) {
      // The header has not been scanned yet, so an empty result stands in; CheckImage describes
      // the image again with the real one.
      m_record.image = DescribeImage(source, path, image, imageLen, HeaderScanResult{}, &m_file);
    } else {
      m_record.image.reset();
    }
  }
  m_source = source;
  m_path = path;
  Done(Step::LoadImage, outcome);
  return outcome.failure;
}

ImageCheck Attempt::CheckImage(const ImageBuffer& image, std::int32_t imageLen, FirmwareInfo& info) {
  m_observer.OnStep(*this, Step::CheckImage);
  ImageCheck check = flow::CheckImage(image, imageLen, info);
  std::string sha256;
  {
    std::lock_guard lock(m_mutex);
    m_record.image = DescribeImage(m_source, m_path, image, imageLen, check.header, &m_file);
    if (check.header.found) NoteModelMatchLocked(info);
    sha256 = m_record.image->sha256;
  }
  Outcome outcome;
  outcome.failure = check.failure;
  if (outcome.Passed()) {
    outcome = CheckApprovedImage(m_settings.approvedImages, m_settings.approvedRootOnly, sha256);
    check.failure = outcome.failure;
  }
  Done(Step::CheckImage, outcome);
  return check;
}

VersionDecision Attempt::CheckVersion(const FirmwareInfo& info) {
  m_observer.OnStep(*this, Step::CheckVersion);
  Outcome outcome;
  VersionDecision decision = VersionDecision::Write;
  if (m_device) {
    const FirmwareVersion image = ImageVersion(info);
    const FirmwareVersion board = BoardVersion(m_device->m_FirmwareIdentity);
    const VersionOrder order = CompareVersions(image, board);
    decision = DecideVersion(m_settings.versionPolicy, order);
    if (decision == VersionDecision::Refuse) {
      outcome.failure = Failure::ImageOlder;
      outcome.detail = "image " + image.text + ", controller " + board.text;
    }
    std::lock_guard lock(m_mutex);
    m_record.versionCheck = RunVersionCheck{
        image.text,   board.text,          VersionOrderName(order), VersionDecisionName(decision),
        info.Build(), m_device->m_wFwBuild};
    m_skipped = decision == VersionDecision::Skip;
  }
  Done(Step::CheckVersion, outcome);
  return decision;
}

Outcome Attempt::CheckGate(const FirmwareInfo& info) {
  if (!m_settings.gate.Set()) return Outcome{};
  m_observer.OnStep(*this, Step::CheckGate);
  GateBoard board;
  board.dryRun = m_settings.dryRun;
  if (m_device) {
    board.path = m_device->m_strDevicePath;
    board.serial = m_identified.serial;
    board.port = m_identified.port;
    // The slot as a fixture shows it: its label ([Slots]), else the port.
    board.slot = SlotOfPort(m_settings.slotMap, m_identified.port);
    if (board.slot.empty()) board.slot = m_identified.port;
    char model[8];
    std::snprintf(model, sizeof model, "%04X", m_device->m_wProductID);
    board.model = model;
    board.firmwareBefore = BoardVersion(m_device->m_FirmwareIdentity).text;
  }
  board.imageVersion = ImageVersion(info).text;
  {
    std::lock_guard lock(m_mutex);
    if (m_record.image) board.imageSha256 = m_record.image->sha256;
  }
  const GateDecision decision = AskGate(m_settings.gate, board);
  {
    std::lock_guard lock(m_mutex);
    if (m_phase != Phase::Ended) m_record.gate = decision.check;
  }
  Done(Step::CheckGate, decision.outcome);
  return decision.outcome;
}

bool Attempt::Skipped() const {
  std::lock_guard lock(m_mutex);
  return m_skipped;
}

void Attempt::UseImage(const std::optional<RunImage>& image, const Outcome& outcome) {
  std::lock_guard lock(m_mutex);
  m_record.image = image;
  m_outcome = outcome;
}

// The caller holds m_mutex. The match is noted whatever the modelCheck setting is, so even with
// Off the record can show a mismatch; if a precondition is lacking, modelMatch is left as it was.
void Attempt::NoteModelMatchLocked(const FirmwareInfo& info) {
  if (!m_record.image || !m_record.image->HeaderFound() || !m_device || m_device->m_nFirmwareSize <= 0)
    return;
  m_record.image->modelMatch = CheckImageForModel(info, *m_device).Passed();
}

Outcome Attempt::CheckModel(const FirmwareInfo& info) {
  m_observer.OnStep(*this, Step::CheckModel);
  {
    std::lock_guard lock(m_mutex);
    NoteModelMatchLocked(info);
  }
  Outcome outcome;
  if (m_device && m_settings.modelCheck != ModelCheck::Off) outcome = CheckImageForModel(info, *m_device);
  // --force: written anyway; the observer has the detail to warn with.
  Outcome reported = outcome;
  // Under Warn a mismatch splits in two: `reported` keeps the failure for the observer, while
  // `outcome` becomes a pass for the caller.
  if (!outcome.Passed() && m_settings.modelCheck == ModelCheck::Warn) outcome = Outcome{};
  Done(Step::CheckModel, reported);
  // Done has just stored the mismatch as the outcome so far; it is replaced with the pass, or an
  // attempt ending here would be recorded as a model mismatch.
  if (!reported.Passed() && m_settings.modelCheck == ModelCheck::Warn) {
    std::lock_guard lock(m_mutex);
    m_outcome = outcome;
  }
  return outcome;
}

// Testing and changing the phase under one lock settles the race with Interrupt: either the signal
// ends the attempt first and this returns false, or the write owns the phase and the signal is
// only noted. Write does not check the phase itself.
bool Attempt::EnterWrite() {
  std::lock_guard lock(m_mutex);
  if (m_phase != Phase::Preparing) return false;
  m_phase = Phase::Writing;
  return true;
}

WriteResult Attempt::Write(ImageBuffer& image) {
  m_observer.OnStep(*this, Step::Write);
  WriteResult result;
  if (!m_device) {
    result.outcome.failure = Failure::NoController;
    Done(Step::Write, result.outcome);
    return result;
  }
  m_device->m_wProgress.store(0, std::memory_order_relaxed);
  const auto writeStart = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(m_mutex);
    m_record.writeStarted = true;
    m_record.packetsTotal = PacketCount(*m_device);
    m_writeStart = writeStart;
  }
  // Each packet the controller takes is told from here, the writing thread.
  const int total = PacketCount(*m_device);
  m_device->m_fnPacketTaken = [this, total](int written) { m_observer.OnProgress(*this, written, total); };
  result = WriteController(*m_device, image, m_identified, [this](bool calibrationMerged) {
    RunRecord started;
    {
      std::lock_guard lock(m_mutex);
      m_record.calibrationMerged = calibrationMerged;
      m_record.durationSeconds = SecondsSince(m_settings.start);
      started = m_record;
    }
    // One time for the file's copy and the system log's, so they are the same line.
    if (!started.timeUtcMs) started.timeUtcMs = CurrentUtcMs();
    // Elsewhere a record that cannot be appended does not hold up the
    // write: the final one is tried again, and the front end says when it
    // fails. A station writes no board it cannot record. The records of
    // writes starting together are appended together (station/
    // record_batch.h), so no write's first packet waits for the others'.
    RecordRequest request;
    request.kind = JournalRecord::Started;
    request.record = started;
    request.journalPath = m_settings.journalPath;
    request.journalOnly = m_settings.journalOnly;
    request.checkLog = m_settings.requireRecords;
    StartedRecords().Commit(request);
    started = request.record;
    const bool journaled = request.journalWritten;
    {
      std::lock_guard lock(m_mutex);
      m_startedJournaled = journaled;
    }
    Outcome go;
    if (m_settings.requireRecords) {
      std::optional<std::string> problem;
      if (!journaled) {
        problem = "the journal " + m_settings.journalPath + " cannot be appended to (" +
                  request.journalProblem + ")";
      } else if (request.logProblem) {
        problem = "the result log cannot be written (" + *request.logProblem + ")";
      }
      if (problem) {
        go.failure = Failure::NotRecorded;
        go.detail = *problem + RecordAdvice(journaled ? g_strLogPath : m_settings.journalPath);
      }
    }
    // The write goes on: the system's log gets the started record too, only
    // queued, so it never holds up the write.
    if (go.Passed()) PostToSystemJournal(started, JournalRecord::Started);
    return go;
  });
  m_device->m_fnPacketTaken = nullptr;
  const double seconds = SecondsSince(writeStart);
  m_lock.Release();  // the write has closed the controller
  {
    std::lock_guard lock(m_mutex);
    // A write a deadline cut keeps the record the cut ended (and journaled).
    if (m_phase != Phase::Ended) {
      m_record.calibrationMerged = result.calibrationMerged;
      m_record.packetsWritten = result.packetsWritten;
      m_record.writeDurationSeconds = seconds;
      m_wrote = result.writeResult != 0;
    }
  }
  Done(Step::Write, result.outcome);
  return result;
}

// An earlier worker must have been joined, since assigning to a joinable std::thread terminates
// the process; so does an exception that escapes `body`.
bool Attempt::StartWorker(std::function<void()> body) {
  m_workerDone.store(false, std::memory_order_relaxed);
  try {
    m_worker = std::thread([this, body = std::move(body)] {
      body();
      // The release store pairs with the acquire loads in WorkerRunning and Cut: a thread that
      // sees true also sees everything the body wrote.
      m_workerDone.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    // Nothing has been sent to the controller by this attempt's worker.
    Outcome outcome;
    outcome.failure = Failure::NoThread;
    SetOutcome(outcome);
    return false;
  }
  return true;
}

void Attempt::JoinWorker() {
  if (m_worker.joinable()) m_worker.join();
}

// Reads the device's atomic counter without the mutex, which is why Cut may call it while holding
// that lock. PacketsTotal takes the mutex, so Cut reads the record's field directly instead.
int Attempt::PacketsWritten() const {
  return m_device ? m_device->m_wProgress.load(std::memory_order_relaxed) : 0;
}

void Attempt::SetOutcome(const Outcome& outcome) {
  std::lock_guard lock(m_mutex);
  m_outcome = outcome;
}

Outcome Attempt::OutcomeSoFar() const {
  std::lock_guard lock(m_mutex);
  return m_outcome;
}

void Attempt::NoteSignal(const std::string& name) {
  std::lock_guard lock(m_mutex);
  if (!m_record.signal) m_record.signal = name;
}

std::optional<std::string> Attempt::Signal() const {
  std::lock_guard lock(m_mutex);
  return m_record.signal;
}

// The signal is noted in every phase, even when the result is false; only the first name is kept.
bool Attempt::Interrupt(const std::string& signalName) {
  std::unique_lock lock(m_mutex);
  if (!m_record.signal) m_record.signal = signalName;
  if (m_phase != Phase::Preparing) return false;  // held until the write ends, or already ending
  m_outcome = Outcome{};
  m_outcome.failure = Failure::Interrupted;
  m_outcome.detail = signalName;
  // The main thread may be in the middle of a controller exchange: the lock
  // stays held, and the caller ends the process.
  FinishLocked(lock);
  return true;
}

bool Attempt::Cut(const std::string& limit, const std::string& beforeMessage) {
  std::unique_lock lock(m_mutex);
  if (m_phase == Phase::Ended) return false;
  // A worker that has returned has its outcome; only one still running is
  // cut short.
  if (!(WorkerStarted() && m_workerDone.load(std::memory_order_acquire))) {
    Outcome cut;
    cut.failure = Failure::WriteFail;
    cut.status = platform::HidStatus::TimedOut;
    if (m_record.writeStarted) {
      // The packets the controller took, never more than the total; the
      // one on its way, if any, is neither taken nor refused.
      const int total = m_record.packetsTotal;
      const int taken = std::min(PacketsWritten(), total);
      const int inFlight = m_device ? m_device->m_wInFlight.load(std::memory_order_relaxed) : 0;
      m_record.packetsWritten = taken;
      m_record.writeDurationSeconds = SecondsSince(m_writeStart);
      if (total > 0 && taken >= total) {
        // Every packet was taken before the deadline: the board is
        // written, only its close was still to come.
        m_wrote = true;
        m_outcome = Outcome{};
        return FinishLocked(lock);
      }
      if (inFlight > 0) m_record.packetInFlight = inFlight;
      cut.packet = inFlight > 0 ? inFlight : taken + 1;
      cut.packets = total;
      cut.detail = limit;
    } else {
      cut.message = beforeMessage;
      cut.detail = limit + " before the write";
    }
    m_outcome = cut;
  }
  return FinishLocked(lock);
}

void Attempt::ReleaseAfterCut() {
  JoinWorker();
  m_lock.Release();
}

bool Attempt::Finish(const Outcome& outcome) {
  std::unique_lock lock(m_mutex);
  if (m_phase == Phase::Ended) return false;
  m_outcome = outcome;
  // Finish() locks the mutex again, so it must be free here. If another thread ends the attempt in
  // between, Finish() returns false.
  lock.unlock();
  return Finish();
}

bool Attempt::Finish() {
  {
    std::unique_lock lock(m_mutex);
    // A concluded attempt (its result shown) still has its result line to write.
    if (m_phase == Phase::Ended) return m_concluded && !m_logged ? LogConcludedLocked(lock) : false;
  }
  JoinWorker();
  m_lock.Release();
  std::unique_lock lock(m_mutex);
  return FinishLocked(lock);
}

// With the phase at Ended, a later Finish, Cut or Interrupt returns false and writes nothing.
bool Attempt::Abandon() {
  std::lock_guard lock(m_mutex);
  if (m_phase == Phase::Ended) return false;
  m_phase = Phase::Ended;
  return true;
}

bool Attempt::Ended() const {
  std::lock_guard lock(m_mutex);
  return m_phase == Phase::Ended;
}

bool Attempt::FinishLocked(std::unique_lock<std::mutex>& lock) {
  if (m_phase == Phase::Ended) return false;
  m_phase = Phase::Ended;
  RecordRequest request = EndingLocked(true);
  EndRecords().Commit(request);
  TakeEndingLocked(request);
  const RunRecord record = m_record;
  lock.unlock();
  m_observer.OnEnd(*this, record, record.journalWritten);
  return true;
}

void Attempt::FinishTogether(const std::vector<Attempt*>& attempts) {
  std::vector<Attempt*> ending;
  for (Attempt* a : attempts) {
    bool concluded = false;
    {
      std::lock_guard lock(a->m_mutex);
      if (a->m_phase == Phase::Ended) {
        concluded = a->m_concluded && !a->m_logged;
        if (!concluded) continue;
      }
    }
    if (concluded) {
      a->Finish();  // its result line, on its own
      continue;
    }
    a->JoinWorker();
    a->m_lock.Release();
    ending.push_back(a);
  }
  // Each record stays locked from its ending to its writing, as Finish
  // keeps it.
  std::vector<std::unique_lock<std::mutex>> locks;
  std::vector<Attempt*> ended;
  std::vector<RecordRequest> requests;
  requests.reserve(ending.size());
  for (Attempt* a : ending) {
    std::unique_lock lock(a->m_mutex);
    if (a->m_phase == Phase::Ended) continue;  // ended meanwhile (a signal, the deadline)
    a->m_phase = Phase::Ended;
    requests.push_back(a->EndingLocked(true));
    ended.push_back(a);
    locks.push_back(std::move(lock));
  }
  std::vector<RecordRequest*> batch;
  for (RecordRequest& r : requests) batch.push_back(&r);
  EndRecords().Commit(batch);
  std::vector<RunRecord> records;
  for (std::size_t i = 0; i < ended.size(); ++i) {
    ended[i]->TakeEndingLocked(requests[i]);
    records.push_back(ended[i]->m_record);
  }
  locks.clear();
  for (std::size_t i = 0; i < ended.size(); ++i)
    ended[i]->m_observer.OnEnd(*ended[i], records[i], records[i].journalWritten);
}

RecordRequest Attempt::EndingLocked(bool logged) {
  // A run whose write never happened and that did not fail on its own (the
  // operator left the window) is still a Fail; say why.
  Outcome outcome = m_outcome;
  // A board the version policy skips, and a dry run, were never meant to
  // be written: no result line, as no write happened.
  const bool noWrite = outcome.Passed() && (m_skipped || m_settings.dryRun);
  if (outcome.Passed() && !m_wrote && !noWrite) outcome.failure = Failure::NotStarted;
  SetEnding(m_record, outcome);
  m_record.skipped = noWrite && m_skipped;
  if (m_record.skipped) {
    m_record.passed = false;
    m_record.message =
        "Not written: the controller has the image's version already, and this station skips "
        "such boards";
  }
  m_record.durationSeconds = SecondsSince(m_settings.start);
  m_record.logPath = g_strLogPath;
  m_record.journalPath = m_settings.journalPath;
  if (!m_record.timeUtcMs) m_record.timeUtcMs = CurrentUtcMs();
  if (noWrite || m_settings.dryRun) g_nExitCode = outcome.Passed() ? 0 : 1;
  // The result line first (it is what a station trusts), then the system's
  // copy, so that the file's record can say whether it got there.
  RecordRequest request;
  request.kind = JournalRecord::Final;
  request.record = m_record;
  request.resultLine = logged && !noWrite && !m_settings.dryRun;
  request.systemLog = true;
  request.journalPath = m_settings.journalPath;
  request.journalOnly = m_settings.journalOnly;
  return request;
}

void Attempt::TakeEndingLocked(const RecordRequest& request) {
  m_record = request.record;
  m_record.journalWritten = request.journalWritten;
  m_record.journalProblem = request.journalProblem;
}

bool Attempt::Conclude() {
  {
    std::lock_guard lock(m_mutex);
    if (m_phase == Phase::Ended) return false;
  }
  JoinWorker();
  m_lock.Release();
  std::lock_guard lock(m_mutex);
  if (m_phase == Phase::Ended) return false;
  m_phase = Phase::Ended;
  m_concluded = true;
  RecordRequest request = EndingLocked(false);
  EndRecords().Commit(request);
  TakeEndingLocked(request);
  return true;
}

bool Attempt::LogConcludedLocked(std::unique_lock<std::mutex>& lock) {
  m_logged = true;
  RecordRequest request;
  request.kind = JournalRecord::Logged;
  request.record = m_record;
  request.record.timeUtcMs = CurrentUtcMs();
  request.resultLine = true;
  request.journalPath = m_settings.journalPath;
  request.journalOnly = m_settings.journalOnly;
  EndRecords().Commit(request);
  m_record.logKey = request.record.logKey;
  m_record.logWritten = request.record.logWritten;
  m_record.logProblem = request.record.logProblem;
  if (!request.journalWritten) {
    m_record.journalWritten = false;
    m_record.journalProblem = request.journalProblem;
  }
  const RunRecord record = m_record;
  lock.unlock();
  m_observer.OnEnd(*this, record, record.journalWritten);
  return true;
}

bool Attempt::StartedJournaled() const {
  std::lock_guard lock(m_mutex);
  return m_startedJournaled;
}

RunRecord Attempt::Record() const {
  std::lock_guard lock(m_mutex);
  return m_record;
}

}  // namespace flow
