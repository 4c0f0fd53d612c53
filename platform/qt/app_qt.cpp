// The application entry on Qt: the toolkit object lives for the whole run,
// InitInstance runs the program (its modal window is the main loop), and
// the process ends with ExitInstance's value.
#include <QApplication>
#include <QFont>

#include "platform/app_framework.h"
#include "platform/mbcs.h"
#include "platform/signals.h"

namespace platform {

namespace {
CWinApp* g_pCurrentApp = nullptr;
}

CWinApp::CWinApp() { g_pCurrentApp = this; }
CWinApp::~CWinApp() {
  if (g_pCurrentApp == this) g_pCurrentApp = nullptr;
}
CWinApp* CWinApp::Current() { return g_pCurrentApp; }

int RunApplication(int argc, char** argv) {
  // Before the toolkit opens its display connection: a program started with
  // stdout or stderr closed would otherwise write its warnings into it.
  HoldStandardDescriptors();
  QApplication application(argc, argv);
  // Qt sets LC_ALL from the environment; the strings of the program are
  // 8-bit strings in the environment's code page, searched with mblen.
  UseEnvironmentCodePage();
  CWinApp* app = CWinApp::Current();
  if (app == nullptr) return 1;
  if (app->InitInstance()) {
    // The window program never asks for a loop of its own; one that did
    // would get the toolkit's.
    QApplication::exec();
  }
  return app->ExitInstance();
}

}  // namespace platform
