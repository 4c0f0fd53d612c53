// The Linux HID backend and discovery, identification and the transfers
// over it, against controllers emulated at the hidraw ioctl level. The test
// process owns a umockdev testbed and runs with umockdev's preload.
#include <dirent.h>
#include <ftw.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "emulator/report_descriptors.h"
#include "emulator/umockdev_bridge.h"
#include "emulator/umockdev_report.h"
#include "platform/hid.h"
#include "tests/integration/temp_dir_environment.h"

namespace {

using Clock = std::chrono::steady_clock;

// This runs during static initialization, before main, so the environment is registered by the
// time googletest starts the tests. Googletest takes ownership of the object, which is why nothing
// here deletes it.
const auto* const g_tempDir =
    ::testing::AddGlobalTestEnvironment(new fwtest::TempDirEnvironment("fw-hid-test"));

// Descriptors of this process open on a testbed node. umockdev backs a
// node with a pty, so a host's handle shows as a descriptor on that pty.
int HandlesOn(const std::string& node) {
  // readlink writes no terminating zero. The zeroed buffer and the size less one together keep the
  // result a proper C string, even for a path that fills the buffer.
  char target[PATH_MAX] = {};
  // A node that is no link gives -1 rather than 0, so a test that expects "no handle left" fails
  // on a wrong path instead of passing by accident.
  if (readlink(node.c_str(), target, sizeof target - 1) <= 0) return -1;
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    // The listing also yields "." and "..", for which readlink fails, and the descriptor opendir
    // itself holds, whose link names the fd folder. Neither matches the target, so they need no
    // special case.
    while (dirent* e = readdir(d)) {
      char link[PATH_MAX] = {};
      const std::string fd = std::string("/proc/self/fd/") + e->d_name;
      if (readlink(fd.c_str(), link, sizeof link - 1) > 0 && std::strcmp(link, target) == 0) ++n;
    }
    closedir(d);
  }
  return n;
}

// Fields not set here keep the defaults of ControllerConfig, the report contents among them. Tests
// that compare a reply therefore read the expected bytes back from the model's Config().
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
  // An ASSERT leaves just this function, and googletest then skips the test body. A derived SetUp
  // goes on after calling this one, so it has to look at HasFatalFailure itself before it uses
  // m_bridge. The getenv test comes before strstr because strstr must not be given a null pointer.
  void SetUp() override {
    ASSERT_TRUE(getenv("LD_PRELOAD") && strstr(getenv("LD_PRELOAD"), "libumockdev-preload"))
        << "run with umockdev's preload";
    std::string error;
    m_bridge = emu::UmockdevBridge::Create(error);
    ASSERT_TRUE(m_bridge) << error;
    platform::SetHid(nullptr);  // the system's backend
  }
  // The testbed goes while the models still exist, because each interface was added with a plain
  // pointer to its model.
  void TearDown() override { m_bridge.reset(); }

  // The returned reference stays good when further controllers are added: the vector holds
  // pointers, so growing it moves those and not the models. The setup's refuseOpen overwrites the
  // one in faults, so callers set it in the setup. A failed Add is reported with EXPECT, since
  // ASSERT cannot be used in a function that returns a value.
  emu::ControllerModel& AddController(const emu::ControllerConfig& config, emu::FaultConfig faults = {},
                                      emu::HidInterfaceSetup setup = {}) {
    faults.refuseOpen = setup.refuseOpen;
    m_models.push_back(std::make_unique<emu::ControllerModel>(config, faults));
    setup.model = m_models.back().get();
    std::string error;
    EXPECT_GE(m_bridge->Add(setup, error), 0) << error;
    return *m_models.back();
  }
  // No model is attached, so the IDs come from the setup and feature requests are counted by the
  // bridge, under the returned index. Such an interface takes a node number but no place in
  // m_models, so the two indexes part once a test mixes both kinds.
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
  // Members are destroyed in reverse order of declaration, so this one must stay below m_models
  // for the models to outlive it when TearDown has not already reset it.
  std::unique_ptr<emu::UmockdevBridge> m_bridge;
};

// ---------------------------------------------------------------------------
// The backend itself.

TEST_F(HidLinux, EnumerateListsDevnodesInSyspathOrderNotNodeOrder) {
  // Nodes are numbered in the order of adding, while the order field sets the place in the
  // system's list. Node 0 has order 2, node 1 order 0 and node 2 order 1, so the expected list is
  // node 1, node 2, node 0. An answer sorted by node name would give 0, 1, 2 and fail.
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
  // The entry put in beforehand shows that Enumerate replaces the caller's list. Success with an
  // empty list is also distinct from a failed enumeration, which would return false.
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
  // DevicePath is the name inside the testbed; with RootDir in front it is the place of the node
  // in the real file system, where HandlesOn can read its link. The count must go from 1 to 0
  // across Close, which shows that the descriptor is really given back.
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
  // The two bytes behind the report ID are there to be seen twice: the record below must show them
  // arriving as sent, and the reply must have replaced them in the caller's buffer.
  std::uint8_t get[8] = {0x02, 0xAA, 0xBB};
  ASSERT_TRUE(m_hid.GetFeature(h, get, sizeof get));
  EXPECT_EQ(0, std::memcmp(get, model.Config().report2, 8));

  // Forty bytes are the 8-byte header plus one 32-byte packet. Each data byte holds its own index,
  // so the first flash byte must be 8 and the byte at 31 must be 39; a header length off by one
  // would shift both values.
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
  // Both reports went through the one open made above; the backend does not reopen the node for a
  // transfer.
  EXPECT_EQ(model.OpenCount(), 1);
}

struct FailureCase {
  const char* name;
  emu::FaultConfig faults;
  // How many bytes the device returns for a get, here 5 or 1 of the 8 asked for. The case with 0
  // takes its failure from faults instead.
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
  // The bytes after the ID are distinct and not zero, so a backend that cleared the buffer first,
  // or copied the part of a reply it did get, would be caught by the comparison with the saved
  // copy.
  std::uint8_t buf[8] = {0x02, 1, 2, 3, 4, 5, 6, 7};
  const std::vector<std::uint8_t> before(buf, buf + 8);
  EXPECT_FALSE(m_hid.GetFeature(h, buf, sizeof buf));
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 8), before);
  m_hid.Close(h);
}

// The one-byte reply is the edge case: the report ID came back but no data did, and that still has
// to count as a failure.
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
  // Both requests got as far as the device and were refused there. A backend that turned them down
  // by vendor ID would leave this count at 0.
  EXPECT_EQ(m_bridge->ForeignFeatureRequests(0), 2);
}

TEST_F(HidLinux, RefusedInterfaceIsListedButDoesNotOpen) {
  emu::HidInterfaceSetup refused;
  refused.refuseOpen = true;
  emu::ControllerModel& model = AddController(Controller(0x5A3C, 0x7C60), {}, refused);
  std::vector<std::string> paths;
  ASSERT_TRUE(m_hid.Enumerate(paths));
  ASSERT_EQ(paths.size(), 1u);
  // Listing does not depend on being able to open, so callers have to expect an enumerated path
  // that then fails here. The open count of 0 shows that the model saw nothing of the attempt.
  EXPECT_EQ(m_hid.Open(paths[0]), platform::kInvalidHidHandle);
  EXPECT_EQ(model.OpenCount(), 0);
}

TEST_F(HidLinux, UnpluggedInterfaceAnswersEnodevThenLeavesTheList) {
  AddController(Controller(0x5A3C, 0x7C60));
  platform::HidHandle h = m_hid.Open(m_bridge->DevicePath(0));
  ASSERT_NE(h, platform::kInvalidHidHandle);
  // The handle was opened before the unplug and stays held. Its calls must fail from then on, but
  // it still has to be closed by its owner; the unplug does not do that.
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
  // Closing the invalid handle has to be harmless, because OpenAsOrdinaryUser closes its handles
  // without looking at whether the opens succeeded.
  m_hid.Close(platform::kInvalidHidHandle);
}

// ---------------------------------------------------------------------------
// Why a call failed: the status the backend reads from the kernel's errno.

struct StatusCase {
  const char* name;
  emu::FaultConfig faults;
  bool foreign;  // an interface with no controller behind it
  bool unplug;   // pulled out after the open
  std::size_t shortReply;
  bool set;  // a report 13 set, else a report 2 get
  platform::HidStatus expected;
};

class HidLinuxStatus : public HidLinux, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(HidLinuxStatus, FeatureReportFailureSaysWhy) {
  const StatusCase& c = GetParam();
  if (c.foreign) {
    AddForeign(0x046D, 0xC077);
  } else {
    emu::HidInterfaceSetup setup;
    setup.shortGetReply = c.shortReply;
    AddController(Controller(0x5A3C, 0x7C60), c.faults, setup);
  }
  platform::HidHandle h = platform::kInvalidHidHandle;
  // The open has to succeed in each case and the unplug follows it, so the status checked below
  // comes from the report exchange and not from the open.
  ASSERT_EQ(m_hid.OpenPath(m_bridge->DevicePath(0), h), platform::HidStatus::Ok);
  if (c.unplug) m_bridge->Unplug(0);
  // One buffer serves both directions: the set sends all 40 bytes as report 13, the get asks for 8
  // as report 2. Byte 0 carries the report ID in both.
  std::uint8_t buf[40] = {static_cast<std::uint8_t>(c.set ? 0x0D : 0x02)};
  const auto start = Clock::now();
  const platform::HidStatus status = c.set ? m_hid.SetFeature(h, buf, 40) : m_hid.GetFeature(h, buf, 8);
  // The names are compared so that a failure prints words instead of numbers. One side is made a
  // std::string because comparing two char pointers would compare addresses, not text.
  EXPECT_EQ(platform::HidStatusName(status), std::string(platform::HidStatusName(c.expected)));
  // A guard, not a measure: the shortened timeout is 150 ms, the kernel's
  // 5 s; 3 s tells them apart on a loaded machine too.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << "the shortened control timeout was not used";
  m_hid.Close(h);
}

// The hang starts at the first report 13, which is the one report the test sends. hangMs has to
// stay well above controlTimeoutMs: at 150 ms the device is still silent, so it is the timeout
// that ends the exchange and not a late answer.
emu::FaultConfig HangsPastTheTimeout() {
  emu::FaultConfig f;
  f.hangAtReport13 = 1;
  f.hangMs = 2000;
  f.controlTimeoutMs = 150;  // the kernel's 5 s, shortened
  return f;
}

// Each cause is tried for a get, a set or both, as the kernel path may differ by direction. A
// short reply is neither a refusal nor a departure, so it is expected to read as Other.
INSTANTIATE_TEST_SUITE_P(
    Errnos, HidLinuxStatus,
    ::testing::Values(
        StatusCase{"RefusedGetIsRefused",
                   {.failReport2At = 1},
                   false,
                   false,
                   0,
                   false,
                   platform::HidStatus::Refused},
        StatusCase{"RefusedSetIsRefused",
                   {.failReport13At = 1},
                   false,
                   false,
                   0,
                   true,
                   platform::HidStatus::Refused},
        StatusCase{"ForeignDeviceRefuses", {}, true, false, 0, false, platform::HidStatus::Refused},
        StatusCase{"UnpluggedGetIsGone", {}, false, true, 0, false, platform::HidStatus::Gone},
        StatusCase{"UnpluggedSetIsGone", {}, false, true, 0, true, platform::HidStatus::Gone},
        StatusCase{"HangPastTheTimeoutIsTimedOut", HangsPastTheTimeout(), false, false, 0, true,
                   platform::HidStatus::TimedOut},
        StatusCase{"ShortReplyIsOther", {}, false, false, 5, false, platform::HidStatus::Other}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HidLinux, UnpluggedInterfaceIsGoneForEveryCall) {
  AddController(Controller(0x5A3C, 0x7C60));
  platform::HidHandle h = platform::kInvalidHidHandle;
  // A HidStatus can stand where a bool is wanted and is true for Ok, which is why the same calls
  // are tested with ASSERT_TRUE here and compared with a status elsewhere.
  ASSERT_TRUE(m_hid.OpenPath(m_bridge->DevicePath(0), h));
  m_bridge->Unplug(0);
  platform::HidAttributes a;
  platform::HidDetails d;
  EXPECT_EQ(m_hid.GetAttributes(h, a), platform::HidStatus::Gone);
  EXPECT_EQ(m_hid.GetDetails(h, d), platform::HidStatus::Gone);
  EXPECT_TRUE(d.serial.empty()) << "a failed call filled the details";
  m_hid.Close(h);
  platform::HidHandle again = platform::kInvalidHidHandle;
  // An open by path after the unplug must say Gone as well, so that a caller can tell a pulled
  // controller from one it has no right to open. The handle has to come back invalid along with
  // it.
  EXPECT_EQ(m_hid.OpenPath(m_bridge->DevicePath(0), again), platform::HidStatus::Gone);
  EXPECT_EQ(again, platform::kInvalidHidHandle);
}

// The emulator cannot refuse root an open the way a missing udev rule
// refuses an ordinary user: root gets EISDIR from the stand-in node, which
// says nothing about access and reads as Other. The ordinary user's case
// is HidLinuxNoAccess below.
TEST_F(HidLinux, RefusedOpenSaysWhy) {
  emu::HidInterfaceSetup refused;
  refused.refuseOpen = true;
  AddController(Controller(0x5A3C, 0x7C60), {}, refused);
  // The handle starts with a plausible value, not the invalid one, so the check below proves that
  // a failed OpenPath overwrites it.
  platform::HidHandle h = 7;
  const platform::HidStatus status = m_hid.OpenPath(m_bridge->DevicePath(0), h);
  EXPECT_EQ(h, platform::kInvalidHidHandle);
  EXPECT_EQ(status, geteuid() == 0 ? platform::HidStatus::Other : platform::HidStatus::NoAccess)
      << platform::HidStatusName(status);
}

// An ordinary user (root drops to nobody in a child of its own) opening a
// node it may not open gets NoAccess, while a node it may open still opens.
// The exit code is the status of the refused open, plus 100 when the other
// node did not open.
int OpenAsOrdinaryUser() {
  // Codes 90 to 93 mark a step of the preparation that failed, so a broken setup can be told apart
  // from a wrong status when the death test prints the exit code.
  char dir[] = "/tmp/fw-hid-user.XXXXXX";
  if (!mkdtemp(dir)) return 90;
  if (geteuid() == 0) {
    constexpr uid_t kNobody = 65534;
    // The order matters. The folder is handed over and the groups are dropped while the process is
    // still root; after setuid it would no longer have the right to do either. The extra groups go
    // too, since one of them might still grant access to the node.
    if (chown(dir, kNobody, kNobody) != 0 || setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 ||
        setuid(kNobody) != 0)
      return 91;
  }
  // This has to come before the testbed is created, because the testbed's files must land in the
  // folder the ordinary user may write to.
  setenv("TMPDIR", dir, 1);
  std::string error;
  auto bridge = emu::UmockdevBridge::Create(error);
  if (!bridge) return 92;
  emu::ControllerModel refusedModel, openModel;
  emu::HidInterfaceSetup refused, open;
  refused.model = &refusedModel;
  refused.refuseOpen = true;
  open.model = &openModel;
  if (bridge->Add(refused, error) < 0 || bridge->Add(open, error) < 0) return 93;
  platform::IHid& hid = platform::SystemHid();
  platform::HidHandle h = platform::kInvalidHidHandle;
  const platform::HidStatus status = hid.OpenPath(bridge->DevicePath(0), h);
  platform::HidHandle other = platform::kInvalidHidHandle;
  const bool otherOpened = hid.OpenPath(bridge->DevicePath(1), other) == platform::HidStatus::Ok;
  hid.Close(h);
  hid.Close(other);
  // The bridge is declared before the models and would outlive them at the end of the function, so
  // it is dropped by hand here. That also ends the testbed before its folder is deleted below.
  bridge.reset();
  // FTW_DEPTH visits the contents before their folder, so each folder is empty when remove reaches
  // it. FTW_PHYS reports links themselves and does not follow them, which keeps the deletion
  // inside this folder.
  nftw(
      dir, [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
  // The added 100 keeps the two results apart: when the refused open gives the right status but
  // the permitted node failed to open, the sum no longer equals the code the test expects.
  return static_cast<int>(status.code()) + (otherOpened ? 0 : 100);
}

TEST(HidLinuxNoAccess, RefusedOpenIsNoAccessForAnOrdinaryUser) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no testbed thread of the parent
  // The function runs in the child, so giving up root and changing TMPDIR do not touch this
  // process. Its result becomes the exit code, and just the plain NoAccess code passes. The empty
  // pattern accepts whatever the child prints to stderr.
  EXPECT_EXIT(std::exit(OpenAsOrdinaryUser()), ::testing::ExitedWithCode(platform::HidStatus::NoAccess), "");
}

// ---------------------------------------------------------------------------
// Details: what the system knows of an interface, no report exchanged.

TEST_F(HidLinux, DetailsOfAControllerInterface) {
  emu::ControllerModel& model = AddController(Controller(0x5A3C, 0x7C11));
  platform::HidHandle h = m_hid.Open(m_bridge->DevicePath(0));
  ASSERT_NE(h, platform::kInvalidHidHandle);
  platform::HidDetails d;
  ASSERT_TRUE(m_hid.GetDetails(h, d));
  m_hid.Close(h);
  EXPECT_EQ(d.serial, "FWEMU0000");
  EXPECT_EQ(d.port, "1-1");
  EXPECT_TRUE(d.reportsKnown);
  EXPECT_EQ(d.featureReports, (std::vector<std::uint8_t>{2, 3, 7, 13}));
  // The identity, the port and the list of report IDs must come from what the system already
  // holds. An empty record proves that asking for them cannot disturb a controller that is busy
  // with a transfer.
  EXPECT_TRUE(model.Record().empty()) << "details sent a report";
}

// The serial is the USB device's bytes, control characters and bytes that
// are not UTF-8 included: two boards whose serials differ in one stay apart
// (what shows a serial escapes it, platform/text.h).
TEST_F(HidLinux, SerialIsTheUsbDevicesByteForByte) {
  // The second and third serial differ in a single character inside an escape sequence, and the
  // last one begins with bytes that are not valid UTF-8. Any trimming, escaping or replacing in
  // GetDetails would merge or change them.
  const char* const serials[] = {"ST-42.a", "AB\tC\x1b[2JD", "AB\tC\x1b[3JD", "\xff\xfe\xe2\x80\xae\\1 x=y"};
  for (const char* serial : serials) {
    emu::HidInterfaceSetup setup;
    setup.serial = serial;
    AddController(Controller(0x5A3C, 0x7C60), {}, setup);
  }
  for (int i = 0; i < 4; ++i) {
    platform::HidHandle h = m_hid.Open(m_bridge->DevicePath(i));
    ASSERT_NE(h, platform::kInvalidHidHandle);
    platform::HidDetails d;
    ASSERT_TRUE(m_hid.GetDetails(h, d));
    m_hid.Close(h);
    EXPECT_EQ(d.serial, serials[i]);
    // Each board added without a port of its own gets the next one: index 0 is on "1-1" and index
    // 3 on "4-1". The port tells boards apart even where their serials would not.
    EXPECT_EQ(d.port, std::to_string(i + 1) + "-1");
  }
}

// A controller whose touch-screen interface comes first in the system's
// order, on the same USB device: both interfaces carry the controller's
// IDs, serial and port; only the vendor interface declares the reports.
class HidLinuxTouchFirst : public HidLinux {
 protected:
  void SetUp() override {
    HidLinux::SetUp();
    // The ASSERTs in the base SetUp return just from that function. Without this check a testbed
    // that could not be created would be used through a null m_bridge below.
    if (HasFatalFailure()) return;
    emu::HidInterfaceSetup touch;
    touch.vendorId = 0x5A3C;
    touch.productId = 0x7C60;
    touch.version = 0x0123;
    touch.descriptor = emu::TouchReportDescriptor();
    touch.serial = "TOUCH1";
    std::string error;
    ASSERT_EQ(m_bridge->Add(touch, error), 0) << error;
    emu::HidInterfaceSetup vendor;
    // The touch interface was added first and so has index 0, which is what this refers to. The
    // vendor interface becomes node 1, yet its model is m_models[0], because the touch interface
    // has none.
    vendor.sameDeviceAs = 0;
    vendor.interfaceNumber = 1;
    AddController(Controller(0x5A3C, 0x7C60, 0x0123), {}, vendor);
  }
};

TEST_F(HidLinuxTouchFirst, TouchInterfaceComesFirstAndDeclaresNoControllerReport) {
  std::vector<std::string> paths;
  ASSERT_TRUE(m_hid.Enumerate(paths));
  ASSERT_EQ(paths, (std::vector<std::string>{m_bridge->DevicePath(0), m_bridge->DevicePath(1)}));
  platform::HidDetails details[2];
  platform::HidAttributes attributes[2];
  for (int i = 0; i < 2; ++i) {
    platform::HidHandle h = m_hid.Open(paths[i]);
    ASSERT_NE(h, platform::kInvalidHidHandle);
    ASSERT_TRUE(m_hid.GetAttributes(h, attributes[i]));
    ASSERT_TRUE(m_hid.GetDetails(h, details[i]));
    m_hid.Close(h);
  }
  EXPECT_EQ(attributes[0].productId, attributes[1].productId);
  EXPECT_EQ(attributes[0].version, 0x0123);
  EXPECT_EQ(attributes[1].version, 0x0123);
  EXPECT_EQ(details[0].serial, "TOUCH1");
  EXPECT_EQ(details[1].serial, "TOUCH1");
  EXPECT_EQ(details[0].port, details[1].port);
  // The report list has to be marked as known; otherwise the absence of the four IDs could just
  // mean that the descriptor was not read.
  EXPECT_TRUE(details[0].reportsKnown);
  for (std::uint8_t id : {2, 3, 7, 13}) {
    EXPECT_EQ(std::count(details[0].featureReports.begin(), details[0].featureReports.end(), id), 0)
        << "the touch interface declares report " << int(id);
  }
  EXPECT_EQ(details[1].featureReports, (std::vector<std::uint8_t>{2, 3, 7, 13}));
}

TEST_F(HidLinuxTouchFirst, TouchInterfaceRefusesEveryFeatureReport) {
  platform::HidHandle h = m_hid.Open(m_bridge->DevicePath(0));
  ASSERT_NE(h, platform::kInvalidHidHandle);
  std::uint8_t buf[40] = {0x02};
  EXPECT_EQ(m_hid.GetFeature(h, buf, 8), platform::HidStatus::Refused);
  buf[0] = 0x0D;
  EXPECT_EQ(m_hid.SetFeature(h, buf, 40), platform::HidStatus::Refused);
  m_hid.Close(h);
  EXPECT_EQ(m_bridge->ForeignFeatureRequests(0), 2);
  // m_models[0] belongs to the vendor interface on the same USB device. It must stay untouched, so
  // a program that picks the wrong interface gets a refusal and does not reach the controller by a
  // detour.
  EXPECT_TRUE(m_models[0]->Record().empty()) << "the touch interface's reports reached the controller";
}

TEST_F(HidLinuxTouchFirst, UnpluggingTheControllerTakesBothInterfacesAway) {
  // The index names the vendor interface, but the plug belongs to the USB device, so the touch
  // interface at index 0 has to leave the list too.
  m_bridge->Unplug(1);
  std::vector<std::string> paths{"stale"};
  ASSERT_TRUE(m_hid.Enumerate(paths));
  EXPECT_TRUE(paths.empty());
}

// ---------------------------------------------------------------------------
// The device lock: one writer per controller, whatever names it.

class HidLinuxLock : public HidLinux {
 protected:
  void TearDown() override {
    // Locks still held are given back while the testbed, whose folder holds their files, is still
    // there. The base TearDown removes it, so it has to come second.
    for (platform::HidLock l : m_held) m_hid.UnlockDevice(l);
    HidLinux::TearDown();
  }
  // Takes a lock and remembers it for UnlockAll and TearDown. It also checks on each call that Ok
  // comes with a lock and any other status without one. A test that wants to release one lock
  // alone calls LockDevice directly and keeps the value itself.
  platform::HidStatus Lock(const std::string& path) {
    platform::HidLock l = platform::kNoHidLock;
    const platform::HidStatus status = m_hid.LockDevice(path, l);
    EXPECT_EQ(status == platform::HidStatus::Ok, l != platform::kNoHidLock) << path;
    if (l != platform::kNoHidLock) m_held.push_back(l);
    return status;
  }
  void UnlockAll() {
    for (platform::HidLock l : m_held) m_hid.UnlockDevice(l);
    // Without this, TearDown would unlock the same values a second time.
    m_held.clear();
  }
  // A folder of this test below the run's temporary folder.
  std::string Scratch() {
    std::string tmpl = std::string(getenv("TMPDIR")) + "/lock.XXXXXX";
    // mkdtemp replaces the six X in place, so it needs a writable buffer. The iterators copy the
    // characters without the terminating zero, which is added on the next line.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    EXPECT_NE(mkdtemp(buf.data()), nullptr);
    return buf.data();
  }
  // The lock files in the testbed's lock folder.
  std::vector<std::string> LockFiles() {
    std::vector<std::string> files;
    if (DIR* d = opendir(m_bridge->LockDir().c_str())) {
      // Names that begin with a dot are left out, "." and ".." with them. If the folder cannot be
      // opened the list is empty, so tests that expect a count fail there and do not crash.
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') files.push_back(m_bridge->LockDir() + "/" + e->d_name);
      closedir(d);
    }
    return files;
  }
  std::vector<platform::HidLock> m_held;
};

TEST_F(HidLinuxLock, SecondLockIsBusyUntilTheFirstIsReleased) {
  AddController(Controller(0x5A3C, 0x7C60));
  AddController(Controller(0x5A3C, 0x7C60));
  const std::string node = m_bridge->DevicePath(0);
  // Taken directly and not through Lock, so that this one can be released while the second
  // controller's lock stays held. Afterwards two files remain for three successful locks: the
  // first node's file is used again, not made anew.
  platform::HidLock first = platform::kNoHidLock;
  ASSERT_EQ(m_hid.LockDevice(node, first), platform::HidStatus::Ok);
  EXPECT_EQ(Lock(node), platform::HidStatus::Busy);
  EXPECT_EQ(Lock(m_bridge->DevicePath(1)), platform::HidStatus::Ok) << "another controller is not held";
  m_hid.UnlockDevice(first);
  EXPECT_EQ(Lock(node), platform::HidStatus::Ok);
  // The lock lives in the testbed's own folder, never in the system's.
  EXPECT_EQ(LockFiles().size(), 2u);
}

// The lock file is the station group's to open, whatever the umask of the
// program that made it, and nobody else's: a user outside the group can
// neither read nor hold it.
TEST_F(HidLinuxLock, LockFileIsTheGroupsWhateverTheUmask) {
  AddController(Controller(0x5A3C, 0x7C60));
  // With this umask a file created with mode 0660 would end up as 0600, since 0660 & ~077 leaves
  // just the owner's bits. Finding 0660 below shows that the mode is set regardless of it. The old
  // umask is put back before the first ASSERT, so a failure cannot leave it changed for later
  // tests.
  const mode_t old = umask(077);
  const platform::HidStatus status = Lock(m_bridge->DevicePath(0));
  umask(old);
  ASSERT_EQ(status, platform::HidStatus::Ok);
  const std::vector<std::string> files = LockFiles();
  ASSERT_EQ(files.size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

// The testbed's lock folder is found from the testbed itself:
// FWUPGRADE_LOCK_DIR (which earlier programs read) moves nothing.
TEST_F(HidLinuxLock, NoVariableMovesTheLock) {
  AddController(Controller(0x5A3C, 0x7C60));
  const std::string node = m_bridge->DevicePath(0);
  ASSERT_EQ(Lock(node), platform::HidStatus::Ok);
  // The variable points to an empty folder while the lock is held. If it were followed, the next
  // Lock would make a new file there and succeed; Busy shows that the same file was consulted.
  setenv("FWUPGRADE_LOCK_DIR", Scratch().c_str(), 1);
  EXPECT_EQ(Lock(node), platform::HidStatus::Busy);
  unsetenv("FWUPGRADE_LOCK_DIR");
  EXPECT_EQ(LockFiles().size(), 1u);
}

TEST_F(HidLinuxLock, EveryNameOfTheNodeSharesItsLock) {
  AddController(Controller(0x5A3C, 0x7C60));
  const std::string node = m_bridge->DevicePath(0);
  const std::string dir = Scratch();
  // An absolute link, a link to that link, and a relative link through
  // ".." such as udev's by-path links are.
  const std::string absolute = dir + "/touch0", chained = dir + "/chained", relative = dir + "/a/b/rel";
  ASSERT_EQ(symlink(node.c_str(), absolute.c_str()), 0);
  ASSERT_EQ(symlink(absolute.c_str(), chained.c_str()), 0);
  ASSERT_EQ(mkdir((dir + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/a/b").c_str(), 0755), 0);
  std::string up;
  // An absolute path has as many slashes as components, so one "../" for each slash climbs from
  // the link's folder to the root. For "/tmp/x/a/b" that is four, and with the node's leading
  // slash cut off the link reads "../../../../dev/hidraw0".
  for (char c : dir + "/a/b")
    if (c == '/') up += "../";
  ASSERT_EQ(symlink((up + node.substr(1)).c_str(), relative.c_str()), 0);

  // Both directions are tried for each name: held by the node and asked for by the link, then the
  // reverse. A backend that resolved names in just one place could pass the first half and fail
  // the second.
  for (const std::string& name : {absolute, chained, relative}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Lock(node), platform::HidStatus::Ok);
    EXPECT_EQ(Lock(name), platform::HidStatus::Busy);
    UnlockAll();
    ASSERT_EQ(Lock(name), platform::HidStatus::Ok);
    EXPECT_EQ(Lock(node), platform::HidStatus::Busy);
    UnlockAll();
  }
  EXPECT_EQ(LockFiles().size(), 1u) << "names of one node made locks of their own";
}

TEST_F(HidLinuxLock, InterfacesOfOneUsbDeviceShareOneLock) {
  emu::HidInterfaceSetup touch;
  touch.vendorId = 0x5A3C;
  touch.productId = 0x7C60;
  touch.descriptor = emu::TouchReportDescriptor();
  std::string error;
  ASSERT_EQ(m_bridge->Add(touch, error), 0) << error;
  emu::HidInterfaceSetup vendor;
  vendor.sameDeviceAs = 0;
  vendor.interfaceNumber = 1;
  AddController(Controller(0x5A3C, 0x7C60), {}, vendor);
  AddController(Controller(0x5A3C, 0x7C60));  // a USB device of its own
  // The lock is taken through the vendor interface and asked for through the touch interface,
  // nodes 1 and 0 of one device. Node 2 has the same vendor and product ID but is another USB
  // device, so the IDs alone must not decide which lock is meant.
  ASSERT_EQ(Lock(m_bridge->DevicePath(1)), platform::HidStatus::Ok);
  EXPECT_EQ(Lock(m_bridge->DevicePath(0)), platform::HidStatus::Busy);
  EXPECT_EQ(Lock(m_bridge->DevicePath(2)), platform::HidStatus::Ok);
}

TEST_F(HidLinuxLock, HolderThatDiesReleasesTheLock) {
  AddController(Controller(0x5A3C, 0x7C60));
  const std::string node = m_bridge->DevicePath(0);
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "exited without unlocking");
    // The child reports over ready whether it got the lock, and then waits on release. This makes
    // sure that the parent tests for Busy while the child is alive and holding it.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      platform::HidLock l = platform::kNoHidLock;
      const char got = platform::SystemHid().LockDevice(node, l) == platform::HidStatus::Ok ? 'L' : 'F';
      // The child leaves through _exit, here and below, so that it does not run the parent's exit
      // handlers or destructors. It does not call UnlockDevice either: the end of the process is
      // what has to release the lock.
      if (write(ready[1], &got, 1) != 1) _exit(2);
      char c;
      if (read(release[0], &c, 1) < 0) _exit(3);  // ends when the parent says so, or never when killed
      _exit(0);
    }
    // With this end closed in the parent, a child that dies early hangs up the pipe. The poll then
    // returns at once and the read finds no byte, so the test fails without waiting the full ten
    // seconds.
    close(ready[1]);
    close(release[0]);
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "the child did not answer";
    char got = 0;
    ASSERT_EQ(read(ready[0], &got, 1), 1);
    EXPECT_EQ(got, 'L');
    EXPECT_EQ(Lock(node), platform::HidStatus::Busy) << "the child's lock is not seen";
    if (killed) {
      kill(child, SIGKILL);
    } else {
      // A byte is sent because closing the pipe would not wake the child, which still holds its
      // own copy of the write end.
      const char go = 'x';
      EXPECT_EQ(write(release[1], &go, 1), 1);
    }
    int status = 0;
    // Only after waitpid has returned is the child surely gone and its descriptors closed. Asking
    // for the lock earlier would race with its exit and could still find it Busy.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(ready[0]);
    close(release[1]);
    EXPECT_EQ(Lock(node), platform::HidStatus::Ok);
    UnlockAll();
  }
}

TEST_F(HidLinuxLock, TwoTestbedsDoNotShareLocks) {
  AddController(Controller(0x5A3C, 0x7C60));
  // Both folders are noted while the first testbed is the active one; the root is needed further
  // down to switch back to it.
  const std::string firstRoot = m_bridge->RootDir();
  const std::string firstLocks = m_bridge->LockDir();
  ASSERT_EQ(Lock(m_bridge->DevicePath(0)), platform::HidStatus::Ok);
  {
    // A second testbed's controller has the same node and system paths.
    std::string error;
    auto second = emu::UmockdevBridge::Create(error);
    ASSERT_TRUE(second) << error;
    emu::ControllerModel model;
    emu::HidInterfaceSetup setup;
    setup.model = &model;
    ASSERT_EQ(second->Add(setup, error), 0) << error;
    EXPECT_EQ(second->DevicePath(0), m_bridge->DevicePath(0));
    EXPECT_EQ(second->SysPath(0), m_bridge->SysPath(0));
    EXPECT_NE(second->LockDir(), firstLocks);
    // The node and system paths are equal in both testbeds, so a lock named after those alone
    // would be Busy here. Just the folder keeps the two apart.
    EXPECT_EQ(Lock(second->DevicePath(0)), platform::HidStatus::Ok) << "the other testbed's lock was taken";
    UnlockAll();
  }
  // UMOCKDEV_DIR is where the preload library looks for the testbed. It is set back to the first
  // one here, since the second testbed has ended with the block above.
  setenv("UMOCKDEV_DIR", firstRoot.c_str(), 1);
  // The first testbed's lock works as before, in its own folder.
  EXPECT_EQ(Lock(m_bridge->DevicePath(0)), platform::HidStatus::Ok);
  EXPECT_EQ(Lock(m_bridge->DevicePath(0)), platform::HidStatus::Busy);
  EXPECT_EQ(LockFiles().size(), 1u);
}

// What another user may have put at the lock's name in the shared folder
// is never waited on nor followed, and keeps the lock from everyone: it
// is named, and nothing is locked (so nothing may be sent).
TEST_F(HidLinuxLock, SomethingElseAtTheLocksNameIsRefusedAtOnce) {
  AddController(Controller(0x5A3C, 0x7C60));
  const std::string node = m_bridge->DevicePath(0);
  // This lock is taken and released just to learn the name of its file. Unlocking leaves the file
  // in place, which is how LockFiles can still find it.
  ASSERT_EQ(Lock(node), platform::HidStatus::Ok);
  UnlockAll();
  const std::vector<std::string> files = LockFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string target = Scratch() + "/elsewhere";
  using Plant = int (*)(const std::string&, const std::string&);
  const std::pair<const char*, Plant> plants[] = {
      {"fifo", [](const std::string& at, const std::string&) { return mkfifo(at.c_str(), 0666); }},
      {"symlink",
       [](const std::string& at, const std::string& to) { return symlink(to.c_str(), at.c_str()); }},
      {"folder", [](const std::string& at, const std::string&) { return mkdir(at.c_str(), 0777); }},
  };
  for (const auto& [kind, plant] : plants) {
    SCOPED_TRACE(kind);
    // remove takes away whatever lies at the name: the plain lock file in the first round, then
    // the FIFO and the link itself, not what it points to. The plant can therefore use the same
    // name each time.
    ASSERT_EQ(remove(files[0].c_str()), 0);
    ASSERT_EQ(plant(files[0], target), 0);
    // In a child, so that a lock that waits on a FIFO fails the test
    // instead of hanging it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      platform::HidLock l = platform::kNoHidLock;
      _exit(static_cast<int>(platform::SystemHid().LockDevice(node, l).code()));
    }
    int status = -1;
    const auto limit = Clock::now() + std::chrono::seconds(5);
    while (waitpid(child, &status, WNOHANG) == 0 && Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A child that ended in time was already reaped by the loop, so kill finds no such process and
    // the checks below use its status. One still running is killed and reaped here, and death by
    // signal means that it was stuck. If it exits just before the kill, WIFSIGNALED is false and
    // its exit code is checked as usual.
    if (kill(child, SIGKILL) == 0 && waitpid(child, &status, 0) == child && WIFSIGNALED(status)) {
      ADD_FAILURE() << "the lock waited on what it found at its name";
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), platform::HidStatus::Other);
    platform::HidLock l = platform::kNoHidLock;
    std::string why;
    // The call is repeated in this process to get the reason as text, which a child's exit code
    // cannot carry. It comes after the child has shown that the call returns, so it cannot hang
    // the test.
    EXPECT_EQ(platform::SystemHid().TakeDeviceLock(node, l, why), platform::HidStatus::Other);
    EXPECT_EQ(l, platform::kNoHidLock);
    const std::string named = std::string(kind) == "fifo"      ? "FIFO"
                              : kind == std::string("symlink") ? "symbolic link"
                                                               : "folder";
    EXPECT_NE(why.find(files[0] + " is a " + named + " of user "), std::string::npos) << why;
  }
  struct stat st {};
  // lstat fails only if nothing at all is at the target. Had the lock been created through the
  // planted link, a file would be there now.
  EXPECT_NE(lstat(target.c_str(), &st), 0) << "the lock followed a link it found";
}

// ---------------------------------------------------------------------------
// Discovery over the backend.

struct MatchCase {
  const char* name;
  std::uint16_t vid, pid;
  bool accepted;
};

class FindControllersMatch : public HidLinux, public ::testing::WithParamInterface<MatchCase> {};

// The record array has one place and one interface is plugged in, so the count is the verdict of
// the match rule. A rejected interface must leave the record empty, and in both cases discovery
// must not leave an open handle in it.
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

// Vendor 0x5A3C is accepted with each product tried, 0 included. Vendor 0x4E17 is accepted with
// 0x7C41 but not with its neighbour 0x7C40, and 0x7C41 under another vendor is not enough: the
// product counts just together with the vendor.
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
  // Once the maximum is reached, discovery must stop before it opens the next interface, not open
  // it and drop the result. Opening could disturb a controller that another program is using.
  EXPECT_EQ(second.OpenCount(), 0);
  EXPECT_EQ(HandlesOn(node), 0) << "discovery's handle was not closed";
}

TEST_F(HidLinux, MaximumTwoOfThreeFillsTwoRecords) {
  AddController(Controller(0x5A3C, 0x7C60));
  AddController(Controller(0x4E17, 0x7C41));
  emu::ControllerModel& third = AddController(Controller(0x5A3C, 0x7C62));
  // The array has one place more than the maximum passed. The third record staying empty shows
  // that the limit is taken from the argument.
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
  // Records are filled without gaps: the controller at node 2 lands in record 0, because the two
  // interfaces before it take no place.
  EXPECT_EQ(records[0].m_strDevicePath, m_bridge->DevicePath(2));
  EXPECT_EQ(records[0].m_wVersion, 0x0777);
  EXPECT_EQ(m_bridge->ForeignFeatureRequests(1), 0) << "discovery sends nothing to other devices";
}

// ---------------------------------------------------------------------------
// Identification and the transfers over the backend.

TEST_F(HidLinux, ShortIdentityReplyFailsIdentification) {
  emu::HidInterfaceSetup setup;
  // One byte less than the 8 of the identity report. Discovery still counts the controller, as it
  // needs no feature report; the failure shows up in Identify, which must leave the decoded fields
  // at zero.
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
  // Neighbouring packets differ in this pattern: 32 bytes further on, the value has moved by 32 *
  // 13 = 416, which is 160 modulo 256. Swapped or repeated neighbours would therefore show in the
  // comparison with the flash.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 1);
  ASSERT_EQ(d.WriteFirmware(image.data()), 1);
  d.Close();
  EXPECT_EQ(d.m_wProgress.load(), 384);

  const std::vector<std::uint8_t> flash = model.Flash();
  EXPECT_TRUE(std::equal(flash.begin(), flash.end(), image.begin()));
  const emu::ExchangeSummary s = emu::Summarize(model.Record());
  EXPECT_EQ(s.report2, 1);
  EXPECT_EQ(s.report3, 1);
  // The 0x200 bytes of configuration are read in 32-byte packets, which makes 16. In the same way
  // 0x3000 bytes of firmware make 384 packets, with 383 gaps between them.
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
  // Progress counts the packets that were accepted, so the sixth, which met the unplugged device,
  // is not in it.
  EXPECT_EQ(d.m_wProgress.load(), 5);
  EXPECT_TRUE(model.IsGone());
  // Five paced packets and one that fails take some 60 ms; the bound only
  // catches a failing exchange that waits for the kernel's 5 s timeout.
  EXPECT_LT(took, std::chrono::seconds(4));
  const auto record = model.Record();
  ASSERT_FALSE(record.empty());
  // The last exchange on record is the failed one: the write gave up there and did not go on to
  // further packets.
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
  // Set before the join, so that a write that ends early releases the puller from its wait and the
  // test does not sit out the ten seconds.
  done = true;
  puller.join();
  d.Close();
  EXPECT_EQ(result, 0);
  // The plug is pulled after the tenth accepted packet, but more may pass before it takes effect,
  // so a range is checked and not an exact count. Staying below 384 proves that the write was cut
  // short.
  EXPECT_GE(d.m_wProgress.load(), 10);
  EXPECT_LT(d.m_wProgress.load(), 384);
}

TEST_F(HidLinux, LatencyDelaysEveryExchangeWithoutBlockingOtherNodes) {
  emu::FaultConfig slow;
  // Long enough that the fast node's answer comes first on a loaded
  // machine too: the order is what is asserted.
  slow.latencyMs = 1000;
  AddController(Controller(0x5A3C, 0x7C60), slow);
  AddController(Controller(0x5A3C, 0x7C61));
  platform::HidHandle hs = m_hid.Open(m_bridge->DevicePath(0));
  platform::HidHandle hf = m_hid.Open(m_bridge->DevicePath(1));
  ASSERT_NE(hs, platform::kInvalidHidHandle);
  ASSERT_NE(hf, platform::kInvalidHidHandle);

  // This flag is read while the thread still runs, so it is atomic. slowTook is a plain value and
  // may be read only after the join.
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
  // Has to be checked before the join; afterwards the flag would be set whatever the order of the
  // answers was.
  EXPECT_FALSE(slowDone.load()) << "the fast node waited for the slow one";
  slowThread.join();
  EXPECT_GE(slowTook, std::chrono::milliseconds(1000)) << "the latency was not waited";
  m_hid.Close(hs);
  m_hid.Close(hf);
}

}  // namespace
