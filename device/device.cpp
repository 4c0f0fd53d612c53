/*
 * Keeps the controller's connection in one atomic handle, whose invalid value means closed.
 */
#include "device/device.h"

CDevice g_Device[1];

// Overrides the header's initial 0, so dividing a firmware size by it is defined from
// construction.
CDevice::CDevice() : m_nPacketSize(32) {}

CDevice::~CDevice() { Close(); }

void CDevice::Open() {
  const platform::HidHandle old = m_hDevice.load(std::memory_order_relaxed);
  if (old != platform::kInvalidHidHandle) platform::Hid().Close(old);
  // Starts invalid so that an open which leaves it untouched is stored as closed.
  platform::HidHandle handle = platform::kInvalidHidHandle;
  m_lastStatus = platform::Hid().OpenPath(m_strDevicePath, handle);
  m_hDevice.store(handle, std::memory_order_relaxed);
}

void CDevice::Close() {
  const platform::HidHandle handle = m_hDevice.load(std::memory_order_relaxed);
  if (handle != platform::kInvalidHidHandle) platform::Hid().Close(handle);
  // Makes a repeated Close, such as the destructor's, do nothing.
  m_hDevice.store(platform::kInvalidHidHandle, std::memory_order_relaxed);
}

int CDevice::IsOpen() const {
  return m_hDevice.load(std::memory_order_relaxed) != platform::kInvalidHidHandle ? 1 : 0;
}
