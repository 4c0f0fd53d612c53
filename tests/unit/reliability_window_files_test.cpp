// The window in file mode with every kind of bad choice an operator's file
// chooser can return: sizes at and beyond the limits, things that are not
// regular files, files that cannot be read or are still being written, and
// awkward names and long paths. A refused file must never reach the
// controller and must show its message when Upgrade is pressed; an accepted
// one must be written exactly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/gui/window_fixture.h"

namespace fwtest {
namespace {

namespace fs = std::filesystem;
using platform::IDOK;

constexpr char kPassLog[] = "[Test_Log]\nFW_Upgrade_2011-05-09_08:15:42 = Pass\n";
constexpr char kFailLog[] = "[Test_Log]\nFW_Upgrade_2011-05-09_08:15:42 = Fail\n";

// Something that must keep running while the window loads the file.
class Busy {
 public:
  ~Busy() { Stop(); }
  void Start(std::function<void(const std::atomic<bool>&)> body) {
    m_thread = std::thread([this, body] { body(m_stop); });
  }
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

struct Choice;
using Maker = std::string (*)(class ReliabilityWindowFiles& t, const Choice& c);

struct Choice {
  const char* name;
  Maker make;                // the path the chooser answers
  const char* status;        // the message Upgrade then shows; "" when it loads and passes
  std::size_t size = 0;      // the image's size, for the sized and named cases
  bool rootReadsIt = false;  // permissions that root ignores
};

class ReliabilityWindowFiles : public WindowTest, public ::testing::WithParamInterface<Choice> {
 public:
  using WindowTest::m_dir;
  using WindowTest::WriteImageFile;

  std::string Image(const std::string& name, std::size_t size) {
    m_image = ImageWithHeader(size);
    return WriteImageFile(name, m_image);
  }
  // A file at `dir`/`name` bytes (name may hold any byte but '/').
  std::string ImageAt(const fs::path& dir, const std::string& name, std::size_t size) {
    fs::create_directories(dir);
    m_image = ImageWithHeader(size);
    const std::string path = dir.string() + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(m_image.data()), static_cast<std::streamsize>(m_image.size()));
    return path;
  }
  // A valid image at a path of exactly `total` characters, folders of at
  // most 100 characters on the way.
  std::string LongPath(std::size_t total) {
    const std::string path = LongPathOf(total);
    EXPECT_EQ(path.size(), total);
    return path;
  }
  std::string LongPathOf(std::size_t total) {
    fs::path dir = m_dir;
    const std::string file = "image.bin";
    while (dir.string().size() + 1 + file.size() < total) {
      const std::size_t left = total - dir.string().size() - 1 - file.size();
      if (left <= 101) {
        return ImageAt(dir, std::string(left, 'i') + file, 0x3000);
      }
      dir /= std::string(100, 'd');
    }
    return ImageAt(dir, file, 0x3000);
  }

  std::vector<std::uint8_t> m_image;
  Busy m_busy;
};

const Choice kChoices[] = {
    {"Size0", [](ReliabilityWindowFiles& t, const Choice&) { return t.WriteImageFile("empty.bin", {}); },
     "Read Firmware File Fail !!"},
    {"Size1FFF", [](ReliabilityWindowFiles& t, const Choice&) { return t.Image("short.bin", 0x1FFF); },
     "Read Firmware File Fail !!"},
    {"Size2000", [](ReliabilityWindowFiles& t, const Choice& c) { return t.Image("min.bin", c.size); }, "",
     0x2000},
    {"Size8000", [](ReliabilityWindowFiles& t, const Choice& c) { return t.Image("max.bin", c.size); }, "",
     0x8000},
    {"Size8001", [](ReliabilityWindowFiles& t, const Choice& c) { return t.Image("over.bin", c.size); }, "",
     0x8001},
    {"Folder",
     [](ReliabilityWindowFiles& t, const Choice&) {
       fs::create_directory(t.m_dir / "folder.bin");
       return (t.m_dir / "folder.bin").string();
     },
     "Open Firmware File Fail !!"},
    {"FifoWithoutWriter",
     [](ReliabilityWindowFiles& t, const Choice&) {
       const std::string p = (t.m_dir / "pipe.bin").string();
       EXPECT_EQ(::mkfifo(p.c_str(), 0644), 0);
       return p;
     },
     "Open Firmware File Fail !!"},
    {"FifoWithWriter",
     [](ReliabilityWindowFiles& t, const Choice&) {
       const std::string p = (t.m_dir / "pipe.bin").string();
       EXPECT_EQ(::mkfifo(p.c_str(), 0644), 0);
       t.m_busy.Start([p](const std::atomic<bool>& stop) {
         const int fd = ::open(p.c_str(), O_RDWR | O_NONBLOCK);  // a writer that never goes
         const std::vector<std::uint8_t> image = ImageWithHeader(0x3000);
         [[maybe_unused]] const ssize_t n = ::write(fd, image.data(), 4096);
         while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
         ::close(fd);
       });
       return p;
     },
     "Open Firmware File Fail !!"},
    {"DeviceNode", [](ReliabilityWindowFiles&, const Choice&) { return std::string("/dev/zero"); },
     "Open Firmware File Fail !!"},
    {"NoReadPermission",
     [](ReliabilityWindowFiles& t, const Choice&) {
       const std::string p = t.Image("secret.bin", 0x3000);
       fs::permissions(p, fs::perms::none);
       return p;
     },
     "Open Firmware File Fail !!", 0, true},
    {"SymlinkLoop",
     [](ReliabilityWindowFiles& t, const Choice&) {
       fs::create_symlink("b.bin", t.m_dir / "a.bin");
       fs::create_symlink("a.bin", t.m_dir / "b.bin");
       return (t.m_dir / "a.bin").string();
     },
     "Open Firmware File Fail !!"},
    {"DanglingSymlink",
     [](ReliabilityWindowFiles& t, const Choice&) {
       fs::create_symlink("gone.bin", t.m_dir / "link.bin");
       return (t.m_dir / "link.bin").string();
     },
     "Open Firmware File Fail !!"},
    // Still open for writing by another program, and growing.
    {"GrowingWhileRead",
     [](ReliabilityWindowFiles& t, const Choice&) {
       const std::string p = t.Image("growing.bin", 0x1000);
       std::atomic<bool> opened{false};
       t.m_busy.Start([p, &opened](const std::atomic<bool>& stop) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
         opened = true;
         const std::uint8_t chunk[64] = {};
         while (!stop) {
           [[maybe_unused]] const ssize_t n = ::write(fd, chunk, sizeof chunk);
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }
         ::close(fd);
       });
       while (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(1));
       return p;
     },
     "Open Firmware File Fail !!"},
    {"NameWithSpaces",
     [](ReliabilityWindowFiles& t, const Choice& c) {
       return t.ImageAt(t.m_dir, " my firmware  v2 .bin", c.size);
     },
     "", 0x3000},
    {"NameUtf8",
     [](ReliabilityWindowFiles& t, const Choice& c) {
       return t.ImageAt(t.m_dir / "\xE5\x9B\xBA\xE4\xBB\xB6",
                        "pr\xC3\xBC"
                        "fung_\xC3\xB1.bin",
                        c.size);
     },
     "", 0x3000},
    // GBK bytes, 0x5C trail bytes among them: no valid UTF-8.
    {"NameDoubleByte",
     [](ReliabilityWindowFiles& t, const Choice& c) {
       return t.ImageAt(t.m_dir, "\xB9\xCC\xBC\xFE\x95\x5C\xB5\x5C.bin", c.size);
     },
     "", 0x3000},
    {"Path259", [](ReliabilityWindowFiles& t, const Choice&) { return t.LongPath(259); }, "", 0x3000},
    {"Path300", [](ReliabilityWindowFiles& t, const Choice&) { return t.LongPath(300); }, "", 0x3000},
};

TEST_P(ReliabilityWindowFiles, RefusedNeverWrittenAcceptedWrittenExactly) {
  const Choice& c = GetParam();
  if (c.rootReadsIt && ::geteuid() == 0)
    GTEST_SKIP() << "root reads it anyway (the e2e tier runs it as nobody)";
  auto model = AddController(0x7C60);
  SetFileMode();
  const bool refused = *c.status != '\0';
  // A refused file comes after an accepted one: Upgrade stays enabled, and
  // pressing it must show the refusal and write nothing.
  std::vector<std::uint8_t> good;
  if (refused) {
    ChooseNext(Image("good.bin", 0x3000));
    good = m_image;
  }
  const std::string path = c.make(*this, c);
  ASSERT_FALSE(HasFailure());
  if (c.size) {
    ASSERT_EQ(m_image.size(), c.size);
  }
  ChooseNext(path);

  RunOutcome run = Run([&](CUpgradeDlg& dlg) {
    if (refused) Click(dlg, IDC_FIRMWARE_FILE);
    Click(dlg, IDC_FIRMWARE_FILE);
    m_busy.Stop();
    EXPECT_EQ(m_chooserRequests.size(), refused ? 2u : 1u);
    ASSERT_TRUE(dlg.IsItemEnabled(IDC_UPGRADE));
    if (refused) {
      EXPECT_EQ(dlg.m_strStatus, c.status);
      EXPECT_EQ(dlg.m_strFilePath, "");
    } else {
      EXPECT_EQ(dlg.m_strFilePath, path);
      const std::string name = path.substr(path.rfind('/') + 1);
      // A GBK name's 0x5C bytes are whole characters only in a GBK code
      // page (that rule has its own tests); elsewhere only the load matters.
      if (std::string(c.name) != "NameDoubleByte") {
        EXPECT_EQ(dlg.GetItemText(IDC_FILE_PATH), name);
      }
      EXPECT_EQ(dlg.GetItemText(IDC_HWID).rfind(" VID_5A3C / PID_7C60", 0), 0u) << dlg.GetItemText(IDC_HWID);
    }
    Click(dlg, IDC_UPGRADE);
    ASSERT_TRUE(WaitForDone(dlg));
    EXPECT_EQ(dlg.GetItemText(IDC_STATUS), c.status);
    EXPECT_EQ(dlg.IsItemVisible(IDC_PASS), !refused);
    EXPECT_EQ(dlg.IsItemVisible(IDC_FAIL), refused);
    ClickExit(dlg);
  });
  m_busy.Stop();
  EXPECT_TRUE(run.scriptFinished);
  EXPECT_EQ(run.exitCode, refused ? 1 : 0);
  EXPECT_EQ(run.log, refused ? kFailLog : kPassLog);
  if (refused) {
    EXPECT_EQ(CountReports(*model, 0x0D), 0) << "a refused file reached the controller";
  } else {
    EXPECT_EQ(model->Flash(), ExpectedFlash(m_image, model->Config().configBlock, 0x3000, 0x200, 32));
  }
}

INSTANTIATE_TEST_SUITE_P(Window, ReliabilityWindowFiles, ::testing::ValuesIn(kChoices),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fwtest
