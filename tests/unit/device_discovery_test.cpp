#include "device/discovery.h"
#include "device_test_fixture.h"

namespace {

using DiscoveryTest = DeviceTest;

struct MatchCase {
  std::uint16_t vendorId, productId;
  bool accepted;
};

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
  EXPECT_EQ(hid_.OpenAttempts(), (std::vector<std::string>{"/dev/hidraw0", "/dev/hidraw1"}));
  EXPECT_EQ(hid_.OpenHandles(), 0);
}

TEST_F(DiscoveryTest, FillsConsecutiveRecordsUpToTheMaximum) {
  AddController(ConfigFor(0x7C60), {}, "/dev/hidraw0");
  hid_.AddForeign("/dev/hidraw1", 0x4E17, 0x7C40);
  AddController(ConfigFor(0x7C11), {}, "/dev/hidraw2");
  AddController(ConfigFor(0x7C10), {}, "/dev/hidraw3");
  CDevice records[3];
  EXPECT_EQ(FindControllers(records, 2), 2);
  EXPECT_EQ(records[0].m_strDevicePath, "/dev/hidraw0");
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
  hid_.AddAttributesFailing("/dev/hidraw2");
  // One controller behind two interfaces: the first that opens and matches
  // is the one recorded.
  AddController(ConfigFor(0x7C61), {}, "/dev/hidraw3");
  AddController(ConfigFor(0x7C61), {}, "/dev/hidraw4");
  CDevice records[1];
  EXPECT_EQ(FindControllers(records, 1), 1);
  EXPECT_EQ(records[0].m_strDevicePath, "/dev/hidraw3");
  EXPECT_EQ(records[0].m_wProductID, 0x7C61);
  EXPECT_EQ(hid_.OpenAttempts().size(), 4u);
  EXPECT_EQ(hid_.OpenHandles(), 0);
}

TEST_F(DiscoveryTest, NothingFoundTouchesNoRecord) {
  CDevice records[2];
  EXPECT_EQ(FindControllers(records, 2), 0);  // no interfaces at all

  AddController(ConfigFor(0x7C60));
  hid_.SetEnumerateFails(true);
  EXPECT_EQ(FindControllers(records, 2), 0);
  EXPECT_TRUE(hid_.OpenAttempts().empty());
  EXPECT_TRUE(records[0].m_strDevicePath.empty());
}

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

}  // namespace
