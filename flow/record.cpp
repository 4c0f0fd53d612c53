#include "flow/record.h"

#include <algorithm>
#include <span>

#include "firmware/sha256.h"

#ifndef FW_VERSION
#define FW_VERSION "0.0.0"
#endif

namespace flow {

const char* ToolVersion() { return FW_VERSION; }

RunRecord MakeRunRecord(const RunFacts& facts) {
  RunRecord r;
  r.toolVersion = ToolVersion();
  r.frontEnd = facts.frontEnd;
  if (facts.device) {
    const CDevice& d = *facts.device;
    RunController c;
    c.path = d.m_strDevicePath;
    c.vendorId = d.m_wVendorID;
    c.productId = d.m_wProductID;
    c.version = d.m_wVersion;
    if (!facts.identified.serial.empty()) c.usbSerial = facts.identified.serial;
    if (!facts.identified.port.empty()) c.usbPort = facts.identified.port;
    r.controller = c;
    if (d.m_nFirmwareSize > 0 || d.m_byFamily != 0) r.family = d.m_byFamily;
  }
  if (facts.image) {
    RunImage image;
    image.source = facts.imageFromFile ? "file" : "stored";
    if (facts.imageFromFile) image.path = facts.imagePath;
    const std::size_t length =
        static_cast<std::size_t>(std::clamp<std::int32_t>(facts.imageLen, 0, kImageBufferSize));
    image.sha256 = !facts.imageSha256.empty()
                       ? facts.imageSha256
                       : Sha256Hex(std::span<const std::uint8_t>(facts.image->data(), length));
    image.length = static_cast<int>(length);
    if (facts.header.found) {
      image.hwIdText = facts.header.hwIdText;
      image.firmwareText = facts.header.firmwareText;
    }
    r.image = image;
  }
  r.passed = facts.outcome.Passed();
  r.errorCode = ErrorCode(facts.outcome);
  r.detail = facts.outcome.Passed() ? std::string() : MessageText(facts.outcome);
  const std::string more = ErrorDetail(facts.outcome);
  if (!more.empty()) r.detail += (r.detail.empty() ? "" : " (") + more + (r.detail.empty() ? "" : ")");
  r.packetsWritten = facts.packetsWritten;
  r.packetsTotal = facts.packetsTotal;
  r.durationSeconds = facts.durationSeconds;
  r.writeDurationSeconds = facts.writeDurationSeconds;
  r.signal = facts.signal;
  r.logKey = facts.logKey;
  return r;
}

}  // namespace flow
