/*
 * Loads journals, plain or gzip, into an SQLite database and folds their records into one row per
 * run. LoadFile reads and inflates a file, LoadText splits the text into lines, and Line checks
 * each one through json_tree and inserts it into rec and rec_tag with statements the constructor
 * prepared. A line that fails its checks is counted in m_malformed and loading goes on, while an
 * SQL failure throws. BuildRuns derives run and run_tag from the rows present at that moment, so
 * it has to follow the last load, and to be run again if more is loaded.
 */
#include "report/store.h"

#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>

#include "platform/atomic_file.h"
#include "report/options.h"

namespace report {

// SQLITE_DONE and SQLITE_ROW are the good answers of sqlite3_step, so prepare, bind and step
// results can all pass through here. The message is the connection's latest, so call this before
// anything else uses db.
void Check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

namespace {

// The fields of a record the report uses, by json_tree's full key.
enum Field {
  kSchema,
  kRecord,
  kRunId,
  kTime,
  kHost,
  kUser,
  kPath,
  kProduct,
  kSerial,
  kPort,
  kSlot,
  kFwVersion,
  kFwBuild,
  kFwDate,
  kImageSha,
  kImageFirmware,
  kResult,
  kError,
  kDetail,
  kPacketsWritten,
  kPacketsTotal,
  kWriteDuration,
  // Sizes the array of values in Line, which the other enumerators index, so it has to stay last.
  kFieldCount
};

// Both schemas' firmware keys lead to the same three fields, so the code after the lookup need not
// know which schema a record has. The map is built on the first call and shared after that.
const std::map<std::string, Field>& FieldsByKey() {
  static const std::map<std::string, Field> kMap = {
      {"$.schema", kSchema},
      {"$.record", kRecord},
      {"$.run_id", kRunId},
      {"$.time", kTime},
      {"$.host", kHost},
      {"$.user", kUser},
      {"$.controller.path", kPath},
      {"$.controller.product_id", kProduct},
      {"$.controller.serial", kSerial},
      {"$.controller.port", kPort},
      {"$.controller.slot", kSlot},
      // Schema 2 names the firmware as the run JSON does; schema 1's records
      // (older journals) nest it in firmware_before.
      {"$.controller.firmware_version", kFwVersion},
      {"$.controller.firmware_build", kFwBuild},
      {"$.controller.firmware_date", kFwDate},
      {"$.controller.firmware_before.version", kFwVersion},
      {"$.controller.firmware_before.build", kFwBuild},
      {"$.controller.firmware_before.date", kFwDate},
      {"$.image.sha256", kImageSha},
      {"$.image.firmware", kImageFirmware},
      {"$.result", kResult},
      {"$.error", kError},
      {"$.detail", kDetail},
      {"$.packets_written", kPacketsWritten},
      {"$.packets_total", kPacketsTotal},
      {"$.write_duration_s", kWriteDuration},
  };
  return kMap;
}

// json_tree's full key with the quotes it puts around some labels
// ($."run_id") taken away: the form the field table names.
std::string Unquoted(const std::string& key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c != '"') out += c;
  }
  return out;
}

std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// "packet N of M" anywhere in a detail: N and M, or false.
bool PacketOf(const std::string& detail, long& n, long& m) {
  // Goes on past a "packet " that no numbers follow: "packet lost at packet 12 of 480" fails at
  // the first match and yields 12 and 480 at the second. A failed try may still have written n, so
  // the caller uses the numbers on true alone.
  for (std::size_t at = detail.find("packet "); at != std::string::npos;
       at = detail.find("packet ", at + 1)) {
    if (std::sscanf(detail.c_str() + at, "packet %ld of %ld", &n, &m) == 2 && n >= 0 && m > 0) return true;
  }
  return false;
}

// The hour a UTC time falls in on the local clock, with its offset, so the
// two hours a clock change repeats stay apart: "2027-10-31 02:00 +0200".
std::string LocalHour(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "";
  tm.tm_min = 0;
  tm.tm_sec = 0;
  char buf[64];
  // %z is what separates repeated hours: in a Central European zone 00:30 UTC and 01:30 UTC on
  // 2027-10-31 both read 02:00, the first with +0200 and the second with +0100.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:00 %z", &tm);
  return buf;
}

// A gzip file (one member or several, as concatenated rotations are) into
// `out`. False with `why` on damage, a truncated end, or more than
// kMaxInflated bytes (a file that inflates without end).
bool Gunzip(const std::string& in, std::string& out, std::string& why) {
  constexpr std::size_t kMaxInflated = std::size_t{4} << 30;
  z_stream z{};
  // 15 is the largest window, and adding 32 makes zlib detect a gzip or zlib header by itself.
  if (inflateInit2(&z, 15 + 32) != Z_OK) {
    why = "zlib cannot start";
    return false;
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  // avail_in is narrower than size_t on common 64-bit platforms, so the input goes in by pieces of
  // at most 1 GiB; fed counts the bytes handed over so far.
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), 1u << 30));
  std::size_t fed = z.avail_in;
  char buf[1 << 16];
  bool ok = true;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    // Tested after each append, so out passes the limit by at most one 64 KiB buffer before the
    // loop stops.
    if (out.size() > kMaxInflated) {
      why = "it inflates beyond 4 GiB";
      ok = false;
      break;
    }
    // Refilled before the tests below, so that there an empty avail_in with fed at the full size
    // means the real end of the input and not the end of a piece.
    if (z.avail_in == 0 && fed < in.size()) {
      const std::size_t more = std::min<std::size_t>(in.size() - fed, 1u << 30);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
      z.avail_in = static_cast<uInt>(more);
      fed += more;
    }
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0 && fed == in.size()) break;
      inflateReset(&z);  // the next member
      continue;
    }
    // The output buffer is fresh on each pass, so no progress with all input used means the member
    // lacks its end. A Z_OK with no input left is not yet an error: zlib may still hold output,
    // and the next pass decides.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == in.size()) {
      why = "the compressed file ends early";
      ok = false;
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      why = z.msg ? z.msg : "damaged compressed data";
      ok = false;
      break;
    }
  }
  inflateEnd(&z);
  return ok;
}

}  // namespace

Store::Store(const std::string& path) {
  Check(nullptr, sqlite3_open(path.c_str(), &m_db) == SQLITE_OK ? SQLITE_OK : SQLITE_ERROR, "open");
  // The tables are created without IF NOT EXISTS, so a database that already has a rec table makes
  // the constructor throw. With the journal off SQLite cannot roll back a transaction.
  Exec(
      "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
      "CREATE TABLE rec(id INTEGER PRIMARY KEY, run_id TEXT NOT NULL, record TEXT NOT NULL,"
      " time_ms INTEGER NOT NULL, hour TEXT, host TEXT, user TEXT, station TEXT, slot TEXT, port TEXT,"
      " serial TEXT, product TEXT, fw_before TEXT, image_sha TEXT, image_fw TEXT, result TEXT,"
      " error TEXT, detail TEXT, break_packet INTEGER, break_total INTEGER, packets_written INTEGER,"
      " packets_total INTEGER, write_s REAL);"
      "CREATE TABLE rec_tag(rec INTEGER NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL);");
  // Line reads these columns by position: 0 fullkey, 1 type, 2 atom, 3 key, 4 path. Change the
  // order in both places.
  Check(m_db,
        sqlite3_prepare_v2(m_db, "SELECT fullkey, type, atom, key, path FROM json_tree(?1)", -1, &m_tree,
                           nullptr),
        "prepare");
  // Line binds by these numbers, so a column added in the middle shifts each later bind there.
  Check(m_db,
        sqlite3_prepare_v2(
            m_db,
            "INSERT INTO rec(run_id, record, time_ms, hour, host, user, station, slot, port,"
            " serial, product, fw_before, image_sha, image_fw, result, error, detail,"
            " break_packet, break_total, packets_written, packets_total, write_s)"
            " VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22)",
            -1, &m_insert, nullptr),
        "prepare");
  Check(m_db,
        sqlite3_prepare_v2(m_db, "INSERT INTO rec_tag(rec, key, value) VALUES(?1, ?2, ?3)", -1, &m_tag,
                           nullptr),
        "prepare");
}

Store::~Store() {
  // Statements go before the connection: sqlite3_close refuses to close while one is still
  // unfinalized.
  sqlite3_finalize(m_tree);
  sqlite3_finalize(m_insert);
  sqlite3_finalize(m_tag);
  sqlite3_close(m_db);
}

void Store::Exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(m_db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    // Copied first, because the message belongs to SQLite and is freed before the throw.
    std::string e = msg ? msg : "?";
    sqlite3_free(msg);
    throw std::runtime_error("SQL: " + e);
  }
}

// Counts each bad line but keeps the text of the first kMalformedShown, so a badly damaged journal
// does not fill memory with messages.
void Store::Bad(const std::string& name, std::size_t lineNo, const std::string& why) {
  ++m_malformed.count;
  if (m_malformed.first.size() < kMalformedShown) {
    m_malformed.first.push_back(name + ":" + std::to_string(lineNo) + ": " + why);
  }
}

// Collects the known members and the tags first, then checks them, and inserts last, so a rejected
// line leaves no row behind. If a member occurs twice, the later value replaces the earlier.
void Store::Line(const std::string& name, std::size_t lineNo, const std::string& line) {
  if (!line.empty() && line.back() == '\r') return Line(name, lineNo, line.substr(0, line.size() - 1));
  if (line.find_first_not_of(" \t") == std::string::npos) return;  // a blank line is no record
  struct Value {
    bool present = false;
    std::string type;
    std::string text;
    double number = 0;
  };
  Value v[kFieldCount];
  std::vector<std::pair<std::string, std::string>> tags;
  // An earlier line may have returned in the middle of its walk, and SQLite refuses to bind to a
  // statement that is still running.
  sqlite3_reset(m_tree);
  sqlite3_bind_text(m_tree, 1, line.data(), static_cast<int>(line.size()), SQLITE_TRANSIENT);
  int rc;
  bool first = true;
  const auto& fields = FieldsByKey();
  while ((rc = sqlite3_step(m_tree)) == SQLITE_ROW) {
    const char* key = reinterpret_cast<const char*>(sqlite3_column_text(m_tree, 0));
    const char* type = reinterpret_cast<const char*>(sqlite3_column_text(m_tree, 1));
    // The first row is the root itself: a line such as [1] is valid JSON but stops here with type
    // "array".
    if (first) {
      first = false;
      if (!type || std::strcmp(type, "object") != 0) return Bad(name, lineNo, "not a JSON object");
      continue;
    }
    if (!key) continue;
    std::string k = key;
    const unsigned char* parent = sqlite3_column_text(m_tree, 4);
    // The path is that of the container, so this takes direct members of tags; values nested
    // deeper have a longer path and match nothing in the field table.
    if (parent && Unquoted(reinterpret_cast<const char*>(parent)) == "$.tags") {
      // A tag's value is text; anything else is ignored, as a member of a
      // later version would be.
      const unsigned char* label = sqlite3_column_text(m_tree, 3);
      const unsigned char* atom = sqlite3_column_text(m_tree, 2);
      if (type && std::strcmp(type, "text") == 0 && label) {
        tags.emplace_back(reinterpret_cast<const char*>(label),
                          atom ? reinterpret_cast<const char*>(atom) : "");
      }
      continue;
    }
    auto it = fields.find(Unquoted(k));
    if (it == fields.end()) continue;
    Value& f = v[it->second];
    f.present = true;
    f.type = type ? type : "";
    const unsigned char* atom = sqlite3_column_text(m_tree, 2);
    f.text = atom ? reinterpret_cast<const char*>(atom) : "";
    // Means something for the types integer and real alone, so the uses below test the type first.
    f.number = sqlite3_column_double(m_tree, 2);
  }
  // Malformed JSON shows up as an error from the step, not as a row, so it counts as a bad line
  // here and does not throw.
  if (rc != SQLITE_DONE) return Bad(name, lineNo, "not JSON");
  if (first) return Bad(name, lineNo, "not JSON");
  // Schema 1 (older journals) and 2 (the firmware named as the run JSON
  // names it) carry every member the report reads.
  if (!v[kSchema].present || v[kSchema].type != "integer" ||
      (v[kSchema].text != "1" && v[kSchema].text != "2")) {
    return Bad(name, lineNo, "not a record of schema 1 or 2");
  }
  // A logged record (the window's result line key, written after its final
  // record) is a journal's line that adds nothing the report shows.
  if (v[kRecord].text == "logged") return;
  if (v[kRecord].text != "started" && v[kRecord].text != "final") {
    return Bad(name, lineNo, "record is neither started, final nor logged");
  }
  if (v[kRunId].type != "text" || v[kRunId].text.empty()) return Bad(name, lineNo, "no run_id");
  auto time = v[kTime].type == "text" ? ParseRecordTime(v[kTime].text) : std::nullopt;
  if (!time) return Bad(name, lineNo, "no time of the journal's form");
  const bool final = v[kRecord].text == "final";
  if (final && v[kResult].text != "pass" && v[kResult].text != "fail") {
    return Bad(name, lineNo, "a final record without a result");
  }

  sqlite3_stmt* s = m_insert;
  sqlite3_reset(s);
  // A reset keeps the old bindings. Without this, a member absent from this record would take the
  // previous record's value instead of NULL.
  sqlite3_clear_bindings(s);
  auto text = [&](int i, const Value& f) {
    if (f.present && f.type == "text")
      sqlite3_bind_text(s, i, f.text.data(), (int)f.text.size(), SQLITE_TRANSIENT);
  };
  auto str = [&](int i, const std::string& t) {
    sqlite3_bind_text(s, i, t.data(), (int)t.size(), SQLITE_TRANSIENT);
  };
  text(1, v[kRunId]);
  str(2, v[kRecord].text);
  sqlite3_bind_int64(s, 3, *time);
  str(4, LocalHour(*time));
  text(5, v[kHost]);
  text(6, v[kUser]);
  std::string station;
  // With several station tags the last one counts; with none, or an empty one, the host stands in.
  for (const auto& [tk, tv] : tags) {
    if (tk == "station") station = tv;
  }
  if (!station.empty()) {
    str(7, station);
  } else {
    text(7, v[kHost]);
  }
  if (v[kSlot].type == "text") {
    text(8, v[kSlot]);
  } else {
    text(8, v[kPort]);
  }
  text(9, v[kPort]);
  text(10, v[kSerial]);
  text(11, v[kProduct]);
  // Version " 1.4 ", build 12 and date "May 3" become "1.4 build 12 (May 3)"; a missing build or
  // date drops its part, and a missing version leaves the column NULL.
  if (v[kFwVersion].type == "text") {
    std::string fw = Trim(v[kFwVersion].text);
    if (v[kFwBuild].present && v[kFwBuild].type == "integer") fw += " build " + v[kFwBuild].text;
    if (v[kFwDate].type == "text") fw += " (" + Trim(v[kFwDate].text) + ")";
    str(12, fw);
  }
  text(13, v[kImageSha]);
  if (v[kImageFirmware].type == "text") str(14, Trim(v[kImageFirmware].text));
  if (final) text(15, v[kResult]);
  if (final) text(16, v[kError]);
  text(17, v[kDetail]);
  long n = 0, m = 0;
  if (final && v[kResult].text == "fail" && v[kDetail].type == "text" && PacketOf(v[kDetail].text, n, m)) {
    sqlite3_bind_int64(s, 18, n);
    sqlite3_bind_int64(s, 19, m);
  }
  if (v[kPacketsWritten].type == "integer")
    sqlite3_bind_int64(s, 20, (sqlite3_int64)v[kPacketsWritten].number);
  if (v[kPacketsTotal].type == "integer") sqlite3_bind_int64(s, 21, (sqlite3_int64)v[kPacketsTotal].number);
  if (final && (v[kWriteDuration].type == "real" || v[kWriteDuration].type == "integer") &&
      v[kWriteDuration].number >= 0) {
    sqlite3_bind_double(s, 22, v[kWriteDuration].number);
  }
  Check(m_db, sqlite3_step(s), "insert");
  // Taken before the tags go in, since each insert into rec_tag changes the last rowid.
  const sqlite3_int64 id = sqlite3_last_insert_rowid(m_db);
  for (const auto& [tk, tv] : tags) {
    sqlite3_reset(m_tag);
    sqlite3_bind_int64(m_tag, 1, id);
    sqlite3_bind_text(m_tag, 2, tk.data(), (int)tk.size(), SQLITE_TRANSIENT);
    sqlite3_bind_text(m_tag, 3, tv.data(), (int)tv.size(), SQLITE_TRANSIENT);
    Check(m_db, sqlite3_step(m_tag), "insert tag");
  }
  // Blank, logged and rejected lines returned earlier and are not counted.
  ++m_records;
}

void Store::LoadText(const std::string& name, const std::string& text) {
  // One transaction for the whole text spares a commit per inserted row.
  Exec("BEGIN");
  std::size_t lineNo = 0, at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    Line(name, ++lineNo, text.substr(at, end - at));
    at = end + 1;
  }
  Exec("COMMIT");
}

// False means the file could not be read at all. A damaged gzip file still returns true, with its
// loss noted in m_malformed.
bool Store::LoadFile(const std::string& path, std::string& error) {
  // Read whole without blocking (a FIFO or a device is refused), through
  // links: reading changes nothing.
  std::string raw;
  switch (platform::ReadWholeFile(path, raw, platform::Links::kFollow)) {
    case platform::FileReadStatus::kOk:
      break;
    case platform::FileReadStatus::kMissing:
      error = path + ": no such file";
      return false;
    case platform::FileReadStatus::kError:
      error = path + ": not a regular file that can be read (or larger than " +
              std::to_string(platform::kMaxProfileBytes >> 20) + " MiB)";
      return false;
  }
  // The first two bytes tell gzip from plain text, whatever the file's name; a shorter file is
  // taken as text.
  if (raw.size() < 2 || static_cast<unsigned char>(raw[0]) != 0x1f ||
      static_cast<unsigned char>(raw[1]) != 0x8b) {
    LoadText(path, raw);
    return true;
  }
  std::string text, why;
  if (!Gunzip(raw, text, why)) {
    // What came out before the damage is kept, up to its last whole line;
    // the rest is named.
    const auto lastLine = text.rfind('\n');
    // From "a\nb\nc" this loads "a\nb\n", since c may be cut short; without any newline nothing is
    // loaded.
    LoadText(path, text.substr(0, lastLine == std::string::npos ? 0 : lastLine + 1));
    ++m_malformed.count;
    if (m_malformed.first.size() < kMalformedShown) {
      m_malformed.first.push_back(path + ": the rest cannot be read (" + why + ")");
    }
    return true;
  }
  LoadText(path, text);
  return true;
}

// First and last go by id, the order of loading, so a journal loaded twice still gives one row per
// run. A failed final record counts as failed if the run has a started record, a write duration or
// packets written, else as skipped. Hosts are compared with IS, so two missing hosts match, but
// ports with =, so a run without a port is never overtaken and turns half-written by age alone.
void Store::BuildRuns(std::int64_t nowMs) {
  Exec(
      "CREATE INDEX IF NOT EXISTS rec_run ON rec(run_id, record);"
      "CREATE INDEX IF NOT EXISTS rec_port ON rec(host, port, time_ms);"
      "DROP TABLE IF EXISTS run; DROP TABLE IF EXISTS run_tag;");
  // One row per run: its last final record, else its first started one. A
  // started record alone is half-written once it is old, or once another
  // run came to the same host's port after it; until then it is in flight.
  const char* sql =
      "CREATE TABLE run AS"
      " WITH f AS (SELECT * FROM rec WHERE id IN"
      "   (SELECT max(id) FROM rec WHERE record='final' GROUP BY run_id)),"
      " s AS (SELECT * FROM rec WHERE id IN"
      "   (SELECT min(id) FROM rec WHERE record='started' GROUP BY run_id))"
      " SELECT f.id AS id, f.run_id, f.time_ms, f.hour, f.host, f.user, f.station, f.slot, f.port, f.serial,"
      "  f.product, coalesce(f.fw_before, s.fw_before) AS fw_before, f.image_sha, f.image_fw, f.error,"
      "  f.detail, f.break_packet, f.break_total, f.write_s,"
      "  CASE WHEN f.result='pass' THEN 'pass'"
      "   WHEN s.id IS NOT NULL OR f.write_s IS NOT NULL OR coalesce(f.packets_written,0) > 0 THEN 'failed'"
      "   ELSE 'skipped' END AS outcome"
      " FROM f LEFT JOIN s ON s.run_id = f.run_id"
      " UNION ALL"
      " SELECT s.id, s.run_id, s.time_ms, s.hour, s.host, s.user, s.station, s.slot, s.port, s.serial,"
      "  s.product, s.fw_before, s.image_sha, s.image_fw, NULL, NULL, NULL, NULL, NULL,"
      "  CASE WHEN s.time_ms < ?1 - ?2 OR EXISTS (SELECT 1 FROM rec o WHERE o.host IS s.host"
      "   AND o.port = s.port AND o.time_ms >= s.time_ms AND o.run_id <> s.run_id)"
      "   THEN 'half_written' ELSE 'in_flight' END"
      " FROM s WHERE NOT EXISTS (SELECT 1 FROM f WHERE f.run_id = s.run_id)";
  sqlite3_stmt* st = nullptr;
  Check(m_db, sqlite3_prepare_v2(m_db, sql, -1, &st, nullptr), "prepare runs");
  sqlite3_bind_int64(st, 1, nowMs);
  // The comparison is strict: a started record exactly kInFlightMs old is still in flight.
  sqlite3_bind_int64(st, 2, kInFlightMs);
  const int rc = sqlite3_step(st);
  // Finalized before the check, because Check may throw and would leave the statement open.
  sqlite3_finalize(st);
  Check(m_db, rc, "runs");
  // Joined on the id of the record that stands for the run, so a started record's tags are not
  // carried over once a final one exists. The index needs no DROP of its own on a rebuild: it goes
  // with the old run_tag.
  Exec(
      "CREATE TABLE run_tag AS SELECT r.run_id, t.key, t.value FROM run r JOIN rec_tag t ON t.rec = r.id;"
      "CREATE INDEX run_tag_key ON run_tag(key, value, run_id);");
}

}  // namespace report
