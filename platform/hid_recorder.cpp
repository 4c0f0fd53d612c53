/*
 * Passes HID calls on to the wrapped backend, gathers arguments, timing and result in an Event,
 * and appends the formatted line to a buffer in memory. The writer thread, Flush and Finish drain
 * that buffer through WritePending, which alone writes the lines after the header. m_mutex guards
 * the shared state for short moments, while m_writeMutex keeps batches in order and the file open
 * during a write; where both are held, m_writeMutex is taken first. HidRecordingScope installs a
 * recorder once it has started, and takes it out again before finishing it.
 */
#include "platform/hid_recorder.h"

#include <utility>

#include "platform/caller_file.h"

namespace platform {

using recording::Event;

RecordingHid::RecordingHid(IHid& inner) : ForwardingHid(inner) {}

// A second Finish does no harm: the writer is no longer joinable and m_file is null, so only the
// stored result is returned.
RecordingHid::~RecordingHid() {
  std::string ignored;
  Finish(ignored);
}

bool RecordingHid::Start(const std::string& file, const std::string& program, const std::string& version,
                         std::string& error) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // m_stop stays true after Finish, so a recorder serves for one recording. A Start that failed
  // sets none of the three and may be tried again.
  if (m_file || m_stop || m_writer.joinable()) {
    error = "the recording has started already";
    return false;
  }
  m_file = OpenRecordingFile(file, error);
  if (!m_file) return false;
  Event header;
  header.kind = recording::kHeader;
  header.schema = recording::kSchema;
  header.program = program;
  header.version = version;
  header.system = SystemDescription();
  const std::string line = recording::FormatEvent(header) + "\n";
  // The header is flushed while m_mutex is still held, so it is the first line, and a file that
  // cannot be written shows here rather than in the writer thread.
  if (std::fwrite(line.data(), 1, line.size(), m_file) != line.size() || std::fflush(m_file) != 0) {
    std::fclose(m_file);
    m_file = nullptr;
    error = "cannot write the recording " + file;
    return false;
  }
  m_writer = std::thread([this] { WriterLoop(); });
  return true;
}

bool RecordingHid::Finish(std::string& error) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set under the mutex, so the writer cannot miss the wake-up between testing m_stop and going
    // to sleep.
    m_stop = true;
  }
  m_wake.notify_all();
  // Joined without holding m_mutex, which the writer needs to leave its loop. The WritePending
  // after it picks up lines appended since the writer's last batch.
  if (m_writer.joinable()) m_writer.join();
  WritePending();
  // With both mutexes held, no batch can be using the file while it is closed.
  std::lock_guard<std::mutex> writing(m_writeMutex);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_file) {
    if (std::fclose(m_file) != 0) m_failed = true;
    m_file = nullptr;
  }
  // m_failed is never cleared: one failed batch makes the result false even if later batches were
  // written.
  if (m_failed) error = "the recording could not be written whole";
  return !m_failed;
}

void RecordingHid::Flush() { WritePending(); }

void RecordingHid::WriterLoop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stop) {
    // Returns after kFlushInterval or as soon as m_stop is set. The lock is then released because
    // WritePending takes m_mutex itself, and holding it through the write would stall the recorded
    // calls.
    m_wake.wait_for(lock, kFlushInterval, [this] { return m_stop; });
    lock.unlock();
    WritePending();
    lock.lock();
  }
}

bool RecordingHid::WritePending() {
  // One writer at a time, so that batches reach the file in their order;
  // the calls only wait for the moment the buffer is swapped.
  std::lock_guard<std::mutex> writing(m_writeMutex);
  std::string batch;
  std::FILE* file = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    batch.swap(m_pending);
    // The pointer is used after m_mutex is released; m_writeMutex, still held, keeps Finish from
    // closing the file meanwhile.
    file = m_file;
  }
  if (batch.empty() || !file) return true;
  const bool ok = std::fwrite(batch.data(), 1, batch.size(), file) == batch.size() && std::fflush(file) == 0;
  if (!ok) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failed = true;
  }
  return ok;
}

std::int64_t RecordingHid::Now() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m_origin)
      .count();
}

template <class Call>
HidStatus RecordingHid::Timed(Event& e, Call&& call) {
  // Times count from m_origin, set when the recorder is constructed, not from Start. A call
  // entered at 1500 and back at 1820 gets t = 1500 and us = 320.
  e.t = Now();
  const HidStatus status = call();
  e.us = Now() - e.t;
  e.status = HidStatusName(status);
  return status;
}

// Lines stand in the order the calls finished, not began: a call with t = 100 and us = 500 comes
// after another thread's call with t = 200 and us = 50. Formatting happens before the lock, so
// threads wait only for the append.
void RecordingHid::Append(const Event& event) {
  std::string line = recording::FormatEvent(event);
  line += '\n';
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_file) return;  // not started, or finished: calls pass through unrecorded
  m_pending += line;
}

// Returns 0 for a handle that is not in m_open, which FormatEvent leaves out of the line. It locks
// m_mutex itself, so the caller must not hold it.
int RecordingHid::NumberOf(HidHandle handle, std::string* path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_open.find(handle);
  if (it == m_open.end()) return 0;
  if (path) *path = it->second.path;
  return it->second.number;
}

HidStatus RecordingHid::Enumerate(std::vector<std::string>& paths) {
  Event e;
  e.kind = recording::kEnumerate;
  const HidStatus status = Timed(e, [&] { return m_inner.Enumerate(paths); });
  e.paths = paths;
  Append(e);
  return status;
}

template <class Call>
HidStatus RecordingHid::RecordOpen(const std::string& path, HidHandle& handle, Call&& open) {
  Event e;
  e.kind = recording::kOpen;
  const HidStatus status = Timed(e, open);
  e.path = path;
  // Only a successful open takes a number: if the second of three opens fails, the others get 1
  // and 2, and the failed one's line has no handle.
  if (status && handle != kInvalidHidHandle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    e.handle = ++m_opens;
    m_open[handle] = Open{e.handle, path, {}, false};
  }
  Append(e);
  return status;
}

HidStatus RecordingHid::OpenPath(const std::string& path, HidHandle& handle) {
  return RecordOpen(path, handle, [&] { return m_inner.OpenPath(path, handle); });
}

HidStatus RecordingHid::OpenPathToQuery(const std::string& path, HidHandle& handle) {
  return RecordOpen(path, handle, [&] { return m_inner.OpenPathToQuery(path, handle); });
}

HidStatus RecordingHid::GetAttributes(HidHandle handle, HidAttributes& out) {
  Event e;
  e.kind = recording::kAttributes;
  const HidStatus status = Timed(e, [&] { return m_inner.GetAttributes(handle, out); });
  e.handle = NumberOf(handle);
  if (status) {
    e.hasAttributes = true;
    e.attributes = out;
    // Kept with the open handle so that GetDetails can write the interface line without asking the
    // backend again.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (auto it = m_open.find(handle); it != m_open.end()) {
      it->second.attributes = out;
      it->second.hasAttributes = true;
    }
  }
  Append(e);
  return status;
}

HidStatus RecordingHid::GetPathAttributes(const std::string& path, HidAttributes& out) {
  Event e;
  e.kind = recording::kPathAttributes;
  const HidStatus status = Timed(e, [&] { return m_inner.GetPathAttributes(path, out); });
  e.path = path;
  if (status) {
    e.hasAttributes = true;
    e.attributes = out;
  }
  Append(e);
  return status;
}

HidStatus RecordingHid::GetDetails(HidHandle handle, HidDetails& out) {
  Event e;
  e.kind = recording::kDetails;
  const HidStatus status = Timed(e, [&] { return m_inner.GetDetails(handle, out); });
  e.handle = NumberOf(handle);
  if (status) {
    e.hasDetails = true;
    e.details = out;
  }
  Append(e);
  if (!status) return status;
  // The first time a path's identity and details are both known, one line
  // says what the interface is, for the reader and for the replay.
  Event described;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_open.find(handle);
    // The insert comes last on purpose: a path is marked as described only once its attributes are
    // known. If details are read before attributes, the interface line waits for a later
    // GetDetails.
    if (it == m_open.end() || !it->second.hasAttributes || !m_described.insert(it->second.path).second)
      return status;
    described.kind = recording::kInterface;
    described.t = e.t;
    described.path = it->second.path;
    described.hasAttributes = true;
    described.attributes = it->second.attributes;
    described.hasDetails = true;
    described.details = out;
  }
  Append(described);
  return status;
}

HidStatus RecordingHid::GetPathDetails(const std::string& path, HidDetails& out) {
  Event e;
  e.kind = recording::kPathDetails;
  const HidStatus status = Timed(e, [&] { return m_inner.GetPathDetails(path, out); });
  e.path = path;
  if (status) {
    e.hasDetails = true;
    e.details = out;
  }
  Append(e);
  return status;
}

HidStatus RecordingHid::GetFeature(HidHandle handle, std::uint8_t* buf, std::size_t len) {
  Event e;
  e.kind = recording::kGet;
  // Read before the call, because the backend puts its reply into the same buffer. A null or empty
  // buffer is recorded as report 0.
  e.report = buf && len ? buf[0] : 0;
  e.length = len;
  const HidStatus status = Timed(e, [&] { return m_inner.GetFeature(handle, buf, len); });
  e.handle = NumberOf(handle);
  if (status && buf) e.received.assign(buf, buf + len);
  Append(e);
  return status;
}

HidStatus RecordingHid::SetFeature(HidHandle handle, const std::uint8_t* buf, std::size_t len) {
  Event e;
  e.kind = recording::kSet;
  e.report = buf && len ? buf[0] : 0;
  e.length = len;
  // Copied before Timed starts its clock, so the copy does not count in the call's duration.
  if (buf) e.sent.assign(buf, buf + len);
  const HidStatus status = Timed(e, [&] { return m_inner.SetFeature(handle, buf, len); });
  e.handle = NumberOf(handle);
  Append(e);
  return status;
}

void RecordingHid::Close(HidHandle handle) {
  Event e;
  e.kind = recording::kClose;
  e.t = Now();
  {
    // The entry is removed before the backend closes the handle. Afterwards the system may give
    // the same value to an open on another thread, whose new entry would then be erased here.
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_open.find(handle);
    if (it != m_open.end()) {
      e.handle = it->second.number;
      m_open.erase(it);
    }
  }
  m_inner.Close(handle);
  e.us = Now() - e.t;
  // A handle without a number is still closed by the backend but leaves no line.
  if (e.handle > 0) Append(e);
}

HidStatus RecordingHid::TakeDeviceLock(const std::string& path, HidLock& lock, std::string& why) {
  Event e;
  e.kind = recording::kLock;
  const HidStatus status = Timed(e, [&] { return m_inner.TakeDeviceLock(path, lock, why); });
  e.path = path;
  if (status && lock != kNoHidLock) {
    // Remembers the path because UnlockDevice is given only the lock.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_locks[lock] = path;
  }
  Append(e);
  return status;
}

void RecordingHid::UnlockDevice(HidLock lock) {
  Event e;
  e.kind = recording::kUnlock;
  e.t = Now();
  {
    // Forgotten before the release, as in Close, so that a reused lock value cannot lose its new
    // entry.
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_locks.find(lock);
    if (it != m_locks.end()) {
      e.path = it->second;
      m_locks.erase(it);
    }
  }
  m_inner.UnlockDevice(lock);
  e.us = Now() - e.t;
  if (!e.path.empty()) Append(e);
}

namespace {
// The recording a scope has installed, for FlushHidRecording.
std::mutex g_activeMutex;
RecordingHid* g_active = nullptr;
}  // namespace

// g_activeMutex is held for the whole flush, so End cannot destroy the recorder while it is in use
// here.
void FlushHidRecording() {
  std::lock_guard<std::mutex> lock(g_activeMutex);
  if (g_active) g_active->Flush();
}

HidRecordingScope::~HidRecordingScope() {
  std::string ignored;
  End(ignored);
}

bool HidRecordingScope::Begin(const std::string& file, const std::string& program, const std::string& version,
                              std::string& error) {
  if (m_recorder) {
    error = "a recording is running already";
    return false;
  }
  auto recorder = std::make_unique<RecordingHid>(Hid());
  // Started before it is installed: on failure the local recorder is destroyed and the current
  // backend stays in place.
  if (!recorder->Start(file, program, version, error)) return false;
  m_recorder = std::move(recorder);
  m_previous = SetHid(m_recorder.get());
  std::lock_guard<std::mutex> lock(g_activeMutex);
  g_active = m_recorder.get();
  return true;
}

bool HidRecordingScope::End(std::string& error) {
  if (!m_recorder) return true;
  // The order matters: new calls go to the previous backend first, then FlushHidRecording loses
  // sight of the recorder, and only then is it finished and destroyed.
  SetHid(m_previous);
  {
    std::lock_guard<std::mutex> lock(g_activeMutex);
    g_active = nullptr;
  }
  const bool ok = m_recorder->Finish(error);
  m_recorder.reset();
  return ok;
}

}  // namespace platform
