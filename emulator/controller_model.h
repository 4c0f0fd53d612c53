// The emulated controller: the controller's side of the feature-report
// protocol (reports 2, 3, 7 and 13), an emulated flash, fault injection and
// a timestamped record of every exchange. One model answers one emulated
// HID interface, whether it is plugged in-process (InProcessHid) or behind
// a umockdev hidraw node (the bridge and fwupgrade-emulate).
//
// The model never sleeps: an answer carries the delay the host must apply
// before completing it, so the umockdev bridge can complete it later from
// its own main loop without blocking other nodes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace emu {

// What starts the configuration read (report 7) over at the block's first
// byte. Report 7 carries no address: the controller keeps the position
// itself, and it can go only by what reaches it over USB. A host opening or
// closing its handle never does (Windows' HID stack, and Wine's, keep the
// device open for every program anyway), so neither is ever a restart.
// Whether a real 0x7C11, whose read of 42 x 24 bytes stops 16 bytes short
// of its 1024-byte block, restarts at all is not known; these are the two
// plausible answers.
enum class ConfigRead {
  // A request of any other report restarts the read: identification's
  // reports 2 and 3 always come first in a host's session, so a firmware
  // that starts its block over anywhere most likely does it there.
  RestartOnIdentification,
  // Nothing restarts it: each report 7 takes the next packet, and the read
  // wraps only at the end of the block.
  ContinueAndWrap,
};

// The name fwupgrade-emulate's --config-read takes ("restart", "wrap").
const char* ConfigReadName(ConfigRead read);
bool ParseConfigRead(const std::string& name, ConfigRead& out);

// Identity and contents of one emulated controller.
struct ControllerConfig {
  std::uint16_t vendorId = 0x5A3C;
  std::uint16_t productId = 0x7C60;
  std::uint16_t version = 0x0100;  // bcdDevice
  // Replies to report 2 and report 3, byte 0 being the report ID.
  std::uint8_t report2[8] = {0x02, 0x27, 0x07, 0x10, 0x30, 0x00, 0x00, 0x01};
  std::uint8_t report3[8] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x01, 0x05, 0x00};
  // Configuration block answered by report 7 from its start, wrapping at
  // configSize. Sizes of 0 take the model's (ModelOf the product ID).
  std::vector<std::uint8_t> configBlock;  // resized to configSize, zero-filled
  int configSize = 0;
  int firmwareSize = 0;  // size of the emulated flash that report 13 fills
  ConfigRead configRead = ConfigRead::RestartOnIdentification;
};

// The kernel gives a feature report's control transfer 5 s (USB's control
// timeout) and then fails it with ETIMEDOUT. An exchange the model would
// answer later than that (FaultConfig::controlTimeoutMs) is therefore
// answered TimedOut after that time and has no effect, so a controller that stops answering looks to the
// program as it would on real hardware, not as one that is merely slow.
inline constexpr unsigned kControlTransferTimeoutMs = 5000;

// Faults to inject. Counters start at 1; 0 or negative means "never".
struct FaultConfig {
  int failReport2At = 0;  // the k-th report 2 get is refused
  int failReport3At = 0;
  int failReport7At = 0;
  int failReport13At = 0;
  int unplugAfterPackets = 0;  // after k accepted report 13, the device is gone
  bool refuseOpen = false;
  unsigned latencyMs = 0;  // added to every exchange
  unsigned hangMs = 0;     // added to every exchange once a fault
  int hangAtReport13 = 0;  //   "hang at the k-th report 13" fires (0: never)
  // How long the host's kernel waits for an answer (see
  // kControlTransferTimeoutMs); tests shorten it to see a timeout quickly.
  unsigned controlTimeoutMs = kControlTransferTimeoutMs;
};

enum class Outcome {
  Ok,
  Refused,   // the device refused the report (hidraw: EPIPE)
  Gone,      // the device is unplugged (hidraw: ENODEV)
  TimedOut,  // the device did not answer in time (hidraw: ETIMEDOUT)
};

struct Answer {
  Outcome outcome = Outcome::Ok;
  unsigned delayMs = 0;  // how long the host waits before completing
};

enum class Direction { Get, Set };

struct Exchange {
  std::chrono::steady_clock::time_point at;  // when the request arrived
  Direction direction = Direction::Get;
  std::uint8_t reportId = 0;
  std::size_t length = 0;
  std::vector<std::uint8_t> request;  // the bytes that came in
  std::vector<std::uint8_t> reply;    // for a get that succeeded
  Outcome outcome = Outcome::Ok;
};

// What answers a request in place of the model's protocol (a replayed
// recording, emulator/replay.h): the outcome and, for a get that succeeds,
// the reply. The model still keeps its record, and a set it is told to take
// still fills its flash, so the report and --save-flash read as for a
// controller of its own.
struct ScriptedAnswer {
  Outcome outcome = Outcome::Ok;
  std::vector<std::uint8_t> reply;  // a get's whole reply, byte 0 the report ID
};
class IAnswerSource {
 public:
  virtual ~IAnswerSource() = default;
  // Called with the model's lock held, once per request, in arrival order.
  virtual ScriptedAnswer Answer(Direction direction, const std::uint8_t* buf, std::size_t len) = 0;
};

// Thread-safe: every member may be called from any thread.
class ControllerModel {
 public:
  explicit ControllerModel(ControllerConfig config = {}, FaultConfig faults = {});

  const ControllerConfig& Config() const { return m_config; }

  // A host opens the interface: false when opening is refused or the
  // device is gone. Only counted: an open is the host's business and moves
  // neither block position (see ConfigRead).
  bool Open();
  void Close();

  // Get-feature: buf[0] is the report ID; on Ok the reply fills buf[0..len),
  // otherwise buf is left as it was.
  Answer GetFeature(std::uint8_t* buf, std::size_t len);
  // Set-feature of len bytes.
  Answer SetFeature(const std::uint8_t* buf, std::size_t len);

  // Replaces the faults to inject from now on (counters keep counting).
  void SetFaults(const FaultConfig& faults);

  // Answers every later request from `source` (not owned; nullptr: the
  // model's own protocol again). An answer Gone unplugs the model.
  void SetAnswerSource(IAnswerSource* source);

  // Pulls the plug now: every later exchange and open answers Gone.
  void Unplug();
  bool IsGone() const;

  // What the controller received.
  std::vector<Exchange> Record() const;
  std::vector<std::uint8_t> Flash() const;  // firmwareSize bytes, 0xFF where never written
  int OpenCount() const;

 private:
  unsigned DelayLocked() const;
  void RestartPositionsLocked(std::uint8_t reportId, Direction direction);

  mutable std::mutex m_mutex;
  ControllerConfig m_config;
  FaultConfig m_faults;
  IAnswerSource* m_source = nullptr;
  std::vector<std::uint8_t> m_flash;
  std::vector<Exchange> m_record;
  int m_configPos = 0;  // byte position of the next report 7 packet
  int m_flashPos = 0;   // byte position of the next report 13 packet
  std::uint8_t m_lastReport = 0;
  int m_count2 = 0, m_count3 = 0, m_count7 = 0, m_count13 = 0;
  int m_accepted13 = 0;
  int m_openCount = 0;
  bool m_gone = false;
  bool m_hanging = false;
};

// What a real controller of a product holds and how it moves it. This is
// the emulator's own table, written from the controller's side: it is the
// oracle the tool is judged by, so it deliberately shares nothing with the
// tool's model table in models/ (a mistake there must show up as a
// disagreement, not be copied here). Every part of the emulator takes its
// sizes from ModelOf.
struct ModelSizes {
  int firmwareSize = 0;  // bytes of flash that report 13 fills
  int configSize = 0;    // bytes of the configuration block report 7 reads
  int packetSize = 32;   // payload bytes of one report 7 or 13 (after the 8-byte header)
};
ModelSizes ModelOf(std::uint16_t productId);

// The firmware and configuration sizes of ModelOf(productId).
void FamilySizes(std::uint16_t productId, int& firmwareSize, int& configSize);

}  // namespace emu
