// Group commit of run records: callers that hand records over while a
// batch is being written are written together as the next batch, in the
// order they came, and none returns before its batch was written; a batch
// writes what the runs one after another would have written.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flow/record_batch.h"
#include "platform_profile_test_util.h"
#include "station/paths.h"
#include "station/result_log.h"
#include "tests/system_log_double.h"

using flow::JournalLogKey;
using flow::RecordCommitter;
using flow::RecordRequest;
using flow::RunRecordJson;
using flow::WriteRecordBatch;

namespace {

// What the test writer saw: each batch's run ids, and the events in order.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  bool gateOpen = false;
  bool firstInside = false;
  std::vector<std::vector<std::string>> batches;
  std::vector<std::string> events;

  void Event(const std::string& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
  }
};
Seen* g_seen = nullptr;

// Holds the first batch until the gate opens; marks every request written.
void GatedWriter(const std::vector<RecordRequest*>& batch) {
  std::unique_lock lock(g_seen->mutex);
  std::vector<std::string> ids;
  for (RecordRequest* r : batch) ids.push_back(r->record.runId);
  const bool first = g_seen->batches.empty();
  g_seen->batches.push_back(ids);
  if (first) {
    g_seen->firstInside = true;
    g_seen->changed.notify_all();
    g_seen->changed.wait(lock, [] { return g_seen->gateOpen; });
  }
  for (RecordRequest* r : batch) {
    r->journalWritten = true;
    g_seen->events.push_back("written " + r->record.runId);
  }
}

RecordRequest Request(const std::string& runId) {
  RecordRequest r;
  r.record.runId = runId;
  return r;
}

TEST(RecordCommitterTest, CallersWaitingForABatchAreTheNextBatchInOrder) {
  Seen seen;
  g_seen = &seen;
  RecordCommitter committer(GatedWriter);
  RecordRequest a = Request("a");
  std::thread leader([&] {
    committer.Commit(a);
    seen.Event("returned a");
  });
  {
    std::unique_lock lock(seen.mutex);
    seen.changed.wait(lock, [&] { return seen.firstInside; });
  }
  // While "a" is being written: "b" alone, then "c" and "d" handed over
  // together, each once the one before is waiting.
  RecordRequest b = Request("b"), c = Request("c"), d = Request("d");
  std::thread tb([&] {
    committer.Commit(b);
    seen.Event("returned b");
  });
  while (committer.Waiting() < 1) std::this_thread::yield();
  std::thread tcd([&] {
    committer.Commit({&c, &d});
    seen.Event("returned c d");
  });
  while (committer.Waiting() < 3) std::this_thread::yield();
  {
    std::lock_guard lock(seen.mutex);
    seen.gateOpen = true;
    seen.changed.notify_all();
  }
  leader.join();
  tb.join();
  tcd.join();
  g_seen = nullptr;

  ASSERT_EQ(seen.batches.size(), 2u);
  EXPECT_EQ(seen.batches[0], std::vector<std::string>{"a"});
  EXPECT_EQ(seen.batches[1], (std::vector<std::string>{"b", "c", "d"}));
  // Nobody returns before its records were written.
  auto at = [&](const std::string& e) {
    for (std::size_t i = 0; i < seen.events.size(); ++i)
      if (seen.events[i] == e) return static_cast<int>(i);
    return -1;
  };
  for (const char* id : {"a", "b", "c", "d"}) ASSERT_GE(at(std::string("written ") + id), 0) << id;
  EXPECT_LT(at("written a"), at("returned a"));
  EXPECT_LT(at("written b"), at("returned b"));
  EXPECT_LT(at("written d"), at("returned c d"));
  for (RecordRequest* r : {&a, &b, &c, &d}) EXPECT_TRUE(r->journalWritten);
}

// A lone caller leads at once: its batch is itself.
TEST(RecordCommitterTest, ALoneCallerIsItsOwnBatch) {
  Seen seen;
  seen.gateOpen = true;
  g_seen = &seen;
  RecordCommitter committer(GatedWriter);
  for (const char* id : {"x", "y"}) {
    RecordRequest r = Request(id);
    committer.Commit(r);
    EXPECT_TRUE(r.journalWritten);
  }
  g_seen = nullptr;
  EXPECT_EQ(seen.batches, (std::vector<std::vector<std::string>>{{"x"}, {"y"}}));
}

class RecordBatchFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    DerivePaths(dir.File("fwupgrade-cli"));
    journal = DefaultJournalPath();
  }
  std::vector<std::string> JournalLines() const {
    std::vector<std::string> lines;
    std::istringstream in(fwtest::ReadFile(journal));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  RecordRequest Final(const std::string& runId, bool passed) const {
    RecordRequest r;
    r.record.runId = runId;
    r.record.passed = passed;
    r.record.timeUtcMs = 1304928942000;
    r.resultLine = true;
    r.systemLog = true;
    r.journalPath = journal;
    return r;
  }
  fwtest::TempDir dir;
  std::string journal;
  fwtest::SystemLogDouble systemLog;
};

// Three ends as one batch: three result lines with keys of their own, in
// order; three journal records, each naming its line's key and the system
// log's copy it got.
TEST_F(RecordBatchFilesTest, EachRecordGetsItsOwnLineAndKey) {
  std::vector<RecordRequest> requests = {Final("r1", true), Final("r2", false), Final("r3", true)};
  std::vector<RecordRequest*> batch;
  for (RecordRequest& r : requests) batch.push_back(&r);
  WriteRecordBatch(batch);

  const std::string log = fwtest::ReadFile(g_strLogPath);
  std::vector<std::string> keys;
  for (const RecordRequest& r : requests) {
    ASSERT_TRUE(r.record.logWritten) << r.record.logProblem;
    ASSERT_TRUE(r.record.logKey.has_value());
    keys.push_back(*r.record.logKey);
    EXPECT_TRUE(r.journalWritten) << r.journalProblem;
    EXPECT_EQ(r.record.systemJournalWritten, true);
  }
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_NE(keys[1], keys[2]);
  EXPECT_NE(keys[0], keys[2]);
  const std::size_t first = log.find(keys[0] + "= Pass");
  const std::size_t second = log.find(keys[1] + "= Fail");
  const std::size_t third = log.find(keys[2] + "= Pass");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);

  const std::vector<std::string> lines = JournalLines();
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], RunRecordJson(requests[i].record).Text());
    EXPECT_NE(lines[i].find("\"log_key\":\"" + JournalLogKey(keys[i]) + "\""), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("\"system_journal_written\":true"), std::string::npos) << lines[i];
  }
  EXPECT_EQ(systemLog.Entries().size(), 3u);
  EXPECT_EQ(g_nExitCode, 0);  // the last one's
}

// Records for two journals: each journal gets its own in order; a journal
// that cannot be written fails its records only.
TEST_F(RecordBatchFilesTest, EachJournalGetsItsOwnRecords) {
  const std::string other = dir.File("other-runs.jsonl");
  RecordRequest a = Final("a", true), b = Final("b", true), c = Final("c", true), d = Final("d", true);
  b.journalPath = other;
  c.journalPath = dir.File("missing-folder/runs.jsonl");
  d.journalPath = other;
  WriteRecordBatch({&a, &b, &c, &d});
  EXPECT_TRUE(a.journalWritten);
  EXPECT_TRUE(b.journalWritten);
  EXPECT_FALSE(c.journalWritten);
  EXPECT_FALSE(c.journalProblem.empty());
  EXPECT_TRUE(d.journalWritten);
  EXPECT_EQ(fwtest::ReadFile(journal), RunRecordJson(a.record).Text() + "\n");
  EXPECT_EQ(fwtest::ReadFile(other),
            RunRecordJson(b.record).Text() + "\n" + RunRecordJson(d.record).Text() + "\n");
}

}  // namespace
