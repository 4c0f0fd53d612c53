// The run journal: beside the result log, one JSON object per run on one
// line, appended and never rewritten, holding what a station needs to trace
// a controller back to the run that flashed it (which controller, which
// image, what happened). The result log's one line per run stays as it is;
// the journal is the detailed record next to it.
//
// This file keeps the journal file's rules (where it is, how a line is
// appended, what counts as one of its lines); the record's line itself is
// written by the upgrade core (flow/record_json.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Milliseconds since 1970-01-01 00:00:00 UTC, now.
std::int64_t CurrentUtcMs();

// `ms` as ISO 8601 in UTC with milliseconds: "2026-12-18T20:07:21.123Z".
// Any 64-bit value, the years before 1970 and past 9999 included.
std::string UtcIsoTime(std::int64_t ms);

// The most bytes of a journal line, its line end included: below the 8 KB a
// syslog collector takes by default (rsyslog's maxMessageSize) with room
// for the message's header, so a forwarded record always arrives whole
// (schema 2, which holds the run JSON's members too, raised it from 6144).
// The record's writer keeps to it
// (flow/record_json.h: each text has a budget, and a text over it is cut).
inline constexpr std::size_t kMaxRecordBytes = 7168;

// File name of the journal beside the result log.
inline constexpr char kJournalName[] = "fwupgrade-runs.jsonl";

// The journal beside the result log: g_strLogPath's folder + kJournalName;
// empty while g_strLogPath is (no log, so no journal either).
std::string DefaultJournalPath();

// Appends `line` (one record's JSON, no line end) to the journal at
// `journalPath`, creating it when missing. True when the whole line reached the disk (flushed).
//
// Under the result log's lock (platform/file_lock.h, the lock the result
// line is written under), so runs append in turn and a station that reads
// the log and the journal together sees them agree; a journal outside the
// log's folder (one shared by several stations) is also locked by its own
// lock file. One write with O_APPEND, a line feed first when a torn line
// ends the file, cut back when the write fails partway; symbolic links as
// for the log (platform/atomic_file.h). False, with the journal as it was,
// when `journalPath` is empty, a lock cannot be had in time, or the
// journal cannot be written; then `whyNot`, when given, says why.
//
// `journalOnly`: the file must be a journal already or be made new (see
// JournalRefusalForRoot); checked again on the file the append opens.
bool AppendJournalLine(const std::string& line, const std::string& journalPath, std::string* whyNot = nullptr,
                       bool journalOnly = false);

// AppendRunRecord for records already formed: `lines`, each a record's
// line with its line end, appended together in one write and one flush
// under the same locks, so several runs' records cost the disk one
// record's append. True when all of them reached the disk; false, with the
// journal as it was, when none did.
bool AppendRunRecordLines(const std::string& lines, const std::string& journalPath,
                          std::string* whyNot = nullptr, bool journalOnly = false);

// Whether `line` (without its line end) is one record of a journal: a JSON
// object that holds the members every record starts with ("schema",
// "record", "run_id", "time", "version", "front_end"; before the schema was
// numbered "time", "version", "front_end").
bool IsRunRecordLine(std::string_view line);

// A journal named on the command line of a program that runs as root: it
// may write any file, and the record holds text the caller chose (the
// controller's path). So only a new file (made exclusively) or a journal
// already (its last line IsRunRecordLine) is taken; anything else gets the
// reason it is refused. Empty: the file may be used. Not a link, which root
// never follows (platform/atomic_file.h).
std::string JournalRefusalForRoot(const std::string& journalPath);
