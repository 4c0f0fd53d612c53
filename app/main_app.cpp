// Built into the window program (not into fw_app), since it needs the window.
#include "app/main_app.h"

#include "app/paths.h"
#include "app/test_log.h"
#include "platform/exepath.h"
#include "platform/mbcs.h"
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

int CMainApp::ExitInstance() { return g_nExitCode; }
