// The run journals loaded into an embedded SQLite database (in memory by
// default): one row per record in `rec`, one per run in `run`, the tags in
// `run_tag`. Lines that are not records are counted and named, never
// loaded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace report {

struct Malformed {
  std::size_t count = 0;
  std::vector<std::string> first;  // "FILE:LINE: why", the first few
};

class Store {
 public:
  // An empty store; `path` ":memory:" keeps it in memory.
  explicit Store(const std::string& path = ":memory:");
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Appends every record of one journal (plain or gzip-compressed). False
  // with `error` when the file cannot be read at all.
  bool LoadFile(const std::string& path, std::string& error);
  // Appends the records of `text`, named `name` in the malformed list.
  void LoadText(const std::string& name, const std::string& text);
  // One line at a time, as another source hands them over (a row of the
  // collector's database): each line is checked and loaded as a journal's
  // line is, named `name`:`lineNo` when it is malformed. Begin before the
  // first, Commit after the last.
  void Begin() { Exec("BEGIN"); }
  void LoadLine(const std::string& name, std::size_t lineNo, const std::string& line) {
    Line(name, lineNo, line);
  }
  void Commit() { Exec("COMMIT"); }

  // Joins each run's records into `run`: outcome pass, failed, skipped,
  // half_written or in_flight as of `nowMs`.
  void BuildRuns(std::int64_t nowMs);

  std::size_t Records() const { return m_records; }
  const Malformed& malformed() const { return m_malformed; }
  sqlite3* db() const { return m_db; }

  static constexpr std::size_t kMalformedShown = 5;
  static constexpr std::int64_t kInFlightMs = 15 * 60 * 1000;

 private:
  void Exec(const char* sql);
  void Line(const std::string& name, std::size_t lineNo, const std::string& line);
  void Bad(const std::string& name, std::size_t lineNo, const std::string& why);

  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_tree = nullptr;
  sqlite3_stmt* m_insert = nullptr;
  sqlite3_stmt* m_tag = nullptr;
  std::size_t m_records = 0;
  Malformed m_malformed;
};

// Raises on an SQLite error, with its message.
void Check(sqlite3* db, int rc, const char* what);

}  // namespace report
