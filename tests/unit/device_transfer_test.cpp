/*
 * Exercises the two bulk transfers of a CDevice, ReadConfig and WriteFirmware, against emulated
 * controllers. Both cut their data into packets, exchange one report per packet with an 8-byte
 * header in front, and pause after each accepted report; m_wProgress counts the firmware packets.
 * The tests use the controller's record, its flash, the recorded pauses and the counter to check
 * full, refused and broken-off transfers. Records are usually opened already classified, so that
 * identification adds no exchanges. The last two tests deal with time: watching progress from
 * another thread, and real pauses.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <thread>

#include "device_test_fixture.h"

namespace {

using TransferTest = DeviceTest;

// An image whose bytes differ from the erased flash (0xFF) and from their
// neighbours, so a shifted or missing packet shows.
std::vector<std::uint8_t> PatternImage() {
  std::vector<std::uint8_t> image(kFirmwareImageBufferSize);
  // Values stay below 251, so 0xFF cannot occur, and neighbours differ by 13 or 14 modulo 251. The
  // i / 251 term keeps the pattern from repeating with that period: image[0] is 0, image[251] is
  // (3263 + 1) % 251 = 1.
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<std::uint8_t>((i * 13 + i / 251) % 251);
  return image;
}

// Expected counts for one model, in whole packets: 0x3000 / 32 gives 384 reports, while 0x400 / 24
// gives 42 reports and 1008 bytes.
struct ModelCase {
  std::uint16_t productId;
  int packet;
  int configReports;
  int configBytes;
  int firmwareReports;
  int firmwareBytes;
};

class TransferCountTest : public DeviceTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(TransferCountTest, ReadsAndWritesOnlyTheWholePackets) {
  const ModelCase& c = GetParam();
  emu::ControllerConfig config = ConfigFor(c.productId);
  config.configBlock = CountingBlock(static_cast<std::size_t>(ModelFamilyOf(c.productId).configSize));
  auto model = AddController(config);
  CDevice device;
  OpenClassified(device, c.productId);
  std::memset(device.m_ConfigData, 0xAB, sizeof(device.m_ConfigData));

  ASSERT_EQ(device.ReadConfig(), 1);
  auto reads = OfReport(model->Record(), 0x07);
  ASSERT_EQ(static_cast<int>(reads.size()), c.configReports);
  for (const emu::Exchange& ex : reads) {
    EXPECT_EQ(ex.direction, emu::Direction::Get);
    EXPECT_EQ(ex.length, static_cast<std::size_t>(c.packet + 8));
  }
  EXPECT_TRUE(std::equal(config.configBlock.begin(), config.configBlock.begin() + c.configBytes,
                         device.m_ConfigData));
  // What the division leaves out is never read: those bytes keep what the
  // copy held before.
  EXPECT_TRUE(std::all_of(device.m_ConfigData + c.configBytes, std::end(device.m_ConfigData),
                          [](std::uint8_t b) { return b == 0xAB; }));

  const std::vector<std::uint8_t> image = PatternImage();
  // A leftover count, to show that the write starts again from 0.
  device.m_wProgress = 999;
  ASSERT_EQ(device.WriteFirmware(image.data()), 1);
  EXPECT_EQ(device.m_wProgress.load(), c.firmwareReports);
  auto writes = OfReport(model->Record(), 0x0D);
  ASSERT_EQ(static_cast<int>(writes.size()), c.firmwareReports);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    ASSERT_EQ(writes[i].length, static_cast<std::size_t>(c.packet + 8));
    // Packet i carries the image from i * packet on, for example bytes 48 to 71 for packet 2 of 24
    // bytes.
    ASSERT_TRUE(
        std::equal(writes[i].request.begin() + 8, writes[i].request.end(), image.begin() + i * c.packet))
        << "packet " << i;
  }
  const std::vector<std::uint8_t> flash = model->Flash();
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + c.firmwareBytes, flash.begin()));
  // The rest of the flash was never written: no packet carried those bytes.
  EXPECT_TRUE(
      std::all_of(flash.begin() + c.firmwareBytes, flash.end(), [](std::uint8_t b) { return b == 0xFF; }));

  // One 10 ms pause after every report, the last one included.
  EXPECT_EQ(static_cast<int>(pauses_.size()), c.configReports + c.firmwareReports);
  // The hook records these instead of waiting; with 0x7C11, 42 + 1365 pauses would take about 14
  // seconds.
  EXPECT_TRUE(std::all_of(pauses_.begin(), pauses_.end(), [](unsigned ms) { return ms == 10; }));
  device.Close();
}

INSTANTIATE_TEST_SUITE_P(Models, TransferCountTest,
                         ::testing::Values(ModelCase{0x7C60, 32, 16, 512, 384, 0x3000},
                                           // 1365 x 24 = 32760: the image's last 8 bytes stay behind.
                                           ModelCase{0x7C11, 24, 42, 1008, 1365, 32760}));

TEST_F(TransferTest, ClosedRecordOrFamilyZeroMakesNoExchange) {
  auto model = AddController();
  const std::vector<std::uint8_t> image = PatternImage();
  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "family 0" : "closed");
    CDevice device;
    device.m_strDevicePath = "/dev/hidraw0";
    // Each round has one reason to refuse: closed but with a family, or open with family 0.
    device.m_byFamily = open ? 0 : 1;
    device.m_nFirmwareSize = 0x3000;
    device.m_nConfigSize = 0x200;
    if (open) device.Open();
    device.m_wProgress = 77;
    EXPECT_EQ(device.ReadConfig(), 0);
    EXPECT_EQ(device.WriteFirmware(image), 0);
    // Unchanged at 77: the counter is reset after the checks, not before.
    EXPECT_EQ(device.m_wProgress.load(), 77);
  }
  EXPECT_TRUE(model->Record().empty());
  EXPECT_TRUE(pauses_.empty());
}

// Failure is tried on the first, the second, a middle and the last of the 384 packets. With k =
// 200 the counter stops at 199, the controller has recorded 200 reports, the refused one included,
// and 199 pauses were made.
TEST_F(TransferTest, FailingReportEndsTheWriteWithTheAcceptedCount) {
  for (const int k : {1, 2, 200, 384}) {
    SCOPED_TRACE(k);
    pauses_.clear();
    emu::FaultConfig faults;
    faults.failReport13At = k;
    auto model = AddController(ConfigFor(0x7C60), faults, "/dev/hidraw-fail" + std::to_string(k));
    CDevice device;
    OpenClassified(device, 0x7C60, "/dev/hidraw-fail" + std::to_string(k));
    const std::vector<std::uint8_t> image = PatternImage();
    EXPECT_EQ(device.WriteFirmware(image), 0);
    EXPECT_EQ(device.m_wProgress.load(), k - 1);
    // No retry and no further report after the failing one, and no pause
    // after it either.
    EXPECT_EQ(model->Record().size(), static_cast<std::size_t>(k));
    EXPECT_EQ(pauses_.size(), static_cast<std::size_t>(k - 1));
  }
}

TEST_F(TransferTest, UnpluggedControllerEndsTheWrite) {
  emu::FaultConfig faults;
  faults.unplugAfterPackets = 5;
  auto model = AddController(ConfigFor(0x7C60), faults);
  CDevice device;
  OpenClassified(device, 0x7C60);
  EXPECT_EQ(device.WriteFirmware(PatternImage()), 0);
  EXPECT_EQ(device.m_wProgress.load(), 5);
  // The sixth report is still attempted and recorded; its failure is what tells the write that the
  // controller has gone.
  EXPECT_EQ(model->Record().size(), 6u);
}

TEST_F(TransferTest, EveryFirmwareReportHasAZeroHeader) {
  auto model = AddController(ConfigFor(0x7C11));
  CDevice device;
  OpenClassified(device, 0x7C11);
  std::memset(device.m_Report, 0xEE, sizeof(device.m_Report));
  ASSERT_EQ(device.WriteFirmware(PatternImage()), 1);
  for (const emu::Exchange& ex : model->Record()) {
    ASSERT_EQ(ex.request.size(), 32u);
    ASSERT_EQ(ex.request[0], 0x0D);
    ASSERT_TRUE(
        std::all_of(ex.request.begin() + 1, ex.request.begin() + 8, [](std::uint8_t b) { return b == 0; }));
  }
}

TEST_F(TransferTest, EveryConfigurationRequestIsZeroAfterAFailedRead) {
  emu::ControllerConfig config = ConfigFor(0x7C60);
  config.configBlock.assign(0x200, 0x5A);  // replies leave non-zero bytes behind
  emu::FaultConfig faults;
  faults.failReport7At = 4;
  auto model = AddController(config, faults);
  CDevice device;
  OpenClassified(device, 0x7C60);
  std::memset(device.m_ConfigData, 0xAB, sizeof(device.m_ConfigData));

  EXPECT_EQ(device.ReadConfig(), 0);
  // The packets before the failing one are stored, the rest is older content.
  EXPECT_TRUE(
      std::all_of(device.m_ConfigData, device.m_ConfigData + 96, [](std::uint8_t b) { return b == 0x5A; }));
  // Three packets of 32 bytes were accepted before the fourth failed, so the copy changes up to
  // byte 96.
  EXPECT_TRUE(std::all_of(device.m_ConfigData + 96, std::end(device.m_ConfigData),
                          [](std::uint8_t b) { return b == 0xAB; }));
  EXPECT_EQ(pauses_.size(), 3u);

  std::memset(device.m_Report, 0xEE, sizeof(device.m_Report));
  EXPECT_EQ(device.ReadConfig(), 1);
  const auto record = model->Record();
  ASSERT_EQ(record.size(), 4u + 16u);
  for (const emu::Exchange& ex : record) {
    ASSERT_EQ(ex.request.size(), 40u);
    EXPECT_EQ(ex.request[0], 0x07);
    // Replies land in the buffer that requests are sent from, so without clearing it before each
    // packet the 0x5A bytes would go out in the next request.
    EXPECT_TRUE(std::all_of(ex.request.begin() + 1, ex.request.end(), [](std::uint8_t b) { return b == 0; }));
  }
}

// 31 / 32 is 0 packets. That counts as success, and unlike a refusal it does reset the counter.
TEST_F(TransferTest, NoWholePacketMeansSuccessWithoutExchange) {
  auto model = AddController();
  CDevice device;
  OpenClassified(device, 0x7C60);
  device.m_nConfigSize = 31;
  device.m_nFirmwareSize = 31;
  device.m_wProgress = 9;
  EXPECT_EQ(device.ReadConfig(), 1);
  EXPECT_EQ(device.WriteFirmware(PatternImage()), 1);
  EXPECT_EQ(device.m_wProgress.load(), 0);
  EXPECT_TRUE(model->Record().empty());
}

// Sizes that identification never sets must not overrun the buffers or
// divide by zero: they are refused before any exchange.
TEST_F(TransferTest, RefusesSizesThatDoNotFitItsBuffers) {
  auto model = AddController();
  const std::vector<std::uint8_t> image = PatternImage();
  struct Case {
    const char* what;
    int packet, configSize, firmwareSize;
    std::size_t imageSize;
    // A false flag means that the call is not made for this case, not that it must succeed.
    bool readRefused, writeRefused;
  };
  // The limits are missed narrowly: a 33-byte packet and its header need 41 bytes, 0x420 is one
  // packet past 0x400, 0x2FFF is one byte short of 0x3000, and 0x8020 is one packet past 0x8000.
  const Case cases[] = {
      {"packet 0", 0, 0x200, 0x3000, image.size(), true, true},
      {"negative packet", -8, 0x200, 0x3000, image.size(), true, true},
      {"packet too large for the report", 33, 0x200, 0x3000, image.size(), true, true},
      {"block larger than the copy", 32, 0x420, 0x3000, image.size(), true, false},
      {"image shorter than the firmware", 32, 0x200, 0x3000, 0x2FFF, false, true},
      {"firmware larger than the image buffer", 32, 0x200, 0x8020, image.size(), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CDevice device;
    OpenClassified(device, 0x7C60);
    device.m_nPacketSize = c.packet;
    device.m_nConfigSize = c.configSize;
    device.m_nFirmwareSize = c.firmwareSize;
    device.m_wProgress = 5;
    const std::size_t before = model->Record().size();
    if (c.readRefused) {
      EXPECT_EQ(device.ReadConfig(), 0);
      EXPECT_EQ(model->Record().size(), before);
    }
    if (c.writeRefused) {
      EXPECT_EQ(device.WriteFirmware(std::span<const std::uint8_t>(image.data(), c.imageSize)), 0);
      EXPECT_EQ(device.m_wProgress.load(), 5);
      EXPECT_EQ(model->Record().size(), before);
    }
    // The overload without a length cannot see how long the image is, so it has to refuse on the
    // buffer size alone.
    if (c.firmwareSize > static_cast<int>(kFirmwareImageBufferSize)) {
      EXPECT_EQ(device.WriteFirmware(image.data()), 0);
      EXPECT_EQ(model->Record().size(), before);
    }
  }
}

// The window's timer reads the open state and the packet counter while the
// worker writes; under ThreadSanitizer this shows the two are race-free.
TEST_F(TransferTest, ProgressCanBeWatchedFromAnotherThread) {
  AddController(ConfigFor(0x7C60));
  CDevice device;
  OpenClassified(device, 0x7C60);
  // Opened once just to set family and sizes before the thread starts; from then until the join
  // this thread reads only the open state and the counter of the record.
  device.Close();
  const std::vector<std::uint8_t> image = PatternImage();
  std::atomic<bool> done{false};
  int result = -1;
  // The sleep hook runs on the worker thread, so pauses_ must not be touched before the join.
  std::thread worker([&] {
    device.Open();
    result = device.WriteFirmware(image);
    device.Close();
    done = true;
  });
  std::vector<std::uint16_t> seen;
  while (!done) {
    if (device.IsOpen()) seen.push_back(device.m_wProgress.load());
    std::this_thread::yield();
  }
  worker.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(device.m_wProgress.load(), 384);
  EXPECT_EQ(device.IsOpen(), 0);
  // Both checks also hold for an empty list, so a worker that finishes before the first sample
  // does not fail the test.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](std::uint16_t p) { return p <= 384; }));
}

// Real pauses: the controller needs at least 10 ms between firmware packets.
TEST(TransferPacingTest, FirmwarePacketsArriveAtLeastTenMillisecondsApart) {
  // Set up by hand because DeviceTest's sleep hook would record the pauses instead of waiting.
  emu::InProcessHid hid;
  emu::ControllerConfig config;
  config.firmwareSize = 640;  // 20 packets of 32 bytes
  auto model = std::make_shared<emu::ControllerModel>(config);
  hid.AddController("/dev/hidraw0", model);
  platform::SetHid(&hid);
  {
    // Destroyed before the host is removed, because its destructor closes the handle through it.
    CDevice device;
    device.m_strDevicePath = "/dev/hidraw0";
    device.m_byFamily = 1;
    // The packet size keeps its starting 32, giving 640 / 32 = 20 packets from the front of the
    // larger image.
    device.m_nFirmwareSize = 640;
    device.Open();
    ASSERT_EQ(device.IsOpen(), 1);
    ASSERT_EQ(device.WriteFirmware(PatternImage()), 1);
  }
  platform::SetHid(nullptr);
  const auto record = model->Record();
  ASSERT_EQ(record.size(), 20u);
  for (std::size_t i = 1; i < record.size(); ++i) {
    EXPECT_GE(record[i].at - record[i - 1].at, std::chrono::milliseconds(10))
        << "between packets " << i - 1 << " and " << i;
  }
}

}  // namespace
