// fwupgrade-cli run as root: the files a command line names are made only
// in the program's own folder (the copy's folder stands for the station's
// data folder), never through a link, never over a file root did not make;
// and through sudo they are opened with the invoking user's rights.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "cli_e2e_util.h"

namespace {

using e2e::CliE2eTest;
using e2e::Result;
namespace fs = e2e::fs;

constexpr uid_t kNobody = 65534;

// What a file or link looks like, to tell that a refused run left it alone.
struct Snapshot {
  bool exists = false;
  bool link = false;
  std::string contents;
  std::string target;
  struct timespec mtime {};
};

Snapshot Take(const fs::path& path) {
  Snapshot s;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.link = S_ISLNK(st.st_mode);
  s.mtime = st.st_mtim;
  if (s.link) {
    s.target = fs::read_symlink(path).string();
  } else if (S_ISREG(st.st_mode)) {
    s.contents = e2e::ReadText(path);
  }
  return s;
}

bool Same(const Snapshot& a, const Snapshot& b) {
  return a.exists == b.exists && a.link == b.link && a.contents == b.contents && a.target == b.target &&
         a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

class CliRootTest : public CliE2eTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the rules for root need root";
    CliE2eTest::SetUp();
    std::string pattern = (fs::temp_directory_path() / "cli_root_outside_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_outside = pattern;
  }
  void TearDown() override {
    ::unsetenv("SUDO_UID");
    ::unsetenv("SUDO_GID");
    if (::geteuid() != 0) return;
    CliE2eTest::TearDown();
    if (!HasFailure()) fs::remove_all(m_outside);
  }
  fs::path Outside() const { return m_outside; }

  // Nothing of the run reached the controller.
  static void ExpectNothingSent(const Result& r) {
    EXPECT_EQ(ControllerField(r.report, 0, "r2"), "0") << "nothing sent\n" << r.report;
    EXPECT_EQ(ControllerField(r.report, 0, "r13"), "0") << r.report;
  }

  fs::path m_outside;
};

void Write(const fs::path& path, const std::string& text) {
  e2e::WriteBytes(path, {text.begin(), text.end()});
}

// Each command line is refused as a usage error before any report is sent,
// and every file it named (and the link on the way) is as it was.
TEST_F(CliRootTest, RefusesWhatLiesOutsideTheDataFolderOrBehindALink) {
  struct Case {
    const char* what;
    std::function<std::vector<std::string>(const fs::path& dir, const fs::path& outside)> args;
    const char* message;  // a part of the refusal's text
  };
  const fs::path victim = Outside() / "victim";
  Write(victim, "root's own file\n");
  const fs::path preload = Outside() / "ld.so.preload";  // absent: root must not make it
  fs::create_symlink(victim, Dir() / "link.jsonl");
  fs::create_symlink(Outside(), Dir() / "sub");
  Write(Dir() / "notes.txt", "not a journal\n");
  const std::vector<Case> cases = {
      {"--record over a file outside",
       [&](auto&, auto&) {
         return std::vector<std::string>{"--record", victim.string()};
       },
       "outside the station's data folder"},
      {"--record of a new file outside",
       [&](auto&, auto& out) {
         return std::vector<std::string>{"--record", (out / "new.jsonl").string()};
       },
       "outside the station's data folder"},
      {"--record at a link (last component)",
       [&](auto& dir, auto&) {
         return std::vector<std::string>{"--record", (dir / "link.jsonl").string()};
       },
       "not a regular file"},
      {"--record through a linked folder (middle component)",
       [&](auto& dir, auto&) {
         return std::vector<std::string>{"--record", (dir / "sub" / "r.jsonl").string()};
       },
       "without a link"},
      {"--record with .. out of the folder",
       [&](auto& dir, auto& out) {
         return std::vector<std::string>{"--record", (dir / ".." / out.filename() / "r.jsonl").string()};
       },
       "\"..\""},
      {"--journal of a new file outside (ld.so.preload)",
       [&](auto&, auto&) {
         return std::vector<std::string>{"--journal", preload.string(), "--tag", "x= /tmp/evil.so "};
       },
       "outside the station's data folder"},
      {"--journal over an existing file outside",
       [&](auto&, auto&) {
         return std::vector<std::string>{"--journal", victim.string()};
       },
       "outside the station's data folder"},
      {"--journal through a linked folder",
       [&](auto& dir, auto&) {
         return std::vector<std::string>{"--journal", (dir / "sub" / "j.jsonl").string()};
       },
       "without a link"},
      {"--journal at a link",
       [&](auto& dir, auto&) {
         return std::vector<std::string>{"--journal", (dir / "link.jsonl").string()};
       },
       "not a journal"},
      {"--journal that is an existing file, not a journal",
       [&](auto& dir, auto&) {
         return std::vector<std::string>{"--journal", (dir / "notes.txt").string()};
       },
       "not a journal"},
  };
  const std::vector<fs::path> watched = {victim,
                                         preload,
                                         Dir() / "link.jsonl",
                                         Dir() / "sub",
                                         Dir() / "notes.txt",
                                         Outside() / "new.jsonl",
                                         Outside() / "r.jsonl",
                                         Outside() / "j.jsonl"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Snapshot> before;
    for (const fs::path& p : watched) before.push_back(Take(p));
    std::vector<std::string> args = c.args(Dir(), Outside());
    args.push_back("--json");
    const Result r = RunUnderEmulator({"--controller"}, args);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(CheckJson(r.out, "assert d['result'] == 'refused' and d['error'] == 'usage', d", "refusal"),
              "");
    ExpectNothingSent(r);
    EXPECT_EQ(r.log, "") << "nothing logged";
    for (std::size_t i = 0; i < watched.size(); ++i)
      EXPECT_TRUE(Same(before[i], Take(watched[i]))) << watched[i] << " changed";
    // Nothing new beside the link or in the folder it leads to.
    EXPECT_EQ(std::distance(fs::directory_iterator(Outside()), fs::directory_iterator()), 1) << "only victim";
  }
}

// A recording named at a file root did not make gets a new file of its
// own beside it, named in the text and the JSON; the file stays as it was.
TEST_F(CliRootTest, ARecordingNeverOverwritesAFileItDidNotMake) {
  const fs::path existing = Dir() / "recording.jsonl";
  Write(existing, "an operator's notes\n");
  const Snapshot before = Take(existing);
  const Result r = RunUnderEmulator({"--controller"}, {"--record", existing.string(), "--json"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(Same(before, Take(existing)));
  std::vector<fs::path> made;
  for (const auto& e : fs::directory_iterator(Dir()))
    if (e.path().filename().string().rfind("recording-", 0) == 0) made.push_back(e.path());
  ASSERT_EQ(made.size(), 1u) << r.err;
  EXPECT_NE(r.err.find("recording to " + made[0].string()), std::string::npos) << r.err;
  EXPECT_EQ(CheckJson(r.out, "assert d['recording'] == " + e2e::PyString(made[0].string()) + ", d", "run"),
            "");
  EXPECT_NE(e2e::ReadText(made[0]).find("\"kind\":\"set\""), std::string::npos) << "the run is in it";
  struct stat st;
  ASSERT_EQ(::stat(made[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

// A new journal inside the folder is made (exclusively, 0660) and takes
// the run's records; the next run appends to it, a journal now.
TEST_F(CliRootTest, ANewJournalInsideTheFolderIsMadeAndKept) {
  const fs::path journal = Dir() / "line-3.jsonl";
  for (int run = 1; run <= 2; ++run) {
    const Result r = RunUnderEmulator({"--controller"}, {"--journal", journal.string()});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(ControllerField(r.report, 0, "r13_ok"), "384") << r.report;
    std::istringstream lines(e2e::ReadText(journal));
    int records = 0;
    for (std::string line; std::getline(lines, line);)
      records += line.rfind("{\"schema\":2,\"record\":", 0) == 0;
    EXPECT_EQ(records, 2 * run) << e2e::ReadText(journal);
  }
  struct stat st;
  ASSERT_EQ(::lstat(journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_FALSE(fs::exists(Dir() / "line-3.jsonl.lock")) << "locked on its own descriptor";
}

// Through sudo (SUDO_UID of an ordinary user) the named files are the
// user's to read and write: a root-only file tells nothing, the user's
// folder gets a file of the user's.
TEST_F(CliRootTest, ThroughSudoNamedFilesAreOpenedWithTheUsersRights) {
  const fs::path secret = Outside() / "secret.bin";
  e2e::WriteBytes(secret, e2e::ReadBytes(e2e::Env("FW_STORED_IMAGE")));
  ASSERT_GT(fs::file_size(secret), 8192u);
  ::chmod(secret.c_str(), 0600);
  ::chmod(Outside().c_str(), 0755);
  std::string pattern = (fs::temp_directory_path() / "cli_root_user_XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path userDir = pattern;
  ASSERT_EQ(::chown(userDir.c_str(), kNobody, kNobody), 0);
  ::chmod(userDir.c_str(), 0700);
  ::setenv("SUDO_UID", std::to_string(kNobody).c_str(), 1);
  ::setenv("SUDO_GID", std::to_string(kNobody).c_str(), 1);

  // --inspect: as a file the user cannot read, with neither size nor digest.
  const Result inspect = RunAlone({"--inspect", secret.string(), "--json"});
  EXPECT_EQ(inspect.code, 1) << inspect.out << inspect.err;
  EXPECT_EQ(
      CheckJson(inspect.out, "assert d['error'] == 'file_open_failed' and 'image' not in d, d", "inspect"),
      "");
  const Result missing = RunAlone({"--inspect", (Outside() / "absent.bin").string(), "--json"});
  auto withoutPath = [](std::string text, const std::string& path) {
    for (std::size_t at; (at = text.find(path)) != std::string::npos;) text.replace(at, path.size(), "PATH");
    return text;
  };
  EXPECT_EQ(withoutPath(inspect.out, secret.string()),
            withoutPath(missing.out, (Outside() / "absent.bin").string()))
      << "told apart from a missing file";
  EXPECT_EQ(inspect.out.find("sha256"), std::string::npos) << inspect.out;

  // --image: the same refusal, nothing sent.
  const Result image = RunUnderEmulator({"--controller"}, {"--image", secret.string(), "--json"});
  EXPECT_EQ(image.code, 1) << image.out << image.err;
  EXPECT_EQ(CheckJson(image.out, "assert d['error'] == 'file_open_failed', d", "run"), "");
  EXPECT_EQ(ControllerField(image.report, 0, "r13"), "0") << image.report;

  // --record into the user's folder: a file of the user's.
  const fs::path recording = userDir / "r.jsonl";
  const Result record = RunUnderEmulator({"--controller"}, {"--record", recording.string(), "--list"});
  EXPECT_EQ(record.code, 0) << record.out << record.err;
  struct stat st;
  ASSERT_EQ(::stat(recording.c_str(), &st), 0) << record.err;
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_NE(e2e::ReadText(recording).find("\"enumerate\""), std::string::npos);

  // --record and --journal where the user may not write: refused, nothing made.
  for (const char* option : {"--record", "--journal"}) {
    SCOPED_TRACE(option);
    const Result r = RunUnderEmulator({"--controller"}, {option, (Outside() / "made.jsonl").string()});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    ExpectNothingSent(r);
    EXPECT_FALSE(fs::exists(Outside() / "made.jsonl"));
  }
  if (!HasFailure()) fs::remove_all(userDir);
}

}  // namespace
