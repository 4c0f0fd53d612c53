// The fwupgrade-cli run over the in-process controller host: the cases the
// kernel-level emulator cannot set up (the controller gone between
// identification and the write) and the calibration rules, checked on the
// flash that the emulated controller ends with.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/paths.h"
#include "cli/flow.h"
#include "device/device.h"
#include "emulator/controller_model.h"
#include "emulator/in_process_hid.h"
#include "firmware/image.h"
#include "platform/exepath.h"
#include "platform/hid.h"
#include "platform/sleep.h"

namespace {

// Refuses the n-th Open (counting every open: discovery, identification,
// the write), as a controller pulled off the bus at that moment would.
class RefuseNthOpen : public platform::IHid {
 public:
  RefuseNthOpen(platform::IHid& inner, int n) : m_inner(inner), m_n(n) {}
  platform::HidStatus Enumerate(std::vector<std::string>& paths) override { return m_inner.Enumerate(paths); }
  platform::HidStatus OpenPath(const std::string& path, platform::HidHandle& handle) override {
    if (++m_opens == m_n) {
      handle = platform::kInvalidHidHandle;
      return platform::HidStatus::NoAccess;
    }
    return m_inner.OpenPath(path, handle);
  }
  platform::HidStatus GetAttributes(platform::HidHandle h, platform::HidAttributes& out) override {
    return m_inner.GetAttributes(h, out);
  }
  platform::HidStatus GetDetails(platform::HidHandle h, platform::HidDetails& out) override {
    return m_inner.GetDetails(h, out);
  }
  platform::HidStatus GetFeature(platform::HidHandle h, std::uint8_t* buf, std::size_t len) override {
    return m_inner.GetFeature(h, buf, len);
  }
  platform::HidStatus SetFeature(platform::HidHandle h, const std::uint8_t* buf, std::size_t len) override {
    return m_inner.SetFeature(h, buf, len);
  }
  platform::HidStatus LockDevice(const std::string& path, platform::HidLock& lock) override {
    return m_inner.LockDevice(path, lock);
  }
  void UnlockDevice(platform::HidLock lock) override { m_inner.UnlockDevice(lock); }
  void Close(platform::HidHandle h) override { m_inner.Close(h); }

 private:
  platform::IHid& m_inner;
  int m_n;
  int m_opens = 0;
};

std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
  return text;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CliFlowTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::SetSleepHook([](unsigned) {});
    // Each test is a new run of the program, whose record starts as static
    // storage does: what an earlier run identified must not carry over.
    CDevice& d = g_Device[0];
    d.m_byFamily = d.m_byRevision = 0;
    d.m_nFirmwareSize = d.m_nConfigSize = d.m_nPacketSize = 0;
    DerivePaths(platform::ExecutablePath());
    std::filesystem::remove(g_strLogPath);
    m_out = std::tmpfile();
    m_err = std::tmpfile();
    ASSERT_TRUE(m_out && m_err);
  }
  void TearDown() override {
    platform::SetHid(nullptr);
    platform::SetSleepHook({});
    std::fclose(m_out);
    std::fclose(m_err);
  }

  // A family 1 controller whose configuration byte i is i mod 256.
  std::shared_ptr<emu::ControllerModel> AddController(emu::FaultConfig faults = {}) {
    emu::ControllerConfig config;
    config.configBlock.resize(0x200);
    for (std::size_t i = 0; i < config.configBlock.size(); ++i)
      config.configBlock[i] = static_cast<std::uint8_t>(i);
    auto model = std::make_shared<emu::ControllerModel>(config, faults);
    m_hid.AddController("/dev/hidraw0", model);
    return model;
  }

  int Run(std::vector<std::string_view> args) {
    const int code = cli::RunCli(args, cli::Streams{m_out, m_err});
    m_stdout = ReadAll(m_out);
    m_stderr = ReadAll(m_err);
    return code;
  }

  static ImageBuffer StoredImage() {
    ImageBuffer image{};
    std::int32_t len = 0;
    EXPECT_EQ(LoadFirmwareFromResource(image, len), 1);
    return image;
  }

  emu::InProcessHid m_hid;
  std::FILE* m_out = nullptr;
  std::FILE* m_err = nullptr;
  std::string m_stdout, m_stderr;
};

TEST_F(CliFlowTest, PassKeepsTheCalibrationAndLogsPass) {
  auto model = AddController();
  platform::SetHid(&m_hid);
  ASSERT_EQ(Run({"--json"}), 0) << m_stderr;
  EXPECT_NE(m_stdout.find(R"("result":"pass")"), std::string::npos) << m_stdout;
  EXPECT_NE(m_stdout.find(R"("calibration_merged":true,"packets_written":384,"packets_total":384)"),
            std::string::npos)
      << m_stdout;
  EXPECT_NE(FileText(g_strLogPath).find(" Pass"), std::string::npos);

  // The flash is the stored image with the calibration regions (bytes
  // 80..82 and 128..511 of the configuration area at 0x2E00) taken from the
  // controller's own block.
  const ImageBuffer image = StoredImage();
  const std::vector<std::uint8_t> flash = model->Flash();
  ASSERT_EQ(flash.size(), 0x3000u);
  for (std::size_t i = 0; i < flash.size(); ++i) {
    const std::size_t c = i - 0x2E00;
    const bool calibration = i >= 0x2E00 && ((c >= 80 && c <= 82) || (c >= 128 && c < 512));
    ASSERT_EQ(flash[i], calibration ? static_cast<std::uint8_t>(c) : image[i]) << "byte " << i;
  }
  EXPECT_EQ(m_hid.OpenHandles(), 0);
}

TEST_F(CliFlowTest, ControllerGoneBeforeTheWrite) {
  auto model = AddController();
  RefuseNthOpen hid(m_hid, 3);  // discovery, identification, then the write's open fails
  platform::SetHid(&hid);
  EXPECT_EQ(Run({}), 1);
  EXPECT_NE(m_stdout.find("Result       Fail: Device is not connected !!\n"), std::string::npos) << m_stdout;
  EXPECT_NE(FileText(g_strLogPath).find(" Fail"), std::string::npos);
  for (const emu::Exchange& e : model->Record()) EXPECT_NE(e.reportId, 13) << "nothing was written";
}

TEST_F(CliFlowTest, ControllerThatCannotBeOpenedForIdentification) {
  AddController();
  RefuseNthOpen hid(m_hid, 2);
  platform::SetHid(&hid);
  EXPECT_EQ(Run({"--json"}), 1);
  EXPECT_NE(m_stdout.find(R"("message":"The controller could not be opened")"), std::string::npos)
      << m_stdout;
  EXPECT_NE(m_stdout.find(R"("opened":false)"), std::string::npos) << m_stdout;
  EXPECT_NE(m_stdout.find(R"("write_started":false)"), std::string::npos) << m_stdout;
}

TEST_F(CliFlowTest, FailedConfigurationReadWritesTheImageUnmerged) {
  emu::FaultConfig faults;
  faults.failReport7At = 17;  // identification reads packets 1..16; the write's read fails at once
  auto model = AddController(faults);
  platform::SetHid(&m_hid);
  ASSERT_EQ(Run({"--json"}), 0) << m_stdout << m_stderr;
  EXPECT_NE(m_stdout.find(R"("calibration_merged":false)"), std::string::npos) << m_stdout;
  const ImageBuffer image = StoredImage();
  const std::vector<std::uint8_t> flash = model->Flash();
  ASSERT_EQ(flash.size(), 0x3000u);
  EXPECT_TRUE(std::equal(flash.begin(), flash.end(), image.begin())) << "the image's own calibration area";
}

}  // namespace
