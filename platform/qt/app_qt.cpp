// The application entry on Qt: the toolkit object lives for the whole run,
// InitInstance runs the program (its modal window is the main loop), and
// the process ends with ExitInstance's value.
#include <sys/stat.h>

#include <QApplication>
#include <QFont>
#include <cstdlib>
#include <string>

#include "platform/app_framework.h"
#include "platform/mbcs.h"
#include "platform/signals.h"

namespace platform {

namespace {
CWinApp* g_pCurrentApp = nullptr;
}  // namespace

CWinApp::CWinApp() { g_pCurrentApp = this; }
CWinApp::~CWinApp() {
  if (g_pCurrentApp == this) g_pCurrentApp = nullptr;
}
CWinApp* CWinApp::Current() { return g_pCurrentApp; }

namespace {

// Why no window can be opened, or nullptr when a display seems to be
// there. The toolkit ends the process (abort) when it cannot reach one, so
// the plain cases are told before it starts: no display named at all, or
// a local X display whose socket is not there.
const char* MissingDisplay() {
  const char* platformName = std::getenv("QT_QPA_PLATFORM");
  if (platformName && *platformName) return nullptr;  // chosen explicitly (offscreen, ...)
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) return nullptr;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return "no display: DISPLAY is not set";
  if (display[0] == ':') {
    const int number = std::atoi(display + 1);
    struct stat st {};
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    if (::stat(socket.c_str(), &st) != 0) return "no display: the X server of DISPLAY is not running";
  }
  return nullptr;
}

}  // namespace

int RunApplication(int argc, char** argv) {
  // Before the toolkit opens its display connection: a program started with
  // stdout or stderr closed would otherwise write its warnings into it.
  HoldStandardDescriptors();
  CWinApp* current = CWinApp::Current();
  if (const char* why = MissingDisplay()) {
    if (current == nullptr) return 1;
    current->OnNoDisplay(why);
    return current->ExitInstance();
  }
  // The program takes no options, and neither does the toolkit: it gets the
  // program's name alone, so "-platform", "-style" or "-display" on the
  // command line change nothing.
  static char fallbackName[] = "fwupgrade";
  char* name = argc > 0 && argv && argv[0] ? argv[0] : fallbackName;
  static int toolkitArgc = 1;
  static char* toolkitArgv[] = {name, nullptr};
  toolkitArgv[0] = name;
  QApplication application(toolkitArgc, toolkitArgv);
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
