// The run's records in the system's own log as well (platform/system_log.h):
// the systemd journal on Linux, the Application event log on Windows. The
// run journal beside the log is a file any operator of the group may edit;
// the system's copy is kept where they cannot, with what journald itself
// knows of the sender (_UID, _EXE, _HOSTNAME, _BOOT_ID).
//
// Each record is one entry: SYSLOG_IDENTIFIER the program ("fwupgrade" or
// "fwupgrade-cli"), MESSAGE_ID the record kind's, a one-line MESSAGE (the
// result, serial and slot) and the fields FWUPGRADE_RUN_ID, _RECORD,
// _RESULT, _ERROR, _SERIAL, _PORT, _SLOT, _IMAGE_SHA256, _EMULATED ("1" or
// "0") and _JSON (the record's line as the run journal has it). A field
// whose member is null in the record (the result of a started record, the
// error of a pass, an unknown serial) is left out.
#pragma once

#include <chrono>
#include <cstdint>

#include "flow/record_json.h"
#include "platform/system_log.h"

// journald's MESSAGE_ID of each record kind (128 bits, 32 hex digits).
inline constexpr char kStartedMessageId[] = "38e5fbe4372a4120b3505d9c7fb0146e";
inline constexpr char kFinalMessageId[] = "ea26702f02bb46e69ad2cd14719443d9";
// The Windows event ID of each record kind (event source "fwupgrade").
inline constexpr std::uint32_t kStartedEventId = 1;
inline constexpr std::uint32_t kFinalEventId = 2;

// How long the end of a run waits for its final record to reach the
// system's log before it says the record did not.
inline constexpr std::chrono::milliseconds kSystemJournalWait{2000};

// The program's name in the system's log, by front end.
const char* SystemJournalIdentifier(const RunRecord& record);

// The record's entry, its JSON as flow::RunRecordJson(record, kind) writes it.
platform::SystemLogEntry SystemJournalEntry(const RunRecord& record, JournalRecord kind);

// Queues the record for the system's log and returns at once (the started
// record: nothing may hold up the write).
void PostToSystemJournal(const RunRecord& record, JournalRecord kind);

// Queues the record and waits at most `wait` for the system's log to take
// it; the outcome says why not.
platform::SystemLogResult SendToSystemJournal(const RunRecord& record, JournalRecord kind,
                                              std::chrono::milliseconds wait = kSystemJournalWait);
