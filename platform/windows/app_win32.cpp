// The application entry on Win32: the common controls are registered (the
// progress bar is comctl32's), InitInstance runs the program (its modal
// window is the main loop), and the process ends with ExitInstance's value.
#include <windows.h>
// commctrl.h needs the types windows.h defines.
#include <commctrl.h>

#include "platform/app_framework.h"
#include "platform/mbcs.h"

namespace platform {

namespace {
CWinApp* g_pCurrentApp = nullptr;
}

CWinApp::CWinApp() { g_pCurrentApp = this; }
CWinApp::~CWinApp() {
  if (g_pCurrentApp == this) g_pCurrentApp = nullptr;
}
CWinApp* CWinApp::Current() { return g_pCurrentApp; }

int RunApplication(int /*argc*/, char** /*argv*/) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  ::InitCommonControlsEx(&controls);
  // The strings of the program are 8-bit strings in the ANSI code page.
  UseEnvironmentCodePage();
  CWinApp* app = CWinApp::Current();
  if (app == nullptr) return 1;
  if (app->InitInstance()) {
    // The window program never asks for a loop of its own; one that did
    // would get the system's.
    MSG msg;
    while (::GetMessageA(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageA(&msg);
    }
  }
  return app->ExitInstance();
}

}  // namespace platform
