// The upgrade steps the attempt (flow/attempt.h) runs, in their order, as
// plain functions over the subsystems: find and identify the controller at
// start, load and check the image, then (on the worker) reopen, read the
// configuration, merge the calibration, write and close. Each returns what
// happened as an Outcome, which the run tells its front ends. Front ends
// never include this header.
//
// A controller is locked from the open that identifies it to the close
// after its write: the protocol has no addresses, so a report from any
// other program in between would move the controller's write position.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device/device.h"
#include "firmware/image.h"
#include "firmware/info_header.h"
#include "flow/outcome.h"
#include "flow/plan.h"
#include "platform/hid.h"

namespace flow {

// The exclusive lock of one controller, shared with every other program of
// this tool; the system drops it should the program die.
class ControllerLock {
 public:
  ControllerLock() = default;
  ~ControllerLock() { Release(); }
  ControllerLock(const ControllerLock&) = delete;
  ControllerLock& operator=(const ControllerLock&) = delete;

  // Takes the lock of the controller at `path` (releasing one held
  // before). Busy when another holder has it: at once without `wait`, else
  // after about a second, since another program's discovery holds it only
  // for the moment it looks. Any other failure: the lock cannot be had at
  // all. `why` names the holder or what is in the way where it is known.
  platform::HidStatus Take(const std::string& path, bool wait, std::string& why);
  void Release();
  bool Held() const { return m_lock != platform::kNoHidLock; }

 private:
  platform::HidLock m_lock = platform::kNoHidLock;
};

// Who an open controller is, to tell it again before the write: a board
// swapped in the meantime can take over the same path.
struct Fingerprint {
  bool known = false;
  platform::HidAttributes attributes;
  std::string serial;
  std::string port;
  bool emulated = false;  // platform::HidDetails::emulated
};

// The fingerprint of the controller open in `d`; known stays false when
// its attributes cannot be read.
Fingerprint FingerprintOf(const CDevice& d);

// The same controller: equal vendor, product and version, and equal serial
// and port where both sides have one.
bool SameController(const Fingerprint& identified, const Fingerprint& now);

struct StartResult {
  Outcome outcome;
  bool opened = false;      // the identification could open the controller
  bool identified = false;  // both identity reports were exchanged
  Fingerprint fingerprint;
  // Why the controller's lock could not be taken (what holds it or is in
  // the way); empty while the lock is held or was never tried.
  std::string lockProblem;
};

// At start, for a record that discovery filled: takes its lock, then
// opens, identifies and closes it. Nothing is sent to a controller whose
// lock this program does not hold: busy (another holder) ends the start
// as ControllerBusy, a lock that cannot be had for any other reason (a
// file another user put at the lock's name, an unusable lock folder) as
// LockFailed, both with lockProblem saying what keeps the lock. The lock
// stays held for the write; a failed start leaves it to the caller (the
// lock's destructor releases it). A listing passes waitForLock false, and
// readConfig false: it shows nothing the configuration read gives, and a
// run's write reads the configuration again anyway.
StartResult IdentifyController(CDevice& d, ControllerLock& lock, bool waitForLock = true,
                               bool readConfig = true);

// An accepted controller that the system lists but that cannot be opened
// (Linux: no udev rule gives this user its node).
struct Inaccessible {
  std::string path;
  platform::HidAttributes attributes;
  platform::HidStatus status;
};

// Every such controller, in the system's order. Nothing is sent to any.
std::vector<Inaccessible> FindInaccessibleControllers();

// What to do about a controller that cannot be opened, for the operator.
std::string AccessAdvice(platform::HidStatus status);

// Firmware packets of the controller's write; 0 for a record without sizes.
int PacketCount(const CDevice& d);

// Fills the image buffer from the stored image or the file at `path`.
// Failure::None when loaded. A failure leaves the buffer and length as the
// loaders describe (firmware/image.h).
// `whole`, when given, gets the length and digest of the whole file
// (firmware/image.h); it stays unknown for the stored image.
Failure LoadImage(ImageSource source, const std::string& path, ImageBuffer& image, std::int32_t& imageLen,
                  ImageFileFacts* whole = nullptr);

// The size of the image file at `path` when it is longer than the image
// buffer, of which only the first kImageBufferSize bytes are loaded and
// written; nullopt for a file that fits (or cannot be read).
std::optional<std::uint64_t> OversizeFileLength(const std::string& path);

struct ImageCheck {
  HeaderScanResult header;
  Failure failure = Failure::None;  // FirmwareNotCorrect when not accepted
};

// Reads the image's info header into `info` and decides whether the image
// may be written at all (its vendor).
ImageCheck CheckImage(const ImageBuffer& image, std::int32_t imageLen, FirmwareInfo& info);

// Whether an accepted image fits the identified controller's model: the
// product its header names must be of the same model family and sizes.
// ImageModelMismatch with a detail otherwise.
Outcome CheckImageForModel(const FirmwareInfo& info, const CDevice& d);

struct WriteResult {
  Outcome outcome;
  bool opened = false;
  bool calibrationMerged = false;
  int writeResult = 0;  // WriteFirmware's 1 or 0
  int packetsWritten = 0;
};

// Called once the image is ready, just before its first packet goes out,
// with whether the calibration was merged into it: the moment a station's
// record must say that a write is under way. An outcome that is not a pass
// ends the write there, with nothing written.
using BeforeFirstPacket = std::function<Outcome(bool calibrationMerged)>;

// Where the configuration the worker has just read differs from what
// identification read (the bytes a read covers); empty when they are equal
// or identification's read failed.
std::string ConfigDifference(const CDevice& d);

// The worker's steps: reopen, check the controller is still the identified
// one (when `identified` is known), ask its identity and read the
// configuration, refuse (ConfigUnstable) a read that differs from
// identification's, merge the calibration into `image`,
// `beforeFirstPacket` (when given), write, close. Nothing is sent to a
// controller that is not the identified one, and no packet to one whose
// reads differ.
WriteResult WriteController(CDevice& d, ImageBuffer& image, const Fingerprint& identified,
                            const BeforeFirstPacket& beforeFirstPacket = {});

}  // namespace flow
