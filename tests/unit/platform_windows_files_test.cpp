// The Windows file backends on the system's own calls: the log rewrite
// (ReplaceFileA / MoveFileExA), the whole-file read, the append, the lock
// file (LockFileEx), and the image file that others may read but not write
// while it is open.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/file.h"
#include "platform/file_lock.h"

namespace {

namespace fs = std::filesystem;

class WindowsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("fw-winfiles-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override {
    for (const auto& entry : fs::directory_iterator(m_dir))
      ::SetFileAttributesA(entry.path().string().c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(m_dir);
  }
  std::string Path(const char* name) const { return (m_dir / name).string(); }
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_dir)) names.push_back(entry.path().filename().string());
    return names;
  }
  fs::path m_dir;
};

TEST_F(WindowsFiles, ReplacementTakesTheOldFilesPlaceAndLeavesNothingElse) {
  const std::string log = Path("fwupgrade.log");
  ASSERT_TRUE(platform::ReplaceFileContents(log, "[Test_Log]\r\nfirst\r\n"));  // a new file
  EXPECT_EQ(Contents(log), "[Test_Log]\r\nfirst\r\n");
  EXPECT_EQ(::GetFileAttributesA(log.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);  // not the temporary's bit
  ASSERT_TRUE(platform::ReplaceFileContents(log, "[Test_Log]\r\nfirst\r\nsecond\r\n"));
  EXPECT_EQ(Contents(log), "[Test_Log]\r\nfirst\r\nsecond\r\n");
  ASSERT_TRUE(platform::ReplaceFileContents(log, ""));
  EXPECT_EQ(Contents(log), "");
  EXPECT_EQ(Names(), std::vector<std::string>{"fwupgrade.log"});

  std::string read;
  Write(log, "abc\r\n");
  EXPECT_EQ(platform::ReadWholeFile(log, read), platform::FileReadStatus::kOk);
  EXPECT_EQ(read, "abc\r\n");
}

TEST_F(WindowsFiles, RefusedTargetsStayAsTheyWere) {
  const std::string readOnly = Path("read-only.log");
  Write(readOnly, "kept");
  ASSERT_TRUE(::SetFileAttributesA(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(platform::ReplaceFileContents(readOnly, "new"));
  EXPECT_EQ(Contents(readOnly), "kept");

  const std::string folder = Path("folder.log");
  fs::create_directory(folder);
  EXPECT_FALSE(platform::ReplaceFileContents(folder, "new"));
  EXPECT_TRUE(fs::is_directory(folder));

  EXPECT_FALSE(platform::ReplaceFileContents(Path("missing-folder\\x.log"), "new"));
  EXPECT_FALSE(platform::ReplaceFileContents("", "new"));
  EXPECT_FALSE(platform::ReplaceFileContents(std::string("a\0b", 3), "new"));

  std::string read = "old";
  EXPECT_EQ(platform::ReadWholeFile(Path("none.log"), read), platform::FileReadStatus::kMissing);
  EXPECT_EQ(read, "");
  EXPECT_EQ(platform::ReadWholeFile(Path("missing-folder\\none.log"), read),
            platform::FileReadStatus::kMissing);
  EXPECT_EQ(platform::ReadWholeFile(folder, read), platform::FileReadStatus::kError);
  // Only what we made is left: no temporary file beside them.
  std::vector<std::string> names = Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"folder.log", "read-only.log"}));
}

TEST_F(WindowsFiles, AnOpenImageMayBeReadButNotWrittenByOthers) {
  const std::string image = Path("image.bin");
  Write(image, std::string(100, 'x'));
  platform::ReadOnlyFile file;
  ASSERT_TRUE(file.Open(image));
  HANDLE reader = ::CreateFileA(image.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);
  HANDLE writer = ::CreateFileA(image.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);

  std::vector<std::uint8_t> buffer(200, 0);
  const platform::FileReadResult got = file.Read(buffer);
  EXPECT_EQ(got.bytes, 100u);
  EXPECT_FALSE(got.failed);
  file.Close();

  // A file open for writing elsewhere is refused; so is a folder.
  HANDLE open = ::CreateFileA(image.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(open, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(file.Open(image));
  ::CloseHandle(open);
  EXPECT_FALSE(file.Open(m_dir.string()));
  EXPECT_FALSE(file.Open(Path("none.bin")));
  EXPECT_TRUE(file.Open(image));
}

TEST_F(WindowsFiles, AppendAddsWholeLinesAndMendsATornOne) {
  const std::string journal = Path("runs.jsonl");
  ASSERT_TRUE(platform::AppendToFile(journal, "{\"a\":1}\n"));  // a new file
  ASSERT_TRUE(platform::AppendToFile(journal, "{\"a\":2}\n"));
  EXPECT_EQ(Contents(journal), "{\"a\":1}\n{\"a\":2}\n");
  Write(journal, "{\"a\":1}\n{\"cut off");
  ASSERT_TRUE(platform::AppendToFile(journal, "{\"a\":3}\n"));
  EXPECT_EQ(Contents(journal), "{\"a\":1}\n{\"cut off\n{\"a\":3}\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"runs.jsonl"});
}

TEST_F(WindowsFiles, AppendRefusesWhatIsNoWritableFile) {
  fs::create_directories(m_dir / "folder.jsonl");
  EXPECT_FALSE(platform::AppendToFile(Path("folder.jsonl"), "x\n"));
  EXPECT_FALSE(platform::AppendToFile(Path("missing\\runs.jsonl"), "x\n"));
  EXPECT_FALSE(platform::AppendToFile("", "x\n"));
  const std::string readOnly = Path("readonly.jsonl");
  Write(readOnly, "old\n");
  ASSERT_TRUE(::SetFileAttributesA(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(platform::AppendToFile(readOnly, "x\n"));
  EXPECT_EQ(Contents(readOnly), "old\n");
}

// A link at the journal's or the log's place is never followed, by
// anyone, for a write or for the read before one. Where the system makes no links there is nothing to show.
TEST_F(WindowsFiles, ALinkIsNeverFollowed) {
  const std::string target = Path("target.jsonl");
  Write(target, "");
  const std::string link = Path("link.jsonl");
  // Wine says yes and makes nothing, and shows links made from outside as
  // the files they lead to.
  if (!::CreateSymbolicLinkA(link.c_str(), target.c_str(), 0) ||
      (::GetFileAttributesA(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
      ::GetFileAttributesA(link.c_str()) == INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "no symbolic links here";
  EXPECT_FALSE(platform::AppendToFile(link, "x\n"));
  std::string out;
  EXPECT_EQ(platform::ReadWholeFile(link, out), platform::FileReadStatus::kError);
  // A file that is only read (the settings) is read through it.
  EXPECT_EQ(platform::ReadWholeFile(link, out, platform::Links::kFollow), platform::FileReadStatus::kOk);
  EXPECT_FALSE(platform::ReplaceFileContents(link, "x\n"));
  EXPECT_EQ(Contents(target), "");
}

TEST_F(WindowsFiles, AHeldLockMakesOthersWaitThenGiveUp) {
  const std::string lockFile = platform::LockFileOf(Path("fwupgrade.log"));
  std::optional<platform::CFileLock> held;
  held.emplace(lockFile);
  ASSERT_TRUE(held->IsLocked());
  // Another lock of the same program, from this thread or another, waits
  // as long as it was told and then reports the timeout.
  const auto start = std::chrono::steady_clock::now();
  platform::CFileLock again(lockFile, true, std::chrono::milliseconds(100));
  EXPECT_EQ(again.Status(), platform::FileLockStatus::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  platform::FileLockStatus fromThread = platform::FileLockStatus::kLocked;
  std::thread([&] {
    fromThread = platform::CFileLock(lockFile, true, std::chrono::milliseconds(50)).Status();
  }).join();
  EXPECT_EQ(fromThread, platform::FileLockStatus::kTimedOut);

  // A waiter gets the lock as soon as it is given up.
  std::thread waiter(
      [&] { fromThread = platform::CFileLock(lockFile, true, std::chrono::seconds(5)).Status(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  held.reset();
  waiter.join();
  EXPECT_EQ(fromThread, platform::FileLockStatus::kLocked);
  EXPECT_TRUE(platform::CFileLock(lockFile).IsLocked());
}

TEST_F(WindowsFiles, LockFilesThatCannotBeUsed) {
  fs::create_directories(m_dir / "folder.lock");
  EXPECT_EQ(platform::CFileLock(Path("folder.lock")).Status(), platform::FileLockStatus::kNoLockFile);
  EXPECT_EQ(platform::CFileLock(Path("missing.lock"), false).Status(), platform::FileLockStatus::kNoLockFile);
  EXPECT_FALSE(fs::exists(m_dir / "missing.lock"));
  EXPECT_EQ(platform::CFileLock(Path("missing\\x.lock")).Status(), platform::FileLockStatus::kNoLockFile);
  // A lock file we may only read still locks.
  const std::string readOnly = Path("readonly.lock");
  Write(readOnly, "");
  ASSERT_TRUE(::SetFileAttributesA(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(platform::CFileLock(readOnly).IsLocked());
}

// A folder at the lock's name: the writers lock the folder instead (a
// named mutex), which keeps out another thread of the program as another
// program, and says which lock is held; the log itself is never the lock.
TEST_F(WindowsFiles, AFolderAtTheLockNameLocksTheFolder) {
  const std::string log = Path("fwupgrade.log");
  fs::create_directories(m_dir / "fwupgrade.log.lock");
  std::optional<platform::CGuardLock> held;
  held.emplace(log);
  ASSERT_TRUE(held->IsLocked()) << held->Problem();
  EXPECT_EQ(held->LockPath(), m_dir.string());
  platform::FileLockStatus fromThread = platform::FileLockStatus::kLocked;
  std::string problem;
  std::thread([&] {
    const platform::CGuardLock again(log, std::chrono::milliseconds(100));
    fromThread = again.Status();
    problem = again.Problem();
  }).join();
  EXPECT_EQ(fromThread, platform::FileLockStatus::kTimedOut);
  EXPECT_EQ(problem, "another program holds the lock " + m_dir.string());
  // The log stays free to read and replace while the folder is held.
  ASSERT_TRUE(platform::ReplaceFileContents(log, "[Test_Log]\r\nK= Pass\r\n"));
  held.reset();
  std::thread([&] {
    fromThread = platform::CGuardLock(log, std::chrono::milliseconds(100)).Status();
  }).join();
  EXPECT_EQ(fromThread, platform::FileLockStatus::kLocked);
}

// Where the lock must be taken on the guarded file itself, the file stays
// readable, appendable and replaceable by the lock's holder: Windows' locks
// bar other handles from the bytes they cover.
TEST_F(WindowsFiles, ALockOnTheFileItselfLeavesItsContentsFree) {
  const std::string log = Path("fwupgrade.log");
  Write(log, "[Test_Log]\r\nfirst\r\n");
  platform::CFileLock lock(log, false);
  ASSERT_TRUE(lock.IsLocked());
  std::string out;
  ASSERT_EQ(platform::ReadWholeFile(log, out), platform::FileReadStatus::kOk);
  EXPECT_EQ(out, "[Test_Log]\r\nfirst\r\n");
  ASSERT_TRUE(platform::AppendToFile(log, "second\r\n"));
  EXPECT_EQ(Contents(log), "[Test_Log]\r\nfirst\r\nsecond\r\n");
}

// Writers on threads of their own, each taking the guard around its append,
// as controllers upgraded at once do: every line arrives whole.
TEST_F(WindowsFiles, WritersTakingTheGuardInTurnKeepEveryLineWhole) {
  constexpr int kWriters = 8, kLines = 20;
  const std::string journal = Path("runs.jsonl");
  std::vector<std::thread> writers;
  std::vector<int> failed(kWriters, 0);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) {
        platform::CGuardLock guard(journal);
        const std::string line = "{\"writer\":" + std::to_string(w) + ",\"n\":" + std::to_string(i) + "}\n";
        failed[w] += !(guard.IsLocked() && platform::AppendToFile(journal, line));
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed, std::vector<int>(kWriters, 0));
  std::vector<std::string> lines, expected;
  std::istringstream in(Contents(journal));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kLines; ++i)
      expected.push_back("{\"writer\":" + std::to_string(w) + ",\"n\":" + std::to_string(i) + "}");
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

TEST_F(WindowsFiles, AKilledHolderLeavesNoLock) {
  const std::string lockFile = Path("fwupgrade.log.lock");
  // The holder is another program: windows_lock_holder, built beside this test.
  char self[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameA(nullptr, self, sizeof self), 0u);
  const fs::path holder = fs::path(self).parent_path() / "windows_lock_holder.exe";
  ASSERT_TRUE(fs::exists(holder)) << holder.string();
  std::string command = "\"" + holder.string() + "\" \"" + lockFile + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL started =
      ::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  ASSERT_TRUE(started);
  // Waits for the holder to say it holds the lock (the bound only stops a
  // holder that never starts from hanging the test).
  for (int i = 0; i < 3000 && !fs::exists(lockFile + ".held"); ++i) {
    if (::WaitForSingleObject(pi.hProcess, 10) == WAIT_OBJECT_0) break;
  }
  DWORD early = 0;
  ASSERT_TRUE(fs::exists(lockFile + ".held"))
      << "the holder never took the lock"
      << (::GetExitCodeProcess(pi.hProcess, &early) && early != STILL_ACTIVE
              ? ", exit code " + std::to_string(early)
              : std::string());
  EXPECT_EQ(platform::CFileLock(lockFile, true, std::chrono::milliseconds(100)).Status(),
            platform::FileLockStatus::kTimedOut);
  ::TerminateProcess(pi.hProcess, 9);
  EXPECT_EQ(::WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  EXPECT_TRUE(platform::CFileLock(lockFile, true, std::chrono::seconds(2)).IsLocked());
}

}  // namespace
