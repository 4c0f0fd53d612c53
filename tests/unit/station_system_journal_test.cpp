// The run's records as entries of the system's log: the program's name,
// one MESSAGE_ID per record kind, a MESSAGE of one printable line, the
// fields journalctl selects by (left out where the record has null), and
// the record's line itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>

#include "flow/record_json.h"
#include "flow/system_journal.h"

using flow::RunRecordJson;

namespace {

// Run records are built in memory, turned into log entries by SystemJournalEntry, and the returned
// entry is compared field by field. Record() supplies a filled-in cli run, which each test alters
// for its case. This helper turns an entry's field list into a map for lookup by name, and fails
// the test on a repeated name, which the map alone would hide.
std::map<std::string, std::string> FieldsOf(const platform::SystemLogEntry& e) {
  std::map<std::string, std::string> fields;
  for (const auto& f : e.fields) EXPECT_TRUE(fields.emplace(f.name, f.value).second) << f.name << " twice";
  return fields;
}

RunRecord Record() {
  RunRecord r;
  r.timeUtcMs = 1'700'000'000'000;
  r.runId = "0b3c1e9a-5d64-4f0e-9a51-8f2d0c7b6e11";
  r.frontEnd = "cli";
  RunController c;
  c.path = "/dev/hidraw3";
  c.usbSerial = "SN-0042";
  c.usbPort = "1-4.2";
  c.slot = "A1";
  c.emulated = true;
  // The controller is copied into the record here, so its fields have to be set before this line;
  // later changes go through r.controller.
  r.controller = c;
  RunImage i;
  i.source = "stored";
  i.sha256 = std::string(64, 'a');
  r.image = i;
  return r;
}

TEST(SystemJournalTest, EachRecordKindBecomesItsEntry) {
  struct Case {
    const char* name;
    JournalRecord kind;
    bool passed;
    const char* error;
    const char* messageId;
    std::uint32_t eventId;
    bool failure;
    const char* message;
    std::optional<std::string> result, fieldError;
  };
  // The started row has passed false, just like the fail row, yet expects no failure flag and no
  // result: the outcome counts only in a final record.
  const Case cases[] = {
      {"started", JournalRecord::Started, false, "", kStartedMessageId, kStartedEventId, false,
       "Started: serial SN-0042, slot A1, port 1-4.2", std::nullopt, std::nullopt},
      {"pass", JournalRecord::Final, true, "", kFinalMessageId, kFinalEventId, false,
       "Pass: serial SN-0042, slot A1, port 1-4.2", "pass", std::nullopt},
      {"fail", JournalRecord::Final, false, "device_gone", kFinalMessageId, kFinalEventId, true,
       "Fail (device_gone: packet 7 of 384): serial SN-0042, slot A1, port 1-4.2", "fail", "device_gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunRecord r = Record();
    r.passed = c.passed;
    r.error = c.error;
    // This also fills the detail of the started row, whose expected message does not show it.
    if (!c.passed) r.detail = "packet 7 of 384";
    const platform::SystemLogEntry e = SystemJournalEntry(r, c.kind);
    EXPECT_EQ(e.identifier, "fwupgrade-cli");
    EXPECT_EQ(e.messageId, c.messageId);
    EXPECT_EQ(e.eventId, c.eventId);
    EXPECT_EQ(e.failure, c.failure);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.data, RunRecordJson(r, c.kind).Text());
    auto fields = FieldsOf(e);
    EXPECT_EQ(fields["FWUPGRADE_RUN_ID"], r.runId);
    EXPECT_EQ(fields["FWUPGRADE_RECORD"], c.kind == JournalRecord::Started ? "started" : "final");
    // The count comes first because operator[] would insert an empty value and make a missing
    // field look like a present one.
    EXPECT_EQ(fields.count("FWUPGRADE_RESULT") ? std::optional(fields["FWUPGRADE_RESULT"]) : std::nullopt,
              c.result);
    EXPECT_EQ(fields.count("FWUPGRADE_ERROR") ? std::optional(fields["FWUPGRADE_ERROR"]) : std::nullopt,
              c.fieldError);
    EXPECT_EQ(fields["FWUPGRADE_SERIAL"], "SN-0042");
    EXPECT_EQ(fields["FWUPGRADE_PORT"], "1-4.2");
    EXPECT_EQ(fields["FWUPGRADE_SLOT"], "A1");
    EXPECT_EQ(fields["FWUPGRADE_IMAGE_SHA256"], std::string(64, 'a'));
    EXPECT_EQ(fields["FWUPGRADE_EMULATED"], "1");
    EXPECT_EQ(fields["FWUPGRADE_JSON"], e.data);
  }
}

TEST(SystemJournalTest, TheMessageIdsAreJournaldsAndDiffer) {
  for (const std::string id : {kStartedMessageId, kFinalMessageId}) {
    // journald's message ids are 128-bit values written as 32 lower-case hexadecimal digits, so a
    // hyphenated UUID or capital letters would fail here.
    EXPECT_EQ(id.size(), 32u) << id;
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
      return std::isxdigit(c) && !std::isupper(c);
    })) << id;
  }
  // Turning one side into a std::string compares the text; two plain character pointers would be
  // compared by address.
  EXPECT_NE(std::string(kStartedMessageId), kFinalMessageId);
  EXPECT_NE(kStartedEventId, kFinalEventId);
}

TEST(SystemJournalTest, UnknownFieldsAreLeftOutAndTheMessageStaysOneLine) {
  RunRecord r = Record();
  r.frontEnd = "window";
  r.controller->usbSerial = "SN\n\x01\xC3\xA9";
  // An unset slot or port shows as "-" in the message, but its field is left out altogether and
  // not sent with a dash.
  r.controller->slot.reset();
  r.controller->usbPort.reset();
  r.controller->emulated = false;
  r.image.reset();
  r.passed = true;
  const platform::SystemLogEntry e = SystemJournalEntry(r, JournalRecord::Final);
  EXPECT_EQ(e.identifier, "fwupgrade");
  EXPECT_EQ(e.message, "Pass: serial SN????, slot -, port -");
  auto fields = FieldsOf(e);
  EXPECT_EQ(fields["FWUPGRADE_SERIAL"], "SN\n\x01\xC3\xA9") << "the field keeps the bytes as they are";
  for (const char* absent : {"FWUPGRADE_SLOT", "FWUPGRADE_PORT", "FWUPGRADE_IMAGE_SHA256", "FWUPGRADE_ERROR"})
    EXPECT_EQ(fields.count(absent), 0u) << absent;
  EXPECT_EQ(fields["FWUPGRADE_EMULATED"], "0");

  // Without a controller the serial disappears, but the emulated field is still written, as "0".
  r.controller.reset();
  const auto none = FieldsOf(SystemJournalEntry(r, JournalRecord::Final));
  EXPECT_EQ(none.count("FWUPGRADE_SERIAL"), 0u);
  EXPECT_EQ(none.at("FWUPGRADE_EMULATED"), "0");
}

}  // namespace

TEST(SystemJournalTest, EachFrontEndHasItsProgramsName) {
  const std::pair<const char*, const char*> cases[] = {
      {"window", "fwupgrade"}, {"cli", "fwupgrade-cli"}, {"fixture", "fwupgrade-fixture"}};
  for (const auto& [frontEnd, identifier] : cases) {
    RunRecord r = Record();
    r.frontEnd = frontEnd;
    // The identifier is a C string, so its text is compared and not its address. The next check
    // makes sure that the entry carries the same name.
    EXPECT_STREQ(SystemJournalIdentifier(r), identifier) << frontEnd;
    EXPECT_EQ(SystemJournalEntry(r, JournalRecord::Final).identifier, identifier) << frontEnd;
  }
}
