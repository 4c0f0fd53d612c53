// Shared set-up of the controller-access tests: an in-process HID host with
// emulated controllers installed as the HID backend, pauses recorded
// instead of slept, and helpers to pick exchanges out of a model's record.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/identify.h"
#include "emulator/controller_model.h"
#include "emulator/in_process_hid.h"
#include "platform/hid.h"
#include "platform/sleep.h"

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetHid(&hid_);
    platform::SetSleepHook([this](unsigned ms) { pauses_.push_back(ms); });
  }
  void TearDown() override {
    platform::SetSleepHook({});
    platform::SetHid(nullptr);
  }

  std::shared_ptr<emu::ControllerModel> AddController(emu::ControllerConfig config = {},
                                                      emu::FaultConfig faults = {},
                                                      const std::string& path = "/dev/hidraw0") {
    auto model = std::make_shared<emu::ControllerModel>(std::move(config), faults);
    hid_.AddController(path, model);
    return model;
  }

  // A record opened on `path` and classified as identification would
  // classify `productId`, without exchanging anything.
  static void OpenClassified(CDevice& device, std::uint16_t productId,
                             const std::string& path = "/dev/hidraw0") {
    device.m_strDevicePath = path;
    device.m_wProductID = productId;
    const ModelFamily family = ModelFamilyOf(productId);
    device.m_byFamily = family.family;
    device.m_nFirmwareSize = family.firmwareSize;
    device.m_nConfigSize = family.configSize;
    device.m_nPacketSize = family.packetSize;
    device.Open();
    ASSERT_EQ(device.IsOpen(), 1);
  }

  static emu::ControllerConfig ConfigFor(std::uint16_t productId) {
    emu::ControllerConfig config;
    config.productId = productId;
    return config;
  }

  // A configuration block whose bytes tell their position.
  static std::vector<std::uint8_t> CountingBlock(std::size_t size) {
    std::vector<std::uint8_t> block(size);
    for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return block;
  }

  static std::vector<emu::Exchange> OfReport(const std::vector<emu::Exchange>& record, std::uint8_t id) {
    std::vector<emu::Exchange> out;
    for (const emu::Exchange& ex : record) {
      if (ex.reportId == id) out.push_back(ex);
    }
    return out;
  }

  emu::InProcessHid hid_;
  std::vector<unsigned> pauses_;
};
