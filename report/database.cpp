#include "report/database.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "report/render.h"

namespace report {

namespace {

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;
using Result = std::unique_ptr<PGresult, ResultCloser>;

// libpq's messages end with a line feed.
std::string Message(const char* text) {
  std::string m = text ? text : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

// The rows a report over the window and filters needs, in the order the
// collector received them. A run is chosen by one of its records (its final
// record, else its started one), so every run that has some record in the
// window matching the filters is read whole; the Store's own selection then
// decides as it does over journals. Run times and filters compare the
// table's columns, which its trigger fills from the record the same way the
// Store reads it (deploy/postgresql/fwupgrade.sql).
constexpr const char* kWindowSql =
    "WITH w AS (SELECT DISTINCT run_id FROM fwupgrade_record"
    "  WHERE run_id IS NOT NULL AND run_time IS NOT NULL"
    "   AND ($1::timestamptz IS NULL OR run_time >= $1::timestamptz)"
    "   AND ($2::timestamptz IS NULL OR run_time < $2::timestamptz)"
    "   AND ($3::text IS NULL OR station = $3::text)"
    "   AND ($4::text IS NULL OR slot = $4::text)"
    "   AND ($5::text IS NULL OR serial = $5::text)),"
    " runs AS (SELECT id, kind, host, port, run_id, run_time FROM fwupgrade_record"
    "  WHERE run_id IN (SELECT run_id FROM w)),"
    // A started record without its final is half-written once another run
    // came to the same host's port after it: the first such record says so.
    " followers AS (SELECT (SELECT o.id FROM fwupgrade_record o"
    "   WHERE o.host IS NOT DISTINCT FROM s.host AND o.port = s.port AND o.run_time >= s.run_time"
    "    AND o.run_id <> s.run_id AND o.record -> 'schema' = '1'::jsonb"
    "    AND (o.kind = 'started' OR (o.kind = 'final' AND o.record ->> 'result' IN ('pass', 'fail')))"
    "   ORDER BY o.run_time, o.id LIMIT 1) AS id"
    "  FROM runs s WHERE s.kind = 'started' AND s.port IS NOT NULL)"
    " SELECT id, line FROM fwupgrade_record"
    "  WHERE id IN (SELECT id FROM runs) OR id IN (SELECT id FROM followers)"
    "   OR ((run_id IS NULL OR run_time IS NULL)"
    "    AND ($1::timestamptz IS NULL OR received >= $1::timestamptz)"
    "    AND ($2::timestamptz IS NULL OR received < $2::timestamptz))"
    " ORDER BY id";

}  // namespace

std::string DatabaseRefusal(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &err);
  if (!options) {
    std::string why = err ? Message(err) : "libpq cannot read it";
    PQfreemem(err);
    return "not a connection string libpq reads: " + why;
  }
  bool password = false;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (std::string(o->keyword) == "password" && o->val && *o->val) password = true;
  }
  PQconninfoFree(options);
  if (password) {
    return "the connection string holds a password, which every user of this machine could read on the "
           "command line: put it in ~/.pgpass (or the file PGPASSFILE names, mode 0600), or in a service of "
           "~/.pg_service.conf (or PGSERVICEFILE) and connect with service=NAME";
  }
  return "";
}

bool LoadDatabase(Store& store, const std::string& conninfo, const Options& options, std::string& error) {
  // The connection string goes to libpq as it is (its dbname is expanded),
  // with the program's name for the server's views of its sessions.
  const char* keys[] = {"dbname", "fallback_application_name", nullptr};
  const char* values[] = {conninfo.c_str(), "fwupgrade-report", nullptr};
  Conn conn(PQconnectdbParams(keys, values, 1));
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    error = "the database: " + Message(conn ? PQerrorMessage(conn.get()) : "out of memory");
    return false;
  }
  std::optional<std::string> since, until;
  if (options.sinceMs) since = UtcTime(*options.sinceMs);
  if (options.untilMs) until = UtcTime(*options.untilMs);
  const std::optional<std::string>* params[] = {&since, &until, &options.station, &options.slot,
                                                &options.serial};
  const char* bound[5];
  for (int i = 0; i < 5; ++i) bound[i] = *params[i] ? (*params[i])->c_str() : nullptr;
  // Rows are taken one at a time, so a long window never sits in memory
  // twice (libpq's result and the Store).
  if (!PQsendQueryParams(conn.get(), kWindowSql, 5, nullptr, bound, nullptr, nullptr, 0) ||
      !PQsetSingleRowMode(conn.get())) {
    error = "the database: " + Message(PQerrorMessage(conn.get()));
    return false;
  }
  bool ok = true;
  store.Begin();
  for (;;) {
    Result r(PQgetResult(conn.get()));
    if (!r) break;
    const ExecStatusType status = PQresultStatus(r.get());
    if (status == PGRES_SINGLE_TUPLE) {
      if (!ok) continue;
      const char* id = PQgetvalue(r.get(), 0, 0);
      const std::string line(PQgetvalue(r.get(), 0, 1), static_cast<std::size_t>(PQgetlength(r.get(), 0, 1)));
      store.LoadLine(kDatabaseTable, static_cast<std::size_t>(std::strtoull(id, nullptr, 10)), line);
    } else if (status != PGRES_TUPLES_OK && ok) {
      // The rest of the results are read to the end all the same: libpq
      // wants them gone before the connection is closed or used again.
      error = "the database: " + Message(PQresultErrorMessage(r.get()));
      ok = false;
    }
  }
  store.Commit();
  return ok;
}

std::string DatabaseTrust() {
  return "records the line's collector received from the stations' rsyslog forwarding and wrote to "
         "PostgreSQL: each is the journal line as the station's rsyslog read it, so it is worth what the "
         "station's journal is (anyone of the station's fwupgrade group could have written it); the "
         "collector's time and the sender's host name beside it are not checked, and a record the "
         "forwarding has not yet delivered is missing";
}

std::string JournalTrust() {
  return "the journal files named: the records as the station's programs appended them, which anyone of "
         "the station's fwupgrade group could also have written";
}

}  // namespace report
