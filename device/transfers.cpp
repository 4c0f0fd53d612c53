// The two block transfers of the controller protocol. Neither report 7 nor
// report 13 carries an address or a sequence number: the controller places
// each packet by its position in the run of exchanges, so a transfer never
// retries or skips a report.
#include <cstring>

#include "device/device.h"
#include "platform/sleep.h"

namespace {

constexpr std::uint8_t kReportConfigData = 0x07;
constexpr std::uint8_t kReportFirmwareData = 0x0D;
constexpr int kBlockHeader = 8;  // report ID and seven zero bytes before the payload
constexpr unsigned kPacketPauseMs = 10;

// A packet must fit the report buffer behind its header; anything else
// (never set by identification) would overrun m_Report or divide by zero.
bool PacketFits(int packet, std::size_t reportSize) {
  return packet > 0 && static_cast<std::size_t>(packet) + kBlockHeader <= reportSize;
}

}  // namespace

int CDevice::ReadConfig() {
  const platform::HidHandle handle = m_hDevice.load(std::memory_order_relaxed);
  if (handle == platform::kInvalidHidHandle) return 0;
  if (m_byFamily == 0) return 0;
  const int packet = m_nPacketSize;
  if (!PacketFits(packet, sizeof(m_Report))) return 0;

  const int chunks = m_nConfigSize / packet;
  if (chunks <= 0) return 1;
  if (static_cast<std::size_t>(chunks) * static_cast<std::size_t>(packet) > sizeof(m_ConfigData)) return 0;

  const std::size_t length = static_cast<std::size_t>(packet) + kBlockHeader;
  m_nFailedPacket = 0;
  for (int i = 0; i < chunks; ++i) {
    // A fresh request every time: whatever an earlier reply (or a failed
    // one) left in the buffer must not reach the controller.
    std::memset(m_Report, 0, length);
    m_Report[0] = kReportConfigData;
    m_lastStatus = platform::Hid().GetFeature(handle, m_Report, length);
    if (!m_lastStatus) {
      m_nFailedPacket = i + 1;
      return 0;
    }
    std::memcpy(m_ConfigData + static_cast<std::size_t>(i) * packet, m_Report + kBlockHeader,
                static_cast<std::size_t>(packet));
    platform::SleepMs(kPacketPauseMs);
  }
  return 1;
}

int CDevice::WriteFirmware(std::span<const std::uint8_t> image) {
  const platform::HidHandle handle = m_hDevice.load(std::memory_order_relaxed);
  if (handle == platform::kInvalidHidHandle) return 0;
  if (m_byFamily == 0) return 0;
  const int packet = m_nPacketSize;
  if (!PacketFits(packet, sizeof(m_Report))) return 0;

  const int packets = m_nFirmwareSize / packet;
  if (packets > 0 && static_cast<std::size_t>(packets) * static_cast<std::size_t>(packet) > image.size()) {
    return 0;
  }

  // Zeroed once: a set-feature leaves the buffer as it was, so the header
  // stays zero and only the payload changes from packet to packet.
  const std::size_t length = static_cast<std::size_t>(packet) + kBlockHeader;
  std::memset(m_Report, 0, length);
  m_wProgress.store(0, std::memory_order_relaxed);
  m_Report[0] = kReportFirmwareData;
  m_nFailedPacket = 0;
  if (packets <= 0) return 1;

  for (int i = 0; i < packets; ++i) {
    if (m_bStopWrite.load(std::memory_order_relaxed)) {
      m_lastStatus = platform::HidStatus::TimedOut;
      m_nFailedPacket = i + 1;
      return 0;
    }
    std::memcpy(m_Report + kBlockHeader, image.data() + static_cast<std::size_t>(i) * packet,
                static_cast<std::size_t>(packet));
    m_wInFlight.store(static_cast<std::uint16_t>(i + 1), std::memory_order_relaxed);
    m_lastStatus = platform::Hid().SetFeature(handle, m_Report, length);
    m_wInFlight.store(0, std::memory_order_relaxed);
    if (!m_lastStatus) {
      m_nFailedPacket = i + 1;
      return 0;
    }
    m_wProgress.store(static_cast<std::uint16_t>(m_wProgress.load(std::memory_order_relaxed) + 1),
                      std::memory_order_relaxed);
    if (m_fnPacketTaken) m_fnPacketTaken(m_wProgress.load(std::memory_order_relaxed));
    platform::SleepMs(kPacketPauseMs);
  }
  return 1;
}

int CDevice::WriteFirmware(const std::uint8_t* image) {
  if (image == nullptr) return 0;
  return WriteFirmware(std::span<const std::uint8_t>(image, kFirmwareImageBufferSize));
}
