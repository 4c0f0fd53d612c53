// The run of the upgrade core over the in-process controller host: what
// its observer is told, in which order and on which thread, for a pass, a
// gate that consents or refuses, a stop asked for before the write and no
// controller at all; and --all's runner, whose observer is told everything
// on the thread that runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulator/controller_model.h"
#include "emulator/in_process_hid.h"
#include "flow/all.h"
#include "flow/run.h"
#include "platform/exepath.h"
#include "platform/hid.h"
#include "platform/sleep.h"
#include "station/paths.h"

namespace {

// Writes down what it is told, in order: the steps ("+identify",
// "-identify", "-gate!" for one that did not pass), one "progress" for a
// stretch of packets, "end"; and the packets themselves with the thread
// that told them.
class Seen : public flow::RunObserver {
 public:
  void OnStep(flow::Run&, flow::Step step) override { Add(std::string("+") + flow::StepName(step)); }
  void OnStepDone(flow::Run&, flow::Step step, const flow::Outcome& outcome, const RunRecord&) override {
    Add(std::string("-") + flow::StepName(step) + (outcome.Passed() ? "" : "!"));
  }
  void OnProgress(flow::Run&, int written, int total) override {
    std::lock_guard lock(m_mutex);
    if (events.empty() || events.back() != "progress") events.push_back("progress");
    packets.push_back(written);
    totals.push_back(total);
    progressThreads.push_back(std::this_thread::get_id());
  }
  void OnEnd(flow::Run&, const RunRecord& r, bool) override {
    Add("end");
    std::lock_guard lock(m_mutex);
    record = r;
  }

  std::vector<std::string> events;
  std::vector<int> packets;
  std::vector<int> totals;
  std::vector<std::thread::id> progressThreads;
  RunRecord record;

 private:
  void Add(const std::string& e) {
    std::lock_guard lock(m_mutex);
    events.push_back(e);
  }
  std::mutex m_mutex;
};

bool Wrote(const emu::ControllerModel& model) {
  for (const emu::Exchange& x : model.Record())
    if (x.reportId == 13) return true;
  return false;
}

class FlowRunTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::SetSleepHook([](unsigned) {});
    DerivePaths(platform::ExecutablePath());
    std::filesystem::remove(g_strLogPath);
    std::filesystem::remove(DefaultJournalPath());
    m_hid = std::make_unique<emu::InProcessHid>();
    platform::SetHid(m_hid.get());
  }
  void TearDown() override {
    platform::SetHid(nullptr);
    platform::SetSleepHook({});
  }

  std::shared_ptr<emu::ControllerModel> AddController(const std::string& path) {
    emu::ControllerConfig config;
    config.configBlock.resize(0x200);
    auto model = std::make_shared<emu::ControllerModel>(config, emu::FaultConfig{});
    m_hid->AddController(path, model);
    return model;
  }

  static flow::Plan PlanOf(const flow::BeforeWriteGate& gate, const flow::StopRule& stop) {
    flow::Plan plan;
    plan.settings.journalPath = DefaultJournalPath();
    plan.beforeWrite = gate;
    plan.stop = stop;
    return plan;
  }

  std::unique_ptr<emu::InProcessHid> m_hid;
};

// A refusal a gate hook supplies: its own message and detail.
flow::Outcome Refusal() {
  flow::Outcome o;
  o.failure = flow::Failure::NotApproved;
  o.message = "The test executive did not pass this board";
  o.detail = "gate: exit 3";
  return o;
}

TEST_F(FlowRunTest, TheObserverIsToldEveryStepInOrder) {
  const std::vector<std::string> checks = {
      "+select",      "-select",      "+identify",    "-identify",    "+load_image",    "-load_image",
      "+check_image", "-check_image", "+check_model", "-check_model", "+check_version", "-check_version"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = checks;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const std::vector<std::string> write = {"+write", "progress", "-write", "end"};
  struct Case {
    const char* name;
    bool controller;
    std::optional<bool> gateConsents;  // nullopt: no gate
    bool stop;
    std::vector<std::string> events;
    const char* error;
    const char* detail;
  };
  std::vector<std::string> gateThenWrite = {"+gate", "-gate"};
  gateThenWrite.insert(gateThenWrite.end(), write.begin(), write.end());
  const std::vector<Case> cases = {
      {"pass without a gate", true, std::nullopt, false, with(write), "", ""},
      {"a gate that consents", true, true, false, with(gateThenWrite), "", ""},
      {"a gate that refuses", true, false, false, with({"+gate", "-gate!", "end"}), "image_not_approved",
       "gate: exit 3"},
      {"a stop before the write", true, std::nullopt, true, with({"end"}), "interrupted", "SIGTERM"},
      {"a stop after the gate consents", true, true, true, with({"+gate", "-gate", "end"}), "interrupted",
       "SIGTERM"},
      {"no controller", false, true, false, {"+select", "-select!", "end"}, "no_controller", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::shared_ptr<emu::ControllerModel> model;
    if (c.controller) model = AddController("/dev/hidraw0");
    std::vector<std::string> gateSaw;  // what the gate was shown
    flow::BeforeWriteGate gate;
    if (c.gateConsents) {
      const bool consents = *c.gateConsents;
      gate = [&gateSaw, consents](const RunRecord& r) -> std::optional<flow::Outcome> {
        gateSaw.push_back(r.controller ? r.controller->path : "");
        gateSaw.push_back(r.versionCheck ? "version checked" : "version not checked");
        if (consents) return std::nullopt;
        return Refusal();
      };
    }
    flow::StopRule stop;
    if (c.stop) stop = [] { return std::optional<std::string>("SIGTERM"); };
    Seen seen;
    {
      flow::Run run(PlanOf(gate, stop), seen);
      EXPECT_EQ(run.Execute(flow::SelectionRequest{}), flow::RunEnd::Ended);
      EXPECT_FALSE(run.Finish()) << "a run ends once";
    }
    EXPECT_EQ(seen.events, c.events);
    const RunRecord& r = seen.record;
    EXPECT_EQ(r.error, c.error);
    if (*c.detail) {
      EXPECT_EQ(r.detail, c.detail);
    }
    if (std::string(c.error) == "image_not_approved") {
      EXPECT_EQ(r.message, Refusal().message);
    }
    if (c.gateConsents && c.controller) {
      // After every check and the station's policy, before the write.
      EXPECT_EQ(gateSaw, (std::vector<std::string>{"/dev/hidraw0", "version checked"}));
    }
    if (!model) continue;
    EXPECT_EQ(Wrote(*model), r.passed) << "written exactly when the run passed";
    EXPECT_TRUE(m_hid->LockedPaths().empty()) << "the lock is released at the end";
    if (!r.passed) {
      EXPECT_TRUE(seen.packets.empty());
      continue;
    }
    // Every packet the controller took was told, in order, from the thread
    // that wrote (not this one), the last one the total.
    ASSERT_EQ(seen.packets.size(), 384u);
    for (std::size_t i = 0; i < seen.packets.size(); ++i) {
      EXPECT_EQ(seen.packets[i], static_cast<int>(i) + 1);
      EXPECT_EQ(seen.totals[i], 384);
      EXPECT_NE(seen.progressThreads[i], std::this_thread::get_id());
    }
    EXPECT_EQ(r.packetsWritten, 384);
  }
}

// --all's runner: the boards' events reach its observer on the thread that
// runs it, each board's in its order (identified, packets, done, ended),
// and the report comes last with one record per board in the order chosen.
class FixtureSeen : public flow::AllObserver {
 public:
  FixtureSeen() : m_lead(*this) {}
  flow::RunObserver& Lead() override { return m_lead; }
  void OnBoards(const std::vector<flow::AllBoard>& boards) override {
    Note(-1, "boards " + std::to_string(boards.size()));
  }
  void OnBoardStepDone(int board, flow::Step step, const flow::Outcome& o, const RunRecord&) override {
    Note(board, std::string(flow::StepName(step)) + (o.Passed() ? "" : "!"));
  }
  void OnBoardProgress(int board, int written, int total) override {
    ++packets[board];
    if (written == total) Note(board, "all packets");
  }
  void OnBoardDone(int board, const flow::Outcome&, bool) override { Note(board, "done"); }
  void OnBoardEnd(int board, const RunRecord& r, bool) override { Note(board, r.passed ? "pass" : "fail"); }
  void OnReport(const flow::AllReport& report) override {
    Note(-1, "report " + std::to_string(report.passed) + " of " + std::to_string(report.total));
    for (const RunRecord& r : report.records) order.push_back(r.controller ? r.controller->path : "");
  }

  std::thread::id caller = std::this_thread::get_id();
  bool otherThread = false;
  std::vector<std::string> all;  // every event, in order
  std::vector<std::vector<std::string>> byBoard = std::vector<std::vector<std::string>>(2);
  int packets[2] = {0, 0};
  std::vector<std::string> order;

 private:
  void Note(int board, const std::string& what) {
    otherThread |= std::this_thread::get_id() != caller;
    all.push_back(what);
    if (board >= 0) byBoard[static_cast<std::size_t>(board)].push_back(what);
  }
  // The lead run: the fixture as a whole, which loads and checks the image.
  struct LeadSeen : flow::RunObserver {
    explicit LeadSeen(FixtureSeen& to) : seen(to) {}
    void OnStep(flow::Run&, flow::Step step) override {
      seen.Note(-1, std::string("lead +") + flow::StepName(step));
    }
    void OnStepDone(flow::Run&, flow::Step step, const flow::Outcome& o, const RunRecord& r) override {
      seen.Note(-1, std::string("lead -") + flow::StepName(step) + (o.Passed() ? "" : "!") +
                        (r.image ? " with an image" : ""));
    }
    FixtureSeen& seen;
  } m_lead;
};

TEST_F(FlowRunTest, AFixturesEventsComeOnTheRunnersThreadInEachBoardsOrder) {
  auto a = AddController("/dev/hidraw0");
  auto b = AddController("/dev/hidraw1");
  FixtureSeen seen;
  flow::AllPlan plan;
  plan.settings.journalPath = DefaultJournalPath();
  plan.request.all = true;
  // The second board's gate refuses it: the other is written all the same.
  plan.beforeWrite = [](const RunRecord& r) -> std::optional<flow::Outcome> {
    if (r.controller && r.controller->path == "/dev/hidraw1") return Refusal();
    return std::nullopt;
  };
  flow::AllRun all(std::move(plan), seen);
  EXPECT_EQ(all.Execute(), flow::RunEnd::Ended);
  EXPECT_FALSE(seen.otherThread) << "an event came on a board's worker";
  ASSERT_GE(seen.all.size(), 5u);
  // The image is loaded and checked once, by the lead run, whose record
  // names none (each board's does), before the boards start.
  EXPECT_EQ(std::vector<std::string>(seen.all.begin(), seen.all.begin() + 5),
            (std::vector<std::string>{"lead +load_image", "lead -load_image", "lead +check_image",
                                      "lead -check_image", "boards 2"}));
  EXPECT_EQ(seen.all.back(), "report 1 of 2");
  EXPECT_EQ(seen.byBoard[0], (std::vector<std::string>{"identify", "check_model", "check_version", "gate",
                                                       "all packets", "write", "done", "pass"}));
  EXPECT_EQ(seen.byBoard[1],
            (std::vector<std::string>{"identify", "check_model", "check_version", "gate!", "done", "fail"}));
  EXPECT_EQ(seen.packets[0], 384);
  EXPECT_EQ(seen.packets[1], 0);
  EXPECT_TRUE(Wrote(*a));
  EXPECT_FALSE(Wrote(*b)) << "a board its gate refused was written";
  EXPECT_EQ(seen.order, (std::vector<std::string>{"/dev/hidraw0", "/dev/hidraw1"}));
}

}  // namespace
