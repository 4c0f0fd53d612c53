// fw-bench-window: the fwupgrade program (the same application object,
// window and framework entry) with a driver that presses its buttons, for
// timing the window from outside. The window has no hook of its own; this
// uses the framework's modal-started hook, which runs on the window thread
// once the modal loop is up and the window is shown.
//
//   fw-bench-window            marks "ready", checks the window, presses Exit
//   fw-bench-window --write    marks "ready", presses Upgrade, marks "done"
//                              when Pass or Fail shows, presses Exit
//
// Marks are lines "fwbench-mark NAME=NS" on standard output (steady clock,
// ns), which fw-bench-launch puts on the same clock as the exchanges the
// controller received. The settings and the log lie beside this program.
#include <QAbstractButton>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/app_framework.h"
#include "platform/dialog.h"
#include "platform/qt/dialog_testing.h"
#include "ui/dialog_template.h"
#include "ui/upgrade_dlg.h"

namespace {

void Mark(const char* name) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  std::printf("fwbench-mark %s=%lld\n", name, static_cast<long long>(ns));
  std::fflush(stdout);
}

void Press(platform::CDialog& dlg, int id) {
  if (auto* button = qobject_cast<QAbstractButton*>(platform::testing::ItemWidget(dlg, id))) button->click();
}

}  // namespace

int main(int argc, char** argv) {
  Mark("main");
  const bool write = argc > 1 && std::strcmp(argv[1], "--write") == 0;
  platform::testing::SetModalStartedHook([write](platform::CDialog& dlg) {
    Mark("ready");
    QWidget* widget = platform::testing::DialogWidget(dlg);
    const bool shown = widget && widget->isVisible();
    const bool upgrade = dlg.IsItemEnabled(IDC_UPGRADE);
    std::printf("fwbench-window shown=%d upgrade_enabled=%d hw_id='%s' firmware='%s'\n", shown ? 1 : 0,
                upgrade ? 1 : 0, dlg.GetItemText(IDC_HWID).c_str(),
                dlg.GetItemText(IDC_FIRMWARE_VERSION).c_str());
    std::fflush(stdout);
    if (!write || !upgrade) {
      Press(dlg, platform::IDOK);
      return;
    }
    Press(dlg, IDC_UPGRADE);
    // The outcome shows in the completion handler; look for it at a pace
    // well below the window's own 500 ms progress timer.
    auto* poll = new QTimer(widget);
    QObject::connect(poll, &QTimer::timeout, widget, [&dlg, poll] {
      if (!dlg.IsItemVisible(IDC_PASS) && !dlg.IsItemVisible(IDC_FAIL)) return;
      poll->stop();
      Mark("done");
      std::printf("fwbench-window result=%s\n", dlg.IsItemVisible(IDC_PASS) ? "pass" : "fail");
      std::fflush(stdout);
      Press(dlg, platform::IDOK);
    });
    poll->start(200);
  });
  return platform::RunApplication(argc, argv);
}
