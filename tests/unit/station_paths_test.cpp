// Where the settings file and the result log go, for executables named and
// placed in every way a station may have them.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/path.h"
#include "platform_profile_test_util.h"
#include "station/journal.h"
#include "station/paths.h"

namespace {

struct PathCase {
  std::string name;
  std::string exe;
  std::string ini;  // the log is the same with ".log"
};

std::vector<PathCase> PathTable() {
  std::vector<PathCase> table = {
      {"Windows executable", "C:\\Station\\FwTool.exe", "C:\\Station\\FwTool.ini"},
      {"only the last dot counts", "C:\\Station\\Fw.Tool.exe", "C:\\Station\\Fw.Tool.ini"},
      {"dot in the folder, none in the name", "D:\\Line.2\\FwTool", "D:\\Line.2\\FwTool.ini"},
      {"Linux, dot in the folder", "/opt/line.2/fwupgrade", "/opt/line.2/fwupgrade.ini"},
      {"several dots in the name", "/opt/line.2/fw.upgrade.v2.bin", "/opt/line.2/fw.upgrade.v2.ini"},
      {"no dot anywhere", "/opt/fw/fwupgrade", "/opt/fw/fwupgrade.ini"},
      {"no folder", "fwupgrade.exe", "fwupgrade.ini"},
      {"no folder, no dot", "fwupgrade", "fwupgrade.ini"},
      {"hidden file", "/opt/fw/.fwupgrade", "/opt/fw/.fwupgrade.ini"},
      {"hidden file with extension", "/opt/fw/.fwupgrade.bin", "/opt/fw/.fwupgrade.ini"},
      {"trailing dot", "/opt/fw/fwupgrade.", "/opt/fw/fwupgrade.ini"},
      {"mixed separators", "C:\\Line.2/FwTool", "C:\\Line.2/FwTool.ini"},
  };
  // Around the 259 characters a Windows path buffer holds, and far beyond:
  // the whole path is used, never a cut one in some other folder.
  for (const std::size_t length : {258u, 259u, 260u, 261u, 300u, 4000u}) {
    const std::string tail = "/fw.upgrade.exe";
    std::string folder = "/opt/line.2/";
    folder += std::string(length - folder.size() - tail.size(), 'd');
    const std::string exe = folder + tail;
    EXPECT_EQ(exe.size(), length);
    table.push_back({std::to_string(length) + " characters", exe, folder + "/fw.upgrade.ini"});
  }
  return table;
}

TEST(AppPathsTest, DerivedFromTheExecutablePath) {
  for (const PathCase& c : PathTable()) {
    SCOPED_TRACE(c.name);
    DerivePaths(c.exe);
    EXPECT_EQ(g_strIniPath, c.ini);
    EXPECT_EQ(g_strLogPath, c.ini.substr(0, c.ini.size() - 4) + ".log");
    EXPECT_EQ(BasePathOf(c.exe) + ".ini", c.ini);
  }
  DerivePaths("");
  EXPECT_EQ(g_strIniPath, "");
  EXPECT_EQ(g_strLogPath, "");
}

// A station build's folders: the names still come from the program's own
// name, only the folders change; the journal and the lock files follow the
// log.
TEST(AppPathsTest, StationFoldersTakeTheFilesOfAnyProgramName) {
  // The system's separator joins a folder and a name ('\\' on Windows).
  const std::string s(1, platform::PathSeparators().front());
  struct Case {
    std::string name, exe;
    FileFolders folders;
    std::string ini, log;
  };
  const Case cases[] = {
      {"packaged program",
       "/usr/lib/fwupgrade/fwupgrade-cli",
       {"/etc/fwupgrade", "/var/lib/fwupgrade"},
       "/etc/fwupgrade" + s + "fwupgrade-cli.ini",
       "/var/lib/fwupgrade" + s + "fwupgrade-cli.log"},
      {"a renamed copy elsewhere",
       "/home/op/bin/fw.tool.bin",
       {"/etc/fwupgrade", "/var/lib/fwupgrade"},
       "/etc/fwupgrade" + s + "fw.tool.ini",
       "/var/lib/fwupgrade" + s + "fw.tool.log"},
      {"folders with a trailing separator",
       "/usr/lib/fwupgrade/fwupgrade",
       {"/etc/fw/", "/var/lib/fw/"},
       "/etc/fw/fwupgrade.ini",
       "/var/lib/fw/fwupgrade.log"},
      {"no folder in the program's path",
       "fwupgrade",
       {"/etc/fw", "/var/lib/fw"},
       "/etc/fw" + s + "fwupgrade.ini",
       "/var/lib/fw" + s + "fwupgrade.log"},
      {"only a data folder",
       "/opt/fw/fwupgrade",
       {"", "/var/lib/fw"},
       "/opt/fw/fwupgrade.ini",
       "/var/lib/fw" + s + "fwupgrade.log"},
      {"only a settings folder",
       "/opt/fw/fwupgrade",
       {"/etc/fw", ""},
       "/etc/fw" + s + "fwupgrade.ini",
       "/opt/fw/fwupgrade.log"},
      {"no folders: beside the program",
       "/opt/fw/fwupgrade",
       {},
       "/opt/fw/fwupgrade.ini",
       "/opt/fw/fwupgrade.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DerivePaths(c.exe, c.folders);
    EXPECT_EQ(g_strIniPath, c.ini);
    EXPECT_EQ(g_strLogPath, c.log);
    const std::size_t folderEnd = static_cast<std::size_t>(platform::FindLastPathSeparator(c.log) + 1);
    EXPECT_EQ(DefaultJournalPath(), c.log.substr(0, folderEnd) + kJournalName);
  }
  DerivePaths("", FileFolders{"/etc/fw", "/var/lib/fw"});
  EXPECT_EQ(g_strIniPath, "");
  EXPECT_EQ(g_strLogPath, "");
}

// The installer's marker beside the programs sends their data to the
// system's data folder (Windows); a folder of that name is no marker, and
// Linux has no marker at all: its packaged build names its folders.
TEST(AppPathsTest, InstallerMarkerBesideTheProgram) {
  fwtest::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string folder = dir.path();
  EXPECT_EQ(platform::InstalledDataFolder(folder), "");
  const std::string marker = folder + "/" + platform::kInstalledDataMarker;
  ASSERT_TRUE(std::filesystem::create_directory(marker));
  EXPECT_EQ(platform::InstalledDataFolder(folder), "");
  ASSERT_TRUE(std::filesystem::remove(marker));
  FILE* file = std::fopen(marker.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  const std::string data = platform::InstalledDataFolder(folder);
#ifdef _WIN32
  EXPECT_GT(data.size(), std::string("\\fwupgrade").size());
  EXPECT_EQ(data.substr(data.size() - 10), "\\fwupgrade");
  EXPECT_EQ(data.find(folder), std::string::npos);
  DerivePaths(folder + "\\fwupgrade-cli.exe");
  EXPECT_EQ(g_strIniPath, folder + "\\fwupgrade-cli.ini");
  EXPECT_EQ(g_strLogPath, data + "\\fwupgrade-cli.log");
#else
  EXPECT_EQ(data, "");
  DerivePaths(folder + "/fwupgrade-cli");
  EXPECT_EQ(g_strLogPath, folder + "/fwupgrade-cli.log");
#endif
}

// The probe reports ExecutablePath and the derived paths from wherever it
// is copied to.
struct ProbeOutput {
  int status = -1;
  std::string text;
};

ProbeOutput RunProbe(const std::string& exe, const char* argument = "") {
  ProbeOutput out;
  const std::string command = "'" + exe + "' " + argument;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.text.append(buffer, n);
  out.status = ::pclose(pipe);
  return out;
}

class ExecutablePathTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.ok()); }

  // A copy of the probe at `folder`/`name` below the scratch folder.
  std::string Place(const std::string& folder, const std::string& name) {
    const std::filesystem::path where = std::filesystem::path(dir.path()) / folder;
    std::filesystem::create_directories(where);
    const std::filesystem::path exe = where / name;
    std::filesystem::copy_file(FW_EXEPATH_PROBE, exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    return std::filesystem::canonical(exe).string();
  }

  fwtest::TempDir dir;
};

TEST_F(ExecutablePathTest, RealExecutablesNearAndBeyond260Characters) {
  std::string deep = "line.2";
  while (deep.size() < 400) deep += "/station.folder";
  struct Case {
    std::string folder, name, base;  // base relative to the folder
  };
  const Case cases[] = {
      {"line.2", "fwupgrade", "fwupgrade"},
      {"line.2", "Fw.Tool.exe", "Fw.Tool"},
      {deep, "fwupgrade", "fwupgrade"},
      {deep, "fw.tool", "fw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + "/" + c.name);
    const std::string exe = Place(c.folder, c.name);
    const std::string base = exe.substr(0, exe.rfind('/') + 1) + c.base;
    const ProbeOutput out = RunProbe(exe);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.text, "exe=" + exe + "\nini=" + base + ".ini\nlog=" + base + ".log\n");
  }
}

TEST_F(ExecutablePathTest, ExecutableRemovedWhileItRuns) {
  const std::string exe = Place("line.2", "fwupgrade");
  const ProbeOutput out = RunProbe(exe, "--unlink-self");
  EXPECT_EQ(out.status, 0);
  EXPECT_FALSE(std::filesystem::exists(exe));
  EXPECT_EQ(out.text, "exe=" + exe + "\nini=" + exe + ".ini\nlog=" + exe + ".log\n");
}

}  // namespace
