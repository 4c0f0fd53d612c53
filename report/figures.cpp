/*
 * Computes the report's figures with SQL over the Store's SQLite database. Compute first has
 * Select copy the runs that pass the window and filters into the temporary table sel; the queries
 * after it read that table, so they agree on which runs count. Yields leave out runs still in
 * flight, which are counted apart. The slot comparison takes its counts from SQL, then passes them
 * through FisherGreater and Holm.
 */
#include "report/figures.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

namespace report {

namespace {

// A prepared statement with its parameters bound in order.
class Query {
 public:
  Query(sqlite3* db, const std::string& sql) : m_db(db) {
    Check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &m_st, nullptr), "prepare");
  }
  ~Query() { sqlite3_finalize(m_st); }
  bool Step() {
    const int rc = sqlite3_step(m_st);
    Check(m_db, rc, "query");
    return rc == SQLITE_ROW;
  }
  // The text is fetched before its byte count because the conversion to text can change the
  // length. NULL comes back as an empty string; IsNull tells the two apart.
  std::string Text(int i) const {
    const unsigned char* t = sqlite3_column_text(m_st, i);
    return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(m_st, i)) : std::string();
  }
  bool IsNull(int i) const { return sqlite3_column_type(m_st, i) == SQLITE_NULL; }
  std::int64_t Int(int i) const { return sqlite3_column_int64(m_st, i); }
  double Real(int i) const { return sqlite3_column_double(m_st, i); }
  sqlite3_stmt* get() { return m_st; }

 private:
  sqlite3* m_db;
  sqlite3_stmt* m_st = nullptr;
};

// An absent value is bound as NULL, which switches its filter off in Select. A plain string passed
// as `v` becomes a temporary that is gone when the call returns, so SQLITE_TRANSIENT has SQLite
// take its own copy before the statement runs.
void BindText(sqlite3_stmt* st, int i, const std::optional<std::string>& v) {
  if (v) {
    sqlite3_bind_text(st, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(st, i);
  }
}

// The selected runs: the time window and the filters, as parameters.
void Select(sqlite3* db, const Options& o) {
  sqlite3_exec(db, "DROP TABLE IF EXISTS sel", nullptr, nullptr, nullptr);
  std::string sql =
      "CREATE TEMP TABLE sel AS SELECT * FROM run WHERE (?1 IS NULL OR time_ms >= ?1)"
      " AND (?2 IS NULL OR time_ms < ?2) AND (?3 IS NULL OR station = ?3) AND (?4 IS NULL OR slot = ?4)"
      " AND (?5 IS NULL OR serial = ?5)";
  // Tag i takes parameters 6 + 2i and 7 + 2i, so the second tag uses ?8 and ?9, and the binding
  // loop below must number them alike. The conditions are joined by AND: a run needs each
  // requested tag.
  for (std::size_t i = 0; i < o.tags.size(); ++i) {
    sql += " AND EXISTS (SELECT 1 FROM run_tag t WHERE t.run_id = run.run_id AND t.key = ?" +
           std::to_string(6 + 2 * i) + " AND t.value = ?" + std::to_string(7 + 2 * i) + ")";
  }
  Query q(db, sql);
  if (o.sinceMs) sqlite3_bind_int64(q.get(), 1, *o.sinceMs);
  if (o.untilMs) sqlite3_bind_int64(q.get(), 2, *o.untilMs);
  BindText(q.get(), 3, o.station);
  BindText(q.get(), 4, o.slot);
  BindText(q.get(), 5, o.serial);
  for (std::size_t i = 0; i < o.tags.size(); ++i) {
    BindText(q.get(), static_cast<int>(6 + 2 * i), o.tags[i].first);
    BindText(q.get(), static_cast<int>(7 + 2 * i), o.tags[i].second);
  }
  q.Step();
}

// The readers of these columns go by position, so their order must stay that of the fields filled
// from them. A comparison is 1 or 0 in SQLite, so its sum is a count.
constexpr const char* kCounts =
    "count(*), sum(outcome='pass'), sum(outcome='failed'), sum(outcome='skipped'), "
    "sum(outcome='half_written')";

// Yield grouped by `keySql`, an expression of this file's own (never input).
std::vector<Yield> YieldBy(sqlite3* db, const std::string& keySql) {
  std::vector<Yield> out;
  Query q(db, "SELECT " + keySql + " AS k, " + kCounts +
                  " FROM sel WHERE outcome <> 'in_flight' GROUP BY k ORDER BY k");
  while (q.Step()) {
    out.push_back({q.Text(0), q.Int(1), q.Int(2), q.Int(3), q.Int(4), q.Int(5)});
  }
  return out;
}

}  // namespace

// One-sided Fisher exact test: the chance of `a` or more failures among the first n1 attempts when
// all a + b failures fall at random over both groups. For 3 of 4 against 1 of 4 it adds (16 + 1) /
// 70, about 0.243. Logarithms of the factorials keep large counts from overflowing, and the final
// min takes off rounding above 1.
double FisherGreater(std::int64_t a, std::int64_t n1, std::int64_t b, std::int64_t n2) {
  const std::int64_t k = a + b, n = n1 + n2;
  auto lchoose = [](double nn, double kk) {
    return std::lgamma(nn + 1) - std::lgamma(kk + 1) - std::lgamma(nn - kk + 1);
  };
  const double lden = lchoose(static_cast<double>(n), static_cast<double>(k));
  double p = 0;
  for (std::int64_t x = a; x <= std::min(k, n1); ++x) {
    if (k - x > n2) continue;
    p += std::exp(lchoose(static_cast<double>(n1), static_cast<double>(x)) +
                  lchoose(static_cast<double>(n2), static_cast<double>(k - x)) - lden);
  }
  return std::min(1.0, p);
}

// Holm's step-down correction, returned in the order of the input. For 0.01, 0.04, 0.03 the sorted
// values become 3 * 0.01 = 0.03, 2 * 0.03 = 0.06 and 1 * 0.04; the running maximum lifts the last
// to 0.06, so a larger p never ends up below a smaller one.
std::vector<double> Holm(const std::vector<double>& p) {
  const std::size_t m = p.size();
  std::vector<std::size_t> order(m);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return p[x] < p[y]; });
  std::vector<double> out(m);
  double running = 0;
  for (std::size_t r = 0; r < m; ++r) {
    running = std::max(running, std::min(1.0, static_cast<double>(m - r) * p[order[r]]));
    out[order[r]] = running;
  }
  return out;
}

Figures Compute(Store& store, const Options& options) {
  sqlite3* db = store.db();
  Select(db, options);
  Figures fig;

  {
    // An aggregate without GROUP BY gives one row even for an empty selection. Its sums are then
    // NULL, which Int reads as 0, and the NULL minimum leaves firstMs and lastMs unset.
    Query q(db, std::string("SELECT ") + kCounts + ", (SELECT count(*) FROM sel WHERE outcome='in_flight')," +
                    " min(time_ms), max(time_ms) FROM sel WHERE outcome <> 'in_flight'");
    q.Step();
    fig.total = {"", q.Int(0), q.Int(1), q.Int(2), q.Int(3), q.Int(4)};
    fig.inFlight = q.Int(5);
    if (!q.IsNull(6)) {
      fig.firstMs = q.Int(6);
      fig.lastMs = q.Int(7);
    }
  }
  fig.byStation = YieldBy(db, "coalesce(station, '')");
  fig.bySlot = YieldBy(db, "coalesce(station, '') || ' / ' || coalesce(slot, '-')");
  fig.byUser = YieldBy(db, "coalesce(user, '')");
  fig.byHour = YieldBy(db, "hour");
  fig.byImage =
      YieldBy(db, "coalesce(substr(image_sha, 1, 12) || ' ' || coalesce(image_fw, ''), '(no image)')");

  {
    // Every attempt that did not pass, by its code, most frequent first.
    Query q(db,
            "SELECT coalesce(error, outcome) AS e, count(*) AS n FROM sel"
            " WHERE outcome IN ('failed', 'skipped', 'half_written') GROUP BY e ORDER BY n DESC, e");
    std::int64_t all = 0;
    while (q.Step()) {
      fig.pareto.push_back({q.Text(0), q.Int(1), 0});
      all += q.Int(1);
    }
    // The percentages need the full sum, hence the second pass: counts of 6, 3 and 1 give 60, 90
    // and 100.
    std::int64_t cum = 0;
    for (auto& e : fig.pareto) {
      cum += e.count;
      e.cumulativePercent = all ? 100.0 * static_cast<double>(cum) / static_cast<double>(all) : 0;
    }
  }
  {
    // Where in the image the writes broke, in tenths of its packets.
    for (int i = 0; i < 10; ++i) fig.breaks.push_back({i * 10, i * 10 + 10, 0});
    // Integer division picks the tenth: packet 37 of 120 gives 370 / 120 = 3, the 30 to 40 bin. A
    // break at packet = total would give 10, which min puts in the last bin.
    Query q(db,
            "SELECT min(9, (break_packet * 10) / break_total) AS b, count(*) FROM sel"
            " WHERE break_total > 0 GROUP BY b");
    while (q.Step()) {
      const auto b = q.Int(0);
      if (b >= 0 && b < 10) {
        fig.breaks[static_cast<std::size_t>(b)].count += q.Int(1);
        fig.breaksTotal += q.Int(1);
      }
    }
  }
  {
    // Each slot is set against the other slots of its station: with 5 failures in 20 and 2 in 30,
    // the first slot's rest is 2 in 30. Skipped and half-written runs count as failures here. A
    // station with one slot has no rest to compare with and is left out.
    Query q(db,
            "WITH s AS (SELECT coalesce(station, '') AS st, coalesce(slot, '-') AS sl, count(*) AS n,"
            "  sum(outcome <> 'pass') AS f FROM sel WHERE outcome <> 'in_flight' GROUP BY st, sl),"
            " t AS (SELECT st, sum(n) AS n, sum(f) AS f, count(*) AS slots FROM s GROUP BY st)"
            " SELECT s.st, s.sl, s.n, s.f, t.n - s.n, t.f - s.f FROM s JOIN t ON t.st = s.st"
            " WHERE t.slots >= 2 ORDER BY s.st, s.sl");
    std::vector<double> p;
    while (q.Step()) {
      SlotTest t{q.Text(0), q.Text(1), q.Int(2), q.Int(3), q.Int(4), q.Int(5)};
      t.p = FisherGreater(t.fails, t.attempts, t.restFails, t.restAttempts);
      p.push_back(t.p);
      fig.slots.push_back(t);
    }
    // The correction covers the slots of all stations together, and p and fig.slots must stay in
    // the same order for the indexes to match.
    const auto adjusted = Holm(p);
    for (std::size_t i = 0; i < fig.slots.size(); ++i) {
      fig.slots[i].pHolm = adjusted[i];
      fig.slots[i].flagged = adjusted[i] < kAlpha;
    }
  }
  {
    Query q(
        db,
        "SELECT coalesce(image_sha, ''), coalesce(image_fw, ''), coalesce(fw_before, '(unknown)'), count(*),"
        " sum(outcome='pass') FROM sel WHERE outcome <> 'in_flight' AND image_sha IS NOT NULL"
        " GROUP BY 1, 2, 3 ORDER BY 1, 3");
    while (q.Step()) fig.firmware.push_back({q.Text(0), q.Text(1), q.Text(2), q.Int(3), q.Int(4)});
  }
  {
    // Each board's firmware now: the image of its last pass, else what it
    // reported before its last attempt. The newest of a model: the image
    // of the model's last pass.
    Query q(db,
            "SELECT serial, coalesce(product, ''), outcome, coalesce(fw_before, '(unknown)'),"
            " coalesce(image_fw, '') FROM sel WHERE serial IS NOT NULL AND outcome <> 'in_flight'"
            " ORDER BY time_ms, id");
    struct Board {
      std::string product, current;
    };
    std::map<std::string, Board> boards;
    std::map<std::string, std::string> newest;
    std::map<std::string, bool> passedOnce;
    // Rows come oldest first, so each assignment leaves the latest value standing. After a board's
    // first pass, a failed attempt no longer changes its firmware.
    while (q.Step()) {
      const std::string serial = q.Text(0), product = q.Text(1);
      Board& b = boards[serial];
      b.product = product;
      if (q.Text(2) == "pass") {
        b.current = q.Text(4);
        passedOnce[serial] = true;
        newest[product] = q.Text(4);
      } else if (!passedOnce[serial]) {
        b.current = q.Text(3);
      }
    }
    // If board A passes with 1.0 and then board B of the same product with 1.1, A is listed. The
    // test is for a difference from the model's last pass, not for version order; a model without
    // a pass lists no boards.
    for (const auto& [serial, b] : boards) {
      auto it = newest.find(b.product);
      if (it != newest.end() && b.current != it->second) {
        fig.older.push_back({serial, b.product, b.current, it->second});
      }
    }
  }
  // Under a minute between first and last run no rate is given, which also rules out a division by
  // zero. Thirty attempts over 5,400,000 ms are 1.5 hours, so 20 per hour.
  if (fig.firstMs && *fig.lastMs - *fig.firstMs >= 60 * 1000) {
    const double hours = static_cast<double>(*fig.lastMs - *fig.firstMs) / 3600000.0;
    fig.attemptedPerHour = static_cast<double>(fig.total.attempted) / hours;
    fig.passedPerHour = static_cast<double>(fig.total.passed) / hours;
  }
  {
    Query q(db, "SELECT write_s FROM sel WHERE write_s IS NOT NULL ORDER BY write_s");
    std::vector<double> w;
    while (q.Step()) w.push_back(q.Real(0));
    // The query's sorting makes front the minimum and back the maximum. An even count takes the
    // mean of the middle two: 2, 3, 5, 9 gives 4.
    if (!w.empty()) {
      const std::size_t n = w.size();
      fig.writes = {static_cast<std::int64_t>(n), w.front(), n % 2 ? w[n / 2] : (w[n / 2 - 1] + w[n / 2]) / 2,
                    w.back()};
    }
  }
  return fig;
}

}  // namespace report
