// A recording of every HID call: a ForwardingHid that hands each call to
// the backend it wraps and writes the call and its result as a line of the
// recording format (hid_recording.h) to a file. A call it does not record
// still reaches the backend as it came: the recorder never changes what a
// run does.
//
// The calls of the firmware write are paced by the program's own pauses,
// so the recorder must not add to them: a call only formats its line and
// appends it to a buffer in memory; a writer thread of the recorder takes
// the buffer and writes it to the file every kFlushInterval, and at the
// end. A program that dies loses at most that last interval's lines.
//
// Thread-safe: the --all front end calls it from one thread per controller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/forwarding_hid.h"
#include "platform/hid.h"
#include "platform/hid_recording.h"

namespace platform {

class RecordingHid final : public ForwardingHid {
 public:
  static constexpr std::chrono::milliseconds kFlushInterval{200};

  // Wraps `inner` (not owned; it must outlive the recorder). Call Start
  // before installing it.
  explicit RecordingHid(IHid& inner);
  // Writes what is left and closes the file.
  ~RecordingHid() override;
  RecordingHid(const RecordingHid&) = delete;
  RecordingHid& operator=(const RecordingHid&) = delete;

  // Opens `file` (platform::OpenRecordingFile: the prepared file, or one
  // made or emptied under this user's rule, never through a link) and
  // writes the header line. False with `error` set when the file cannot be
  // written.
  bool Start(const std::string& file, const std::string& program, const std::string& version,
             std::string& error);

  // Writes what is buffered and closes the file; false with `error` set
  // when any write failed. Later calls still pass through, unrecorded.
  bool Finish(std::string& error);

  // Writes what is buffered now, from any thread.
  void Flush();

  HidStatus Enumerate(std::vector<std::string>& paths) override;
  HidStatus OpenPath(const std::string& path, HidHandle& handle) override;
  // Written as an open line too: the wire does not tell the two apart.
  HidStatus OpenPathToQuery(const std::string& path, HidHandle& handle) override;
  HidStatus GetAttributes(HidHandle handle, HidAttributes& out) override;
  HidStatus GetPathAttributes(const std::string& path, HidAttributes& out) override;
  HidStatus GetDetails(HidHandle handle, HidDetails& out) override;
  HidStatus GetPathDetails(const std::string& path, HidDetails& out) override;
  HidStatus GetFeature(HidHandle handle, std::uint8_t* buf, std::size_t len) override;
  HidStatus SetFeature(HidHandle handle, const std::uint8_t* buf, std::size_t len) override;
  void Close(HidHandle handle) override;
  HidStatus TakeDeviceLock(const std::string& path, HidLock& lock, std::string& why) override;
  void UnlockDevice(HidLock lock) override;

 private:
  std::int64_t Now() const;
  // Makes the call, timing it into `e` (t, us) and naming its status there.
  template <class Call>
  HidStatus Timed(recording::Event& e, Call&& call);
  void Append(const recording::Event& event);
  // An open line for `open` (OpenPath or OpenPathToQuery of the backend).
  template <class Call>
  HidStatus RecordOpen(const std::string& path, HidHandle& handle, Call&& open);
  // The recording's number of `handle` and the path it was opened at.
  int NumberOf(HidHandle handle, std::string* path = nullptr);
  void WriterLoop();
  bool WritePending();

  const std::chrono::steady_clock::time_point m_origin = std::chrono::steady_clock::now();

  std::mutex m_writeMutex;  // held while a batch goes to the file
  std::mutex m_mutex;       // guards everything below
  std::condition_variable m_wake;
  std::FILE* m_file = nullptr;
  std::string m_pending;
  bool m_stop = false;
  bool m_failed = false;
  std::thread m_writer;
  struct Open {
    int number;
    std::string path;
    HidAttributes attributes;
    bool hasAttributes = false;
  };
  std::map<HidHandle, Open> m_open;
  int m_opens = 0;
  std::set<std::string> m_described;  // paths whose interface line is written
  std::map<HidLock, std::string> m_locks;
};

// Where a front end makes its HID backend: while a recording scope lives
// between a successful Begin and End, every call made through Hid() is
// recorded. The backend that was in use (the system's, or one a test
// installed) is wrapped, and installed again by End.
class HidRecordingScope {
 public:
  HidRecordingScope() = default;
  ~HidRecordingScope();
  HidRecordingScope(const HidRecordingScope&) = delete;
  HidRecordingScope& operator=(const HidRecordingScope&) = delete;

  // Starts recording to `file`; false with `error` set when it cannot be
  // written (nothing is installed then).
  bool Begin(const std::string& file, const std::string& program, const std::string& version,
             std::string& error);
  // Stops recording; false with `error` set when the file is incomplete.
  // True when no recording was begun.
  bool End(std::string& error);

 private:
  std::unique_ptr<RecordingHid> m_recorder;
  IHid* m_previous = nullptr;
};

// Writes what the recording a scope has installed holds so far, if there
// is one: for a program about to end without its destructors (std::_Exit
// from a stop signal's callback).
void FlushHidRecording();

// The system the program runs on, for the recording's header (Linux: the
// kernel's name, release and machine; Windows: the version Windows reports).
std::string SystemDescription();

}  // namespace platform
