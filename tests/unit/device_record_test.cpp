/*
 * Covers the life of a CDevice record: its starting values, opening, reopening, closing and
 * destruction, and which fields outlast a close. The tests set a path by hand, call Open and
 * Close, and then ask the in-process HID host how many handles are still open. The rule behind
 * them is that a record holds at most one handle and gives it back exactly once.
 */
#include <algorithm>

#include "device_test_fixture.h"

namespace {

using RecordTest = DeviceTest;

TEST_F(RecordTest, StartsClosedWithNoSizesAndThirtyTwoBytePackets) {
  // g_Device is the process's record in static storage; nothing in this
  // binary touches it, so it shows the starting values.
  const CDevice fresh;
  for (const CDevice* device : {static_cast<const CDevice*>(&g_Device[0]), &fresh}) {
    EXPECT_TRUE(device->m_strDevicePath.empty());
    EXPECT_EQ(device->IsOpen(), 0);
    EXPECT_EQ(device->m_hDevice.load(), platform::kInvalidHidHandle);
    EXPECT_EQ(device->m_nPacketSize, 32);
    EXPECT_EQ(device->m_nFirmwareSize, 0);
    EXPECT_EQ(device->m_nConfigSize, 0);
    EXPECT_EQ(device->m_byFamily, 0);
    EXPECT_EQ(device->m_wProgress.load(), 0);
    EXPECT_TRUE(std::all_of(std::begin(device->m_ConfigData), std::end(device->m_ConfigData),
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(std::begin(device->m_Report), std::end(device->m_Report),
                            [](std::uint8_t b) { return b == 0; }));
  }
}

TEST_F(RecordTest, FailedOpenLeavesRecordClosedAndTransfersRefuseWithoutIo) {
  auto model = AddController();
  hid_.AddUnopenable("/dev/hidraw1");
  // Three ways to fail: no path, a device that is there but cannot be opened, and a path the host
  // does not know.
  for (const std::string path : {"", "/dev/hidraw1", "/dev/missing"}) {
    SCOPED_TRACE(path);
    CDevice device;
    device.m_strDevicePath = path;
    // Family and sizes are set as if identified, leaving the closed state as the one reason for
    // the calls below to refuse.
    device.m_byFamily = 1;
    device.m_nFirmwareSize = 0x3000;
    device.m_nConfigSize = 0x200;
    device.Open();
    EXPECT_EQ(device.IsOpen(), 0);
    std::vector<std::uint8_t> image(kFirmwareImageBufferSize);
    EXPECT_EQ(device.ReadConfig(), 0);
    EXPECT_EQ(device.WriteFirmware(image), 0);
    EXPECT_EQ(device.Identify(), 0);
  }
  EXPECT_TRUE(model->Record().empty());
  EXPECT_EQ(hid_.OpenHandles(), 0);
}

TEST_F(RecordTest, ControllerThatRefusesOpenLeavesRecordClosed) {
  emu::FaultConfig faults;
  faults.refuseOpen = true;
  AddController({}, faults);
  CDevice device;
  device.m_strDevicePath = "/dev/hidraw0";
  device.Open();
  EXPECT_EQ(device.IsOpen(), 0);
}

TEST_F(RecordTest, ReopeningClosesTheOldHandleFirst) {
  auto model = AddController();
  CDevice device;
  device.m_strDevicePath = "/dev/hidraw0";
  device.Open();
  const platform::HidHandle first = device.m_hDevice.load();
  device.Open();
  EXPECT_EQ(device.IsOpen(), 1);
  // Comparing handle values works because the in-process host does not hand out the closed one
  // again.
  EXPECT_NE(device.m_hDevice.load(), first);
  EXPECT_EQ(hid_.OpenHandles(), 1);
  EXPECT_EQ(model->OpenCount(), 2);
  device.Close();
  EXPECT_EQ(hid_.OpenHandles(), 0);
}

// Close must do no harm on a record never opened or already closed; a second close may not reach
// the host with the old handle.
TEST_F(RecordTest, CloseOnClosedRecordDoesNothing) {
  AddController();
  CDevice device;
  device.Close();
  EXPECT_EQ(device.IsOpen(), 0);
  device.m_strDevicePath = "/dev/hidraw0";
  device.Open();
  device.Close();
  device.Close();
  EXPECT_EQ(device.IsOpen(), 0);
  EXPECT_EQ(hid_.StrayCloses(), 0);
}

TEST_F(RecordTest, CloseKeepsWhatIdentificationAndTheConfigurationReadLearned) {
  emu::ControllerConfig config = ConfigFor(0x7C11);
  config.configBlock = CountingBlock(0x400);
  AddController(config);
  CDevice device;
  device.m_strDevicePath = "/dev/hidraw0";
  device.m_wProductID = 0x7C11;
  device.Open();
  ASSERT_EQ(device.Identify(), 1);
  device.Close();
  EXPECT_EQ(device.IsOpen(), 0);
  EXPECT_EQ(device.m_nFirmwareSize, 0x8000);
  EXPECT_EQ(device.m_nConfigSize, 0x400);
  EXPECT_EQ(device.m_nPacketSize, 24);
  // 42 packets of 24 bytes make 1008; the block's last 16 bytes fill no whole packet and are not
  // compared.
  EXPECT_TRUE(std::equal(config.configBlock.begin(), config.configBlock.begin() + 1008, device.m_ConfigData));
}

TEST_F(RecordTest, DestroyingAnOpenRecordClosesItsHandle) {
  AddController();
  {
    // The inner scope ends the record's life before the handle count is read again.
    CDevice device;
    device.m_strDevicePath = "/dev/hidraw0";
    device.Open();
    ASSERT_EQ(hid_.OpenHandles(), 1);
  }
  EXPECT_EQ(hid_.OpenHandles(), 0);
}

}  // namespace
