// The line collector's PostgreSQL as a source of records: rsyslog's ompgsql
// writes each record a station forwards into the table of
// deploy/postgresql/fwupgrade.sql, and the report reads the rows its window
// and filters need through libpq, then loads them into the Store as it
// loads a journal's lines, so every figure is the same SQL over SQLite.
#pragma once

#include <cstddef>
#include <string>

#include "report/options.h"
#include "report/store.h"

namespace report {

// The table the collector writes (deploy/postgresql/fwupgrade.sql).
inline constexpr const char* kDatabaseTable = "fwupgrade_record";

// Empty when `conninfo` may be used; else why not: libpq cannot read it, or
// it carries a password (a command line is readable by every user of the
// machine; the password belongs in ~/.pgpass, PGPASSFILE or a service file).
std::string DatabaseRefusal(const std::string& conninfo);

// Connects with `conninfo` (libpq finds the password in its own files) and
// loads into `store` every record of the runs that have a record in the
// window and pass the station, slot and serial filters (tags are judged
// after loading), the first record after each of their started records on
// the same host and port (whether a run without its final record is
// half-written depends on it), and the rows without a usable run id or
// time that the collector received in the window (they are counted as
// malformed, as a journal's are). The window and filters go to the server
// as bound parameters. False with `error` when the database cannot be
// reached or read.
bool LoadDatabase(Store& store, const std::string& conninfo, const Options& options, std::string& error);

// What the report says of records that came this way.
std::string DatabaseTrust();
// And of records read from journal files.
std::string JournalTrust();

}  // namespace report
