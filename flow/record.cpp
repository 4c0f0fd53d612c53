#include "flow/record.h"

#include <algorithm>
#include <span>

#include "firmware/sha256.h"

#ifndef FW_VERSION
// Fallback for a build that does not define the version itself.
#define FW_VERSION "0.0.0"
#endif

namespace flow {

const char* ToolVersion() { return FW_VERSION; }

// Goes through ControllerOf with a temporary device that carries just the path and the IDs, so
// serial, port and slot are looked up in the same way as for an opened controller. With no
// StartResult to draw on, the reason has to be set afterwards.
RunController ListedControllerOf(const Inaccessible& n, const std::vector<SlotEntry>* slotMap) {
  CDevice listed;
  listed.m_strDevicePath = n.path;
  listed.m_wVendorID = n.attributes.vendorId;
  listed.m_wProductID = n.attributes.productId;
  listed.m_wVersion = n.attributes.version;
  RunController c = ControllerOf(listed, nullptr, slotMap);
  c.notOpenedBecause = platform::HidStatusName(n.status);
  return c;
}

RunController ControllerOf(const CDevice& d, const StartResult* start,
                           const std::vector<SlotEntry>* slotMap) {
  RunController c;
  c.path = d.m_strDevicePath;
  c.vendorId = d.m_wVendorID;
  c.productId = d.m_wProductID;
  c.version = d.m_wVersion;
  c.family = d.m_byFamily;
  c.revision = d.m_byRevision;
  c.firmwareMajor = d.m_byFwMajor;
  c.firmwareMinor = d.m_byFwMinor;
  c.firmwareBuild = d.m_wFwBuild;
  c.firmwareYear = d.m_byFwYear;
  c.firmwareMonth = d.m_byFwMonth;
  c.firmwareDay = d.m_byFwDay;
  c.firmwareDateBcd = std::array<std::uint8_t, 3>{d.m_byFwDateBcd[2], d.m_byFwDateBcd[1], d.m_byFwDateBcd[0]};
  c.firmwareSize = d.m_nFirmwareSize;
  c.configSize = d.m_nConfigSize;
  c.packetSize = d.m_nPacketSize;
  if (start) {
    c.opened = start->opened;
    c.identified = start->identified;
    if (!start->opened) {
      c.notOpenedBecause = start->outcome.failure == Failure::ControllerBusy ? "busy"
                           : start->outcome.failure == Failure::LockFailed
                               ? "lock_failed"
                               : platform::HidStatusName(start->outcome.status);
    }
    if (!start->fingerprint.serial.empty()) c.usbSerial = start->fingerprint.serial;
    if (!start->fingerprint.port.empty()) c.usbPort = start->fingerprint.port;
    c.emulated = start->fingerprint.emulated;
  }
  if (!c.usbSerial || !c.usbPort) {
    platform::HidDetails details;
    if (!d.m_strDevicePath.empty() && platform::Hid().GetPathDetails(d.m_strDevicePath, details)) {
      c.emulated = c.emulated || details.emulated;
      if (!c.usbSerial && !details.serial.empty()) c.usbSerial = details.serial;
      if (!c.usbPort && !details.port.empty()) c.usbPort = details.port;
    }
  }
  if (slotMap && c.usbPort) {
    const std::string slot = SlotOfPort(*slotMap, *c.usbPort);
    if (!slot.empty()) c.slot = slot;
  }
  return c;
}

RunImage DescribeImage(ImageSource source, const std::string& path, const ImageBuffer& image,
                       std::int32_t imageLen, const HeaderScanResult& header, const ImageFileFacts* whole) {
  RunImage r;
  r.source = source == ImageSource::File ? "file" : "stored";
  if (source == ImageSource::File) r.path = path;
  // Limits the length to the buffer before the span is built: -1 becomes 0, and anything above
  // kImageBufferSize becomes kImageBufferSize.
  const std::size_t length =
      static_cast<std::size_t>(std::clamp<std::int32_t>(imageLen, 0, kImageBufferSize));
  r.sha256 = Sha256Hex(std::span<const std::uint8_t>(image.data(), length));
  r.length = static_cast<int>(length);
  if (header.found) {
    r.hwIdText = header.hwIdText;
    r.firmwareText = header.firmwareText;
  }
  r.accepted = header.accepted;
  if (source == ImageSource::File && whole && whole->known) {
    r.fileSha256 = whole->sha256;
    r.wholeFileLength = whole->length;
    if (whole->length > static_cast<std::uint64_t>(kImageBufferSize)) r.fileLength = whole->length;
  } else if (source == ImageSource::File && length == static_cast<std::size_t>(kImageBufferSize)) {
    // A full buffer may hold a file that fits exactly or the start of a longer one; the file is
    // read again to tell which, and the field stays unset if it fits.
    r.fileLength = OversizeFileLength(path);
  }
  return r;
}

void SetEnding(RunRecord& record, const Outcome& outcome) {
  record.passed = outcome.Passed();
  record.error = ErrorCode(outcome);
  // A message left in a passed outcome is dropped here, whereas its detail is still recorded
  // below.
  record.message = outcome.Passed() ? std::string() : MessageText(outcome);
  record.detail = ErrorDetail(outcome);
}

}  // namespace flow
