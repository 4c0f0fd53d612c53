// The kernel-level emulated controller: a umockdev testbed in this process
// holding, for every emulated HID interface, the chain a USB HID device has
// in sysfs (usb_device -> usb_interface -> hid -> hidraw) and a hidraw node
// whose ioctls an emu::ControllerModel answers. Programs that run with
// umockdev's preload and this process's UMOCKDEV_DIR (this process itself,
// or a child started by fwupgrade-emulate) see those interfaces through
// libudev and the hidraw ioctls exactly as they would see real ones.
//
// Nodes are named /dev/fwemu/hidrawN. A path missing from the testbed falls
// through to the real /dev, and no real system has a /dev/fwemu folder, so
// a node that the bridge took away can never be answered by a real device.
//
// The GLib and umockdev types stay inside umockdev_bridge.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulator/controller_model.h"
#include "emulator/report_descriptors.h"

namespace emu {

// One emulated HID interface.
struct HidInterfaceSetup {
  // The controller behind the interface (not owned; it must outlive the
  // bridge). nullptr makes an interface with no controller behind it (a
  // foreign device, or a controller's touch interface): it has the IDs
  // below, describes no feature report and refuses every one (EPIPE).
  ControllerModel* model = nullptr;
  // IDs of an interface without a model. A controller's come from
  // model->Config().
  std::uint16_t vendorId = 0x046D;
  std::uint16_t productId = 0xC077;
  std::uint16_t version = 0x0100;
  // The report descriptor; empty: the controller's (by its model's packet
  // size), or a mouse's for an interface without a model.
  std::vector<std::uint8_t> descriptor;
  // Listed by the system but cannot be opened (see refuseOpen in Add).
  bool refuseOpen = false;
  // Place in the system's order: interfaces are listed by ascending order,
  // whatever order they were added in. -1 puts it after every earlier one.
  // Values 0 to 239, distinct.
  int order = -1;
  // Another interface of the USB device of the interface with this index
  // (from Add): it shares that device's place in the order, its USB
  // identity and serial, and leaves the system with it. -1: a USB device of
  // its own.
  int sameDeviceAs = -1;
  // bInterfaceNumber of the USB interface; distinct within one USB device.
  int interfaceNumber = 0;
  // The USB device's serial number string; empty: "FWEMU" and the index of
  // its first interface in four digits. Ignored with sameDeviceAs.
  std::string serial;
  // Where the USB device is plugged in, as Linux names it: bus, '-', the
  // port chain from the root hub ("1-1.2": bus 1, port 2 of the hub on
  // port 1); bus 1 to 127, ports 1 to 255, at most 7 hops. Empty: bus N,
  // port 1 ("N-1"), N the port below or else one more than the index of
  // its first interface, or the next bus whose port 1 is free. Ignored with
  // sameDeviceAs. Distinct among the USB devices plugged in.
  std::string portPath;
  // A broken device for tests: every get-feature delivers only this many
  // bytes (with success) instead of the whole report. 0: the whole report.
  std::size_t shortGetReply = 0;
  // USB product string and HID name.
  std::string name;
  // The USB port (bus) its USB device is plugged into, unless portPath
  // names one (its bus then); 0: one of its own
  // (the index plus one). Boards plugged into one port one after the other
  // have the same port path, as successive boards in one slot of a fixture
  // do; a port holds one USB device at a time. The place in the system's
  // order (with order -1) is then the port's while that place is free.
  // Ignored with sameDeviceAs.
  int port = 0;
};

// "BUS-P[.P]...", as HidInterfaceSetup::portPath takes it: true with the
// bus when `path` reads so.
bool ParsePortPath(const std::string& path, int& bus);

class UmockdevBridge {
 public:
  // Makes the testbed (a umockdev.XXXXXX folder under $TMPDIR) and points
  // this process's UMOCKDEV_DIR at it, so children inherit it. The device
  // locks of programs that use the testbed go to a folder inside it
  // (LockDir): every program of one testbed shares them, and two testbeds,
  // whose emulated devices may have the same system paths, never do.
  // nullptr with `error` set when umockdev cannot set up.
  static std::unique_ptr<UmockdevBridge> Create(std::string& error);

  // Detaches every handler and removes the testbed. Clients must have closed their
  // nodes (or exited) first: an ioctl still in flight is never answered.
  ~UmockdevBridge();

  UmockdevBridge(const UmockdevBridge&) = delete;
  UmockdevBridge& operator=(const UmockdevBridge&) = delete;

  // Adds one interface; its index (0, 1, ... in the order of the calls),
  // or -1 with `error` set.
  int Add(const HidInterfaceSetup& setup, std::string& error);

  int Count() const { return static_cast<int>(m_nodes.size()); }
  // "/dev/fwemu/hidrawN" and the sysfs path of the hidraw device.
  std::string DevicePath(int index) const;
  std::string SysPath(int index) const;
  // The serial number of the interface's USB device.
  std::string Serial(int index) const;
  // The USB port path of the interface's USB device ("1-1.2").
  std::string PortPath(int index) const;

  // Pulls the interface's USB device out: the models of its interfaces
  // answer Gone from now on, every ioctl on a handle that is still open
  // fails with ENODEV, and the chains leave sysfs and /dev, as the kernel
  // does on a USB disconnect.
  void Unplug(int index);

  // Takes out of sysfs and /dev the USB device of every interface whose
  // model has gone by itself (an unplug fault), with the remove uevents the
  // kernel sends once changes are announced. Call from the thread that owns
  // the bridge. A handle still open keeps reaching the node, answered
  // ENODEV; a HID stack that keeps its own list (Wine's) drops the
  // interface on the uevent and may fail the next report itself, as
  // Windows does for a device it is taking out.
  void ReapGone();

  // From now on, Add and Unplug send the uevents the kernel would
  // (add, parent first; remove, child first), so a program's udev monitor
  // sees controllers arrive and leave while it runs. Off by default: the
  // devices made before a program starts need none.
  void AnnounceChanges(bool on) { m_announce = on; }

  // Whether a USB device is plugged into `port` now.
  bool PortTaken(int port) const;
  // Whether the slot a board of HidInterfaceSetup::port `port` and
  // portPath `portPath` goes into holds a USB device now: the port path
  // when one is given (the port then only places it in the order), else
  // the port.
  bool SlotTaken(int port, const std::string& portPath) const;
  // The interface is in the system (added and not unplugged).
  bool Present(int index) const;
  int PresentCount() const;
  // When the last firmware write to the interface ended: its last packet
  // (the whole flash, in packets of the model's size) was answered, or a
  // packet was not taken (refused, timed out), where a host stops. False
  // while no write has ended.
  bool WriteEnded(int index, std::chrono::steady_clock::time_point& at) const;

  // Feature-report ioctls that an interface without a model (a foreign
  // device, a touch interface) was asked for.
  int ForeignFeatureRequests(int index) const;
  // Every ioctl the interface's node received, of any kind.
  int IoctlCount(int index) const;

  // The testbed's root folder (what UMOCKDEV_DIR names).
  std::string RootDir() const;
  // The folder of the device locks (platform::kTestbedLockFolder in it).
  std::string LockDir() const { return m_lockDir; }

  struct Node;  // one interface; defined in the .cpp

 private:
  UmockdevBridge() = default;
  void RemoveDevice(int device, bool announce);
  // Sends the uevent of level `level` of the node's chain (0: USB device ... 3: hidraw).
  void Announce(const Node& node, int level, const char* action);

  void* m_testbed = nullptr;  // UMockdevTestbed*
  std::vector<std::shared_ptr<Node>> m_nodes;
  std::string m_lockDir;
  bool m_announce = false;
  std::uint64_t m_seqnum = 0;
};

}  // namespace emu
