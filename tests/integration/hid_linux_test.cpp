// The Linux HID backend and discovery, identification and the transfers
// over it, against controllers emulated at the hidraw ioctl level. The test
// process owns a umockdev testbed and runs with umockdev's preload.
#include <dirent.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/device.h"
#include "device/discovery.h"
#include "emulator/controller_model.h"
#include "emulator/umockdev_bridge.h"
#include "emulator/umockdev_report.h"
#include "platform/hid.h"

namespace {

using Clock = std::chrono::steady_clock;

// Testbeds go below a folder of this run, removed at the end.
class TempDirEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fw-hid-test.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    m_dir = buf.data();
    setenv("TMPDIR", m_dir.c_str(), 1);
  }
  void TearDown() override {
    if (!m_dir.empty())
      nftw(
          m_dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
          FTW_DEPTH | FTW_PHYS);
  }

 private:
  std::string m_dir;
};
const auto* const g_tempDir = ::testing::AddGlobalTestEnvironment(new TempDirEnvironment);

// Descriptors of this process open on a testbed node. umockdev backs a
// node with a pty, so a host's handle shows as a descriptor on that pty.
int HandlesOn(const std::string& node) {
  char target[PATH_MAX] = {};
  if (readlink(node.c_str(), target, sizeof target - 1) <= 0) return -1;
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char link[PATH_MAX] = {};
      const std::string fd = std::string("/proc/self/fd/") + e->d_name;
      if (readlink(fd.c_str(), link, sizeof link - 1) > 0 && std::strcmp(link, target) == 0) ++n;
    }
    closedir(d);
  }
  return n;
}

emu::ControllerConfig Controller(std::uint16_t vid, std::uint16_t pid, std::uint16_t version = 0x0100) {
  emu::ControllerConfig c;
  c.vendorId = vid;
  c.productId = pid;
  c.version = version;
  return c;
}

// A testbed with models for the interfaces a test adds.
class HidLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(getenv("LD_PRELOAD") && strstr(getenv("LD_PRELOAD"), "libumockdev-preload"))
        << "run with umockdev's preload";
    std::string error;
    m_bridge = emu::UmockdevBridge::Create(error);
    ASSERT_TRUE(m_bridge) << error;
    platform::SetHid(nullptr);  // the system's backend
  }
  void TearDown() override { m_bridge.reset(); }

  emu::ControllerModel& AddController(const emu::ControllerConfig& config, emu::FaultConfig faults = {},
                                      emu::HidInterfaceSetup setup = {}) {
    faults.refuseOpen = setup.refuseOpen;
    m_models.push_back(std::make_unique<emu::ControllerModel>(config, faults));
    setup.model = m_models.back().get();
    std::string error;
    EXPECT_GE(m_bridge->Add(setup, error), 0) << error;
    return *m_models.back();
  }
  int AddForeign(std::uint16_t vid, std::uint16_t pid, int order = -1) {
    emu::HidInterfaceSetup setup;
    setup.vendorId = vid;
    setup.productId = pid;
    setup.order = order;
    std::string error;
    int index = m_bridge->Add(setup, error);
    EXPECT_GE(index, 0) << error;
    return index;
  }

  platform::IHid& m_hid = platform::SystemHid();
  std::vector<std::unique_ptr<emu::ControllerModel>> m_models;  // outlive the bridge
  std::unique_ptr<emu::UmockdevBridge> m_bridge;
};

// ---------------------------------------------------------------------------
// The backend itself.

TEST_F(HidLinux, EnumerateListsDevnodesInSyspathOrderNotNodeOrder) {
  emu::HidInterfaceSetup at2, at0, at1;
  at2.order = 2;
  at0.order = 0;
  at1.order = 1;
  AddController(Controller(0x5A3C, 0x7C60), {}, at2);  // hidraw0
  AddController(Controller(0x5A3C, 0x7C61), {}, at0);  // hidraw1
  AddController(Controller(0x5A3C, 0x7C62), {}, at1);  // hidraw2
  std::vector<std::string> paths;
  ASSERT_TRUE(m_hid.Enumerate(paths));
  EXPECT_EQ(paths, (std::vector<std::string>{m_bridge->DevicePath(1), m_bridge->DevicePath(2),
                                             m_bridge->DevicePath(0)}));
}

TEST_F(HidLinux, EnumerateWithNoDeviceIsAnEmptyList) {
  std::vector<std::string> paths{"stale"};
  EXPECT_TRUE(m_hid.Enumerate(paths));
  EXPECT_TRUE(paths.empty());
}

TEST_F(HidLinux, AttributesAreRawInfoIdsAndUsbBcdDevice) {
  AddController(Controller(0x4E17, 0x7C41, 0x0213));
  std::vector<std::string> paths;
  ASSERT_TRUE(m_hid.Enumerate(paths));
  ASSERT_EQ(paths.size(), 1u);
  platform::HidHandle h = m_hid.Open(paths[0]);
  ASSERT_NE(h, platform::kInvalidHidHandle);
  platform::HidAttributes a;
  ASSERT_TRUE(m_hid.GetAttributes(h, a));
  EXPECT_EQ(a.vendorId, 0x4E17);
  EXPECT_EQ(a.productId, 0x7C41);
  EXPECT_EQ(a.version, 0x0213);
  const std::string node = m_bridge->RootDir() + m_bridge->DevicePath(0);
  EXPECT_EQ(HandlesOn(node), 1);
  m_hid.Close(h);
  EXPECT_EQ(HandlesOn(node), 0);
}

TEST_F(HidLinux, VersionIsFoundForAPathOpenedWithoutAnEnumeration) {
  AddController(Controller(0x5A3C, 0x7C60, 0x0456));
  // A fresh lookup by devnode, not the list remembered from an enumeration.
  platform::HidHandle h = m_hid.Open(m_bridge->DevicePath(0));
  ASSERT_NE(h, platform::kInvalidHidHandle);
  platform::HidAttributes a;
  ASSERT_TRUE(m_hid.GetAttributes(h, a));
  EXPECT_EQ(a.version, 0x0456);
  m_hid.Close(h);
}

TEST_F(HidLinux, FeatureReportsReachTheModelWithTheReportIdInByteZero) {
  emu::ControllerModel& model = AddController(Controller(0x5A3C, 0x7C60));
  platform::HidHandle h = m_hid.Open(m_bridge->DevicePath(0));
  ASSERT_NE(h, platform::kInvalidHidHandle);
  std::uint8_t get[8] = {0x02, 0xAA, 0xBB};
  ASSERT_TRUE(m_hid.GetFeature(h, get, sizeof get));
  EXPECT_EQ(0, std::memcmp(get, model.Config().report2, 8));

  std::uint8_t set[40] = {0x0D};
  for (int i = 8; i < 40; ++i) set[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(m_hid.SetFeature(h, set, sizeof set));
  m_hid.Close(h);

  const auto record = model.Record();
  ASSERT_EQ(record.size(), 2u);
  EXPECT_EQ(record[0].request, (std::vector<std::uint8_t>{0x02, 0xAA, 0xBB, 0, 0, 0, 0, 0}));
  EXPECT_EQ(record[1].request, std::vector<std::uint8_t>(set, set + 40));
  EXPECT_EQ(model.Flash()[0], 8);
  EXPECT_EQ(model.Flash()[31], 39);
  EXPECT_EQ(model.OpenCount(), 1);
}

struct FailureCase {
  const char* name;
  emu::FaultConfig faults;
  std::size_t shortReply;
};

class HidLinuxGetFailure : public HidLinux, public ::testing::WithParamInterface<FailureCase> {};

// A refused report and a reply shorter than asked for are both failures, and
// neither changes a byte of the caller's buffer.
TEST_P(HidLinuxGetFailure, FailsAndLeavesTheBufferUnchanged) {
  emu::HidInterfaceSetup setup;
  setup.shortGetReply = GetParam().shortReply;
  AddController(Controller(0x5A3C, 0x7C60), GetParam().faults, setup);
  platform::HidHandle h = m_hid.Open(m_bridge->DevicePath(0));
  ASSERT_NE(h, platform::kInvalidHidHandle);
  std::uint8_t buf[8] = {0x02, 1, 2, 3, 4, 5, 6, 7};
  const std::vector<std::uint8_t> before(buf, buf + 8);
  EXPECT_FALSE(m_hid.GetFeature(h, buf, sizeof buf));
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 8), before);
  m_hid.Close(h);
}

INSTANTIATE_TEST_SUITE_P(Cases, HidLinuxGetFailure,
                         ::testing::Values(FailureCase{"Refused", {.failReport2At = 1}, 0},
                                           FailureCase{"ShortReply", {}, 5},
                                           FailureCase{"OnlyTheReportId", {}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HidLinux, ForeignDeviceRefusesFeatureReports) {
  AddForeign(0x046D, 0xC077);
  platform::HidHandle h = m_hid.Open(m_bridge->DevicePath(0));
  ASSERT_NE(h, platform::kInvalidHidHandle);
  platform::HidAttributes a;
  ASSERT_TRUE(m_hid.GetAttributes(h, a));
  EXPECT_EQ(a.vendorId, 0x046D);
  std::uint8_t buf[8] = {0x02};
  EXPECT_FALSE(m_hid.GetFeature(h, buf, sizeof buf));
  EXPECT_FALSE(m_hid.SetFeature(h, buf, sizeof buf));
  m_hid.Close(h);
  EXPECT_EQ(m_bridge->ForeignFeatureRequests(0), 2);
}

TEST_F(HidLinux, RefusedInterfaceIsListedButDoesNotOpen) {
  emu::HidInterfaceSetup refused;
  refused.refuseOpen = true;
  emu::ControllerModel& model = AddController(Controller(0x5A3C, 0x7C60), {}, refused);
  std::vector<std::string> paths;
  ASSERT_TRUE(m_hid.Enumerate(paths));
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(m_hid.Open(paths[0]), platform::kInvalidHidHandle);
  EXPECT_EQ(model.OpenCount(), 0);
}

TEST_F(HidLinux, UnpluggedInterfaceAnswersEnodevThenLeavesTheList) {
  AddController(Controller(0x5A3C, 0x7C60));
  platform::HidHandle h = m_hid.Open(m_bridge->DevicePath(0));
  ASSERT_NE(h, platform::kInvalidHidHandle);
  m_bridge->Unplug(0);
  std::uint8_t buf[8] = {0x02};
  platform::HidAttributes a;
  EXPECT_FALSE(m_hid.GetFeature(h, buf, sizeof buf));
  EXPECT_FALSE(m_hid.GetAttributes(h, a));
  m_hid.Close(h);
  std::vector<std::string> paths;
  ASSERT_TRUE(m_hid.Enumerate(paths));
  EXPECT_TRUE(paths.empty());
  EXPECT_EQ(m_hid.Open(m_bridge->DevicePath(0)), platform::kInvalidHidHandle);
}

TEST_F(HidLinux, InvalidHandleIsRefusedWithoutASystemCall) {
  platform::HidAttributes a;
  std::uint8_t buf[8] = {0x02};
  EXPECT_FALSE(m_hid.GetAttributes(platform::kInvalidHidHandle, a));
  EXPECT_FALSE(m_hid.GetFeature(platform::kInvalidHidHandle, buf, 8));
  EXPECT_FALSE(m_hid.SetFeature(platform::kInvalidHidHandle, buf, 8));
  EXPECT_EQ(m_hid.Open(""), platform::kInvalidHidHandle);
  m_hid.Close(platform::kInvalidHidHandle);
}

// ---------------------------------------------------------------------------
// Discovery over the backend.

struct MatchCase {
  const char* name;
  std::uint16_t vid, pid;
  bool accepted;
};

class FindControllersMatch : public HidLinux, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(FindControllersMatch, AppliesTheMatchRule) {
  const MatchCase& c = GetParam();
  AddController(Controller(c.vid, c.pid, 0x0321));
  CDevice records[1];
  const int count = FindControllers(records, 1);
  EXPECT_EQ(count, c.accepted ? 1 : 0);
  if (c.accepted) {
    EXPECT_EQ(records[0].m_strDevicePath, m_bridge->DevicePath(0));
    EXPECT_EQ(records[0].m_wVendorID, c.vid);
    EXPECT_EQ(records[0].m_wProductID, c.pid);
    EXPECT_EQ(records[0].m_wVersion, 0x0321);
  } else {
    EXPECT_TRUE(records[0].m_strDevicePath.empty());
  }
  EXPECT_EQ(records[0].m_hDevice.load(), platform::kInvalidHidHandle);
}

INSTANTIATE_TEST_SUITE_P(Table, FindControllersMatch,
                         ::testing::Values(MatchCase{"Vendor5A3CProduct7C60", 0x5A3C, 0x7C60, true},
                                           MatchCase{"Vendor5A3CUnlistedProduct7C11", 0x5A3C, 0x7C11, true},
                                           MatchCase{"Vendor5A3CProduct0000", 0x5A3C, 0x0000, true},
                                           MatchCase{"Vendor4E17Product7C41", 0x4E17, 0x7C41, true},
                                           MatchCase{"Vendor4E17Product7C40", 0x4E17, 0x7C40, false},
                                           MatchCase{"OtherVendorProduct7C41", 0x1234, 0x7C41, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HidLinux, FindControllersFollowsTheSystemsOrder) {
  emu::HidInterfaceSetup at1, at0;
  at1.order = 1;
  at0.order = 0;
  AddController(Controller(0x5A3C, 0x7C61), {}, at1);
  AddController(Controller(0x5A3C, 0x7C60), {}, at0);
  CDevice records[2];
  ASSERT_EQ(FindControllers(records, 2), 2);
  EXPECT_EQ(records[0].m_wProductID, 0x7C60);
  EXPECT_EQ(records[0].m_strDevicePath, m_bridge->DevicePath(1));
  EXPECT_EQ(records[1].m_wProductID, 0x7C61);
}

TEST_F(HidLinux, MaximumOneRecordsTheFirstAndNeverOpensTheSecond) {
  emu::ControllerModel& first = AddController(Controller(0x5A3C, 0x7C60));
  emu::ControllerModel& second = AddController(Controller(0x5A3C, 0x7C61));
  const std::string node = m_bridge->RootDir() + m_bridge->DevicePath(0);
  CDevice records[1];
  ASSERT_EQ(FindControllers(records, 1), 1);
  EXPECT_EQ(records[0].m_wProductID, 0x7C60);
  EXPECT_EQ(first.OpenCount(), 1);
  EXPECT_EQ(second.OpenCount(), 0);
  EXPECT_EQ(HandlesOn(node), 0) << "discovery's handle was not closed";
}

TEST_F(HidLinux, MaximumTwoOfThreeFillsTwoRecords) {
  AddController(Controller(0x5A3C, 0x7C60));
  AddController(Controller(0x4E17, 0x7C41));
  emu::ControllerModel& third = AddController(Controller(0x5A3C, 0x7C62));
  CDevice records[3];
  ASSERT_EQ(FindControllers(records, 2), 2);
  EXPECT_EQ(records[0].m_wProductID, 0x7C60);
  EXPECT_EQ(records[1].m_wVendorID, 0x4E17);
  EXPECT_TRUE(records[2].m_strDevicePath.empty());
  EXPECT_EQ(third.OpenCount(), 0);
}

TEST_F(HidLinux, InterfacesThatDoNotOpenOrDoNotMatchAreSkipped) {
  emu::HidInterfaceSetup refused;
  refused.refuseOpen = true;
  AddController(Controller(0x5A3C, 0x7C60), {}, refused);  // listed first, cannot be opened
  AddForeign(0x046D, 0xC077);
  AddController(Controller(0x5A3C, 0x7C11, 0x0777));
  CDevice records[1];
  ASSERT_EQ(FindControllers(records, 1), 1);
  EXPECT_EQ(records[0].m_strDevicePath, m_bridge->DevicePath(2));
  EXPECT_EQ(records[0].m_wVersion, 0x0777);
  EXPECT_EQ(m_bridge->ForeignFeatureRequests(1), 0) << "discovery sends nothing to other devices";
}

// ---------------------------------------------------------------------------
// Identification and the transfers over the backend.

TEST_F(HidLinux, ShortIdentityReplyFailsIdentification) {
  emu::HidInterfaceSetup setup;
  setup.shortGetReply = 7;
  AddController(Controller(0x5A3C, 0x7C60), {}, setup);
  CDevice records[1];
  ASSERT_EQ(FindControllers(records, 1), 1);
  records[0].Open();
  ASSERT_EQ(records[0].IsOpen(), 1);
  EXPECT_EQ(records[0].Identify(), 0);
  EXPECT_EQ(records[0].m_byFwDay, 0) << "a reply the device did not finish was decoded";
  records[0].Close();
}

TEST_F(HidLinux, IdentifyThenWriteFirmwarePacesEveryPacket) {
  emu::ControllerModel& model = AddController(Controller(0x5A3C, 0x7C60));
  CDevice records[1];
  ASSERT_EQ(FindControllers(records, 1), 1);
  CDevice& d = records[0];
  d.Open();
  ASSERT_EQ(d.IsOpen(), 1);
  ASSERT_EQ(d.Identify(), 1);
  EXPECT_EQ(d.m_byFwDay, 27);
  EXPECT_EQ(d.m_wFwBuild, 0x0105);
  ASSERT_EQ(d.m_nFirmwareSize, 0x3000);

  std::vector<std::uint8_t> image(kFirmwareImageBufferSize);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 1);
  ASSERT_EQ(d.WriteFirmware(image.data()), 1);
  d.Close();
  EXPECT_EQ(d.m_wProgress.load(), 384);

  const std::vector<std::uint8_t> flash = model.Flash();
  EXPECT_TRUE(std::equal(flash.begin(), flash.end(), image.begin()));
  const emu::ExchangeSummary s = emu::Summarize(model.Record());
  EXPECT_EQ(s.report2, 1);
  EXPECT_EQ(s.report3, 1);
  EXPECT_EQ(s.report7, 16);
  EXPECT_EQ(s.report13Ok, 384);
  ASSERT_EQ(s.gapsMs.size(), 383u);
  EXPECT_GE(s.gapMinMs, 10.0) << "a firmware packet followed the previous one too soon";
}

TEST_F(HidLinux, UnplugFaultDuringWriteFailsAtOnce) {
  emu::FaultConfig faults;
  faults.unplugAfterPackets = 5;
  emu::ControllerModel& model = AddController(Controller(0x5A3C, 0x7C60), faults);
  CDevice records[1];
  ASSERT_EQ(FindControllers(records, 1), 1);
  CDevice& d = records[0];
  d.Open();
  ASSERT_EQ(d.Identify(), 1);
  std::vector<std::uint8_t> image(kFirmwareImageBufferSize, 0x5A);
  const auto start = Clock::now();
  EXPECT_EQ(d.WriteFirmware(image.data()), 0);
  const auto took = Clock::now() - start;
  d.Close();
  EXPECT_EQ(d.m_wProgress.load(), 5);
  EXPECT_TRUE(model.IsGone());
  // Five paced packets and one that fails: far below a second, unless a
  // failing exchange waited for something.
  EXPECT_LT(took, std::chrono::seconds(2));
  const auto record = model.Record();
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(record.back().outcome, emu::Outcome::Gone);

  m_bridge->ReapGone();
  CDevice again[1];
  EXPECT_EQ(FindControllers(again, 1), 0) << "an unplugged controller is still listed";
}

TEST_F(HidLinux, UnplugFromOutsideDuringWriteFailsAtOnce) {
  emu::ControllerModel& model = AddController(Controller(0x5A3C, 0x7C60));
  CDevice records[1];
  ASSERT_EQ(FindControllers(records, 1), 1);
  CDevice& d = records[0];
  d.Open();
  ASSERT_EQ(d.Identify(), 1);
  std::vector<std::uint8_t> image(kFirmwareImageBufferSize, 0xA5);

  std::atomic<bool> done{false};
  std::thread puller([&] {
    // Pull the plug once ten packets went through (bounded wait).
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (!done && Clock::now() < limit && emu::Summarize(model.Record()).report13Ok < 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    m_bridge->Unplug(0);
  });
  const int result = d.WriteFirmware(image.data());
  done = true;
  puller.join();
  d.Close();
  EXPECT_EQ(result, 0);
  EXPECT_GE(d.m_wProgress.load(), 10);
  EXPECT_LT(d.m_wProgress.load(), 384);
}

TEST_F(HidLinux, LatencyDelaysEveryExchangeWithoutBlockingOtherNodes) {
  emu::FaultConfig slow;
  slow.latencyMs = 300;
  AddController(Controller(0x5A3C, 0x7C60), slow);
  AddController(Controller(0x5A3C, 0x7C61));
  platform::HidHandle hs = m_hid.Open(m_bridge->DevicePath(0));
  platform::HidHandle hf = m_hid.Open(m_bridge->DevicePath(1));
  ASSERT_NE(hs, platform::kInvalidHidHandle);
  ASSERT_NE(hf, platform::kInvalidHidHandle);

  std::atomic<bool> slowDone{false};
  Clock::duration slowTook{};
  std::thread slowThread([&] {
    std::uint8_t buf[8] = {0x02};
    const auto t0 = Clock::now();
    EXPECT_TRUE(m_hid.GetFeature(hs, buf, 8));
    slowTook = Clock::now() - t0;
    slowDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the slow request is pending now
  std::uint8_t buf[8] = {0x02};
  EXPECT_TRUE(m_hid.GetFeature(hf, buf, 8));
  EXPECT_FALSE(slowDone.load()) << "the fast node waited for the slow one";
  slowThread.join();
  EXPECT_GE(slowTook, std::chrono::milliseconds(300));
  m_hid.Close(hs);
  m_hid.Close(hf);
}

}  // namespace
