/*
 * Checks an emulated controller first on its own and then behind the in-process HID host that
 * gives it paths, handles and locks. Small helpers build raw reports, with the ID in byte 0 and
 * the payload from byte 8 on, and pass back the outcome or the bytes. The model keeps one position
 * for configuration reads and one for firmware packets, so the order of reports within a test is
 * part of what is being tested. Fault settings refuse, delay, hang or unplug at a chosen report,
 * and the tests then compare outcomes, flash contents and the recorded exchanges. Models and hosts
 * are local to a test, so nothing carries over from one to the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulator/controller_model.h"
#include "emulator/in_process_hid.h"

namespace {

using emu::Answer;
using emu::ControllerConfig;
using emu::ControllerModel;
using emu::FaultConfig;
using emu::Outcome;

std::vector<std::uint8_t> Counting(std::size_t size) {
  std::vector<std::uint8_t> v(size);
  // Values run from 1 to 253 and then start again, so no byte is 0x00 or 0xFF and written data
  // can't be mistaken for erased flash or a zeroed buffer. The period of 253 is no multiple of the
  // packet sizes used here: the packets at offsets 0 and 32 begin with 1 and 33, so a wrong
  // position shows.
  for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>(i % 253 + 1);
  return v;
}

// One get of report 7 with a packet of `packet` bytes; the payload on Ok.
std::vector<std::uint8_t> ReadPacket(ControllerModel& model, std::size_t packet, Outcome* outcome = nullptr) {
  std::vector<std::uint8_t> buf(packet + 8, 0);
  buf[0] = 0x07;
  const Answer a = model.GetFeature(buf.data(), buf.size());
  if (outcome) *outcome = a.outcome;
  // The payload comes back whatever the outcome was. A refused get leaves the buffer alone, so the
  // caller then receives zeros and has to look at `outcome` to tell the difference.
  return std::vector<std::uint8_t>(buf.begin() + 8, buf.end());
}

// Sends one report 13, leaving bytes 1 to 7 zero. `payload` must hold at least `packet` bytes,
// since exactly that many are copied behind the header.
Outcome WritePacket(ControllerModel& model, const std::uint8_t* payload, std::size_t packet) {
  std::vector<std::uint8_t> buf(packet + 8, 0);
  buf[0] = 0x0D;
  std::memcpy(buf.data() + 8, payload, packet);
  return model.SetFeature(buf.data(), buf.size()).outcome;
}

// Works for any report ID, known or not, because it only sends an eight-byte get. `reply`, if
// given, needs room for eight bytes and is filled even on failure; after a refusal it holds the
// request again, the ID and seven zeros.
Outcome Identity(ControllerModel& model, std::uint8_t id, std::uint8_t* reply = nullptr) {
  std::uint8_t buf[8] = {id};
  const Outcome o = model.GetFeature(buf, 8).outcome;
  if (reply) std::memcpy(reply, buf, 8);
  return o;
}

TEST(FamilySizesTest, FollowsTheProductId) {
  struct Case {
    std::uint16_t productId;
    int firmware, config;
  };
  // 0x7C40 and 0x7C48 are the first and last checked IDs without firmware or configuration, and
  // 0x7C49 just past them has the common sizes again. 0x7C11 differs from its neighbour 0x7C10 in
  // both sizes.
  const Case cases[] = {{0x7C40, 0, 0},          {0x7C48, 0, 0},          {0x7C49, 0x3000, 0x200},
                        {0x7C11, 0x8000, 0x400}, {0x7C60, 0x3000, 0x200}, {0x7C10, 0x3000, 0x200}};
  for (const Case& c : cases) {
    // Starting at -1 tells a size of 0 that was stored from an output that was never written.
    int firmware = -1, config = -1;
    emu::FamilySizes(c.productId, firmware, config);
    EXPECT_EQ(firmware, c.firmware) << std::hex << c.productId;
    EXPECT_EQ(config, c.config) << std::hex << c.productId;
  }
  // Only the product ID is set here, so the constructor has to derive the rest: a 0x400-byte block
  // and 0x8000 bytes of flash, erased to 0xFF.
  ControllerConfig config;
  config.productId = 0x7C11;
  ControllerModel model(config);
  EXPECT_EQ(model.Config().configSize, 0x400);
  EXPECT_EQ(model.Config().configBlock.size(), 0x400u);
  EXPECT_EQ(model.Flash(), std::vector<std::uint8_t>(0x8000, 0xFF));
}

TEST(ControllerModelTest, AnswersIdentityReportsOfLengthEight) {
  ControllerConfig config;
  // The first byte of each configured reply is its own report ID, because the model returns all
  // eight bytes as they stand and the comparison covers the ID too.
  std::memcpy(config.report2, "\x02\x01\x02\x03\x04\x05\x06\x07", 8);
  std::memcpy(config.report3, "\x03\x11\x12\x13\x14\x15\x16\x17", 8);
  ControllerModel model(config);
  std::uint8_t reply[8];
  ASSERT_EQ(Identity(model, 0x02, reply), Outcome::Ok);
  EXPECT_EQ(0, std::memcmp(reply, config.report2, 8));
  ASSERT_EQ(Identity(model, 0x03, reply), Outcome::Ok);
  EXPECT_EQ(0, std::memcmp(reply, config.report3, 8));
}

TEST(ControllerModelTest, RefusesUnknownReportsAndOddLengthsLeavingTheBufferAlone) {
  ControllerModel model;
  struct Case {
    const char* what;
    bool get;
    std::uint8_t id;
    std::size_t length;
  };
  // Each row breaks one rule: a wrong length for a known report, a transfer report with a header
  // but no payload, the wrong direction, or an ID the model doesn't know.
  const Case cases[] = {
      {"report 2 of 9 bytes", true, 0x02, 9},
      {"report 3 of 7 bytes", true, 0x03, 7},
      {"report 7 without payload", true, 0x07, 8},
      {"get of report 13", true, 0x0D, 40},
      {"unknown report 5", true, 0x05, 8},
      {"set of report 2", false, 0x02, 8},
      {"set of report 7", false, 0x07, 40},
      {"report 13 without payload", false, 0x0D, 8},
      {"unknown set", false, 0x01, 40},
      {"empty get", true, 0x07, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The buffer has at least one byte so that storing the ID stays in bounds for the empty get,
    // while the model is still told a length of 0. The 0xC3 filling makes any byte the model
    // writes stand out.
    std::vector<std::uint8_t> buf(std::max<std::size_t>(c.length, 1), 0xC3);
    buf[0] = c.id;
    const std::vector<std::uint8_t> before = buf;
    const Answer a = c.get ? model.GetFeature(buf.data(), c.length) : model.SetFeature(buf.data(), c.length);
    EXPECT_EQ(a.outcome, Outcome::Refused);
    EXPECT_EQ(buf, before);
  }
  // Refused reports are recorded like accepted ones, the zero-length get included, so the record
  // has one entry per case.
  EXPECT_EQ(model.Record().size(), std::size(cases));
  EXPECT_EQ(model.Flash(), std::vector<std::uint8_t>(0x3000, 0xFF));
}

TEST(ControllerModelTest, ConfigurationPacketsWrapAtTheEndOfTheBlock) {
  ControllerConfig config;
  config.productId = 0x7C11;
  config.configBlock = Counting(0x400);
  ControllerModel model(config);
  std::vector<std::uint8_t> read;
  // A block of 1024 bytes holds 42 whole packets of 24 and 16 bytes more, so one packet beyond 42
  // is needed to cross the end.
  for (int i = 0; i < 43; ++i) {
    const auto packet = ReadPacket(model, 24);
    read.insert(read.end(), packet.begin(), packet.end());
  }
  // 43 x 24 = 1032: the last packet carries bytes 1008..1023 and then 0..7.
  ASSERT_EQ(read.size(), 1032u);
  EXPECT_TRUE(std::equal(config.configBlock.begin(), config.configBlock.end(), read.begin()));
  EXPECT_TRUE(std::equal(config.configBlock.begin(), config.configBlock.begin() + 8, read.begin() + 1024));
  // A reply is the report ID, seven zero bytes, the payload.
  const auto record = model.Record();
  EXPECT_EQ(record.back().reply[0], 0x07);
  EXPECT_TRUE(std::all_of(record.back().reply.begin() + 1, record.back().reply.begin() + 8,
                          [](std::uint8_t b) { return b == 0; }));
}

TEST(ControllerModelTest, FlashFillsAtThePositionAndWrapsAtTheFirmwareSize) {
  ControllerConfig config;
  // A size given in the configuration is used instead of the one derived from the product ID. 64
  // is not a multiple of 24, which makes the third packet straddle the end: it starts at 48, puts
  // 16 bytes at 48..63 and its last 8 at the front.
  config.firmwareSize = 64;
  ControllerModel model(config);
  const auto image = Counting(72);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(WritePacket(model, image.data() + i * 24, 24), Outcome::Ok);
  auto flash = model.Flash();
  ASSERT_EQ(flash.size(), 64u);
  // Bytes 64..71 of what was sent land at 0..7.
  EXPECT_TRUE(std::equal(image.begin() + 64, image.end(), flash.begin()));
  // The wrapped bytes overwrite 0..7 only; everything from 8 on is still what the first pass put
  // there.
  EXPECT_TRUE(std::equal(image.begin() + 8, image.begin() + 64, flash.begin() + 8));
}

TEST(ControllerModelTest, AnyOtherReportRestartsBothPositions) {
  ControllerConfig config;
  config.configBlock = Counting(0x200);
  ControllerModel model(config);
  const auto first = ReadPacket(model, 32);
  // The second packet must differ from the first, or the equality after report 2 would also hold
  // for a position that never moved.
  EXPECT_NE(ReadPacket(model, 32), first);
  ASSERT_EQ(Identity(model, 0x02), Outcome::Ok);
  EXPECT_EQ(ReadPacket(model, 32), first);

  const auto image = Counting(96);
  ASSERT_EQ(WritePacket(model, image.data(), 32), Outcome::Ok);
  ASSERT_EQ(WritePacket(model, image.data() + 32, 32), Outcome::Ok);
  // A configuration read in between sends the next packet back to 0, and
  // the write restarts the read position in turn.
  ReadPacket(model, 32);
  ASSERT_EQ(WritePacket(model, image.data() + 64, 32), Outcome::Ok);
  const auto flash = model.Flash();
  EXPECT_TRUE(std::equal(image.begin() + 64, image.end(), flash.begin()));
  // The second packet is still at 32..63, so the third replaced the first at 0 and did not follow
  // on at 64.
  EXPECT_TRUE(std::equal(image.begin() + 32, image.begin() + 64, flash.begin() + 32));
  EXPECT_EQ(ReadPacket(model, 32), first);
}

// What comes between two whole configuration reads of a host, as the
// controller sees it (or does not).
enum class Between { Nothing, CloseAndOpen, Report2 };

// The bytes one whole read (the host's configSize / packet reports) returns.
std::vector<std::uint8_t> ReadWholeBlock(ControllerModel& model, std::size_t packet) {
  std::vector<std::uint8_t> read;
  // Integer division drops a remainder, as the host's read does: 0x400 / 24 gives 42 reports and
  // leaves the last 16 bytes unread. The packet size must not be 0.
  const std::size_t chunks = static_cast<std::size_t>(model.Config().configSize) / packet;
  for (std::size_t i = 0; i < chunks; ++i) {
    Outcome outcome = Outcome::Refused;
    const auto chunk = ReadPacket(model, packet, &outcome);
    // A non-fatal check, since ASSERT macros need a function returning void. A refused chunk still
    // adds its zeros, so the comparison in the caller fails as well.
    EXPECT_EQ(outcome, Outcome::Ok) << "chunk " << i;
    read.insert(read.end(), chunk.begin(), chunk.end());
  }
  return read;
}

// The block's bytes from `start` on, wrapping, as many as `count`.
std::vector<std::uint8_t> BlockFrom(const std::vector<std::uint8_t>& block, std::size_t start,
                                    std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  // With a 1024-byte block, start 1008 and count 1008, the result is bytes 1008..1023 followed by
  // 0..991. The block must not be empty, or the modulo would divide by zero.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = block[(start + i) % block.size()];
  return bytes;
}

// Reads the whole block twice with something in between, and checks where the second read starts.
// Closing and opening again must change nothing, because no report reaches the controller; report
// 2 restarts the read only under RestartOnIdentification.
TEST(ControllerModelTest, ConfigurationReadRestartsOnlyOnWhatTheControllerSees) {
  using emu::ConfigRead;
  struct Case {
    ConfigRead read;
    Between between;
    std::uint16_t productId;
    std::size_t packet;
    std::size_t secondStart;  // the block byte the second read starts at
  };
  // A 0x7C11's read covers 42 x 24 = 1008 of its 1024 bytes; a 0x7C60's
  // 16 x 32 covers its whole block, so it wraps back to byte 0 in any case.
  const Case cases[] = {
      {ConfigRead::RestartOnIdentification, Between::Nothing, 0x7C11, 24, 1008},
      {ConfigRead::RestartOnIdentification, Between::CloseAndOpen, 0x7C11, 24, 1008},
      {ConfigRead::RestartOnIdentification, Between::Report2, 0x7C11, 24, 0},
      {ConfigRead::ContinueAndWrap, Between::Nothing, 0x7C11, 24, 1008},
      {ConfigRead::ContinueAndWrap, Between::CloseAndOpen, 0x7C11, 24, 1008},
      {ConfigRead::ContinueAndWrap, Between::Report2, 0x7C11, 24, 1008},
      {ConfigRead::RestartOnIdentification, Between::Nothing, 0x7C60, 32, 0},
      {ConfigRead::RestartOnIdentification, Between::CloseAndOpen, 0x7C60, 32, 0},
      {ConfigRead::RestartOnIdentification, Between::Report2, 0x7C60, 32, 0},
      {ConfigRead::ContinueAndWrap, Between::Nothing, 0x7C60, 32, 0},
      {ConfigRead::ContinueAndWrap, Between::CloseAndOpen, 0x7C60, 32, 0},
      {ConfigRead::ContinueAndWrap, Between::Report2, 0x7C60, 32, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(emu::ConfigReadName(c.read)) + " between=" + std::to_string(int(c.between)) +
                 " pid=" + std::to_string(c.productId));
    ControllerConfig config;
    config.productId = c.productId;
    // The block is sized from the model table so that it fills the configuration area exactly; the
    // expected wrap is computed from this same length.
    config.configBlock = Counting(emu::ModelOf(c.productId).configSize);
    config.configRead = c.read;
    ControllerModel model(config);
    // What one read returns: 42 x 24 = 1008 bytes for 0x7C11 and 16 x 32 = 512 for 0x7C60.
    const std::size_t covered = (config.configBlock.size() / c.packet) * c.packet;

    // Identification's sequence: reports 2 and 3 start the session.
    ASSERT_TRUE(model.Open());
    ASSERT_EQ(Identity(model, 0x02), Outcome::Ok);
    ASSERT_EQ(Identity(model, 0x03), Outcome::Ok);
    EXPECT_EQ(ReadWholeBlock(model, c.packet), BlockFrom(config.configBlock, 0, covered));
    switch (c.between) {
      case Between::Nothing:
        break;
      case Between::CloseAndOpen:
        model.Close();
        ASSERT_TRUE(model.Open());
        break;
      case Between::Report2:
        ASSERT_EQ(Identity(model, 0x02), Outcome::Ok);
        break;
    }
    // For 0x7C11 the first read left the position at 1008, so without a restart the second starts
    // there and wraps after 16 bytes. For 0x7C60 the position is back at 0 already, so these rows
    // can't tell the two behaviours apart; they pin down that a host sees no difference.
    EXPECT_EQ(ReadWholeBlock(model, c.packet), BlockFrom(config.configBlock, c.secondStart, covered));
  }
}

TEST(ControllerModelTest, ConfigReadNamesRoundTrip) {
  for (const emu::ConfigRead read :
       {emu::ConfigRead::RestartOnIdentification, emu::ConfigRead::ContinueAndWrap}) {
    // Starts as the other value, so a parser that reports success without storing anything fails
    // the comparison below.
    emu::ConfigRead parsed = read == emu::ConfigRead::ContinueAndWrap
                                 ? emu::ConfigRead::RestartOnIdentification
                                 : emu::ConfigRead::ContinueAndWrap;
    ASSERT_TRUE(emu::ParseConfigRead(emu::ConfigReadName(read), parsed));
    EXPECT_EQ(parsed, read);
  }
  emu::ConfigRead untouched = emu::ConfigRead::ContinueAndWrap;
  // Names must match exactly; one trailing space is enough for a refusal. The same variable goes
  // through all the attempts, so a failed parse that stored something would be noticed.
  for (const char* bad : {"", "Restart", "restart ", "open"}) {
    EXPECT_FALSE(emu::ParseConfigRead(bad, untouched)) << bad;
    EXPECT_EQ(untouched, emu::ConfigRead::ContinueAndWrap);
  }
}

TEST(ControllerModelTest, FailsOnlyTheKthReportOfAKind) {
  for (const std::uint8_t id : {0x02, 0x03, 0x07, 0x0D}) {
    SCOPED_TRACE(int(id));
    // The conditional expression picks one of the four fault counters as an lvalue, and the
    // assignment sets that one to 2. The other three keep their defaults, so each pass has a fault
    // for a single kind of report.
    FaultConfig faults;
    (id == 0x02   ? faults.failReport2At
     : id == 0x03 ? faults.failReport3At
     : id == 0x07 ? faults.failReport7At
                  : faults.failReport13At) = 2;
    ControllerConfig config;
    config.configBlock = Counting(0x200);
    ControllerModel model(config, faults);
    const auto payload = Counting(32);
    std::vector<Outcome> outcomes;
    std::vector<std::uint8_t> second;
    for (int i = 0; i < 3; ++i) {
      Outcome o = Outcome::Ok;
      if (id == 0x07) {
        const auto p = ReadPacket(model, 32, &o);
        // Despite its name this keeps the reply to the third read, which is expected to be the
        // second packet of the block.
        if (i == 2) second = p;
      } else if (id == 0x0D) {
        o = WritePacket(model, payload.data(), 32);
      } else {
        o = Identity(model, id);
      }
      outcomes.push_back(o);
      // Other kinds are not counted for this one.
      if (id != 0x02 && id != 0x07 && id != 0x0D) continue;
    }
    // The refused report counts towards the total and the fault strikes once: the third report is
    // past 2 and succeeds.
    EXPECT_EQ(outcomes, (std::vector<Outcome>{Outcome::Ok, Outcome::Refused, Outcome::Ok}));
    if (id == 0x07) {
      // A refused packet does not move the position: the third read gives
      // the second packet of the block.
      EXPECT_TRUE(std::equal(second.begin(), second.end(), config.configBlock.begin() + 32));
    }
    if (id == 0x0D) {
      // The refused packet was not written; the third went where it would have.
      const auto flash = model.Flash();
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), flash.begin() + 32));
      // Two accepted packets of 32 fill 0..63. Had the refusal moved the position, the last one
      // would have landed at 64..95 and this check would fail.
      EXPECT_TRUE(std::all_of(flash.begin() + 64, flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
    }
  }
}

TEST(ControllerModelTest, UnplugsAfterTheAcceptedPackets) {
  FaultConfig faults;
  faults.unplugAfterPackets = 3;
  ControllerModel model({}, faults);
  ASSERT_TRUE(model.Open());
  const auto payload = Counting(32);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WritePacket(model, payload.data(), 32), Outcome::Ok);
  // The third packet is still answered with Ok, and the controller is gone right after it; the
  // unplugging shows only from the next exchange on.
  EXPECT_TRUE(model.IsGone());
  EXPECT_EQ(WritePacket(model, payload.data(), 32), Outcome::Gone);
  EXPECT_EQ(Identity(model, 0x02), Outcome::Gone);
  EXPECT_FALSE(model.Open());
  // Only the open before the unplugging counts; the refused one adds nothing.
  EXPECT_EQ(model.OpenCount(), 1);
}

TEST(ControllerModelTest, RefusesOpenWhenTold) {
  FaultConfig faults;
  faults.refuseOpen = true;
  ControllerModel model({}, faults);
  EXPECT_FALSE(model.Open());
  EXPECT_EQ(model.OpenCount(), 0);
  // Faults can be replaced on a live model, so the same object opens once the refusal is lifted.
  model.SetFaults({});
  EXPECT_TRUE(model.Open());
}

TEST(ControllerModelTest, AddsLatencyToEveryExchangeAndHangsFromTheKthPacket) {
  FaultConfig faults;
  faults.latencyMs = 5;
  faults.hangAtReport13 = 2;
  faults.hangMs = 1000;
  ControllerModel model({}, faults);
  const auto payload = Counting(32);
  std::uint8_t buf[8] = {0x02};
  EXPECT_EQ(model.GetFeature(buf, 8).delayMs, 5u);
  // The report is built by hand because WritePacket passes on only the outcome, and this test
  // needs the delay.
  std::vector<std::uint8_t> report(40, 0);
  report[0] = 0x0D;
  EXPECT_EQ(model.SetFeature(report.data(), 40).delayMs, 5u);
  // The hang is added to the latency, 1000 + 5 = 1005, and starts with the second report 13.
  EXPECT_EQ(model.SetFeature(report.data(), 40).delayMs, 1005u);
  buf[0] = 0x03;
  // From there on the hang applies to other reports too, not just to firmware packets.
  EXPECT_EQ(model.GetFeature(buf, 8).delayMs, 1005u);
}

TEST(ControllerModelTest, RecordsEveryExchangeInOrder) {
  ControllerConfig config;
  config.configBlock = Counting(0x200);
  ControllerModel model(config);
  Identity(model, 0x02);
  ReadPacket(model, 32);
  const auto payload = Counting(32);
  WritePacket(model, payload.data(), 32);
  // An unknown ID is sent on purpose: it must leave an entry marked Refused with an empty reply.
  Identity(model, 0x09);
  const auto record = model.Record();
  ASSERT_EQ(record.size(), 4u);
  EXPECT_EQ(record[0].reportId, 0x02);
  EXPECT_EQ(record[0].reply, std::vector<std::uint8_t>(config.report2, config.report2 + 8));
  EXPECT_EQ(record[1].direction, emu::Direction::Get);
  // 32 bytes of payload and the 8-byte header.
  EXPECT_EQ(record[1].length, 40u);
  EXPECT_TRUE(
      std::equal(config.configBlock.begin(), config.configBlock.begin() + 32, record[1].reply.begin() + 8));
  EXPECT_EQ(record[2].direction, emu::Direction::Set);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), record[2].request.begin() + 8));
  EXPECT_TRUE(record[2].reply.empty());
  EXPECT_EQ(record[3].outcome, Outcome::Refused);
  EXPECT_TRUE(record[3].reply.empty());
  // Equal times are allowed, since two exchanges can fall within one tick of the clock.
  for (std::size_t i = 1; i < record.size(); ++i) EXPECT_LE(record[i - 1].at, record[i].at);
}

TEST(ControllerModelTest, FamilyZeroControllerHasNoBlockToTransfer) {
  ControllerConfig config;
  config.productId = 0x7C40;
  ControllerModel model(config);
  // Starts as Ok so that the refusal has to come from the model. With sizes of 0 there is nothing
  // to read or fill, yet identification still answers, which is how a host learns what it is
  // talking to.
  Outcome o = Outcome::Ok;
  ReadPacket(model, 32, &o);
  EXPECT_EQ(o, Outcome::Refused);
  const auto payload = Counting(32);
  EXPECT_EQ(WritePacket(model, payload.data(), 32), Outcome::Refused);
  EXPECT_EQ(Identity(model, 0x02), Outcome::Ok);
}

// The in-process host.

TEST(InProcessHidTest, ListsInterfacesInOrderAndCountsHandles) {
  emu::InProcessHid hid;
  auto model = std::make_shared<ControllerModel>();
  hid.AddForeign("mouse", 0x046D, 0xC077, 0x0110);
  hid.AddController("/dev/hidraw1", model);
  hid.AddUnopenable("held");
  hid.AddAttributesFailing("odd");
  std::vector<std::string> paths;
  ASSERT_TRUE(hid.Enumerate(paths));
  EXPECT_EQ(paths, (std::vector<std::string>{"mouse", "/dev/hidraw1", "held", "odd"}));

  EXPECT_EQ(hid.Open("held"), platform::kInvalidHidHandle);
  EXPECT_EQ(hid.Open("nowhere"), platform::kInvalidHidHandle);
  const auto mouse = hid.Open("mouse");
  const auto controller = hid.Open("/dev/hidraw1");
  const auto odd = hid.Open("odd");
  ASSERT_NE(mouse, platform::kInvalidHidHandle);
  ASSERT_NE(controller, platform::kInvalidHidHandle);
  EXPECT_EQ(hid.OpenHandles(), 3);

  platform::HidAttributes attributes;
  ASSERT_TRUE(hid.GetAttributes(mouse, attributes));
  EXPECT_EQ(attributes.vendorId, 0x046D);
  EXPECT_EQ(attributes.version, 0x0110);
  ASSERT_TRUE(hid.GetAttributes(controller, attributes));
  EXPECT_EQ(attributes.vendorId, 0x5A3C);
  EXPECT_EQ(attributes.productId, 0x7C60);
  // A marker value: the failing query below must leave the caller's structure as it was.
  attributes.vendorId = 1;
  EXPECT_FALSE(hid.GetAttributes(odd, attributes));
  EXPECT_EQ(attributes.vendorId, 1);

  // A foreign device refuses every feature report.
  std::uint8_t buf[8] = {0x02};
  EXPECT_FALSE(hid.GetFeature(mouse, buf, 8));
  EXPECT_FALSE(hid.SetFeature(mouse, buf, 8));
  EXPECT_TRUE(hid.GetFeature(controller, buf, 8));

  hid.Close(mouse);
  hid.Close(controller);
  hid.Close(odd);
  // A second close of the same handle is counted as stray and must not lower the number of open
  // handles again. Closing the invalid handle is not counted, which is why the total below is 1
  // and not 2.
  hid.Close(controller);
  hid.Close(platform::kInvalidHidHandle);
  EXPECT_EQ(hid.OpenHandles(), 0);
  EXPECT_EQ(hid.StrayCloses(), 1);
  EXPECT_FALSE(hid.GetFeature(controller, buf, 8));  // a closed handle answers nothing
  // Failed opens are logged too: held, nowhere, mouse, the controller and odd make 5.
  EXPECT_EQ(hid.OpenAttempts().size(), 5u);
}

TEST(InProcessHidTest, UnpluggedControllerLeavesTheListAndFailsItsHandle) {
  emu::InProcessHid hid;
  auto model = std::make_shared<ControllerModel>();
  hid.AddController("/dev/hidraw0", model);
  // Opened before the unplugging, so the test covers a handle that outlives its device: it fails
  // each request but still has to be closed.
  const auto handle = hid.Open("/dev/hidraw0");
  model->Unplug();
  std::vector<std::string> paths;
  ASSERT_TRUE(hid.Enumerate(paths));
  EXPECT_TRUE(paths.empty());
  std::uint8_t buf[8] = {0x02};
  EXPECT_FALSE(hid.GetFeature(handle, buf, 8));
  platform::HidAttributes attributes;
  EXPECT_FALSE(hid.GetAttributes(handle, attributes));
  EXPECT_EQ(hid.Open("/dev/hidraw0"), platform::kInvalidHidHandle);
  hid.Close(handle);
  EXPECT_EQ(hid.OpenHandles(), 0);

  hid.SetEnumerateFails(true);
  // An old entry in the list shows that a failed enumeration empties it, so a caller can't go on
  // with paths from an earlier one.
  paths.push_back("stale");
  EXPECT_FALSE(hid.Enumerate(paths));
  EXPECT_TRUE(paths.empty());
}

TEST(InProcessHidTest, WaitsOutTheAnswerDelay) {
  emu::InProcessHid hid;
  FaultConfig faults;
  faults.latencyMs = 30;
  hid.AddController("/dev/hidraw0", std::make_shared<ControllerModel>(ControllerConfig{}, faults));
  const auto handle = hid.Open("/dev/hidraw0");
  std::uint8_t buf[8] = {0x02};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(hid.GetFeature(handle, buf, 8));
  // Only a lower bound is checked, because a sleep may last longer than asked but not shorter.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  hid.Close(handle);
}

TEST(InProcessHidTest, ServesTwoThreadsAtOnce) {
  emu::InProcessHid hid;
  auto a = std::make_shared<ControllerModel>();
  auto b = std::make_shared<ControllerModel>();
  hid.AddController("a", a);
  hid.AddController("b", b);
  // Both threads share the host and its handle table but use different controllers. Return values
  // are ignored inside the threads; a lost or misdirected report shows in the totals, which are
  // read after both joins.
  auto run = [&hid](const char* path) {
    for (int i = 0; i < 200; ++i) {
      const auto h = hid.Open(path);
      std::uint8_t report[40] = {0x0D};
      hid.SetFeature(h, report, 40);
      platform::HidAttributes attributes;
      hid.GetAttributes(h, attributes);
      hid.Close(h);
    }
  };
  std::thread ta(run, "a");
  std::thread tb(run, "b");
  ta.join();
  tb.join();
  EXPECT_EQ(hid.OpenHandles(), 0);
  EXPECT_EQ(a->Record().size(), 200u);
  EXPECT_EQ(b->Record().size(), 200u);
  EXPECT_EQ(a->OpenCount(), 200);
}

}  // namespace

// A controller that stops answering: the kernel ends each report after its
// control timeout, and the report has no effect.
TEST(ControllerModelTest, AHungControllerTimesOutAndTakesNothing) {
  emu::FaultConfig faults;
  faults.hangAtReport13 = 2;
  faults.hangMs = 10000;
  ControllerConfig config;
  ControllerModel model(config, faults);
  const auto image = Counting(64);
  EXPECT_EQ(WritePacket(model, image.data(), 32), Outcome::Ok);
  std::vector<std::uint8_t> buf(40, 0);
  buf[0] = 0x0D;
  std::copy(image.begin() + 32, image.end(), buf.begin() + 8);
  const Answer second = model.SetFeature(buf.data(), buf.size());
  EXPECT_EQ(second.outcome, Outcome::TimedOut);
  // The answer comes after the control timeout and not after the 10000 ms of the hang, since the
  // wait is cut off there.
  EXPECT_EQ(second.delayMs, emu::kControlTransferTimeoutMs);
  EXPECT_EQ(Identity(model, 0x02), Outcome::TimedOut);
  const auto flash = model.Flash();
  // Image bytes are never 0xFF, so an erased range proves that nothing of the timed-out packet was
  // stored.
  EXPECT_TRUE(std::all_of(flash.begin() + 32, flash.begin() + 64, [](std::uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(model.Record().back().outcome, Outcome::TimedOut);
}

namespace {

// The emulator's own model table: sizes and packet size by product ID,
// checked at the edges of each range.
TEST(ModelTableTest, SizesAndPacketFollowTheProductId) {
  struct Case {
    std::uint16_t productId;
    int firmware, config, packet;
  };
  // The IDs on either side of each boundary are listed: 0x7C3F and 0x7C40, 0x7C48 and 0x7C49, and
  // 0x7C10 and 0x7C12 around 0x7C11, the one ID here with 24-byte packets. A controller without
  // firmware still has a packet size of 32.
  const Case cases[] = {{0x7C3F, 0x3000, 0x200, 32}, {0x7C40, 0, 0, 32},          {0x7C48, 0, 0, 32},
                        {0x7C49, 0x3000, 0x200, 32}, {0x7C10, 0x3000, 0x200, 32}, {0x7C11, 0x8000, 0x400, 24},
                        {0x7C12, 0x3000, 0x200, 32}, {0x7C60, 0x3000, 0x200, 32}};
  for (const Case& c : cases) {
    const emu::ModelSizes sizes = emu::ModelOf(c.productId);
    EXPECT_EQ(sizes.firmwareSize, c.firmware) << std::hex << c.productId;
    EXPECT_EQ(sizes.configSize, c.config) << std::hex << c.productId;
    EXPECT_EQ(sizes.packetSize, c.packet) << std::hex << c.productId;
  }
}

// The control timeout decides between a slow answer and none at all.
TEST(ControllerModelTest, AnswerLaterThanTheControlTimeoutIsATimeout) {
  struct Case {
    unsigned hangMs;
    Outcome outcome;
    unsigned delayMs;
  };
  // The limit itself is still in time: a delay of 100 with a timeout of 100 is Ok, while 101 times
  // out and is reported as 100, the time the host really waited.
  for (const Case c :
       {Case{80, Outcome::Ok, 80}, Case{100, Outcome::Ok, 100}, Case{101, Outcome::TimedOut, 100}}) {
    emu::FaultConfig faults;
    faults.hangAtReport13 = 1;
    faults.hangMs = c.hangMs;
    faults.controlTimeoutMs = 100;
    ControllerModel model({}, faults);
    std::vector<std::uint8_t> buf(40, 0);
    buf[0] = 0x0D;
    const Answer a = model.SetFeature(buf.data(), buf.size());
    EXPECT_EQ(a.outcome, c.outcome) << c.hangMs;
    EXPECT_EQ(a.delayMs, c.delayMs) << c.hangMs;
  }
}

// A touch-first controller in-process: the touch interface comes first,
// looks like the controller from its attributes and USB details, declares
// and answers no feature report, and shares the controller's lock.
TEST(InProcessHidTest, TouchFirstControllerSharesItsDeviceWithTheTouchInterface) {
  emu::InProcessHid hid;
  hid.AddForeign("/dev/mouse", 0x046D, 0xC077);
  auto model = std::make_shared<ControllerModel>();
  hid.AddTouchFirstController("/dev/touch", "/dev/vendor", model);
  hid.AddController("/dev/other", std::make_shared<ControllerModel>());
  std::vector<std::string> paths;
  ASSERT_TRUE(hid.Enumerate(paths));
  EXPECT_EQ(paths, (std::vector<std::string>{"/dev/mouse", "/dev/touch", "/dev/vendor", "/dev/other"}));

  platform::HidAttributes attributes[2];
  platform::HidDetails details[2];
  const char* const mine[] = {"/dev/touch", "/dev/vendor"};
  for (int i = 0; i < 2; ++i) {
    platform::HidHandle h = platform::kInvalidHidHandle;
    ASSERT_TRUE(hid.OpenPath(mine[i], h));
    ASSERT_TRUE(hid.GetAttributes(h, attributes[i]));
    ASSERT_TRUE(hid.GetDetails(h, details[i]));
    // Only the touch interface is sent a report, so the model's record must still be empty at the
    // end of the loop.
    if (i == 0) {
      std::uint8_t buf[8] = {0x02};
      EXPECT_EQ(hid.GetFeature(h, buf, 8), platform::HidStatus::Refused);
    }
    hid.Close(h);
  }
  EXPECT_EQ(attributes[0].productId, model->Config().productId);
  EXPECT_EQ(attributes[0].version, attributes[1].version);
  EXPECT_EQ(details[0].serial, "FWEMU0002");
  EXPECT_EQ(details[1].serial, details[0].serial);
  EXPECT_EQ(details[1].port, details[0].port);
  EXPECT_TRUE(details[0].reportsKnown);
  EXPECT_TRUE(details[0].featureReports.empty());
  EXPECT_EQ(details[1].featureReports, (std::vector<std::uint8_t>{2, 3, 7, 13}));
  EXPECT_TRUE(model->Record().empty()) << "the touch interface's report reached the controller";
  // Both interfaces were opened, but only the vendor one passes its open on to the model.
  EXPECT_EQ(model->OpenCount(), 1);

  platform::HidLock vendor = platform::kNoHidLock, touch = platform::kNoHidLock, other = platform::kNoHidLock;
  ASSERT_EQ(hid.LockDevice("/dev/vendor", vendor), platform::HidStatus::Ok);
  // The lock belongs to the device, not the path: the vendor interface holds it, so its touch
  // sibling is busy and gets no lock, while the other controller can be locked at the same time.
  EXPECT_EQ(hid.LockDevice("/dev/touch", touch), platform::HidStatus::Busy);
  EXPECT_EQ(touch, platform::kNoHidLock);
  EXPECT_EQ(hid.LockDevice("/dev/other", other), platform::HidStatus::Ok);
  hid.UnlockDevice(vendor);
  EXPECT_EQ(hid.LockDevice("/dev/touch", touch), platform::HidStatus::Ok);
  // A lock is listed under the path it was taken with, and the vendor path has left the list with
  // its release.
  EXPECT_EQ(hid.LockedPaths(), (std::vector<std::string>{"/dev/other", "/dev/touch"}));
  hid.UnlockDevice(touch);
  hid.UnlockDevice(other);
}

}  // namespace
