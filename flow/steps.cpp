#include "flow/steps.h"

#include <cstdio>
#include <span>
#include <vector>

#include "device/discovery.h"
#include "models/models.h"
#include "platform/file.h"
#include "platform/sleep.h"

namespace flow {

namespace {
// About a second: far longer than a discovery's look, far shorter than a write.
constexpr int kLockAttempts = 50;
// With 50 attempts, 20 ms apart, a waiting Take gives up after about 1000 ms.
constexpr unsigned kLockRetryMs = 20;
}  // namespace

platform::HidStatus ControllerLock::Take(const std::string& path, bool wait, std::string& why) {
  Release();
  if (!wait) return platform::Hid().TakeDeviceLock(path, m_lock, why);
  // Another program's discovery holds a controller's lock for the moment
  // it has it open; a writer only meets a busy controller after that.
  platform::HidStatus status;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    status = platform::Hid().TakeDeviceLock(path, m_lock, why);
    if (status != platform::HidStatus::Busy) break;
    platform::SleepMs(kLockRetryMs);
  }
  return status;
}

// May be called repeatedly: the reset to kNoHidLock makes a second call do nothing.
void ControllerLock::Release() {
  if (m_lock == platform::kNoHidLock) return;
  platform::Hid().UnlockDevice(m_lock);
  m_lock = platform::kNoHidLock;
}

Fingerprint FingerprintOf(const CDevice& d) {
  Fingerprint f;
  const platform::HidHandle handle = d.m_hDevice.load(std::memory_order_relaxed);
  if (handle == platform::kInvalidHidHandle) return f;
  if (!platform::Hid().GetAttributes(handle, f.attributes)) return f;
  platform::HidDetails details;
  if (platform::Hid().GetDetails(handle, details)) {
    f.serial = details.serial;
    f.port = details.port;
    f.emulated = details.emulated;
  }
  f.known = true;
  return f;
}

// The IDs and version must agree, but serial and port count only when both sides have them. Serial
// "A1" against an empty one is no difference, while the same serial on another port is a different
// controller.
bool SameController(const Fingerprint& identified, const Fingerprint& now) {
  if (!identified.known) return true;  // nothing to compare against
  if (!now.known) return false;
  const auto& a = identified.attributes;
  const auto& b = now.attributes;
  if (a.vendorId != b.vendorId || a.productId != b.productId || a.version != b.version) return false;
  if (!identified.serial.empty() && !now.serial.empty() && identified.serial != now.serial) return false;
  if (!identified.port.empty() && !now.port.empty() && identified.port != now.port) return false;
  return true;
}

StartResult IdentifyController(CDevice& d, ControllerLock& lock, bool waitForLock, bool readConfig) {
  StartResult result;
  std::string why;
  const platform::HidStatus locked = lock.Take(d.m_strDevicePath, waitForLock, why);
  if (!locked) {
    // Without the lock another program may be between two packets of its
    // write: not one report goes to the controller.
    result.outcome.failure =
        locked == platform::HidStatus::Busy ? Failure::ControllerBusy : Failure::LockFailed;
    result.outcome.status = locked;
    result.outcome.detail = why.empty() ? "lock: " + std::string(platform::HidStatusName(locked)) : why;
    result.lockProblem = result.outcome.detail;
    return result;
  }
  d.Open();
  result.opened = d.IsOpen() != 0;
  if (result.opened) {
    result.fingerprint = FingerprintOf(d);
    result.identified = d.Identify(readConfig) != 0;
  } else {
    result.outcome.failure = Failure::ControllerNotOpened;
    result.outcome.status = d.m_lastStatus;
  }
  d.Close();
  if (result.opened && d.m_nFirmwareSize <= 0) result.outcome.failure = Failure::NotUpgradable;
  return result;
}

std::vector<Inaccessible> FindInaccessibleControllers() {
  std::vector<Inaccessible> found;
  platform::IHid& hid = platform::Hid();
  std::vector<std::string> paths;
  if (!hid.Enumerate(paths)) return found;
  for (const std::string& path : paths) {
    // A held controller is being written, and one whose lock cannot be
    // had may be: not even opened.
    platform::HidLock probe = platform::kNoHidLock;
    if (!hid.LockDevice(path, probe)) continue;
    platform::HidHandle handle = platform::kInvalidHidHandle;
    const platform::HidStatus opened = hid.OpenPathToQuery(path, handle);
    if (opened) hid.Close(handle);
    hid.UnlockDevice(probe);
    if (opened) continue;
    platform::HidAttributes attributes;
    if (hid.GetPathAttributes(path, attributes) &&
        IsControllerID(attributes.vendorId, attributes.productId)) {
      found.push_back({path, attributes, opened});
    }
  }
  return found;
}

std::string AccessAdvice(platform::HidStatus status) {
  if (status == platform::HidStatus::NoAccess) {
    return "this user may not open it: install the fwupgrade package and join group fwupgrade, or install "
           "deploy/70-fwupgrade.rules (the seat's user) or 70-fwupgrade-group.rules (group plugdev), then "
           "replug the controller";
  }
  if (status == platform::HidStatus::Busy) return "another program holds it";
  return std::string("it cannot be opened (") + platform::HidStatusName(status) + ")";
}

// Whole packets only: 98304 bytes in packets of 256 give 384. A packet size of zero gives 0, which
// ErrorDetail takes as no count.
int PacketCount(const CDevice& d) { return d.m_nPacketSize > 0 ? d.m_nFirmwareSize / d.m_nPacketSize : 0; }

Failure LoadImage(ImageSource source, const std::string& path, ImageBuffer& image, std::int32_t& imageLen,
                  ImageFileFacts* whole) {
  // Cleared before any return, so facts of an earlier file cannot be taken for those of this
  // image.
  if (whole) *whole = ImageFileFacts{};
  if (source == ImageSource::Stored) {
    return LoadFirmwareFromResource(image, imageLen) ? Failure::None : Failure::ResourceLoadFail;
  }
  if (path.empty()) return Failure::FileNotAssigned;
  switch (LoadFirmwareFromFile(path, image, imageLen, whole)) {
    case FileLoadOutcome::CannotOpen:
      return Failure::OpenFileFail;
    case FileLoadOutcome::TooShort:
      return Failure::ReadFileFail;
    case FileLoadOutcome::Loaded:
      break;
  }
  return Failure::None;
}

// Measures by reading, in chunks of 65536 bytes, until one comes back short. A file of 150000
// bytes takes three reads, the last of 18928; one that ends on a chunk boundary takes a further,
// empty read.
std::optional<std::uint64_t> OversizeFileLength(const std::string& path) {
  platform::ReadOnlyFile file;
  if (!file.Open(path)) return std::nullopt;
  std::vector<std::uint8_t> chunk(std::size_t{1} << 16);
  std::uint64_t total = 0;
  for (;;) {
    const platform::FileReadResult read = file.Read(chunk);
    total += read.bytes;
    if (read.failed || read.bytes < chunk.size()) break;
  }
  if (total <= static_cast<std::uint64_t>(kImageBufferSize)) return std::nullopt;
  return total;
}

ImageCheck CheckImage(const ImageBuffer& image, std::int32_t imageLen, FirmwareInfo& info) {
  ImageCheck check;
  check.header = ScanFirmwareHeader(image, imageLen, info);
  if (!check.header.accepted) check.failure = Failure::FirmwareNotCorrect;
  return check;
}

// Compares the model rows rather than the product IDs, so an image for another PID passes if
// family, firmware size, config size and packet size all agree.
Outcome CheckImageForModel(const FirmwareInfo& info, const CDevice& d) {
  Outcome outcome;
  const ModelRow& image = ModelOf(info.ProductId());
  const ModelRow& controller = ModelOf(d.m_wProductID);
  if (image.family != controller.family || image.firmwareSize != controller.firmwareSize ||
      image.configSize != controller.configSize || image.packetSize != controller.packetSize) {
    char text[96];
    std::snprintf(text, sizeof text, "image for PID %04X, controller PID %04X",
                  static_cast<unsigned>(info.ProductId()), static_cast<unsigned>(d.m_wProductID));
    outcome.failure = Failure::ImageModelMismatch;
    outcome.detail = text;
  }
  return outcome;
}

std::string ConfigDifference(const CDevice& d) {
  if (!d.m_nIdentifiedConfigRead || d.m_nPacketSize <= 0) return "";
  const std::size_t read =
      static_cast<std::size_t>(d.m_nConfigSize / d.m_nPacketSize) * static_cast<std::size_t>(d.m_nPacketSize);
  if (read > sizeof d.m_ConfigData) return "";
  std::size_t first = read;
  std::size_t count = 0;
  for (std::size_t i = 0; i < read; ++i) {
    if (d.m_ConfigData[i] == d.m_IdentifiedConfig[i]) continue;
    if (first == read) first = i;
    ++count;
  }
  if (count == 0) return "";
  return "configuration bytes 0 to " + std::to_string(read - 1) + " read twice: " + std::to_string(count) +
         " differ, the first at byte " + std::to_string(first);
}

namespace {

// Whether the reopened controller is the identified one, read afresh: the
// run's look at the system's list (what discovery and identification
// shared) is dropped before each read, so another board plugged in at the
// path since shows. The system's list may miss a look under load (a sysfs
// read that fails gives no version), so a controller that reads otherwise
// is read twice more, a moment apart, before it is taken for another
// board: a board really swapped in reads otherwise every time.
bool IsStillIdentified(const CDevice& d, const Fingerprint& identified) {
  constexpr int kLooks = 3;
  constexpr unsigned kLookPauseMs = 20;
  for (int look = 0; look < kLooks; ++look) {
    if (look > 0) platform::SleepMs(kLookPauseMs);
    platform::Hid().ForgetLookups(d.m_strDevicePath);
    if (SameController(identified, FingerprintOf(d))) return true;
  }
  return false;
}

}  // namespace

WriteResult WriteController(CDevice& d, ImageBuffer& image, const Fingerprint& identified,
                            const BeforeFirstPacket& beforeFirstPacket) {
  WriteResult result;
  d.Open();
  if (!d.IsOpen()) {
    result.outcome.failure = Failure::DeviceNotConnected;
    result.outcome.status = d.m_lastStatus;
    d.Close();
    return result;
  }
  result.opened = true;
  if (!IsStillIdentified(d, identified)) {
    result.outcome.failure = Failure::DeviceChanged;
    result.outcome.detail = "the controller at " + d.m_strDevicePath + " is not the one identified";
    d.Close();
    return result;
  }
  if (d.m_nConfigSize > 0 && d.AskIdentity() && d.ReadConfig()) {
    const std::string differs = ConfigDifference(d);
    if (!differs.empty()) {
      // A block the controller stores read twice differently: the merge
      // would write a calibration from the wrong bytes. Nothing is sent.
      result.outcome.failure = Failure::ConfigUnstable;
      result.outcome.detail = differs;
      d.Close();
      return result;
    }
    MergeCalibration(image, std::span<const std::uint8_t>(d.m_ConfigData), d.m_nFirmwareSize,
                     d.m_nConfigSize);
    result.calibrationMerged = true;
  }
  if (beforeFirstPacket) {
    const Outcome go = beforeFirstPacket(result.calibrationMerged);
    if (!go.Passed()) {
      result.outcome = go;
      d.Close();
      return result;
    }
  }
  result.writeResult = d.WriteFirmware(std::span<const std::uint8_t>(image));
  result.packetsWritten = d.m_wProgress.load(std::memory_order_relaxed);
  if (result.writeResult == 0) {
    result.outcome.failure = Failure::WriteFail;
    result.outcome.status = d.m_lastStatus;
    result.outcome.packet = d.m_nFailedPacket;
    result.outcome.packets = PacketCount(d);
  }
  d.Close();
  return result;
}

}  // namespace flow
