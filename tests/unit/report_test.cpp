// fwupgrade-report's parts: the times of the command line, the slot test's
// statistics, the escapes of each form, how the store joins records, and
// which connection strings --db takes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "report/database.h"
#include "report/figures.h"
#include "report/options.h"
#include "report/render.h"
#include "report/store.h"

namespace report {
namespace {

class BerlinTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    m_saved = tz ? tz : "";
    m_had = tz != nullptr;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    if (m_had) {
      setenv("TZ", m_saved.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string m_saved;
  bool m_had = false;
};

TEST_F(BerlinTime, TimesOfTheCommandLine) {
  struct Case {
    const char* text;
    const char* utc;  // nullptr: refused
  };
  const Case cases[] = {
      {"2027-03-01T06:00:00Z", "2027-03-01T06:00:00.000Z"},
      {"2027-03-01 06:00Z", "2027-03-01T06:00:00.000Z"},
      {"2027-03-01T06:00:00.25+01:00", "2027-03-01T05:00:00.250Z"},
      {"2027-03-01T06:00-0130", "2027-03-01T07:30:00.000Z"},
      {"2027-03-01", "2027-02-28T23:00:00.000Z"},           // local midnight, CET
      {"2027-07-01T12:00", "2027-07-01T10:00:00.000Z"},     // CEST
      {"2027-03-28T01:59:59", "2027-03-28T00:59:59.000Z"},  // the last second of CET
      {"2027-03-28T03:00", "2027-03-28T01:00:00.000Z"},     // the first of CEST
      {"2027-03-28T02:30", nullptr},                        // the skipped hour
      {"2027-10-31T02:30", "2027-10-31T00:30:00.000Z"},     // repeated: the first
      {"2028-02-29T00:00Z", "2028-02-29T00:00:00.000Z"},
      {"2027-02-29T00:00Z", nullptr},
      {"2027-04-31", nullptr},
      {"2027-03-01T24:00Z", nullptr},
      {"2027-03-01T06:00+25:00", nullptr},
      {"2027-03-01T06:00Zjunk", nullptr},
      {"2027-3-1", nullptr},
      {"", nullptr},
      {"yesterday", nullptr},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto t = ParseTime(c.text, error);
    if (c.utc) {
      ASSERT_TRUE(t) << c.text << ": " << error;
      EXPECT_EQ(UtcTime(*t), c.utc) << c.text;
    } else {
      EXPECT_FALSE(t) << c.text << " read as " << UtcTime(*t);
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
}

TEST(ReportTime, RecordTimesOnlyInTheJournalsForm) {
  EXPECT_EQ(ParseRecordTime("2027-01-02T21:52:19.049Z"), 1798926739049);
  EXPECT_EQ(UtcTime(1798926739049), "2027-01-02T21:52:19.049Z");
  EXPECT_EQ(UtcTime(-1), "1969-12-31T23:59:59.999Z");
  for (const char* bad : {"2027-01-02T21:52:19Z", "2027-01-02 21:52:19.049Z", "2027-13-02T21:52:19.049Z",
                          "2027-01-02T21:52:19.049+01:00", ""}) {
    EXPECT_FALSE(ParseRecordTime(bad)) << bad;
  }
}

TEST(ReportStatistics, FisherOneSidedAgainstHandComputedValues) {
  struct Case {
    std::int64_t a, n1, b, n2;
    double p;
  };
  const Case cases[] = {
      {3, 3, 0, 3, 1.0 / 20},              // C(3,3)C(3,0)/C(6,3)
      {0, 3, 3, 3, 1.0},                   // fewer fails than the rest: nothing to flag
      {2, 4, 1, 4, (6.0 * 4 + 4.0) / 56},  // P(X>=2), X ~ H(8, 3, 4)
      {0, 10, 0, 10, 1.0},                 // no failures anywhere
      {1, 1, 0, 0, 1.0},                   // a station of one attempt
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(FisherGreater(c.a, c.n1, c.b, c.n2), c.p, 1e-12)
        << c.a << "/" << c.n1 << " vs " << c.b << "/" << c.n2;
  }
  // Large counts stay finite and ordered: 30 of 250 against 13 of 750.
  const double p = FisherGreater(30, 250, 13, 750);
  EXPECT_GT(p, 0);
  EXPECT_LT(p, 1e-8);
}

TEST(ReportStatistics, HolmStepsDownAndKeepsTheOrder) {
  const auto h = Holm({0.01, 0.04, 0.03, 0.005});
  ASSERT_EQ(h.size(), 4u);
  EXPECT_DOUBLE_EQ(h[3], 0.02);  // 4 x 0.005
  EXPECT_DOUBLE_EQ(h[0], 0.03);  // 3 x 0.01
  EXPECT_DOUBLE_EQ(h[2], 0.06);  // 2 x 0.03
  EXPECT_DOUBLE_EQ(h[1], 0.06);  // 1 x 0.04, raised to the step before it
  EXPECT_DOUBLE_EQ(Holm({0.9, 0.8})[0], 1.0);
  EXPECT_TRUE(Holm({}).empty());
}

TEST(ReportEscapes, EachFormItsOwnSafeText) {
  struct Case {
    const char* in;
    const char* html;
    const char* csv;
  };
  const Case cases[] = {
      {"SN1", "SN1", "SN1"},
      {"<script>&\"'", "&lt;script&gt;&amp;&quot;&#39;", "\"<script>&\"\"'\""},
      {"=SUM(A1)", "=SUM(A1)", "'=SUM(A1)"},
      {"-1+1", "-1+1", "'-1+1"},
      {"@x", "@x", "'@x"},
      {"a,b", "a,b", "\"a,b\""},
      {"two\nlines", "two\\x0Alines", "\"two\nlines\""},
      {"\x1b[31m\xff", "\\x1B[31m\\xFF", "\x1b[31m\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HtmlText(c.in), c.html) << c.in;
    EXPECT_EQ(CsvField(c.in), c.csv) << c.in;
  }
}

std::string Rec(const std::string& kind, const std::string& id, const std::string& time,
                const std::string& port, const std::string& result = "null", const std::string& extra = "") {
  return R"({"schema":1,"record":")" + kind + R"(","run_id":")" + id + R"(","time":")" + time +
         R"(","host":"pc","user":"op","tags":{"station":"s1"},"controller":{"serial":"S)" + id +
         R"(","port":")" + port + R"(","slot":null},"image":{"sha256":"ab","firmware":" 1.0"},"result":)" +
         result +
         R"(,"error":null,"detail":null,"packets_written":0,"packets_total":384,"write_duration_s":null)" +
         extra + "}";
}

TEST(ReportStore, AStartedRunIsHalfWrittenOnlyOnceItCannotStillBeGoing) {
  Store store;
  store.LoadText("j", Rec("started", "a", "2027-05-01T12:00:00.000Z", "1-1") + "\n" +
                          Rec("started", "b", "2027-05-01T12:00:00.000Z", "1-2") + "\n" +
                          Rec("started", "c", "2027-05-01T12:01:00.000Z", "1-2") + "\n" +
                          // A run with two finals counts once, by the last.
                          Rec("final", "d", "2027-05-01T12:02:00.000Z", "1-3", "\"fail\"") + "\n" +
                          Rec("final", "d", "2027-05-01T12:02:01.000Z", "1-3", "\"pass\"") + "\n");
  struct Case {
    const char* now;
    std::int64_t half, inFlight;
  };
  // b is followed on its port by c at once; a only once 15 minutes pass.
  for (const Case& c : {Case{"2027-05-01T12:05:00Z", 1, 2}, Case{"2027-05-01T12:16:00Z", 2, 1},
                        Case{"2027-05-01T12:17:00Z", 3, 0}}) {
    std::string e;
    store.BuildRuns(*ParseTime(c.now, e));
    Options o;
    const auto f = Compute(store, o);
    EXPECT_EQ(f.total.halfWritten, c.half) << c.now;
    EXPECT_EQ(f.inFlight, c.inFlight) << c.now;
    EXPECT_EQ(f.total.passed, 1) << c.now;
    EXPECT_EQ(f.total.attempted, 1 + c.half) << c.now;
  }
}

TEST(ReportStore, MalformedLinesAreNamedAndTheRestLoaded) {
  Store store;
  store.LoadText("j",
                 "{\n" + Rec("final", "x", "2027-05-01T12:00:00.000Z", "1", "\"pass\"") +
                     "\r\n\n[]\n{\"schema\":1,\"record\":\"final\",\"run_id\":\"y\",\"time\":\"2027\"}\n");
  EXPECT_EQ(store.Records(), 1u);
  ASSERT_EQ(store.malformed().count, 3u);
  EXPECT_EQ(store.malformed().first[0], "j:1: not JSON");
  EXPECT_EQ(store.malformed().first[1], "j:4: not a JSON object");
  EXPECT_EQ(store.malformed().first[2], "j:5: no time of the journal's form");
}

// The window's logged record (its result line's key, after its final
// record) is a journal line, not a malformed one, and not a run; a record
// kind the journal does not write is named.
TEST(ReportStore, ALoggedRecordIsNoRunAndNoError) {
  Store store;
  store.LoadText(
      "j",
      Rec("final", "w", "2027-05-01T12:00:00.000Z", "1-1", "\"pass\"") + "\n" +
          "{\"schema\":1,\"record\":\"logged\",\"run_id\":\"w\",\"time\":\"2027-05-01T12:00:05.000Z\","
          "\"version\":\"1\",\"front_end\":\"window\",\"log_key\":\"FW_Upgrade_x\",\"log_written\":true}\n" +
          Rec("other", "z", "2027-05-01T12:00:00.000Z", "1-1") + "\n");
  EXPECT_EQ(store.Records(), 1u);
  ASSERT_EQ(store.malformed().count, 1u);
  EXPECT_EQ(store.malformed().first[0], "j:3: record is neither started, final nor logged");
}

// A password is refused in every form libpq reads it from a connection
// string; a connection without one is taken, and so is one libpq cannot
// read refused for that. No connection is made.
TEST(ReportDatabase, AConnectionStringWithAPasswordIsRefused) {
  struct Case {
    const char* args;
    bool accepted;
    const char* says;  // in the refusal
  } cases[] = {
      {"postgresql://line.example/fwupgrade", true, ""},
      {"postgresql://report@line.example:5433/fwupgrade?sslmode=verify-full", true, ""},
      {"postgresql:///fwupgrade?host=/run/postgresql", true, ""},
      {"service=line3", true, ""},
      {"host=line.example dbname=fwupgrade user=report", true, ""},
      {"postgresql://report:secret@line.example/fwupgrade", false, ".pgpass"},
      {"postgresql://line.example/fwupgrade?password=secret", false, ".pgpass"},
      {"host=line.example password=secret", false, "PGSERVICEFILE"},
      {"service=line3 password='a b'", false, ".pgpass"},
      {"colour=blue", false, "not a connection string"},
      {"postgresql://line.example/fwupgrade?colour=blue", false, "not a connection string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto parsed = ParseOptions({"--db", c.args});
    if (c.accepted) {
      EXPECT_EQ(parsed.error, "");
      EXPECT_EQ(parsed.options.db, c.args);
      EXPECT_TRUE(parsed.options.journals.empty());
    } else {
      EXPECT_NE(parsed.error.find(c.says), std::string::npos) << parsed.error;
      // The refusal never repeats the password it refused.
      EXPECT_EQ(parsed.error.find("secret"), std::string::npos) << parsed.error;
    }
  }
}

TEST(ReportDatabase, JournalsOrTheDatabaseOnceNotBoth) {
  EXPECT_NE(ParseOptions({"--db", "service=a", "runs.jsonl"}).error, "");
  EXPECT_NE(ParseOptions({"runs.jsonl", "--db", "service=a"}).error, "");
  EXPECT_NE(ParseOptions({"--db", "service=a", "--db", "service=b"}).error.find("twice"), std::string::npos);
  EXPECT_NE(ParseOptions({"--db"}).error, "");
  EXPECT_NE(ParseOptions({"--db", ""}).error, "");
  EXPECT_NE(ParseOptions({}).error.find("--db"), std::string::npos);
}

// A row of the database is loaded as a journal's line is, and a malformed
// one is named by the table and its id.
TEST(ReportStore, LinesHandedOverOneByOneAreLoadedAsAJournals) {
  Store store;
  store.Begin();
  store.LoadLine(kDatabaseTable, 41, Rec("final", "x", "2027-05-01T12:00:00.000Z", "1", "\"pass\""));
  store.LoadLine(kDatabaseTable, 43, "{\"record\":\"unparsed\",\"line\":\"torn {\"}");
  store.Commit();
  EXPECT_EQ(store.Records(), 1u);
  ASSERT_EQ(store.malformed().count, 1u);
  EXPECT_EQ(store.malformed().first[0], "fwupgrade_record:43: not a record of schema 1 or 2");
}

}  // namespace
}  // namespace report
