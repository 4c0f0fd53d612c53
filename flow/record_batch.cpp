#include "flow/record_batch.h"

#include <utility>

#include "flow/system_journal.h"
#include "platform/profile.h"
#include "platform/system_log.h"
#include "station/paths.h"
#include "station/result_log.h"

namespace flow {
namespace {

void WriteResultLines(const std::vector<RecordRequest*>& batch) {
  std::vector<RecordRequest*> asked;
  std::vector<TestLogResult> results;
  for (RecordRequest* r : batch) {
    if (!r->resultLine) continue;
    asked.push_back(r);
    results.push_back({"FW_Upgrade", r->record.passed ? 1 : 0});
  }
  if (asked.empty()) return;
  std::vector<TestLogWritten> written = WriteTestLogLines(results);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    RunRecord& record = asked[i]->record;
    record.logWritten = written[i].key.has_value();
    record.logKey = std::move(written[i].key);
    if (!record.logWritten) record.logProblem = std::move(written[i].whyNot);
  }
}

// Every entry posted first, then each waited for: the sender thread sends
// them one after another meanwhile.
void SendToSystemLog(const std::vector<RecordRequest*>& batch) {
  std::vector<std::pair<RecordRequest*, platform::SystemLogTicketPtr>> posted;
  for (RecordRequest* r : batch) {
    if (!r->systemLog) continue;
    // The copy sent says it arrived: it exists only where it did.
    r->record.systemJournalWritten = true;
    try {
      posted.emplace_back(r, platform::PostToSystemLog(SystemJournalEntry(r->record, r->kind)));
    } catch (...) {  // out of memory
      r->record.systemJournalWritten = false;
      r->record.systemJournalProblem = "out of memory";
    }
  }
  for (auto& [r, ticket] : posted) {
    const platform::SystemLogResult result = platform::WaitForSystemLog(ticket, kSystemJournalWait);
    r->record.systemJournalWritten = result.Written();
    r->record.systemJournalProblem = result.problem;
  }
}

// The records of each journal in one append, the journals in the order
// their first record came.
void AppendToJournals(const std::vector<RecordRequest*>& batch) {
  std::vector<bool> done(batch.size(), false);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (done[i]) continue;
    std::vector<RecordRequest*> group;
    std::string lines;
    for (std::size_t j = i; j < batch.size(); ++j) {
      if (done[j] || batch[j]->journalPath != batch[i]->journalPath ||
          batch[j]->journalOnly != batch[i]->journalOnly)
        continue;
      done[j] = true;
      group.push_back(batch[j]);
      lines += RunRecordJson(batch[j]->record, batch[j]->kind).Text() + "\n";
    }
    std::string whyNot;
    const bool written = AppendRunRecordLines(lines, batch[i]->journalPath, &whyNot, batch[i]->journalOnly);
    for (RecordRequest* r : group) {
      r->journalWritten = written;
      r->journalProblem = written ? std::string() : whyNot;
    }
  }
}

void CheckLog(const std::vector<RecordRequest*>& batch) {
  bool asked = false;
  for (const RecordRequest* r : batch) asked |= r->checkLog;
  if (!asked) return;
  const std::optional<std::string> problem = platform::ProfileWriteProblem(g_strLogPath);
  for (RecordRequest* r : batch) {
    if (r->checkLog) r->logProblem = problem;
  }
}

}  // namespace

void WriteRecordBatch(const std::vector<RecordRequest*>& batch) {
  // One time for the file's copy and the system log's, so they are the same line.
  for (RecordRequest* r : batch) {
    if (!r->record.timeUtcMs) r->record.timeUtcMs = CurrentUtcMs();
  }
  // The result lines first: they are what a station trusts.
  WriteResultLines(batch);
  SendToSystemLog(batch);
  AppendToJournals(batch);
  CheckLog(batch);
}

void RecordCommitter::Commit(const std::vector<RecordRequest*>& requests) {
  std::unique_lock lock(m_mutex);
  m_pending.insert(m_pending.end(), requests.begin(), requests.end());
  m_handedOver += requests.size();
  const std::uint64_t mine = m_handedOver;
  while (m_done < mine) {
    if (m_leading) {
      m_written.wait(lock);
      continue;
    }
    // Lead: write everything waiting as one batch.
    m_leading = true;
    std::vector<RecordRequest*> batch;
    batch.swap(m_pending);
    const std::uint64_t upTo = m_handedOver;
    lock.unlock();
    try {
      m_write(batch);
    } catch (...) {  // out of memory: what was not written says so
      for (RecordRequest* r : batch) {
        if (!r->journalWritten && r->journalProblem.empty()) r->journalProblem = "out of memory";
      }
    }
    lock.lock();
    m_done = upTo;
    m_leading = false;
    m_written.notify_all();
  }
}

std::size_t RecordCommitter::Waiting() {
  std::lock_guard lock(m_mutex);
  return m_pending.size();
}

RecordCommitter& StartedRecords() {
  static RecordCommitter committer;
  return committer;
}

RecordCommitter& EndRecords() {
  static RecordCommitter committer;
  return committer;
}

}  // namespace flow
