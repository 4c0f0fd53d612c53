// Which feature reports a HID report descriptor declares: the descriptors
// the emulator presents, the kinds a touch controller's other interfaces
// have, and descriptors that bend or break the item format.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "emulator/report_descriptors.h"
#include "platform/hid_descriptor.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct DescriptorCase {
  const char* name;
  Bytes descriptor;
  Bytes features;
};

// A touch screen that also declares a feature report of its own (a
// contact-count maximum under report 0x44), as digitizers commonly do.
const Bytes kDigitizerWithFeature = {
    0x05, 0x0D, 0x09, 0x04, 0xA1, 0x01,  // Digitizer, Touch Screen, Application
    0x85, 0x01, 0x09, 0x42, 0x15, 0x00,  // Report ID 1, Tip Switch, Logical Min 0
    0x25, 0x01, 0x75, 0x01, 0x95, 0x01,  // Logical Max 1, Size 1, Count 1
    0x81, 0x02,                          // Input
    0x85, 0x44, 0x09, 0x55, 0x25, 0x0A,  // Report ID 0x44, Contact Count Maximum, Max 10
    0x75, 0x08, 0xB1, 0x02,              // Size 8, Feature
    0xC0,
};

class FeatureReportIdsTest : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(FeatureReportIdsTest, DeclaredFeatureReports) {
  EXPECT_EQ(platform::FeatureReportIds(GetParam().descriptor), GetParam().features);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, FeatureReportIdsTest,
    ::testing::Values(
        DescriptorCase{
            "EmulatedControllerOf32BytePackets", emu::ControllerReportDescriptor(32), {2, 3, 7, 13}},
        DescriptorCase{
            "EmulatedControllerOf24BytePackets", emu::ControllerReportDescriptor(24), {2, 3, 7, 13}},
        DescriptorCase{"EmulatedTouchScreen", emu::TouchReportDescriptor(), {}},
        DescriptorCase{"Mouse", emu::ForeignReportDescriptor(), {}},
        DescriptorCase{"DigitizerWithItsOwnFeatureReport", kDigitizerWithFeature, {0x44}},
        DescriptorCase{"Empty", {}, {}},
        // Without Report ID items every report is report 0.
        DescriptorCase{"NoReportIds",
                       {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x07, 0xB1, 0x02, 0xC0},
                       {0}},
        // Input and Output items declare no feature report.
        DescriptorCase{"InputAndOutputOnly", {0x85, 0x02, 0x81, 0x02, 0x85, 0x03, 0x91, 0x02}, {}},
        // Each ID once, in ascending order, whatever order they come in.
        DescriptorCase{"RepeatedAndUnordered",
                       {0x85, 0x0D, 0xB1, 0x02, 0x85, 0x02, 0xB1, 0x02, 0x85, 0x0D, 0xB1, 0x02},
                       {2, 13}},
        // Pop brings back the Report ID in force at the Push.
        DescriptorCase{"PushAndPop", {0x85, 0x02, 0xA4, 0x85, 0x09, 0xB1, 0x02, 0xB4, 0xB1, 0x02}, {2, 9}},
        DescriptorCase{"PopWithoutPush", {0x85, 0x07, 0xB4, 0xB1, 0x02}, {7}},
        // A Report ID given in two or four data bytes.
        DescriptorCase{"WideReportIdItems",
                       {0x86, 0x07, 0x00, 0xB1, 0x02, 0x87, 0x0D, 0x00, 0x00, 0x00, 0xB1, 0x02},
                       {7, 13}},
        // 0x0102 is no report ID at all; it must not pass for report 2.
        DescriptorCase{"ReportIdAbove255", {0x86, 0x02, 0x01, 0xB1, 0x02, 0x85, 0x03, 0xB1, 0x02}, {3}},
        DescriptorCase{"ReportIdZero", {0x85, 0x00, 0xB1, 0x02}, {}},
        // A long item's data is skipped by its size, even when its bytes
        // look like Report ID and Feature items.
        DescriptorCase{
            "LongItemSkipped", {0xFE, 0x04, 0x10, 0x85, 0x07, 0xB1, 0x02, 0x85, 0x03, 0xB1, 0x02}, {3}},
        // Truncated items end the walk; what came before stands.
        DescriptorCase{
            "TruncatedLongItem", {0x85, 0x02, 0xB1, 0x02, 0xFE, 0x10, 0x10, 0x85, 0x07, 0xB1, 0x02}, {2}},
        DescriptorCase{"TruncatedLongItemHeader", {0x85, 0x02, 0xB1, 0x02, 0xFE, 0x10}, {2}},
        DescriptorCase{"TruncatedReportIdItem", {0x85, 0x02, 0xB1, 0x02, 0x87, 0x07, 0x00}, {2}},
        // A Feature item whose data is cut off is not taken.
        DescriptorCase{"TruncatedFeatureItem", {0x85, 0x02, 0xB1, 0x02, 0x85, 0x07, 0xB2, 0x02}, {2}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
