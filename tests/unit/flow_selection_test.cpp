// The selection step: which controllers an attempt is for, and the refusal
// rules, as a table over one fixture of three controllers and one that this
// user may not open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "emulator/controller_model.h"
#include "emulator/in_process_hid.h"
#include "flow/outcome.h"
#include "flow/selection.h"
#include "platform/hid.h"

namespace {

// Runs the selection step against an in-process HID host and checks which controllers come back,
// which refusal is given and which interfaces were opened on the way. Two tests are tables whose
// rows become a selection request; the third crosses "only an unopenable controller" or "none"
// with and without --all. The host is process-wide state: each test installs its own before
// selecting and takes it out before that object is destroyed. The host's list of open attempts
// keeps growing, so a check on opening looks only at the entries added since a size noted
// beforehand.
std::shared_ptr<emu::ControllerModel> Model() {
  return std::make_shared<emu::ControllerModel>(emu::ControllerConfig{}, emu::FaultConfig{});
}

// Rows are aggregates, so trailing fields may be left out and take the defaults here: a row that
// stops after its chosen paths expects no refusal, no ambiguity and every interface examined.
struct Case {
  const char* name;
  std::vector<std::string> paths;
  bool first = false;
  bool all = false;
  std::vector<std::string> chosen;  // "" for a selector that matched nothing
  const char* refusal = "";         // the error code of the refusal
  // Neither a choice nor a refusal: a row that sets this expects no chosen paths and an empty
  // error code, so a caller has to look at it separately.
  bool several = false;
  // Found among the interfaces the selectors may name: only those are
  // opened (the others are neither locked nor opened), and only they count.
  // Otherwise every interface is examined.
  std::vector<std::string> narrowedTo = {};
};

TEST(FlowSelectionTest, ChoosesByTheRequestAndRefusesWhatItMust) {
  emu::InProcessHid hid;
  for (const char* path : {"/dev/hidraw0", "/dev/hidraw1", "/dev/hidraw2"}) hid.AddController(path, Model());
  // Present in every row but never counted: the full scan tries to open it, yet the expected count
  // stays 3.
  hid.AddNoAccessController("/dev/hidraw9", 0x5A3C, 0x7C60);
  platform::SetHid(&hid);
  // A udev SYMLINK naming the second controller (Linux: Windows paths of
  // HID interfaces are no file system links).
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "fw_selection_test";
  // A run that was cut short may have left its link behind, and create_symlink throws when the
  // name already exists.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string link = (dir / "touch1").string();
#ifndef _WIN32
  // The target need not exist on the machine running the test; a symbolic link may dangle.
  std::filesystem::create_symlink("/dev/hidraw1", link);
  // Serves as both the chosen paths and the narrowed list of the link row. When empty, that row
  // expects no_controller and, through the empty narrowed list, a full scan that counts 3.
  const std::vector<std::string> linked = {"/dev/hidraw1"};
#else
  const std::vector<std::string> linked = {};
#endif

  const std::vector<Case> cases = {
      {"several, none named", {}, false, false, {}, "", true},
      {"--first", {}, true, false, {"/dev/hidraw0"}},
      {"--all", {}, false, true, {"/dev/hidraw0", "/dev/hidraw1", "/dev/hidraw2"}},
      {"a path", {"/dev/hidraw1"}, false, false, {"/dev/hidraw1"}, "", false, {"/dev/hidraw1"}},
      {"a link to a path",
       {link},
       false,
       false,
       linked,
       linked.empty() ? "no_controller" : "",
       false,
       linked},
      {"a path with none there", {"/dev/nope"}, false, false, {}, "no_controller"},
      {"a path this user may not open", {"/dev/hidraw9"}, false, false, {}, "no_access"},
      {"--all, one named twice",
       {"/dev/hidraw1", "/dev/hidraw1"},
       false,
       true,
       {},
       "usage",
       false,
       {"/dev/hidraw1"}},
      {"--all, one not there", {"/dev/hidraw2", "/dev/nope"}, false, true, {"/dev/hidraw2", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flow::SelectionRequest request;
    for (const std::string& path : c.paths) request.selectors.push_back({flow::Selector::Kind::Path, path});
    request.first = c.first;
    request.all = c.all;
    const std::size_t openedBefore = hid.OpenAttempts().size();
    const flow::Selection s = flow::Select(request);
    const std::vector<std::string> attempts = hid.OpenAttempts();
    // Both iterators must come from one vector, hence the local copy of the attempts. With 4
    // attempts before the call and 5 after, this keeps just the fifth.
    std::vector<std::string> opened(attempts.begin() + static_cast<std::ptrdiff_t>(openedBefore),
                                    attempts.end());
    if (c.narrowedTo.empty()) {
      EXPECT_EQ(s.count, 3);
      // Membership only: the order of a full scan and repeated opens are not checked here.
      for (const char* path : {"/dev/hidraw0", "/dev/hidraw1", "/dev/hidraw2", "/dev/hidraw9"})
        EXPECT_NE(std::find(opened.begin(), opened.end(), path), opened.end()) << path;
    } else {
      EXPECT_EQ(s.count, static_cast<int>(c.narrowedTo.size()));
      // Exact equality also rules out repeats: the row naming /dev/hidraw1 twice must open it
      // once.
      EXPECT_EQ(opened, c.narrowedTo);
    }
    EXPECT_EQ(s.several, c.several);
    EXPECT_EQ(flow::ErrorCode(s.refusal), std::string(c.refusal));
    std::vector<std::string> chosen;
    // A selector without a match keeps its place as a choice with no device, so /dev/hidraw2 with
    // /dev/nope under --all gives "/dev/hidraw2" and "", and no refusal.
    for (const flow::Choice& choice : s.choices)
      chosen.push_back(choice.device ? choice.device->m_strDevicePath : "");
    EXPECT_EQ(chosen, c.chosen);
  }
  // What the refusals say.
  flow::SelectionRequest missing;
  missing.selectors.push_back({flow::Selector::Kind::Path, "/dev/nope"});
  EXPECT_EQ(flow::MessageText(flow::Select(missing).refusal),
            "No accepted controller at /dev/nope (3 found; see --list)");
  // The table checks only the error code of a repeated selector; this checks that the text names
  // the option and path at fault.
  flow::SelectionRequest twice;
  twice.all = true;
  twice.selectors = {{flow::Selector::Kind::Path, "/dev/hidraw0"},
                     {flow::Selector::Kind::Path, "/dev/hidraw0"}};
  EXPECT_EQ(flow::MessageText(flow::Select(twice).refusal),
            "--device /dev/hidraw0 names a controller given before");
  // Checked after all the selections above, refused ones included, so a lock or handle left by any
  // of them shows here.
  EXPECT_TRUE(hid.LockedPaths().empty());
  EXPECT_EQ(hid.OpenHandles(), 0);
  // The host is a local of this test, so the global pointer to it must be cleared before it goes
  // out of scope.
  platform::SetHid(nullptr);
  std::filesystem::remove_all(dir);
}

// By a board's USB serial or a fixture's USB port: several controllers that
// match are said with the selector and the candidates; none that matches
// is a missing controller, as a path with none there is (the attempt ends
// no_controller, saying what was asked for); nothing is opened.
TEST(FlowSelectionTest, BySerialAndPortAtMostOneMayMatch) {
  emu::InProcessHid hid;
  const char* paths[] = {"/dev/hidraw0", "/dev/hidraw1", "/dev/hidraw2"};
  // The second and third boards share a serial on purpose; the candidates expected further down
  // are these two, in this order.
  const char* serials[] = {"SN-A", "SN-DUP", "SN-DUP"};
  const char* ports[] = {"1-1.2", "1-1.3", "PCI(1400)-4"};
  for (int i = 0; i < 3; ++i) {
    hid.AddController(paths[i], Model());
    platform::HidDetails details;
    details.serial = serials[i];
    details.port = ports[i];
    hid.SetDetails(paths[i], details);
  }
  platform::SetHid(&hid);
  using Kind = flow::Selector::Kind;
  // Under --all the chosen paths follow the order of the selectors, not of the boards: ports
  // PCI(1400)-4 then 1-1.2 give /dev/hidraw2 then /dev/hidraw0. Two selectors of different kinds
  // that reach one board are still a usage refusal, whose detail is the board's path.
  struct Pick {
    const char* name;
    std::vector<flow::Selector> selectors;
    bool all;
    std::vector<std::string> chosen;
    bool several;
    const char* refusal;
    const char* detail;  // of the refusal, or of the choice that matched none (--all)
  };
  const std::vector<Pick> picks = {
      {"a serial", {{Kind::Serial, "SN-A"}}, false, {"/dev/hidraw0"}, false, "", ""},
      {"a port", {{Kind::Port, "1-1.3"}}, false, {"/dev/hidraw1"}, false, "", ""},
      {"a port, case aside", {{Kind::Port, "pci(1400)-4"}}, false, {"/dev/hidraw2"}, false, "", ""},
      {"a prefix is another port", {{Kind::Port, "1-1"}}, false, {}, false, "no_controller", "--port 1-1"},
      {"a serial none has", {{Kind::Serial, "SN-B"}}, false, {}, false, "no_controller", "--serial SN-B"},
      {"a serial two have", {{Kind::Serial, "SN-DUP"}}, false, {}, true, "", ""},
      {"--all by ports",
       {{Kind::Port, "PCI(1400)-4"}, {Kind::Port, "1-1.2"}},
       true,
       {"/dev/hidraw2", "/dev/hidraw0"},
       false,
       "",
       ""},
      {"--all, a serial and a path of one board",
       {{Kind::Serial, "SN-A"}, {Kind::Path, "/dev/hidraw0"}},
       true,
       {},
       false,
       "usage",
       "/dev/hidraw0"},
      {"--all, one port none has",
       {{Kind::Port, "1-1.2"}, {Kind::Port, "9-9"}},
       true,
       {"/dev/hidraw0", ""},
       false,
       "",
       "--port 9-9"},
  };
  for (const Pick& p : picks) {
    SCOPED_TRACE(p.name);
    flow::SelectionRequest request;
    request.selectors = p.selectors;
    request.all = p.all;
    const flow::Selection s = flow::Select(request);
    EXPECT_EQ(s.several, p.several);
    EXPECT_EQ(flow::ErrorCode(s.refusal), std::string(p.refusal));
    std::vector<std::string> chosen;
    // Starts from the refusal's detail and is replaced when a choice has no device. For ports
    // 1-1.2 and 9-9 there is no refusal, so the second choice supplies "--port 9-9".
    std::string detail = s.refusal.detail;
    for (const flow::Choice& choice : s.choices) {
      chosen.push_back(choice.device ? choice.device->m_strDevicePath : "");
      if (!choice.device) detail = flow::NoControllerOutcome(choice, s).detail;
    }
    EXPECT_EQ(chosen, p.chosen);
    EXPECT_EQ(detail, p.detail);
    if (p.several) {
      EXPECT_EQ(s.ambiguous.value, p.selectors.back().value);
      ASSERT_EQ(s.candidates.size(), 2u);
      EXPECT_EQ(s.candidates[0]->m_strDevicePath, "/dev/hidraw1");
      EXPECT_EQ(s.candidates[1]->m_strDevicePath, "/dev/hidraw2");
    }
  }
  // A serial that one board has: the others are looked up in the system's
  // list, never opened or locked.
  const std::size_t openedBefore = hid.OpenAttempts().size();
  flow::SelectionRequest bySerial;
  bySerial.selectors.push_back({Kind::Serial, "SN-A"});
  // Only the board that matched counts. The selector below that matches none reports "3 found"
  // instead, the number of accepted controllers present.
  EXPECT_EQ(flow::Select(bySerial).count, 1);
  const std::vector<std::string> attempts = hid.OpenAttempts();
  EXPECT_EQ(
      std::vector<std::string>(attempts.begin() + static_cast<std::ptrdiff_t>(openedBefore), attempts.end()),
      std::vector<std::string>{"/dev/hidraw0"});
  flow::SelectionRequest missing;
  missing.selectors.push_back({Kind::Serial, "SN-B"});
  EXPECT_EQ(flow::MessageText(flow::Select(missing).refusal),
            "No accepted controller has USB serial SN-B (3 found; see --list)");
  EXPECT_TRUE(hid.LockedPaths().empty());
  EXPECT_EQ(hid.OpenHandles(), 0);
  platform::SetHid(nullptr);
}

TEST(FlowSelectionTest, NoControllerOrOnlyOneThatCannotBeOpened) {
  // An unopenable controller must turn the refusal from no_controller into no_access. That holds
  // here because it is the only candidate; in the first test a path with nothing there stays
  // no_controller although /dev/hidraw9 is also present.
  for (bool noAccess : {false, true}) {
    SCOPED_TRACE(noAccess ? "one without access" : "none");
    // Built anew for each pass, so the controller without access cannot carry over into another
    // one.
    emu::InProcessHid hid;
    if (noAccess) hid.AddNoAccessController("/dev/hidraw4", 0x5A3C, 0x7C60);
    // A HID device with other ids is present in both passes and must not count as a controller:
    // alone it still gives no_controller.
    hid.AddForeign("/dev/hidraw5", 0x046D, 0xC52B);
    platform::SetHid(&hid);
    // --all with nothing to choose must be refused as well, not end as an empty success.
    for (bool all : {false, true}) {
      flow::SelectionRequest request;
      request.all = all;
      const flow::Selection s = flow::Select(request);
      EXPECT_TRUE(s.choices.empty());
      EXPECT_EQ(flow::ErrorCode(s.refusal), std::string(noAccess ? "no_access" : "no_controller"));
      if (noAccess) {
        EXPECT_NE(s.refusal.detail.find("/dev/hidraw4: "), std::string::npos) << s.refusal.detail;
      }
    }
    // Inside the loop because the host is destroyed at the end of each pass.
    platform::SetHid(nullptr);
  }
}

}  // namespace
