// Runs the upgrade window for real (its modal loop, its worker thread and
// its timer) against an in-process emulated controller, with the settings,
// the log, the clock, the stored image and the file chooser under the
// test's control. A test gives a script that runs inside the modal loop.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "device/device.h"
#include "emulator/controller_model.h"
#include "emulator/in_process_hid.h"
#include "firmware/image.h"
#include "platform/clock.h"
#include "platform/dialog.h"
#include "platform/hid.h"
#include "platform/qt/dialog_testing.h"
#include "platform/resource.h"
#include "platform/sleep.h"
#include "station/paths.h"
#include "station/result_log.h"
#include "ui/dialog_template.h"
#include "ui/upgrade_dlg.h"

namespace fwtest {

// Pumps the window thread's events until `done` holds or `timeoutMs` passes.
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// An image of `size` bytes carrying an info header for `productId` at 0x200.
inline std::vector<std::uint8_t> ImageWithHeader(std::size_t size, std::uint16_t productId = 0x7C60) {
  std::vector<std::uint8_t> image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::uint8_t header[19] = {0x02,
                                   0x15,
                                   0x03,
                                   0x11,
                                   0x00,
                                   0x00,
                                   0x24,
                                   0x21,
                                   0x00,
                                   0x00,
                                   0x00,
                                   0x00,
                                   0x03,
                                   0x5A,
                                   0x3C,
                                   0x7C,
                                   static_cast<std::uint8_t>(productId & 0xFF),
                                   0x02,
                                   0x0C};
  if (size < 0x1F4 + sizeof header) return image;  // too short for a header
  // Keep the alternative search from matching the filler.
  for (std::size_t i = 0x1D0; i < 0x1F4; ++i) image[i] = 0;
  std::copy(std::begin(header), std::end(header), image.begin() + 0x1F4);
  return image;
}

struct RunOutcome {
  int exitCode = -1;
  std::string log;
  bool scriptFinished = false;
  int dialogResult = -1;  // what DoModal returned: IDOK for Exit, IDCANCEL for the close request
};

// What the controller received: how many reports of one ID.
inline int CountReports(const emu::ControllerModel& model, std::uint8_t reportId) {
  int n = 0;
  for (const auto& exchange : model.Record()) n += exchange.reportId == reportId ? 1 : 0;
  return n;
}

// What the flash must hold after a good write of `image` (the first
// `imageLen` bytes, zeros after them in the window's buffer) to a controller
// of `firmwareSize` bytes in `packetSize`-byte packets: the image with the
// calibration regions of `config` (bytes 80..82 and 128..511) merged into
// its configuration area at firmwareSize - configSize, bytes after the last
// whole packet never written (0xFF).
inline std::vector<std::uint8_t> ExpectedFlash(const std::vector<std::uint8_t>& image,
                                               const std::vector<std::uint8_t>& config, int firmwareSize,
                                               int configSize, int packetSize, bool merged = true) {
  std::vector<std::uint8_t> buffer(0x8000, 0);
  std::copy(image.begin(),
            image.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(image.size(), 0x8000)),
            buffer.begin());
  if (merged) {
    const int area = firmwareSize - configSize;
    for (int i = 80; i <= 82; ++i)
      buffer[static_cast<std::size_t>(area + i)] = config[static_cast<std::size_t>(i)];
    for (int i = 128; i <= 511; ++i)
      buffer[static_cast<std::size_t>(area + i)] = config[static_cast<std::size_t>(i)];
  }
  std::vector<std::uint8_t> flash(static_cast<std::size_t>(firmwareSize), 0xFF);
  const int sent = firmwareSize / packetSize * packetSize;
  std::copy(buffer.begin(), buffer.begin() + sent, flash.begin());
  return flash;
}

// Everything an operator could see of the window, and the state behind it,
// to tell whether a key or a close request changed anything.
struct WindowSnapshot {
  struct Control {
    bool visible, enabled, checked;
    std::string text;
    platform::Rect rect;
    int progress;
    bool operator==(const Control&) const = default;
  };
  std::map<int, Control> controls;
  bool windowShown = false;
  int ready = 0;
  std::string status, shownPath, filePath;
  int writeResult = 0;
  bool writing = false;
  bool operator==(const WindowSnapshot&) const = default;
};

inline WindowSnapshot TakeSnapshot(CUpgradeDlg& dlg) {
  WindowSnapshot s;
  for (const auto& c : dlg.Template().controls) {
    s.controls[c.id] = {dlg.IsItemVisible(c.id), dlg.IsItemEnabled(c.id),     dlg.GetCheck(c.id) != 0,
                        dlg.GetItemText(c.id),   dlg.GetItemClientRect(c.id), dlg.GetProgressPos(c.id)};
  }
  QWidget* widget = platform::testing::DialogWidget(dlg);
  s.windowShown = widget != nullptr && widget->isVisible();
  s.ready = dlg.m_bReady;
  s.status = dlg.m_strStatus;
  s.shownPath = dlg.m_strShownPath;
  s.filePath = dlg.m_strFilePath;
  s.writeResult = dlg.m_nWriteResult;
  s.writing = dlg.IsWriting();
  return s;
}

inline std::ostream& operator<<(std::ostream& os, const WindowSnapshot& s) {
  os << "{shown " << s.windowShown << ", ready " << s.ready << ", status '" << s.status << "', shown path '"
     << s.shownPath << "', file '" << s.filePath << "', writing " << s.writing << ";";
  for (const auto& [id, c] : s.controls)
    os << " " << id << (c.visible ? "" : " hidden") << (c.enabled ? "" : " disabled")
       << (c.checked ? " ticked" : "") << " '" << c.text << "' @" << c.rect.left << "," << c.rect.top
       << " pos " << c.progress << ";";
  return os << "}";
}

// Holds the upgrade worker inside one of its packet pauses: once armed, the
// n-th pause from then on blocks until Release (bounded, so a failing test
// cannot hang). Installed as the sleep hook; other pauses return at once.
class WorkerHold {
 public:
  void Arm(int pausesBeforeHold) {
    std::lock_guard lock(m_mutex);
    m_remaining = pausesBeforeHold;
    m_armed = true;
    m_released = false;
  }
  void Release() {
    {
      std::lock_guard lock(m_mutex);
      m_released = true;
    }
    m_cv.notify_all();
  }
  bool Holding() const { return m_holding.load(); }
  void Pause(unsigned) {
    std::unique_lock lock(m_mutex);
    if (!m_armed || m_released) return;
    if (--m_remaining > 0) return;
    m_holding = true;
    m_cv.wait_for(lock, std::chrono::seconds(20), [this] { return m_released; });
    m_holding = false;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_remaining = 0;
  bool m_armed = false;
  bool m_released = false;
  std::atomic<bool> m_holding{false};
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = std::filesystem::temp_directory_path() /
            ("fwupgrade-gui-" + std::to_string(::getpid()) + "-" + std::to_string(++s_counter));
    std::filesystem::create_directories(m_dir);
    g_strIniPath = (m_dir / "fwupgrade.ini").string();
    g_strLogPath = (m_dir / "fwupgrade.log").string();
    g_nExitCode = 0;
    platform::SetHid(&m_hid);
    platform::SetTimeHook([] { return std::int64_t{1304928942}; });  // 2011-05-09 08:15:42 UTC
    platform::SetLocalTimeHook([](std::int64_t t, std::tm& out) {
      const std::time_t tt = static_cast<std::time_t>(t);
      return gmtime_r(&tt, &out) != nullptr;
    });
    platform::SetSleepHook([](unsigned) {});  // pacing has its own tests
    platform::SetFileChooser(
        [this](const platform::FileChooserRequest& request) -> std::optional<std::string> {
          m_chooserRequests.push_back(request);
          if (m_chooserAnswers.empty()) return std::nullopt;
          auto answer = m_chooserAnswers.front();
          m_chooserAnswers.pop_front();
          return answer;
        });
    UseStoredImage(ImageWithHeader(0x3000));
  }

  void TearDown() override {
    m_hold.Release();
    platform::SetHid(nullptr);
    platform::SetTimeHook({});
    platform::SetLocalTimeHook({});
    platform::SetSleepHook({});
    platform::SetFileChooser({});
    if (m_previousResources) platform::ReplaceStoredResourcesForTesting(*m_previousResources);
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }

  std::shared_ptr<emu::ControllerModel> AddController(std::uint16_t productId, emu::FaultConfig faults = {},
                                                      std::string path = "/dev/hidraw0") {
    emu::ControllerConfig config;
    config.productId = productId;
    config.configBlock.resize(1024);
    for (std::size_t i = 0; i < config.configBlock.size(); ++i)
      config.configBlock[i] = static_cast<std::uint8_t>(0xC0 ^ (i * 13));
    auto model = std::make_shared<emu::ControllerModel>(config, faults);
    m_hid.AddController(std::move(path), model);
    return model;
  }

  // The stored image the window loads in resource mode.
  void UseStoredImage(std::vector<std::uint8_t> bytes) {
    m_storedImage = std::move(bytes);
    m_resources = {platform::StoredResource{"FW_FILE", 143, m_storedImage.data(), m_storedImage.size()}};
    InstallResources();
  }
  // A stored image that the program lists with `size` bytes but cannot load.
  void UseUnloadableStoredImage(std::size_t size) {
    m_resources = {platform::StoredResource{"FW_FILE", 143, nullptr, size}};
    InstallResources();
  }
  void UseNoStoredImage() {
    m_resources.clear();
    InstallResources();
  }

  void SetFileMode() { WriteFile(g_strIniPath, "[FW_Upgrade]\nLoadFWFromResource=0\n"); }

  std::string WriteImageFile(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = (m_dir / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  void ChooseNext(std::optional<std::string> answer) { m_chooserAnswers.push_back(std::move(answer)); }

  // Runs the window; `script` runs inside its modal loop. The window is
  // ended by the script (Exit) or by itself; a run that outlives
  // `boundMs` is ended by force and fails the test.
  RunOutcome Run(const std::function<void(CUpgradeDlg&)>& script = {}, int boundMs = 60000) {
    RunOutcome outcome;
    CUpgradeDlg dlg(nullptr);
    m_dlg = &dlg;
    bool forced = false;
    platform::testing::SetModalStartedHook([&](platform::CDialog&) {
      QTimer::singleShot(boundMs, platform::testing::DialogWidget(dlg), [&] {
        forced = true;
        m_hold.Release();
        dlg.EndDialog(platform::IDCANCEL);
      });
      if (script) script(dlg);
      outcome.scriptFinished = true;
    });
    outcome.dialogResult = dlg.DoModal();
    platform::testing::SetModalStartedHook({});
    m_dlg = nullptr;
    EXPECT_FALSE(forced) << "the window had to be ended by force";
    outcome.exitCode = g_nExitCode;
    outcome.log = ReadFile(g_strLogPath);
    return outcome;
  }

  static QWidget* Item(CUpgradeDlg& dlg, int id) { return platform::testing::ItemWidget(dlg, id); }
  static void Click(CUpgradeDlg& dlg, int id) { QTest::mouseClick(Item(dlg, id), Qt::LeftButton); }
  static bool WaitForDone(CUpgradeDlg& dlg, int timeoutMs = 30000) {
    return PumpUntil([&] { return dlg.IsItemVisible(IDC_PASS) || dlg.IsItemVisible(IDC_FAIL); }, timeoutMs);
  }
  // Holds the worker (see WorkerHold); call before Run.
  void UseWorkerHold() {
    platform::SetSleepHook([this](unsigned ms) { m_hold.Pause(ms); });
  }
  // The window's own top-level window, for input that goes through the
  // toolkit's focus routing as a person's keys would.
  static QWindow* TopWindow(CUpgradeDlg& dlg) { return platform::testing::DialogWidget(dlg)->windowHandle(); }
  static bool Activate(CUpgradeDlg& dlg) {
    QWidget* widget = platform::testing::DialogWidget(dlg);
    widget->activateWindow();
    return QTest::qWaitForWindowActive(widget, 5000);
  }
  static void ClickExit(CUpgradeDlg& dlg) {
    ASSERT_TRUE(dlg.IsItemEnabled(platform::IDOK));
    Click(dlg, platform::IDOK);
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  emu::InProcessHid m_hid;
  std::filesystem::path m_dir;
  std::vector<std::uint8_t> m_storedImage;
  std::deque<std::optional<std::string>> m_chooserAnswers;
  std::vector<platform::FileChooserRequest> m_chooserRequests;
  CUpgradeDlg* m_dlg = nullptr;
  WorkerHold m_hold;

 private:
  void InstallResources() {
    auto previous = platform::ReplaceStoredResourcesForTesting(m_resources);
    if (!m_previousResources) m_previousResources = previous;
  }
  std::vector<platform::StoredResource> m_resources;
  std::optional<std::span<const platform::StoredResource>> m_previousResources;
  static inline int s_counter = 0;
};

}  // namespace fwtest
