#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/discovery.h"
#include "device_test_fixture.h"
#include "platform/forwarding_hid.h"

namespace {

using DiscoveryTest = DeviceTest;

struct MatchCase {
  std::uint16_t vendorId, productId;
  bool accepted;
};

// Vendor 0x5A3C is accepted with every product ID tried, even 0x0000 and 0xFFFF, while 0x4E17 is
// accepted with 0x7C41 but not with 0x7C40 or 0x7C60. IsControllerID must give the same answer as
// the walk over the host.
TEST_F(DiscoveryTest, AcceptsByTheModelTable) {
  const MatchCase cases[] = {
      {0x5A3C, 0x7C11, true},  {0x5A3C, 0x0000, true},  {0x5A3C, 0xFFFF, true},  {0x5A3C, 0x7C40, true},
      {0x4E17, 0x7C41, true},  {0x4E17, 0x7C40, false}, {0x4E17, 0x7C60, false}, {0x1234, 0x7C41, false},
      {0x0000, 0x0000, false}, {0x5A3D, 0x7C60, false},
  };
  int n = 0;
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.vendorId << ":" << c.productId);
    emu::InProcessHid hid;
    const std::string path = "/dev/hidraw" + std::to_string(n++);
    hid.AddForeign(path, c.vendorId, c.productId, 0x0213);
    platform::SetHid(&hid);
    CDevice records[1];
    // Values set beforehand, so that a discovery that cleared or filled in the whole record would
    // be noticed below.
    records[0].m_nFirmwareSize = 7;  // not discovery's to write
    records[0].m_byFamily = 2;
    EXPECT_EQ(FindControllers(records, 1), c.accepted ? 1 : 0);
    EXPECT_EQ(IsControllerID(c.vendorId, c.productId), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(records[0].m_strDevicePath, path);
      EXPECT_EQ(records[0].m_wVendorID, c.vendorId);
      EXPECT_EQ(records[0].m_wProductID, c.productId);
      EXPECT_EQ(records[0].m_wVersion, 0x0213);
    } else {
      EXPECT_TRUE(records[0].m_strDevicePath.empty());
      EXPECT_EQ(records[0].m_wVendorID, 0);
    }
    EXPECT_EQ(records[0].m_nFirmwareSize, 7);
    EXPECT_EQ(records[0].m_byFamily, 2);
    EXPECT_EQ(records[0].IsOpen(), 0);  // the record's handle is not touched
    EXPECT_EQ(hid.OpenHandles(), 0);
    // The case's own host is destroyed at the end of this iteration, so the fixture's host has to
    // be back in place by then.
    platform::SetHid(&hid_);
  }
}

TEST_F(DiscoveryTest, StopsAtTheMaximumWithoutOpeningTheNext) {
  hid_.AddForeign("/dev/hidraw0", 0x046D, 0xC077);
  AddController(ConfigFor(0x7C60), {}, "/dev/hidraw1");
  AddController(ConfigFor(0x7C11), {}, "/dev/hidraw2");
  CDevice records[1];
  EXPECT_EQ(FindControllers(records, 1), 1);
  EXPECT_EQ(records[0].m_strDevicePath, "/dev/hidraw1");
  EXPECT_EQ(records[0].m_wProductID, 0x7C60);
  // The foreign device is opened as well, since it stands ahead of the match; the second
  // controller is not, because the array is already full.
  EXPECT_EQ(hid_.OpenAttempts(), (std::vector<std::string>{"/dev/hidraw0", "/dev/hidraw1"}));
  EXPECT_EQ(hid_.OpenHandles(), 0);
}

TEST_F(DiscoveryTest, FillsConsecutiveRecordsUpToTheMaximum) {
  AddController(ConfigFor(0x7C60), {}, "/dev/hidraw0");
  hid_.AddForeign("/dev/hidraw1", 0x4E17, 0x7C40);
  AddController(ConfigFor(0x7C11), {}, "/dev/hidraw2");
  AddController(ConfigFor(0x7C10), {}, "/dev/hidraw3");
  // One record more than the maximum passed below, so that a write past the maximum would show in
  // the third.
  CDevice records[3];
  EXPECT_EQ(FindControllers(records, 2), 2);
  EXPECT_EQ(records[0].m_strDevicePath, "/dev/hidraw0");
  // The rejected interface leaves no gap: the second match goes into the next record, not into the
  // one at its place in the list.
  EXPECT_EQ(records[1].m_strDevicePath, "/dev/hidraw2");
  EXPECT_EQ(records[1].m_wProductID, 0x7C11);
  EXPECT_TRUE(records[2].m_strDevicePath.empty());
  EXPECT_EQ(hid_.OpenAttempts().size(), 3u);
  EXPECT_EQ(hid_.OpenHandles(), 0);
}

TEST_F(DiscoveryTest, SkipsInterfacesThatCannotBeOpenedOrQueried) {
  emu::FaultConfig refuses;
  refuses.refuseOpen = true;
  hid_.AddUnopenable("/dev/hidraw0");
  AddController(ConfigFor(0x7C60), refuses, "/dev/hidraw1");
  // This one opens and then fails its query, so discovery has a handle to close on the failure
  // path; the check for zero open handles covers that.
  hid_.AddAttributesFailing("/dev/hidraw2");
  // One controller behind two interfaces: the first that opens and matches
  // is the one recorded.
  AddController(ConfigFor(0x7C61), {}, "/dev/hidraw3");
  AddController(ConfigFor(0x7C61), {}, "/dev/hidraw4");
  CDevice records[1];
  EXPECT_EQ(FindControllers(records, 1), 1);
  EXPECT_EQ(records[0].m_strDevicePath, "/dev/hidraw3");
  EXPECT_EQ(records[0].m_wProductID, 0x7C61);
  // Three interfaces passed over and one match make four attempts; /dev/hidraw4 is not reached.
  EXPECT_EQ(hid_.OpenAttempts().size(), 4u);
  EXPECT_EQ(hid_.OpenHandles(), 0);
}

TEST_F(DiscoveryTest, NothingFoundTouchesNoRecord) {
  CDevice records[2];
  EXPECT_EQ(FindControllers(records, 2), 0);  // no interfaces at all

  AddController(ConfigFor(0x7C60));
  // A failed enumeration gives 0, just as an empty list does, although a controller is attached.
  hid_.SetEnumerateFails(true);
  EXPECT_EQ(FindControllers(records, 2), 0);
  EXPECT_TRUE(hid_.OpenAttempts().empty());
  EXPECT_TRUE(records[0].m_strDevicePath.empty());
}

// A maximum of 0 and a null array are both turned down before any interface is opened.
TEST_F(DiscoveryTest, RefusesAnEmptyRecordArray) {
  AddController();
  CDevice records[1];
  EXPECT_EQ(FindControllers(records, 0), 0);
  EXPECT_EQ(FindControllers(nullptr, 1), 0);
  EXPECT_TRUE(hid_.OpenAttempts().empty());
}

TEST_F(DiscoveryTest, UnpluggedControllerIsNotListed) {
  auto gone = AddController(ConfigFor(0x7C60), {}, "/dev/hidraw0");
  AddController(ConfigFor(0x7C11), {}, "/dev/hidraw1");
  gone->Unplug();
  CDevice records[1];
  EXPECT_EQ(FindControllers(records, 1), 1);
  EXPECT_EQ(records[0].m_strDevicePath, "/dev/hidraw1");
}

// ---- which interface of a controller is recorded ---------------------------

struct Iface {
  const char* path;
  const char* port;                                  // the USB device it belongs to
  std::optional<std::vector<std::uint8_t>> reports;  // declared; nullopt: the system cannot say
};

// The interfaces are in the host's list order, and recorded holds the paths expected in the
// records, in record order.
struct FilterCase {
  const char* name;
  std::vector<Iface> interfaces;
  int maximum;
  std::vector<std::string> recorded;
};

const std::vector<std::uint8_t> kAll = {2, 3, 7, 13};
// An empty list is a known declaration of nothing, which is not the same as nullopt, where the
// declarations are unknown.
const std::vector<std::uint8_t> kNone = {};

class InterfaceFilter : public DiscoveryTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(InterfaceFilter, PrefersTheInterfaceThatDeclaresTheProtocolReports) {
  const FilterCase& c = GetParam();
  for (const Iface& iface : c.interfaces) {
    AddController(ConfigFor(0x7C60), {}, iface.path);
    platform::HidDetails details;
    details.port = iface.port;
    details.reportsKnown = iface.reports.has_value();
    if (iface.reports) details.featureReports = *iface.reports;
    hid_.SetDetails(iface.path, details);
  }
  // Holds exactly as many records as the maximum allows, so a write beyond it would leave the
  // array.
  std::vector<CDevice> records(static_cast<std::size_t>(c.maximum));
  const int n = FindControllers(records.data(), c.maximum);
  std::vector<std::string> got;
  for (int i = 0; i < n; ++i) got.push_back(records[static_cast<std::size_t>(i)].m_strDevicePath);
  EXPECT_EQ(got, c.recorded);
  EXPECT_EQ(hid_.OpenHandles(), 0);
}

// Within a device, the first interface that declares all four reports is recorded; if none does,
// the device's first interface is. Records follow the order in which devices first appear. In
// SiblingFurtherDownTheList, device 1-1 appears first and so gets record 0, but with the path
// /dev/hidraw2, and 1-2 gets record 1.
const FilterCase kFilterCases[] = {
    {"TouchInterfaceAheadOfTheVendorInterface",
     {{"/dev/hidraw0", "1-1", kNone}, {"/dev/hidraw1", "1-1", kAll}},
     1,
     {"/dev/hidraw1"}},
    // Reports 2 and 3 undeclared, still answered: no interface of the
    // device declares them all, so its first is the controller.
    {"OnlyReports7And13Declared",
     {{"/dev/hidraw0", "1-1", std::vector<std::uint8_t>{7, 13}}},
     1,
     {"/dev/hidraw0"}},
    {"NeitherInterfaceDeclaresThemAll",
     {{"/dev/hidraw0", "1-1", kNone}, {"/dev/hidraw1", "1-1", std::vector<std::uint8_t>{7, 13}}},
     2,
     {"/dev/hidraw0"}},
    {"DeclarationsUnknown",
     {{"/dev/hidraw0", "1-1", std::nullopt}, {"/dev/hidraw1", "1-1", std::nullopt}},
     2,
     {"/dev/hidraw0"}},
    {"OneRecordPerDevice",
     {{"/dev/hidraw0", "1-1", kAll}, {"/dev/hidraw1", "1-1", kAll}},
     2,
     {"/dev/hidraw0"}},
    // The vendor interface of the first device comes after another device.
    {"SiblingFurtherDownTheList",
     {{"/dev/hidraw0", "1-1", kNone}, {"/dev/hidraw1", "1-2", kAll}, {"/dev/hidraw2", "1-1", kAll}},
     2,
     {"/dev/hidraw2", "/dev/hidraw1"}},
    {"AnotherDevicesDeclarationsDoNotCount",
     {{"/dev/hidraw0", "1-1", kNone}, {"/dev/hidraw1", "1-2", kAll}},
     2,
     {"/dev/hidraw0", "/dev/hidraw1"}},
    // The first device is decided by its own interfaces; the walk then
    // stops without opening the next device.
    {"MaximumReachedAfterTheFirstDevice",
     {{"/dev/hidraw0", "1-1", kAll}, {"/dev/hidraw1", "1-2", kAll}},
     1,
     {"/dev/hidraw0"}},
};

// The case names become part of the test names, so gtest needs them unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Discovery, InterfaceFilter, ::testing::ValuesIn(kFilterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Discovery only looks: it opens with the flags of a query (on Windows not
// overlapped), and leaves the transfer open to the record.
class OpenKinds : public platform::ForwardingHid {
 public:
  explicit OpenKinds(platform::IHid& inner) : ForwardingHid(inner) {}
  platform::HidStatus OpenPath(const std::string& path, platform::HidHandle& handle) override {
    ++transferOpens;
    return m_inner.OpenPath(path, handle);
  }
  platform::HidStatus OpenPathToQuery(const std::string& path, platform::HidHandle& handle) override {
    ++queryOpens;
    // Both kinds of open go to the inner host's OpenPath; the two counters are what tells them
    // apart.
    return m_inner.OpenPath(path, handle);
  }

  int queryOpens = 0;
  int transferOpens = 0;
};

TEST_F(DiscoveryTest, OpensEachInterfaceAsAQueryAndTheRecordForTransfers) {
  hid_.AddForeign("/dev/hidraw0", 0x046D, 0xC077);
  AddController(ConfigFor(0x7C60), {}, "/dev/hidraw1");
  OpenKinds kinds(hid_);
  platform::SetHid(&kinds);
  CDevice records[1];
  EXPECT_EQ(FindControllers(records, 1), 1);
  // One open for the foreign device and one for the controller, both as queries.
  EXPECT_EQ(kinds.queryOpens, 2);
  EXPECT_EQ(kinds.transferOpens, 0);
  records[0].Open();
  EXPECT_EQ(kinds.transferOpens, 1);
  // Closed while the counting host is still installed, so the handle goes back through the host
  // that opened it.
  records[0].Close();
  platform::SetHid(&hid_);
}

// Interfaces are examined side by side (their locks taken and the
// system's list read at once; the opens one at a time): here each one's
// lock waits until the next one's has been taken (the last waits for none), so they can only
// end last to first, which one at a time could never do (the wait would run
// out and the order would be the list's). The records are in the list's
// order all the same, each interface is locked once, and every lock is
// released.
class StaggeredOpens : public platform::ForwardingHid {
 public:
  StaggeredOpens(platform::IHid& inner, std::vector<std::string> paths)
      : ForwardingHid(inner), m_paths(std::move(paths)) {}
  platform::HidStatus TakeDeviceLock(const std::string& path, platform::HidLock& lock,
                                     std::string& why) override {
    std::unique_lock<std::mutex> guard(m_mutex);
    const std::size_t i = IndexOf(path);
    m_begun.push_back(path);
    m_changed.notify_all();
    if (i + 1 < m_paths.size()) {
      // A guard against a hang only: one at a time, nothing else begins.
      m_changed.wait_for(guard, std::chrono::seconds(5), [&] { return Has(m_ended, m_paths[i + 1]); });
    }
    m_ended.push_back(path);
    m_changed.notify_all();
    guard.unlock();
    return m_inner.TakeDeviceLock(path, lock, why);
  }
  std::vector<std::string> Ended() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_ended;
  }
  std::vector<std::string> Begun() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_begun;
  }

 private:
  std::size_t IndexOf(const std::string& path) const {
    return static_cast<std::size_t>(std::find(m_paths.begin(), m_paths.end(), path) - m_paths.begin());
  }
  static bool Has(const std::vector<std::string>& list, const std::string& path) {
    return std::find(list.begin(), list.end(), path) != list.end();
  }
  const std::vector<std::string> m_paths;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_begun;
  std::vector<std::string> m_ended;
};

TEST_F(DiscoveryTest, ExaminesSideBySideAndRecordsInTheSystemsOrder) {
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) {
    paths.push_back("/dev/hidraw" + std::to_string(i));
    emu::ControllerConfig config = ConfigFor(0x7C60);
    config.version = static_cast<std::uint16_t>(0x0100 + i);
    AddController(config, {}, paths.back());
  }
  StaggeredOpens staggered(hid_, paths);
  platform::SetHid(&staggered);
  CDevice records[8];
  ASSERT_EQ(FindControllers(records, 8), 6);
  platform::SetHid(&hid_);
  EXPECT_EQ(staggered.Ended(), std::vector<std::string>(paths.rbegin(), paths.rend()));
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(records[i].m_strDevicePath, paths[static_cast<std::size_t>(i)]);
    EXPECT_EQ(records[i].m_wVersion, 0x0100 + i);
  }
  std::vector<std::string> begun = staggered.Begun();
  std::sort(begun.begin(), begun.end());
  EXPECT_EQ(begun, paths);  // each once
  EXPECT_TRUE(hid_.LockedPaths().empty());
  EXPECT_EQ(hid_.OpenHandles(), 0);
}

}  // namespace
