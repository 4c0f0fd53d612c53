// RunProcess against a helper program of its own (platform_process_child):
// how each kind of ending is told, what the program is given, and that it
// gets nothing of this program but its three pipes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/exepath.h"
#include "platform/process.h"
#include "posix_compat.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string Child() {
#ifdef _WIN32
  const char* name = "platform_process_child.exe";
#else
  const char* name = "platform_process_child";
#endif
  return (fs::path(platform::ExecutablePath()).parent_path() / name).string();
}

platform::ProcessResult RunChild(std::vector<std::string> args, milliseconds deadline = milliseconds(20000)) {
  platform::ProcessRequest request;
  request.argv = {Child()};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.deadline = deadline;
  return platform::RunProcess(request);
}

fs::path TempDir() {
  std::string pattern = (fs::temp_directory_path() / "fw_process_XXXXXX").string();
  EXPECT_NE(mkdtemp(pattern.data()), nullptr);
  return pattern;
}

using End = platform::ProcessResult::End;

#ifndef _WIN32
// Whether process `pid` has ended: not there, or a zombie until init reaps
// it (a SIGKILL takes a moment to land, so look for a while).
bool Gone(long pid) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    std::getline(stat, all);
    const std::size_t close = all.rfind(')');
    if (!stat || (close != std::string::npos && all.size() > close + 2 && all[close + 2] == 'Z')) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}
#endif

// The endings a station's program can have, one row each.
TEST(PlatformProcessTest, EachEndingIsToldAsItHappened) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    End end;
    int exitCode;
    bool succeeded;
  };
  const Row rows[] = {
      {"exit 0", {"exit", "0"}, End::Exited, 0, true},     {"exit 1", {"exit", "1"}, End::Exited, 1, false},
      {"exit 77", {"exit", "77"}, End::Exited, 77, false}, {"junk", {"junk"}, End::Exited, 3, false},
      {"unknown", {"nonsense"}, End::Exited, 64, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const platform::ProcessResult r = RunChild(row.args);
    EXPECT_EQ(r.end, row.end) << r.error;
    EXPECT_EQ(r.exitCode, row.exitCode);
    EXPECT_EQ(r.Succeeded(), row.succeeded);
  }
}

TEST(PlatformProcessTest, ACrashIsNoSuccess) {
  const platform::ProcessResult r = RunChild({"crash"});
  EXPECT_FALSE(r.Succeeded());
#ifdef _WIN32
  // Windows ends a crashed program with its exception's code as status.
  EXPECT_TRUE(r.end == End::Signalled || (r.end == End::Exited && r.exitCode != 0)) << r.exitCode;
#else
  EXPECT_EQ(r.end, End::Signalled);
  EXPECT_EQ(r.signal, SIGSEGV);
  EXPECT_EQ(r.signalName, "SIGSEGV");
  EXPECT_EQ(platform::ProcessEndText(r, milliseconds(5000)), "ended by SIGSEGV");
#endif
}

TEST(PlatformProcessTest, AProgramThatIsNotThereIsNotStarted) {
  platform::ProcessRequest request;
  request.argv = {(TempDir() / "no such program").string()};
  const platform::ProcessResult r = platform::RunProcess(request);
  EXPECT_EQ(r.end, End::NotStarted);
  EXPECT_FALSE(r.error.empty());
  EXPECT_FALSE(r.Succeeded());
}

// Its input arrives whole, the extra variables replace this program's,
// and what it writes is kept up to the bound, the rest read and dropped.
TEST(PlatformProcessTest, InputEnvironmentAndBoundedOutput) {
  platform::ProcessRequest request;
  request.argv = {Child(), "stdin"};
  request.input = std::string(200000, 'i') + "{\"end\":true}";
  platform::ProcessResult r = platform::RunProcess(request);
  ASSERT_TRUE(r.Succeeded()) << platform::ProcessEndText(r, request.deadline);
  EXPECT_EQ(r.out.size(), request.maxOutputBytes);
  EXPECT_TRUE(r.outCut);
  request.maxOutputBytes = 1 << 20;
  r = platform::RunProcess(request);
  EXPECT_EQ(r.out, request.input);
  EXPECT_FALSE(r.outCut);

  setenv("FW_PROCESS_TEST_VAR", "the parent's", 1);
  request.argv = {Child(), "env", "FW_PROCESS_TEST_VAR"};
  request.input.clear();
  r = platform::RunProcess(request);
  EXPECT_EQ(r.out, "the parent's");
  request.environment = {{"FW_PROCESS_TEST_VAR", "the request's"}};
  r = platform::RunProcess(request);
  EXPECT_EQ(r.out, "the request's");

  // 2 MiB on stdout and a 5000-byte line on stderr: kept up to the bound,
  // and the program is not held up by a full pipe.
  r = RunChild({"junk"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out.size(), 64u * 1024);
  EXPECT_TRUE(r.outCut);
  EXPECT_EQ(r.err.substr(0, 4), "bad\x1b");
  EXPECT_NE(r.err.find("\nsecond line\n"), std::string::npos);
}

// A program that does not read its input and ends: no SIGPIPE here.
TEST(PlatformProcessTest, AnUnreadInputEndsNothingHere) {
  platform::ProcessRequest request;
  request.argv = {Child(), "exit", "0"};
  request.input = std::string(4 << 20, 'x');
  const platform::ProcessResult r = platform::RunProcess(request);
  EXPECT_TRUE(r.Succeeded());
}

// No shell: a path with spaces and ';' is one program, and so is each
// argument, whatever it holds.
TEST(PlatformProcessTest, APathWithSpacesAndSemicolonsIsOneProgram) {
  const fs::path dir = TempDir() / "gate dir; touch pwned";
  fs::create_directories(dir);
  const fs::path copy = dir / fs::path(Child()).filename().string().insert(0, "my child; ");
  fs::copy_file(Child(), copy);
  fs::permissions(copy, fs::perms::owner_all);
  platform::ProcessRequest request;
  request.argv = {copy.string(), "args", "$(touch pwned)", "a;b", "two words", "\"q\""};
  const platform::ProcessResult r = platform::RunProcess(request);
  ASSERT_TRUE(r.Succeeded()) << r.error;
  EXPECT_EQ(r.out, copy.string() + "\nargs\n$(touch pwned)\na;b\ntwo words\n\"q\"\n");
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(dir.parent_path() / "pwned"));
}

TEST(PlatformProcessTest, AtTheDeadlineTheWholeGroupIsEnded) {
  const fs::path pidFile = TempDir() / "grandchild";
  const auto before = std::chrono::steady_clock::now();
  const platform::ProcessResult r = RunChild({"hang", pidFile.string()}, milliseconds(1500));
  EXPECT_EQ(r.end, End::TimedOut);
  EXPECT_FALSE(r.Succeeded());
  EXPECT_EQ(platform::ProcessEndText(r, milliseconds(1500)), "no answer within 1.5 s");
  // A generous guard against a hang only: the deadline must have ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60));
  std::ifstream in(pidFile);
  long pid = 0;
  ASSERT_TRUE(in >> pid) << "the grandchild never started";
#ifndef _WIN32
  // The grandchild was in the group: it is gone.
  EXPECT_TRUE(Gone(pid)) << "grandchild " << pid << " outlived the deadline";
#endif
}

#ifndef _WIN32
// A descriptor this program holds without close-on-exec (as a library's
// may be) is not the program's: it holds its three pipes only.
TEST(PlatformProcessTest, TheProgramInheritsOnlyItsThreePipes) {
  const fs::path file = TempDir() / "held";
  const int leaky = ::open(file.c_str(), O_CREAT | O_RDWR, 0600);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaky, 0);
  const platform::ProcessResult r = RunChild({"fds"});
  ::close(leaky);
  ASSERT_TRUE(r.Succeeded()) << r.error;
  EXPECT_EQ(r.out, "0\n1\n2\n");
}

// A program that answers and ends while something it started holds its
// output open: the answer is its own end, not the deadline's, and what it
// started is ended with it.
TEST(PlatformProcessTest, WhatTheProgramLeftBehindIsEndedWithIt) {
  const fs::path pidFile = TempDir() / "grandchild";
  const platform::ProcessResult r = RunChild({"leave", pidFile.string()}, milliseconds(60000));
  EXPECT_EQ(r.end, End::Exited);
  EXPECT_TRUE(r.Succeeded());
  long pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Gone(pid)) << "grandchild " << pid << " outlived its program";
}
#endif

}  // namespace
