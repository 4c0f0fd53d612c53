// HID access for the controller code. One backend per operating system
// (linux/hid_linux.cpp: libudev lists hidraw nodes, the hidraw ioctls move
// feature reports); tests and the emulator install their own through SetHid.
//
// Report buffers always carry the report ID in byte 0, for get and set
// alike, and a length that counts that byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// An open HID interface. kInvalidHidHandle stands for "none".
using HidHandle = std::intptr_t;
inline constexpr HidHandle kInvalidHidHandle = -1;

struct HidAttributes {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t version = 0;  // the USB device's bcdDevice
};

class IHid {
 public:
  virtual ~IHid() = default;

  // The device paths of the present HID interfaces, in the system's order
  // (Linux: hidraw devnodes sorted by syspath). False when the list itself
  // could not be had; `paths` is then empty.
  virtual bool Enumerate(std::vector<std::string>& paths) = 0;

  // Opens `path` for reading and writing without exclusive access.
  // kInvalidHidHandle when it cannot be opened (missing, refused, gone).
  virtual HidHandle Open(const std::string& path) = 0;

  // Vendor, product and version of an open interface. False on failure;
  // `out` is then unchanged.
  virtual bool GetAttributes(HidHandle handle, HidAttributes& out) = 0;

  // Get-feature of exactly `len` bytes. On entry buf[0] is the report ID
  // (the other bytes are sent as they are). True only when the device
  // delivered all `len` bytes; the reply then overwrites buf[0..len).
  // A shorter reply or any error is false and leaves buf unchanged, so no
  // byte the device did not send is ever taken as its answer.
  virtual bool GetFeature(HidHandle handle, std::uint8_t* buf, std::size_t len) = 0;

  // Set-feature of exactly `len` bytes from buf (buf[0] is the report ID).
  // True when the device took the whole report.
  virtual bool SetFeature(HidHandle handle, const std::uint8_t* buf, std::size_t len) = 0;

  // Closes an open handle; kInvalidHidHandle is ignored.
  virtual void Close(HidHandle handle) = 0;
};

// The backend in use: the one installed by SetHid, else the system's.
IHid& Hid();

// Installs `hid` as the backend (not owned); nullptr restores the system's.
void SetHid(IHid* hid);

// The system's own backend.
IHid& SystemHid();

}  // namespace platform
