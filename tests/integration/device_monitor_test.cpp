// The Linux device monitor against controllers that arrive and leave in a
// umockdev testbed of this process (which runs with umockdev's preload, so
// the monitor's libudev socket is the testbed's): each arrival and each
// departure is told once, with the node discovery lists.
#include "platform/device_monitor.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "emulator/controller_model.h"
#include "emulator/umockdev_bridge.h"
#include "platform/hid.h"
#include "tests/integration/temp_dir_environment.h"

namespace {

using namespace std::chrono_literals;
using platform::DeviceEvent;

const auto* const g_tempDir =
    ::testing::AddGlobalTestEnvironment(new fwtest::TempDirEnvironment("fw-monitor-test"));

class DeviceMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    m_bridge = emu::UmockdevBridge::Create(error);
    ASSERT_TRUE(m_bridge) << error;
    m_bridge->AnnounceChanges(true);
  }
  void TearDown() override { m_bridge.reset(); }

  int Plug(emu::ControllerModel& model, int port) {
    emu::HidInterfaceSetup setup;
    setup.model = &model;
    setup.port = port;
    std::string error;
    const int index = m_bridge->Add(setup, error);
    EXPECT_GE(index, 0) << error;
    return index;
  }

  // Everything the monitor tells within `within`.
  static std::vector<DeviceEvent> Collect(platform::IDeviceMonitor& monitor, std::size_t wanted,
                                          std::chrono::milliseconds within = 3000ms) {
    std::vector<DeviceEvent> events;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (events.size() < wanted && std::chrono::steady_clock::now() < deadline) monitor.Wait(100ms, events);
    return events;
  }

  std::unique_ptr<emu::UmockdevBridge> m_bridge;
};

TEST_F(DeviceMonitorTest, TellsEachArrivalAndDepartureWithTheListedPath) {
  std::string error;
  std::unique_ptr<platform::IDeviceMonitor> monitor = platform::OpenDeviceMonitor(error);
  ASSERT_TRUE(monitor) << error;
  EXPECT_EQ(monitor->Method(), "udev monitor");

  emu::ControllerModel first, second, third;
  const int a = Plug(first, 1);
  const int b = Plug(second, 2);
  std::vector<DeviceEvent> events = Collect(*monitor, 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, DeviceEvent::Kind::Arrived);
  EXPECT_EQ(events[0].path, m_bridge->DevicePath(a));
  EXPECT_EQ(events[1].kind, DeviceEvent::Kind::Arrived);
  EXPECT_EQ(events[1].path, m_bridge->DevicePath(b));

  // The path discovery lists is the one told.
  std::vector<std::string> listed;
  ASSERT_TRUE(platform::Hid().Enumerate(listed));
  EXPECT_EQ(listed, (std::vector<std::string>{m_bridge->DevicePath(a), m_bridge->DevicePath(b)}));

  // Unplugged, then a new board in the same port: a departure, then a new
  // arrival on a node of its own.
  m_bridge->Unplug(a);
  const int c = Plug(third, 1);
  events = Collect(*monitor, 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, DeviceEvent::Kind::Left);
  EXPECT_EQ(events[0].path, m_bridge->DevicePath(a));
  EXPECT_EQ(events[1].kind, DeviceEvent::Kind::Arrived);
  EXPECT_EQ(events[1].path, m_bridge->DevicePath(c));

  // Nothing more happens: nothing more is told.
  EXPECT_TRUE(Collect(*monitor, 1, 300ms).empty());
}

TEST_F(DeviceMonitorTest, ThePollingMonitorTellsTheSameChanges) {
  emu::ControllerModel first, second;
  const int a = Plug(first, 1);
  // The list at opening is the present one: not told.
  std::unique_ptr<platform::IDeviceMonitor> monitor = platform::OpenPollingDeviceMonitor(50ms);
  EXPECT_EQ(monitor->Method(), "HID list polled every 50 ms");
  EXPECT_TRUE(Collect(*monitor, 1, 200ms).empty());
  const int b = Plug(second, 2);
  m_bridge->Unplug(a);
  std::vector<DeviceEvent> events = Collect(*monitor, 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, DeviceEvent::Kind::Left);
  EXPECT_EQ(events[0].path, m_bridge->DevicePath(a));
  EXPECT_EQ(events[1].kind, DeviceEvent::Kind::Arrived);
  EXPECT_EQ(events[1].path, m_bridge->DevicePath(b));
}

TEST_F(DeviceMonitorTest, APortHoldsOneDeviceAtATime) {
  emu::ControllerModel first, second;
  Plug(first, 3);
  emu::HidInterfaceSetup setup;
  setup.model = &second;
  setup.port = 3;
  std::string error;
  EXPECT_EQ(m_bridge->Add(setup, error), -1);
  EXPECT_NE(error.find("port 3"), std::string::npos) << error;
  EXPECT_TRUE(m_bridge->PortTaken(3));
  EXPECT_FALSE(m_bridge->PortTaken(4));
}

}  // namespace
