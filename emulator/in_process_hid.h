// An in-process HID backend that hosts emulated controllers and a few
// kinds of other interfaces, in the order in which they are added (the
// "system's order" that Enumerate reports). Install it with
// platform::SetHid for unit and window tests that need no kernel at all.
//
// Thread-safe: the window thread and an upgrade worker may use it at once.
// The delay of each model answer is waited out with a real sleep on the
// calling thread, outside every lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/controller_model.h"
#include "platform/hid.h"

namespace emu {

class InProcessHid : public platform::IHid {
 public:
  InProcessHid() = default;
  InProcessHid(const InProcessHid&) = delete;
  InProcessHid& operator=(const InProcessHid&) = delete;

  // An emulated controller at `path`; its attributes are the model's.
  void AddController(std::string path, std::shared_ptr<ControllerModel> model);
  // Another board plugged in where the controller at `path` was, at the
  // same path: from now on every handle of that path and the system's list
  // answer with `model` (its attributes) and `details` (its serial and port).
  void Replug(const std::string& path, std::shared_ptr<ControllerModel> model, platform::HidDetails details);
  // A controller whose USB device lists a touch-screen interface at
  // `touchPath` just before its vendor interface at `path`. The touch
  // interface has the controller's attributes, serial and port, declares no
  // feature report, refuses every one and shares the controller's lock.
  void AddTouchFirstController(std::string touchPath, std::string path,
                               std::shared_ptr<ControllerModel> model);
  // Some other HID device: it opens and tells its attributes, and refuses
  // every feature report.
  void AddForeign(std::string path, std::uint16_t vendorId, std::uint16_t productId,
                  std::uint16_t version = 0);
  // An interface that is listed but cannot be opened (held exclusively by
  // another program, or vanished between listing and opening).
  void AddUnopenable(std::string path);
  // A controller that is listed with its attributes but that this user may
  // not open (no udev rule gives access): opening answers NoAccess.
  void AddNoAccessController(std::string path, std::uint16_t vendorId, std::uint16_t productId,
                             std::uint16_t version = 0);
  // An interface that opens but whose attribute query fails.
  void AddAttributesFailing(std::string path);

  // The n-th Open call from now on (counting from 1) fails as a controller
  // gone from the bus would; 0 never.
  void SetOpenFailsAt(int n);

  // Makes Enumerate fail as a whole (the list itself cannot be had).
  void SetEnumerateFails(bool fails);

  // Details of the interface at `path` (serial, port, declared reports).
  // By default a controller declares what its report descriptor declares
  // (reports 2, 3, 7 and 13), carries the serial "FWEMU" + the place of its
  // USB device in the list in four digits and the port "1-" + place; for
  // other kinds the declared reports are unknown, as where the system
  // cannot read a descriptor (a touch-first controller's touch interface
  // declares none).
  void SetDetails(const std::string& path, platform::HidDetails details);

  // platform::IHid
  platform::HidStatus Enumerate(std::vector<std::string>& paths) override;
  platform::HidStatus OpenPath(const std::string& path, platform::HidHandle& handle) override;
  // An emulated interface opens one way: a look opens it as a transfer does
  // (and counts among OpenAttempts).
  platform::HidStatus OpenPathToQuery(const std::string& path, platform::HidHandle& handle) override;
  // A controller's are read from its model at the call, as a system reads
  // them from the device behind the handle, never remembered for the path.
  platform::HidStatus GetAttributes(platform::HidHandle handle, platform::HidAttributes& out) override;
  platform::HidStatus GetDetails(platform::HidHandle handle, platform::HidDetails& out) override;
  platform::HidStatus GetPathAttributes(const std::string& path, platform::HidAttributes& out) override;
  platform::HidStatus GetPathDetails(const std::string& path, platform::HidDetails& out) override;
  platform::HidStatus GetFeature(platform::HidHandle handle, std::uint8_t* buf, std::size_t len) override;
  platform::HidStatus SetFeature(platform::HidHandle handle, const std::uint8_t* buf,
                                 std::size_t len) override;
  void Close(platform::HidHandle handle) override;
  // Locks are by device, held in this object (one per process in tests):
  // the interfaces of a touch-first controller share one; any other path
  // is a device of its own.
  platform::HidStatus TakeDeviceLock(const std::string& path, platform::HidLock& lock,
                                     std::string& why) override;
  void UnlockDevice(platform::HidLock lock) override;
  // Nothing is remembered here (every answer comes from the models at the
  // call); the paths are kept, in call order, for ForgottenLookups.
  void ForgetLookups(const std::string& path) override;
  std::vector<std::string> ForgottenLookups() const;
  // Paths whose lock is held right now.
  std::vector<std::string> LockedPaths() const;
  // Makes the lock of the device at `path` one nobody can take (what a
  // planted file at a lock's name does), `why` saying what is in the way;
  // an empty `why` frees it again.
  void BlockLock(const std::string& path, const std::string& why);

  // Handles open right now; 0 once every open has been closed.
  int OpenHandles() const;
  // Every Open call, successful or not, by path, in call order.
  std::vector<std::string> OpenAttempts() const;
  // Close calls on a handle that was not open (double close, stray value).
  int StrayCloses() const;

 private:
  enum class Kind { Controller, Foreign, Unopenable, AttributesFailing };
  struct Interface {
    Kind kind = Kind::Foreign;
    std::string path;
    std::shared_ptr<ControllerModel> model;
    platform::HidAttributes attributes;
    platform::HidDetails details;
    bool listed = false;  // an unopenable interface whose attributes the system lists
    std::string device;   // what its lock is keyed by
  };

  void Add(Interface iface);
  // The interface behind an open handle, or nullptr.
  const Interface* FindLocked(platform::HidHandle handle) const;

  mutable std::mutex m_mutex;
  std::vector<Interface> m_interfaces;
  std::map<platform::HidHandle, std::size_t> m_handles;  // handle -> interface index
  platform::HidHandle m_nextHandle = 1;
  std::vector<std::string> m_openAttempts;
  std::vector<std::string> m_forgotten;
  int m_strayCloses = 0;
  // The device key of a path: its interface's, else the path itself.
  std::string DeviceKeyLocked(const std::string& path) const;

  std::map<platform::HidLock, std::pair<std::string, std::string>> m_locks;  // lock -> (path, device)
  std::map<std::string, std::string> m_blockedLocks;                         // device -> why
  platform::HidLock m_nextLock = 1;
  bool m_enumerateFails = false;
  int m_openFailsIn = 0;  // opens until the one that fails; 0: none
};

}  // namespace emu
