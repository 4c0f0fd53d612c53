// Identification: the model family comes from the product ID alone; the
// identity reports then tell firmware version, build, date and hardware
// revision.
#include "device/identify.h"

#include <cstring>

#include "device/device.h"
#include "device/registry_op.h"
#include "models/models.h"
#include "platform/registry.h"

namespace {
constexpr std::uint8_t kReportFirmwareIdentity = 0x02;
constexpr std::uint8_t kReportHardwareIdentity = 0x03;
constexpr std::size_t kIdentityLength = 8;
constexpr std::uint8_t kAsksForParameterProbe = 0xF3;
}  // namespace

std::uint8_t BcdToByte(std::uint8_t bcd) {
  // No digit test: the controller's date bytes are taken as they come.
  return static_cast<std::uint8_t>((bcd >> 4) * 10 + (bcd & 0x0F));
}

ModelFamily ModelFamilyOf(std::uint16_t productId) {
  const ModelRow& row = ModelOf(productId);
  return {row.family, row.firmwareSize, row.configSize, row.packetSize};
}

int CDevice::Identify(bool readConfig) {
  const platform::HidHandle handle = m_hDevice.load(std::memory_order_relaxed);
  if (handle == platform::kInvalidHidHandle) return 0;

  m_nIdentifiedConfigRead = 0;
  std::memset(m_FirmwareIdentity, 0, sizeof m_FirmwareIdentity);
  // Sizes first: a controller of an upgradable family stays upgradable even
  // when its identity reports fail.
  const ModelFamily family = ModelFamilyOf(m_wProductID);
  m_byFamily = family.family;
  m_nFirmwareSize = family.firmwareSize;
  m_nConfigSize = family.configSize;
  m_nPacketSize = family.packetSize;

  // Bytes 1 to 7 of both requests go out as the buffer holds them.
  m_Report[0] = kReportFirmwareIdentity;
  m_lastStatus = platform::Hid().GetFeature(handle, m_Report, kIdentityLength);
  if (!m_lastStatus) return 0;
  for (int i = 0; i < 3; ++i) m_byFwDateBcd[i] = m_Report[1 + i];
  std::memcpy(m_FirmwareIdentity, m_Report, sizeof m_FirmwareIdentity);
  m_byFwDay = BcdToByte(m_Report[1]);
  m_byFwMonth = BcdToByte(m_Report[2]);
  m_byFwYear = BcdToByte(m_Report[3]);
  m_byFwMajor = static_cast<std::uint8_t>(m_Report[4] >> 4);
  m_byFwMinor = static_cast<std::uint8_t>(m_Report[4] & 0x0F);
  m_wFwBuild = static_cast<std::uint16_t>(m_Report[7] * 256);

  if (m_Report[6] == kAsksForParameterProbe) ProbeParameterKey();

  m_Report[0] = kReportHardwareIdentity;
  m_lastStatus = platform::Hid().GetFeature(handle, m_Report, kIdentityLength);
  if (!m_lastStatus) return 0;
  const int revision = ModelOf(m_wProductID).revision;
  m_byRevision = revision == kRevisionFromReport ? m_Report[5] : static_cast<std::uint8_t>(revision);
  m_wFwBuild = static_cast<std::uint16_t>(m_wFwBuild + m_Report[6]);

  if (m_nConfigSize == 0 || !readConfig) return 1;
  // A failed read leaves the identification valid, with nothing to compare
  // the write's read against.
  if (ReadConfig()) {
    std::memcpy(m_IdentifiedConfig, m_ConfigData, sizeof m_IdentifiedConfig);
    m_nIdentifiedConfigRead = 1;
  }
  return 1;
}

int CDevice::AskIdentity() {
  const platform::HidHandle handle = m_hDevice.load(std::memory_order_relaxed);
  if (handle == platform::kInvalidHidHandle) return 0;
  for (const std::uint8_t id : {kReportFirmwareIdentity, kReportHardwareIdentity}) {
    std::memset(m_Report, 0, kIdentityLength);
    m_Report[0] = id;
    m_lastStatus = platform::Hid().GetFeature(handle, m_Report, kIdentityLength);
    if (!m_lastStatus) return 0;
  }
  return 1;
}

void CDevice::ProbeParameterKey() {
  if (m_hDevice.load(std::memory_order_relaxed) == platform::kInvalidHidHandle) return;
  CRegistryOp op;
  op.SetDevicePath(m_strDevicePath);
  // Only opening and closing the key matters; whether it opened does not.
  op.Open(platform::kHKeyLocalMachine);
  op.Close();
}
