// The application object of the window program; compiled into fwupgrade itself (see ui.cmake).
#include "ui/main_app.h"

#include <cstdio>

#include "platform/exepath.h"
#include "platform/mbcs.h"
#include "station/paths.h"
#include "station/test_log.h"
#include "ui/upgrade_dlg.h"

CMainApp theApp;

bool CMainApp::InitInstance() {
  // Windows hosts ActiveX controls in dialogs on request; the window has
  // none, and this framework has no such switch.

  // Path searches walk whole characters of the user's code page.
  platform::UseEnvironmentCodePage();
  DerivePaths(platform::ExecutablePath());

  {
    CUpgradeDlg dlg(nullptr);
    m_pMainWnd = &dlg;
    dlg.DoModal();  // Exit or the window's own close request: the same to us
    // The window object ends with this scope; the framework must not find
    // a pointer to it afterwards.
    m_pMainWnd = nullptr;
  }
  return false;
}

void CMainApp::OnNoDisplay(const char* why) {
  // No window, so no attempt: the run has failed, and the station's log
  // must say so as it would for any other failed run.
  DerivePaths(platform::ExecutablePath());
  std::fprintf(stderr, "fwupgrade: %s; the window cannot open, the run fails (fwupgrade-cli needs none)\n",
               why);
  WriteTestLog("FW_Upgrade", 0);
}

int CMainApp::ExitInstance() { return g_nExitCode; }
