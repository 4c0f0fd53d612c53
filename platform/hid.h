// HID access for the controller code. One backend per operating system
// (linux/hid_linux.cpp: libudev lists hidraw nodes, the hidraw ioctls move
// feature reports; windows/hid_windows.cpp: SetupDi lists the interfaces,
// HidD_* moves the reports); tests and the emulator install their own
// through SetHid. Every member is pure: a backend says what it does for
// each, and a decorator derives from ForwardingHid (forwarding_hid.h),
// which passes each one on.
//
// Report buffers always carry the report ID in byte 0, for get and set
// alike, and a length that counts that byte.
//
// Every call that can fail says why with a HidStatus, so a front end can
// tell an unplugged controller from a refused report or a missing udev
// rule. A HidStatus tests true only when it is Ok.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// An open HID interface. kInvalidHidHandle stands for "none".
using HidHandle = std::intptr_t;
inline constexpr HidHandle kInvalidHidHandle = -1;

// A held device lock. kNoHidLock stands for "none".
using HidLock = std::intptr_t;
inline constexpr HidLock kNoHidLock = -1;

class HidStatus {
 public:
  enum Code : std::uint8_t {
    Ok,        // the call did what was asked
    Refused,   // the device answered, but refused the report (a stall)
    Gone,      // the device is no longer there (unplugged, node removed)
    TimedOut,  // the device did not answer in time
    Busy,      // another program holds the device
    NoAccess,  // the system does not let this user open the device
    Other,     // anything else, including a reply shorter than asked
  };
  constexpr HidStatus(Code code = Ok) : m_code(code) {}  // NOLINT: a Code is a status
  constexpr Code code() const { return m_code; }
  constexpr explicit operator bool() const { return m_code == Ok; }
  friend constexpr bool operator==(HidStatus a, HidStatus b) { return a.m_code == b.m_code; }

 private:
  Code m_code;
};

// Stable lower-case names: "ok", "refused", "gone", "timed_out", "busy",
// "no_access", "other".
const char* HidStatusName(HidStatus status);

struct HidAttributes {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t version = 0;  // the USB device's bcdDevice
};

// What the system knows of an interface beyond its attributes. Empty
// strings where the system does not say.
struct HidDetails {
  std::string serial;  // the USB device's serial number string
  // Where it is plugged in: Linux the USB port path ("1-1.2"), Windows the
  // USB device's location (windows/win_rules.h: "PCI(1400)-1.2").
  std::string port;
  // The feature report IDs the interface's report descriptor declares,
  // when the backend could read the descriptor (reportsKnown).
  bool reportsKnown = false;
  std::vector<std::uint8_t> featureReports;
  // The interface is an emulated one: Linux, a device of the umockdev
  // testbed this very process's preload shows (no variable makes a real
  // controller one); false wherever the backend cannot tell.
  bool emulated = false;
};

class IHid {
 public:
  virtual ~IHid() = default;

  // The device paths of the present HID interfaces, in the system's order
  // (Linux: hidraw devnodes sorted by syspath). When the list itself cannot
  // be had the status says why and `paths` is empty.
  virtual HidStatus Enumerate(std::vector<std::string>& paths) = 0;

  // Opens `path` for reading and writing without exclusive access. On
  // failure `handle` is kInvalidHidHandle and the status says why
  // (Gone: no such interface; NoAccess: the system refused this user).
  virtual HidStatus OpenPath(const std::string& path, HidHandle& handle) = 0;

  // The same, for callers that only need the handle.
  HidHandle Open(const std::string& path) {
    HidHandle handle = kInvalidHidHandle;
    OpenPath(path, handle);
    return handle;
  }

  // Opens `path` as OpenPath does, for a brief look at what the interface
  // is (discovery): Windows opens it without FILE_FLAG_OVERLAPPED, the
  // flags the system's own device listing uses; a backend whose system
  // makes no such difference opens it as OpenPath does.
  virtual HidStatus OpenPathToQuery(const std::string& path, HidHandle& handle) = 0;

  // Vendor, product and version of an open interface. Vendor and product
  // are read from the interface at the time of the call; what the system's
  // device list says of its path (the version, and GetDetails' serial and
  // port) may be what the backend looked up for that path earlier in the
  // run (see ForgetLookups). What tells a reopened controller from another
  // plugged in at the same path forgets the path first. On failure `out`
  // is unchanged.
  virtual HidStatus GetAttributes(HidHandle handle, HidAttributes& out) = 0;

  // Vendor, product and version of the interface at `path` as the system's
  // device list has them, without opening it: what tells a controller this
  // user may not open from any other device. Other where the list does not
  // say.
  virtual HidStatus GetPathAttributes(const std::string& path, HidAttributes& out) = 0;

  // Serial, port and declared feature reports of an open interface: the
  // declared reports read from the interface at the time of the call,
  // serial and port as GetAttributes reads the version. No report is
  // exchanged. On failure `out` is unchanged.
  virtual HidStatus GetDetails(HidHandle handle, HidDetails& out) = 0;

  // Serial and port of the interface at `path` as the system's device list
  // has them, without opening it for a transfer and without any report:
  // what picks a controller by its serial or port, also one that another
  // program is writing. The declared reports stay unknown. Other where the
  // list does not say.
  virtual HidStatus GetPathDetails(const std::string& path, HidDetails& out) = 0;

  // Get-feature of exactly `len` bytes. On entry buf[0] is the report ID
  // (the other bytes are sent as they are). Ok only when the device
  // delivered all `len` bytes; the reply then overwrites buf[0..len).
  // A shorter reply (Other) or any error leaves buf unchanged, so no byte
  // the device did not send is ever taken as its answer.
  virtual HidStatus GetFeature(HidHandle handle, std::uint8_t* buf, std::size_t len) = 0;

  // Set-feature of exactly `len` bytes from buf (buf[0] is the report ID).
  // Ok when the device took the whole report.
  virtual HidStatus SetFeature(HidHandle handle, const std::uint8_t* buf, std::size_t len) = 0;

  // Closes an open handle; kInvalidHidHandle is ignored.
  virtual void Close(HidHandle handle) = 0;

  // Takes the exclusive lock of the device at `path`, without waiting.
  // The lock is the device's, whatever path names it (a symbolic link, the
  // node itself), is shared by every program of this tool, and is released
  // by UnlockDevice or when the program ends, however it ends. Busy when
  // another holder has it; any other failure means that the lock cannot be
  // had at all (something another user put where the lock lives, a folder
  // that cannot be used), and nothing may then be sent to the device. On
  // failure `lock` is kNoHidLock and `why` names what keeps the lock (the
  // holder, or the thing in the way and its owner) where that can be told.
  virtual HidStatus TakeDeviceLock(const std::string& path, HidLock& lock, std::string& why) = 0;

  // The same, for callers that need no reason.
  HidStatus LockDevice(const std::string& path, HidLock& lock) {
    std::string why;
    return TakeDeviceLock(path, lock, why);
  }

  // Releases a lock from LockDevice; kNoHidLock is ignored.
  virtual void UnlockDevice(HidLock lock) = 0;

  // A backend may look each path up in the system's device list once and
  // answer the calls that need the list (attributes, details, the lock's
  // name) from that look, for the rest of the run: discovery, the
  // selection and identification share it. A new Enumerate keeps the looks
  // of the paths it lists as before and drops the others. This drops the
  // look of `path` (every path's when empty), so that the next call reads
  // the system afresh: for a path where another device may have been
  // plugged in meanwhile (an arrival, the reopen before a write). A
  // backend that remembers nothing does nothing.
  virtual void ForgetLookups(const std::string& path) = 0;
};

// The folder inside a umockdev testbed that holds the device locks of its
// emulated devices (made by the emulator with the testbed).
inline constexpr char kTestbedLockFolder[] = "locks";

// The backend in use: the one installed by SetHid, else the system's.
IHid& Hid();

// Installs `hid` as the backend (not owned); nullptr restores the system's.
// Returns the one installed before (nullptr: the system's).
IHid* SetHid(IHid* hid);

// The system's own backend.
IHid& SystemHid();

}  // namespace platform
