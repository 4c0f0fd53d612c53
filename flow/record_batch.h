// Group commit of the records of runs that end (or start) together: their
// result lines go to the result log in one write, their journal records to
// the journal in one append, each with one flush, instead of one locked
// write and one flush per run, one run after another.
//
// A caller hands the committer its requests and waits until they are on
// disk (or have failed). The first caller to find no batch being written
// writes one at once, its own and whatever else is waiting (it leads);
// callers that come while a batch is being written wait, and the first of
// them to wake writes all of theirs as the next batch. So a lone run writes
// at once, with no timer and no pause of its own, and a run waits at most
// for the batch in progress and its own. Requests are written in the order
// they were handed over; nobody is told a record was written before it
// reached the disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "flow/record.h"
#include "flow/record_json.h"
#include "station/journal.h"

namespace flow {

// One run's record for the committer, and what became of it.
struct RecordRequest {
  JournalRecord kind = JournalRecord::Final;
  // The record. Written back: with `resultLine`, logKey, logWritten and
  // logProblem; with `systemLog`, systemJournalWritten and
  // systemJournalProblem; timeUtcMs where it was unset.
  RunRecord record;
  // The run's result line (record.passed) goes to the result log first,
  // and its key into the journal's record.
  bool resultLine = false;
  // The record goes to the system's log (flow/system_journal.h) before
  // the journal, waited for, so that the journal's record says whether it
  // arrived.
  bool systemLog = false;
  std::string journalPath;   // empty: no journal
  bool journalOnly = false;  // AppendRunRecord's
  // After the record: whether the result log could take a line now
  // (platform::ProfileWriteProblem), asked once for the whole batch.
  bool checkLog = false;

  bool journalWritten = false;
  std::string journalProblem;
  std::optional<std::string> logProblem;  // checkLog's finding
};

// Writes `batch` now, in its order: every result line in one write of the
// log (WriteTestLogLines), the system log's entries all posted and then
// waited for, the journal records in one append per journal
// (AppendRunRecordLines), then the log check. What one run alone would
// have written, for each of them.
void WriteRecordBatch(const std::vector<RecordRequest*>& batch);

class RecordCommitter {
 public:
  // Hands over `requests` (together, in their order) and returns once they
  // are written or have failed, their members filled in.
  void Commit(const std::vector<RecordRequest*>& requests);
  void Commit(RecordRequest& request) { Commit(std::vector<RecordRequest*>{&request}); }

  // Requests handed over and not yet taken into a batch.
  std::size_t Waiting();

  // Calls `write` for each batch instead of WriteRecordBatch (tests).
  using Writer = void (*)(const std::vector<RecordRequest*>&);
  explicit RecordCommitter(Writer write = WriteRecordBatch) : m_write(write) {}

 private:
  Writer m_write;
  std::mutex m_mutex;
  std::condition_variable m_written;
  std::vector<RecordRequest*> m_pending;
  std::uint64_t m_handedOver = 0;  // requests handed over so far
  std::uint64_t m_done = 0;        // of those, the ones written (a prefix: batches go in order)
  bool m_leading = false;          // a batch is being written
};

// The process's committers: one for the records appended before a run's
// first packet, one for the records of its end, so that a started record
// never waits behind a batch of ends (their result lines, the system log's
// wait), only for the log's lock while one write of theirs is flushed.
RecordCommitter& StartedRecords();
RecordCommitter& EndRecords();

}  // namespace flow
