// The record of one attached controller and its connection: where it lives
// (its HID interface path), who it is, how much is moved to and from it, the
// copy of its configuration block, the packet counter of a firmware write,
// and the open handle with the one feature-report buffer that every
// exchange goes through.
//
// Operations that talk to the controller return 1 for success and 0 for
// failure and refuse without any I/O on a closed record.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/hid.h"

// Size of the firmware image buffer that the upgrade flow hands to
// WriteFirmware; the pointer form of WriteFirmware relies on it.
inline constexpr std::size_t kFirmwareImageBufferSize = 32768;

class CDevice {
 public:
  CDevice();
  virtual ~CDevice();
  CDevice(const CDevice&) = delete;
  CDevice& operator=(const CDevice&) = delete;

  // Opens m_strDevicePath for reading and writing, closing a handle that is
  // still open first. Reports nothing: callers ask IsOpen.
  void Open();
  // Closes the handle if open; everything else in the record survives.
  void Close();
  // 1 when the record holds an open handle, else 0. Safe to call from
  // another thread while a transfer runs.
  int IsOpen() const;

  // Reads the configuration block into m_ConfigData, one report 7 per
  // packet. 1 when every whole packet was read (also when there is none).
  int ReadConfig();
  // Writes the firmware image, one report 13 per packet, counting accepted
  // packets in m_wProgress. Only the whole packets of m_nFirmwareSize are
  // sent: (m_nFirmwareSize / m_nPacketSize) * m_nPacketSize bytes, which
  // `image` must hold; a shorter image is refused with 0 and no exchange.
  int WriteFirmware(std::span<const std::uint8_t> image);
  // The same over the upgrade flow's image buffer of
  // kFirmwareImageBufferSize bytes.
  int WriteFirmware(const std::uint8_t* image);

  // Classifies the controller by its product ID, reads and decodes the two
  // identity reports, runs the device-parameters probe when report 2 asks
  // for it and reads the configuration block. 1 when both identity reports
  // were exchanged. Without `readConfig` the configuration block is not
  // read (m_nIdentifiedConfigRead stays 0): for a look that shows what the
  // controller is and writes nothing, the listing.
  int Identify(bool readConfig = true);
  // Opens and closes the controller's "Device Parameters" registry key.
  void ProbeParameterKey();
  // Asks the two identity reports again, decoding nothing and probing
  // nothing. The configuration read has no address: a controller that
  // starts its block over at all most likely does so when it is identified,
  // so the read before the write comes after these, as identification's
  // did. 1 when both were exchanged.
  int AskIdentity();

  std::string m_strDevicePath;
  std::uint16_t m_wVendorID = 0;
  std::uint16_t m_wProductID = 0;
  std::uint16_t m_wVersion = 0;
  std::uint8_t m_byRevision = 0;
  std::uint8_t m_byFamily = 0;
  std::uint8_t m_byFwMajor = 0;
  std::uint8_t m_byFwMinor = 0;
  std::uint16_t m_wFwBuild = 0;
  std::uint8_t m_byFwYear = 0;
  std::uint8_t m_byFwMonth = 0;
  std::uint8_t m_byFwDay = 0;
  // The date's bytes as the controller sent them: day, month, year, each
  // meant as two BCD digits (a blank controller sends 0xFF).
  std::uint8_t m_byFwDateBcd[3] = {};
  // Report 2 as the controller answered it (ID first): its date and
  // version bytes undecoded, so a blank board's 0xFF can be told from a
  // date.
  std::uint8_t m_FirmwareIdentity[8] = {};
  std::int32_t m_nFirmwareSize = 0;
  std::int32_t m_nConfigSize = 0;
  std::int32_t m_nPacketSize = 0;
  std::uint8_t m_ConfigData[1024] = {};
  // What identification's configuration read stored in m_ConfigData, and
  // 1 when that read got every packet (0 when it failed or none was made).
  // The controller stores its block, so a later read must return the same.
  std::uint8_t m_IdentifiedConfig[1024] = {};
  int m_nIdentifiedConfigRead = 0;
  // Written by the upgrade worker and read by the window's timer; relaxed
  // order is enough, the completion message orders everything else.
  std::atomic<std::uint16_t> m_wProgress{0};
  // Told the count each time a packet is taken, on the thread that writes
  // (the upgrade core pushes it to the front ends from there); unset: none.
  std::function<void(int written)> m_fnPacketTaken;
  // The packet being sent (1-based) until the controller takes it; 0
  // between packets and after the write.
  std::atomic<std::uint16_t> m_wInFlight{0};
  std::atomic<platform::HidHandle> m_hDevice{platform::kInvalidHidHandle};
  // Set by another thread to end a write between two packets (a fixture's
  // per-board deadline): the write stops before its next packet as timed
  // out, the packet on its way taken or refused as it comes back.
  std::atomic<bool> m_bStopWrite{false};
  std::uint8_t m_Report[40] = {};

  // Why the last open or exchange failed (Ok after one that succeeded), and
  // for a transfer that stopped, the 1-based packet it stopped at (0 when
  // none did). Written by whichever thread runs the operation and read once
  // it has returned; they never change a 1/0 result above.
  platform::HidStatus m_lastStatus;
  int m_nFailedPacket = 0;
};

// The one controller record of the process.
extern CDevice g_Device[1];
