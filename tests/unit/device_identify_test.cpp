/*
 * Runs CDevice::Identify against emulated controllers and compares both the fields it fills in and
 * the exchanges the controller saw. A test describes the replies and faults, adds the controller
 * under a path, opens a record on that path and identifies it. The checks follow the order of the
 * work: classify by product ID, fetch report 2, perhaps probe the registry, fetch report 3, read
 * the configuration block. A registry double notes how many exchanges came before each of its
 * calls, which makes that order visible.
 */
#include <algorithm>
#include <cstring>

#include "device/registry_op.h"
#include "device_test_fixture.h"
#include "platform/registry.h"

namespace {

// Records every registry call; opening succeeds or fails as told.
class RecordingRegistry : public platform::IRegistry {
 public:
  struct Call {
    bool open;  // else close
    platform::RegRoot root = 0;
    std::string subKey;
    std::uint32_t access = 0;
    platform::RegKey key = 0;
    std::size_t exchangesBefore = 0;  // controller exchanges before this call
  };

  bool OpenKey(platform::RegRoot root, const std::string& subKey, std::uint32_t access,
               platform::RegKey& out) override {
    calls.push_back({true, root, subKey, access, 0, Exchanges()});
    if (!opens) return false;
    out = 0x4711;
    return true;
  }
  bool CloseKey(platform::RegKey key) override {
    calls.push_back({false, 0, {}, 0, key, Exchanges()});
    return true;
  }
  std::size_t Exchanges() const { return model ? model->Record().size() : 0; }

  bool opens = true;
  std::shared_ptr<emu::ControllerModel> model;
  std::vector<Call> calls;
};

class IdentifyTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // The platform gets a pointer to a member, so TearDown has to take it back before the fixture
    // is destroyed.
    platform::SetRegistry(&registry_);
  }
  void TearDown() override {
    platform::SetRegistry(nullptr);
    DeviceTest::TearDown();
  }
  // Sets just the path and the product ID, so family and sizes can only come from Identify.
  // Returns void because ASSERT_EQ needs that.
  static void OpenDiscovered(CDevice& device, std::uint16_t productId,
                             const std::string& path = "/dev/hidraw0") {
    device.m_strDevicePath = path;
    device.m_wProductID = productId;
    device.Open();
    ASSERT_EQ(device.IsOpen(), 1);
  }
  RecordingRegistry registry_;
};

// Expected result for one product ID. configReports counts the whole packets in the block: 0x200 /
// 32 = 16, and 0x400 / 24 = 42 with 16 bytes over.
struct FamilyCase {
  std::uint16_t productId;
  int family, firmwareSize, configSize, packetSize;
  // Any other value here means the product ID overrides the reported byte: 0x7C60 gives 1 and
  // 0x7C2A gives 0.
  int revision;  // report 3 byte 5 is 9
  std::size_t configReports;
};

TEST_F(IdentifyTest, ClassifiesByProductId) {
  // Neighbouring IDs mark where the family changes: 0x7C48 is 0 but 0x7C49 is 2, 0x7C5F is 2 but
  // 0x7C60 is 1, 0x7C69 is 1 but 0x7C6A is 2. Family 0 has no sizes, hence no configuration reads.
  const FamilyCase cases[] = {
      {0x7C40, 0, 0, 0, 32, 9, 0},           {0x7C44, 0, 0, 0, 32, 9, 0},
      {0x7C48, 0, 0, 0, 32, 9, 0},           {0x7C49, 2, 0x3000, 0x200, 32, 9, 16},
      {0x7C3F, 2, 0x3000, 0x200, 32, 9, 16}, {0x7C60, 1, 0x3000, 0x200, 32, 1, 16},
      {0x7C69, 1, 0x3000, 0x200, 32, 9, 16}, {0x7C6A, 2, 0x3000, 0x200, 32, 9, 16},
      {0x7C5F, 2, 0x3000, 0x200, 32, 9, 16}, {0x7C11, 2, 0x8000, 0x400, 24, 9, 42},
      {0x7C10, 2, 0x3000, 0x200, 32, 9, 16}, {0x7C2A, 2, 0x3000, 0x200, 32, 0, 16},
      {0x0001, 2, 0x3000, 0x200, 32, 9, 16},
  };
  for (const FamilyCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "product 0x" << c.productId);
    const std::string path = "/dev/hidraw-" + std::to_string(c.productId);
    emu::ControllerConfig config = ConfigFor(c.productId);
    config.report3[5] = 9;
    auto model = AddController(config, {}, path);
    CDevice device;
    OpenDiscovered(device, c.productId, path);
    EXPECT_EQ(device.Identify(), 1);
    EXPECT_EQ(device.m_byFamily, c.family);
    EXPECT_EQ(device.m_nFirmwareSize, c.firmwareSize);
    EXPECT_EQ(device.m_nConfigSize, c.configSize);
    EXPECT_EQ(device.m_nPacketSize, c.packetSize);
    EXPECT_EQ(device.m_byRevision, c.revision);
    const auto record = model->Record();
    // Stops on a mismatch because the first two entries are read next. With the count of report 7
    // below, the total proves that nothing else was sent: 2 + 16 = 18 for 0x7C60.
    ASSERT_EQ(record.size(), 2 + c.configReports);
    EXPECT_EQ(record[0].reportId, 0x02);
    EXPECT_EQ(record[1].reportId, 0x03);
    EXPECT_EQ(OfReport(record, 0x07).size(), c.configReports);
  }
}

// Report 2 gives the date (BCD, no digit test), the version nibbles and the
// build's high byte; report 3 byte 6 the build's low byte.
TEST_F(IdentifyTest, DecodesFirmwareIdentity) {
  struct Case {
    const char* what;
    const char* report2;
    std::uint8_t report3Byte6;
    int day, month, year, major, minor;
    std::uint16_t build;
  };
  // In the second row 0x1A decodes to 1 * 10 + 10 = 20 and 0xFF to 15 * 10 + 15 = 165. The version
  // byte is split into nibbles, 0xAB into 0x0A and 0x0B; in the first row the build bytes 0x01 and
  // 0x05 join to 0x0105.
  const Case cases[] = {
      {"the worked example", "\x02\x27\x07\x10\x30\x00\x00\x01", 0x05, 27, 7, 10, 3, 0, 0x0105},
      {"BCD without digit test", "\x02\x1A\xFF\x99\xAB\x00\x00\xFF", 0xFF, 20, 165, 99, 0x0A, 0x0B, 0xFFFF},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emu::ControllerConfig config;
    std::memcpy(config.report2, c.report2, 8);
    config.report3[6] = c.report3Byte6;
    const std::string path = "/dev/hidraw" + std::to_string(index++);
    AddController(config, {}, path);
    CDevice device;
    OpenDiscovered(device, 0x7C60, path);
    ASSERT_EQ(device.Identify(), 1);
    EXPECT_EQ(device.m_byFwDay, c.day);
    EXPECT_EQ(device.m_byFwMonth, c.month);
    EXPECT_EQ(device.m_byFwYear, c.year);
    EXPECT_EQ(device.m_byFwMajor, c.major);
    EXPECT_EQ(device.m_byFwMinor, c.minor);
    EXPECT_EQ(device.m_wFwBuild, c.build);
  }
}

// The open check comes before classification: 0x7C60 would give family 1, yet the family stays 0
// and the packet size keeps its starting 32.
TEST_F(IdentifyTest, ClosedRecordChangesNothing) {
  auto model = AddController();
  CDevice device;
  device.m_strDevicePath = "/dev/hidraw0";
  device.m_wProductID = 0x7C60;
  EXPECT_EQ(device.Identify(), 0);
  EXPECT_EQ(device.m_byFamily, 0);
  EXPECT_EQ(device.m_nFirmwareSize, 0);
  EXPECT_EQ(device.m_nPacketSize, 32);
  EXPECT_TRUE(model->Record().empty());
}

// Identity fields set before identification, to see which ones it writes.
void MarkIdentity(CDevice& device) {
  device.m_byFwDay = device.m_byFwMonth = device.m_byFwYear = 0x55;
  device.m_byFwMajor = device.m_byFwMinor = 0x55;
  device.m_wFwBuild = 0x5555;
  device.m_byRevision = 0x55;
}

// Classification needs the product ID alone and precedes report 2, so a failure there costs the
// identity fields but not the sizes.
TEST_F(IdentifyTest, FailedFirmwareIdentityKeepsTheFamilySizes) {
  emu::ControllerConfig config = ConfigFor(0x7C61);
  // This value would ask for the registry probe; a failed report 2 must not act on it.
  config.report2[6] = 0xF3;
  emu::FaultConfig faults;
  faults.failReport2At = 1;
  auto model = AddController(config, faults);
  CDevice device;
  OpenDiscovered(device, 0x7C61);
  MarkIdentity(device);
  EXPECT_EQ(device.Identify(), 0);
  EXPECT_EQ(device.m_byFamily, 1);
  EXPECT_EQ(device.m_nFirmwareSize, 0x3000);  // still upgradable
  EXPECT_EQ(device.m_nConfigSize, 0x200);
  EXPECT_EQ(device.m_byFwDay, 0x55);
  EXPECT_EQ(device.m_wFwBuild, 0x5555);
  EXPECT_EQ(device.m_byRevision, 0x55);
  EXPECT_TRUE(registry_.calls.empty());
  EXPECT_EQ(model->Record().size(), 1u);  // neither report 3 nor a configuration read
}

TEST_F(IdentifyTest, FailedHardwareIdentityKeepsTheFirmwareIdentity) {
  emu::ControllerConfig config = ConfigFor(0x7C61);
  std::memcpy(config.report2, "\x02\x27\x07\x10\x30\x00\x00\x01", 8);
  config.report3[5] = 7;
  emu::FaultConfig faults;
  faults.failReport3At = 1;
  auto model = AddController(config, faults);
  CDevice device;
  OpenDiscovered(device, 0x7C61);
  MarkIdentity(device);
  EXPECT_EQ(device.Identify(), 0);
  EXPECT_EQ(device.m_byFwDay, 27);
  EXPECT_EQ(device.m_byFwMajor, 3);
  // Report 2 sets the whole word, 0x01 shifted up by 8, so the marker's low 0x55 is gone as well.
  EXPECT_EQ(device.m_wFwBuild, 0x0100);  // only the high byte
  EXPECT_EQ(device.m_byRevision, 0x55);
  EXPECT_EQ(model->Record().size(), 2u);  // no configuration read
}

// Identify ignores the result of the configuration read. The third report 7 fails and ends that
// read, so three are recorded instead of 16.
TEST_F(IdentifyTest, FailedConfigurationReadStillIdentifies) {
  emu::FaultConfig faults;
  faults.failReport7At = 3;
  auto model = AddController(ConfigFor(0x7C60), faults);
  CDevice device;
  OpenDiscovered(device, 0x7C60);
  EXPECT_EQ(device.Identify(), 1);
  EXPECT_EQ(OfReport(model->Record(), 0x07).size(), 3u);
}

struct ProbeCase {
  std::uint8_t byte6;
  bool keyOpens;
  bool probed;
};

// The probe runs between the two identity reports only when report 2 asks
// for it; whatever it does, report 3 goes out with report 2's bytes.
TEST_F(IdentifyTest, ProbesTheParameterKeyOnlyWhenAskedTo) {
  // 0xF2 and 0xFF lie on either side of 0xF3 and must not probe, which rules out a range test or a
  // test for non-zero.
  const ProbeCase cases[] = {
      {0xF3, true, true}, {0xF3, false, true}, {0x00, true, false}, {0xF2, true, false}, {0xFF, true, false},
  };
  const std::string path =
      "\\\\?\\hid#vid_5a3c&pid_7c10#6&2b3c4d5e&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  int n = 0;
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "byte 6 " << int(c.byte6)
                                    << (c.keyOpens ? ", key opens" : ", no key"));
    // Each case has a controller of its own; the text after the last '#'
    // does not enter the key path.
    const std::string casePath = path + std::to_string(n++);
    emu::ControllerConfig config = ConfigFor(0x7C10);
    std::memcpy(config.report2, "\x02\x11\x22\x33\x44\x55\x00\x77", 8);
    config.report2[6] = c.byte6;
    auto model = AddController(config, {}, casePath);
    // Clears the previous case's log by assigning in place: the address given to the platform in
    // SetUp stays valid.
    registry_ = RecordingRegistry();
    registry_.opens = c.keyOpens;
    registry_.model = model;

    CDevice device;
    OpenDiscovered(device, 0x7C10, casePath);
    // Byte 0 is left out because it holds the report ID. The seven distinct bytes show that report
    // 2 goes out without the buffer being cleared first.
    std::memcpy(device.m_Report + 1, "\xA1\xA2\xA3\xA4\xA5\xA6\xA7", 7);
    EXPECT_EQ(device.Identify(), 1);

    const auto record = model->Record();
    ASSERT_GE(record.size(), 2u);
    // Report 2 goes out with what the buffer held, report 3 with report 2's reply.
    const std::vector<std::uint8_t> held = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    EXPECT_EQ(std::vector<std::uint8_t>(record[0].request.begin() + 1, record[0].request.end()), held);
    EXPECT_EQ(record[1].request[0], 0x03);
    EXPECT_TRUE(std::equal(record[1].request.begin() + 1, record[1].request.end(), config.report2 + 1));

    if (!c.probed) {
      EXPECT_TRUE(registry_.calls.empty());
      continue;
    }
    if (c.keyOpens) {
      ASSERT_EQ(registry_.calls.size(), 2u);
      EXPECT_FALSE(registry_.calls[1].open);
      EXPECT_EQ(registry_.calls[1].key, 0x4711u);
      EXPECT_EQ(registry_.calls[1].exchangesBefore, 1u);
    } else {
      ASSERT_EQ(registry_.calls.size(), 1u);  // no key, so nothing to close
    }
    const RecordingRegistry::Call& open = registry_.calls[0];
    EXPECT_TRUE(open.open);
    EXPECT_EQ(open.root, platform::kHKeyLocalMachine);
    EXPECT_EQ(open.access, 0xF003Fu);
    EXPECT_EQ(
        open.subKey,
        "System\\CurrentControlSet\\Enum\\HID\\vid_5a3c&pid_7c10\\6&2b3c4d5e&0&0000\\Device Parameters");
    EXPECT_EQ(open.exchangesBefore, 1u);  // after report 2, before report 3
  }
}

// The path has enough '#' for a complete key path (segments b and c), so only the closed state can
// hold the probe back.
TEST_F(IdentifyTest, ProbeOnClosedRecordTouchesNoRegistry) {
  CDevice device;
  device.m_strDevicePath = "a#b#c#d";
  device.ProbeParameterKey();
  EXPECT_TRUE(registry_.calls.empty());
}

}  // namespace
