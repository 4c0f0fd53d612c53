// The Windows backends' decisions that need no system: they run on every
// build, since Wine cannot show the error codes, lock names, registry roots
// or timer rounding of a real Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/windows/win_rules.h"

namespace {

using platform::HidStatus;
namespace win = platform::win;

TEST(WindowsRules, ErrorCodesSayWhatHappenedToTheDevice) {
  struct Case {
    std::uint32_t error;
    HidStatus want;
  };
  const Case cases[] = {
      {31, HidStatus::Refused},     // ERROR_GEN_FAILURE: a stalled request
      {87, HidStatus::Refused},     // ERROR_INVALID_PARAMETER: an undeclared report ID
      {2, HidStatus::Gone},         // ERROR_FILE_NOT_FOUND: the interface path is gone
      {3, HidStatus::Gone},         // ERROR_PATH_NOT_FOUND
      {1167, HidStatus::Gone},      // ERROR_DEVICE_NOT_CONNECTED
      {995, HidStatus::Gone},       // ERROR_OPERATION_ABORTED on removal
      {121, HidStatus::TimedOut},   // ERROR_SEM_TIMEOUT
      {1460, HidStatus::TimedOut},  // ERROR_TIMEOUT
      {32, HidStatus::Busy},        // ERROR_SHARING_VIOLATION
      {170, HidStatus::Busy},       // ERROR_BUSY
      {5, HidStatus::NoAccess},     // ERROR_ACCESS_DENIED
      {0, HidStatus::Other},
      {6, HidStatus::Other},     // ERROR_INVALID_HANDLE: our fault, not the device's
      {1784, HidStatus::Other},  // ERROR_INVALID_USER_BUFFER
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(win::HidStatusOfError(c.error), c.want);
  }
}

// A failed report on an open handle: the error, then what each look at the
// list of present interfaces finds (the last answer repeats).
TEST(WindowsRules, AFailedReportIsAnUnplugOnceTheInterfaceLeavesTheList) {
  using win::Listed;
  struct Case {
    const char* name;
    std::uint32_t error;
    std::vector<Listed> looks;
    HidStatus want;
    int wantLooks;
  };
  const Case cases[] = {
      {"stall from a device still there", 31, {Listed::Yes}, HidStatus::Refused, 4},
      {"stall, the device already out of the list", 31, {Listed::No}, HidStatus::Gone, 1},
      {"stall, the list drops the device a moment later",
       31,
       {Listed::Yes, Listed::Yes, Listed::No},
       HidStatus::Gone,
       3},
      {"denied while the device is taken out", 5, {Listed::Yes, Listed::No}, HidStatus::Gone, 2},
      {"denied on a device still there", 5, {Listed::Yes}, HidStatus::NoAccess, 4},
      {"a length the interface does not declare", 87, {Listed::Yes}, HidStatus::Refused, 4},
      {"an error that names the unplug", 1167, {Listed::Yes}, HidStatus::Gone, 0},
      {"a timeout stands", 1460, {Listed::No}, HidStatus::TimedOut, 0},
      {"an unreadable list says nothing", 31, {Listed::Unknown}, HidStatus::Refused, 1},
      {"unknown error, device gone", 1784, {Listed::No}, HidStatus::Gone, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int looked = 0, paused = 0;
    const HidStatus got = win::StatusOfFailedReport(
        c.error,
        [&] {
          const Listed answer = c.looks[std::min<std::size_t>(looked, c.looks.size() - 1)];
          ++looked;
          return answer;
        },
        [&] { ++paused; }, 4);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(looked, c.wantLooks);
    EXPECT_EQ(paused, std::max(0, looked - 1));  // a pause between looks, none before the first
  }
}

TEST(WindowsRules, InstanceIdComesFromTheInterfacePath) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"\\\\?\\hid#vid_5a3c&pid_7c60&mi_00#256&0000&0&0#{4d1e55b2-f16f-11cf-88cb-001111000030}",
       "HID\\VID_5A3C&PID_7C60&MI_00\\256&0000&0&0"},
      {"\\\\?\\HID#VID_5A3C&PID_7C60&MI_00#256&0000&0&0#{4D1E55B2-F16F-11CF-88CB-001111000030}",
       "HID\\VID_5A3C&PID_7C60&MI_00\\256&0000&0&0"},
      {"\\\\.\\hid#vid_5a3c&pid_7c10#6&2b3c4d5e&0&0000#{guid}", "HID\\VID_5A3C&PID_7C10\\6&2B3C4D5E&0&0000"},
      {"", ""},
      {"no separators", ""},
      {"\\\\?\\hid#vid_5a3c&pid_7c60#{guid}", "HID\\VID_5A3C&PID_7C60"},
      {"\\\\?\\hid#vid_5a3c&pid_7c60#256&0000&0&0", ""},  // no class GUID at the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(win::InstanceIdOfInterfacePath(c.path), c.want);
  }
}

// What a busy controller is listed as, without opening it.
TEST(WindowsRules, AttributesComeFromTheHardwareId) {
  struct Case {
    const char* id;
    bool ok;
    std::uint16_t vendor, product, version;
  };
  const Case cases[] = {
      {"HID\\VID_5A3C&PID_7C60&REV_0100&MI_00", true, 0x5A3C, 0x7C60, 0x0100},
      {"hid\\vid_5a3c&pid_7c11&rev_01ab", true, 0x5A3C, 0x7C11, 0x01AB},
      {"HID\\VID_4E17&PID_7C41", true, 0x4E17, 0x7C41, 0},  // no revision: version 0
      {"HID\\VID_5A3C&PID_7C60&MI_00\\256&FWEMU0000&0&0", true, 0x5A3C, 0x7C60, 0},
      {"HID\\VID_5A3C", false, 0, 0, 0},
      {"HID\\VID_5A3C&PID_7C6", false, 0, 0, 0},    // three digits
      {"HID\\VID_5A3C&PID_7C600", false, 0, 0, 0},  // five digits
      {"HID\\VID_5A3C&PID_7CG0", false, 0, 0, 0},   // not hex
      {"HID\\XVID_5A3C&PID_7C60", false, 0, 0, 0},  // a tag inside a field
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    platform::HidAttributes got{1, 2, 3};
    EXPECT_EQ(win::AttributesOfHardwareId(c.id, got), c.ok);
    if (c.ok) {
      EXPECT_EQ(got.vendorId, c.vendor);
      EXPECT_EQ(got.productId, c.product);
      EXPECT_EQ(got.version, c.version);
    } else {
      EXPECT_EQ(got.vendorId, 1) << "left unchanged";
    }
  }
}

// A link (reparse point) at the log's or journal's place is never read,
// appended to or replaced. Wine shows a Unix symbolic link as the file it
// leads to, never as a reparse point, so the refusal is shown here.
TEST(WindowsRules, AReparsePointIsNeitherFollowedNorReplaced) {
  struct Case {
    const char* name;
    std::uint32_t attributes;
    bool plain, replaceable;
  };
  constexpr std::uint32_t kArchive = 0x20, kHidden = 0x2, kNormal = 0x80;
  const Case cases[] = {
      {"normal file", kNormal, true, true},
      {"archive and hidden", kArchive | kHidden, true, true},
      {"read-only file", win::kFileAttributeReadOnly | kArchive, true, false},
      {"symbolic link to a file", win::kFileAttributeReparsePoint | kArchive, false, false},
      {"junction", win::kFileAttributeReparsePoint | win::kFileAttributeDirectory, false, false},
      {"read-only link", win::kFileAttributeReparsePoint | win::kFileAttributeReadOnly, false, false},
      {"folder", win::kFileAttributeDirectory, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(win::IsPlainFileAttributes(c.attributes), c.plain);
    EXPECT_EQ(win::IsReplaceableAttributes(c.attributes), c.replaceable);
  }
}

// The USB port of a device from its location, as the journal, --list and
// the fixture's slot map name it.
TEST(WindowsRules, UsbPortComesFromTheLocation) {
  struct Case {
    const char* location;
    const char* want;
  };
  const Case paths[] = {
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)", "PCI(1400)-2"},
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(2)", "PCI(1400)-1.2"},
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(2)#USBMI(0)", "PCI(1400)-1.2"},  // an interface
      {"PCIROOT(0)#PCI(0100)#PCI(0000)#USBROOT(0)#USB(4)#USB(03)", "PCI(0100).PCI(0000)-4.3"},
      {"PCIROOT(1)#PCI(1400)#USBROOT(0)#USB(1)", "PCIROOT(1).PCI(1400)-1"},
      {"pciroot(0)#pci(1400)#usbroot(1)#usb(7)", "PCI(1400).usbroot(1)-7"},
      {"USBROOT(0)#USB(3)", "USB-3"},
      {"ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS02)", ""},  // no USB port segments
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)", ""},                         // the root hub itself
      {"PCIROOT(0)#PCI(1400)#USB(1)", ""},                             // no root hub
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(x)", ""},
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB()", ""},
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#PCI(00)", ""},
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#", ""},
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1#USB(2)", ""},
      {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(12345678901)", ""},
      {"", ""},
  };
  for (const Case& c : paths) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(win::UsbPortOfLocationPath(c.location), c.want);
  }
  const Case information[] = {
      {"Port_#0002.Hub_#0001", "hub1-2"},
      {"PORT_#0010.HUB_#0003", "hub3-10"},
      {"Port_#0002.Hub_#", ""},
      {"Port_#.Hub_#0001", ""},
      {"Port_#0002", ""},
      {"0000.0014.0000.001.002.000.000.000.000", ""},  // a bus path, not a hub port
      {"", ""},
  };
  for (const Case& c : information) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(win::UsbPortOfLocationInformation(c.location), c.want);
  }
  // The first path that names a port wins (Windows lists the ACPI form too);
  // without one, the location information.
  EXPECT_EQ(win::UsbPortOfLocation({"ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS02)",
                                    "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)"},
                                   "Port_#0002.Hub_#0001"),
            "PCI(1400)-2");
  EXPECT_EQ(win::UsbPortOfLocation({"ACPI(_SB_)#ACPI(PCI0)"}, "Port_#0002.Hub_#0001"), "hub1-2");
  EXPECT_EQ(win::UsbPortOfLocation({}, ""), "");
}

TEST(WindowsRules, LockNameIsTheDevicesWhateverTheSpelling) {
  const std::string id = "HID\\VID_5A3C&PID_7C60&MI_00\\256&0000&0&0";
  const std::string name = win::DeviceLockName(id);
  EXPECT_EQ(name, win::DeviceLockName("hid\\vid_5a3c&pid_7c60&mi_00\\256&0000&0&0"));
  EXPECT_NE(name, win::DeviceLockName("HID\\VID_5A3C&PID_7C60&MI_00\\256&0000&0&1"));
  EXPECT_NE(name, win::DeviceLockName(""));
  // One namespace prefix, then no backslash: a kernel object name allows
  // none past it.
  ASSERT_EQ(name.rfind("Global\\", 0), 0u) << name;
  EXPECT_EQ(name.find('\\', 7), std::string::npos) << name;
  EXPECT_LT(name.size(), 260u);
}

TEST(WindowsRules, RegistryRootsAreSignExtended) {
  // What windows.h has for HKEY_LOCAL_MACHINE in a 64-bit and a 32-bit program.
  const std::uintptr_t want =
      sizeof(void*) == 8 ? static_cast<std::uintptr_t>(0xFFFFFFFF80000002ULL) : 0x80000002u;
  EXPECT_EQ(win::RegistryRootHandleValue(0x80000002u), want);
  EXPECT_EQ(win::RegistryRootHandleValue(0x80000001u), want - 1);  // HKEY_CURRENT_USER
}

// A clock that moves only when the pause sleeps, by what the sleep did.
struct FakeTimer {
  std::int64_t now = 1000;
  std::vector<std::int64_t> asked;
  std::int64_t (*rounding)(std::int64_t) = nullptr;
  void Sleep(std::int64_t us) {
    asked.push_back(us);
    now += rounding(us);
  }
};

TEST(WindowsRules, PauseNeverEndsEarlyWhateverTheTimerDoes) {
  struct Case {
    const char* what;
    std::int64_t (*rounding)(std::int64_t);
    std::size_t sleeps;
  };
  const Case cases[] = {
      {"an exact timer: one wait", [](std::int64_t us) { return us; }, 1},
      {"a 15.6 ms tick: one wait, late", [](std::int64_t) { return std::int64_t{15625}; }, 1},
      {"a timer that ends 1 ms early: a second wait for the rest",
       [](std::int64_t us) { return us > 1000 ? us - 1000 : us; }, 2},
      {"a timer that wakes every 3 ms", [](std::int64_t us) { return us < 3000 ? us : std::int64_t{3000}; },
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTimer timer;
    timer.rounding = c.rounding;
    win::PauseAtLeast(
        10, [&] { return timer.now; }, [&](std::int64_t us) { timer.Sleep(us); });
    EXPECT_GE(timer.now - 1000, 10000);
    EXPECT_EQ(timer.asked.size(), c.sleeps);
    ASSERT_FALSE(timer.asked.empty());
    EXPECT_EQ(timer.asked.front(), 10000);  // the whole pause asked at once
  }
  FakeTimer none;
  none.rounding = [](std::int64_t us) { return us; };
  win::PauseAtLeast(
      0, [&] { return none.now; }, [&](std::int64_t us) { none.Sleep(us); });
  EXPECT_TRUE(none.asked.empty());
}

TEST(WindowsRules, Utf16SerialsBecomeUtf8CharacterForCharacter) {
  struct Case {
    const char* what;
    std::u16string in;
    std::string out;
  };
  const Case cases[] = {
      {"ASCII", u"FWEMU0001", "FWEMU0001"},
      {"empty", u"", ""},
      {"outside every ANSI code page at once", u"SN-\u00e9\u4e2d", "SN-\xc3\xa9\xe4\xb8\xad"},
      {"a pair", u"\U0001F600", "\xf0\x9f\x98\x80"},
      {"controls stand, for the output to escape", u"\x1b[2J\u202e", "\x1b[2J\xe2\x80\xae"},
      {"a high surrogate alone", std::u16string{u'A', char16_t(0xD800), u'B'},
       "A\xed\xa0\x80"
       "B"},
      {"a low surrogate alone", std::u16string{char16_t(0xDC00)}, "\xed\xb0\x80"},
      {"a high surrogate at the end", std::u16string{u'A', char16_t(0xDBFF)}, "A\xed\xaf\xbf"},
  };
  for (const Case& c : cases) EXPECT_EQ(win::Utf8OfUtf16(c.in), c.out) << c.what;
  // Two serials that differ only in a lone surrogate stay different.
  EXPECT_NE(win::Utf8OfUtf16(std::u16string{char16_t(0xD800)}),
            win::Utf8OfUtf16(std::u16string{char16_t(0xD801)}));
}

}  // namespace
