// The application object of the window program; compiled into fwupgrade itself (see ui.cmake).
#include "ui/main_app.h"

#include <cstdio>

#include "flow/record.h"
#include "platform/caller_file.h"
#include "platform/exepath.h"
#include "platform/hid_recorder.h"
#include "platform/mbcs.h"
#include "station/paths.h"
#include "station/result_log.h"
#include "station/run_id.h"
#include "station/settings.h"
#include "ui/upgrade_dlg.h"

CMainApp theApp;

bool CMainApp::InitInstance() {
  // Windows hosts ActiveX controls in dialogs on request; the window has
  // none, and this framework has no such switch.

  // Path searches walk whole characters of the user's code page.
  platform::UseEnvironmentCodePage();
  DerivePaths(platform::ExecutablePath());

  // A recording of the run's HID calls when the settings ask for one. The
  // operator's run goes on without it if the file cannot be written.
  platform::HidRecordingScope recording;
  std::string recordError;
  if (const std::string recordFile = ReadRecordFileSetting(); !recordFile.empty()) {
    // As root only inside the data folder, never over a file it did not
    // make; as an operator never through a link, never over another
    // user's file (platform/caller_file.h).
    const platform::PreparedFile prepared =
        platform::PrepareCallerFile(recordFile, platform::CallerUse::kRecord, DataFolder(), NewRunId());
    if (!prepared.ok) recordError = prepared.error;
    if (!prepared.ok || !recording.Begin(prepared.path, "fwupgrade", flow::ToolVersion(), recordError))
      std::fprintf(stderr, "fwupgrade: %s; the run is not recorded\n", recordError.c_str());
    else if (prepared.path != recordFile)
      std::fprintf(stderr, "fwupgrade: %s exists; recording to %s\n", recordFile.c_str(),
                   prepared.path.c_str());
  }

  {
    CUpgradeDlg dlg(nullptr);
    m_pMainWnd = &dlg;
    dlg.DoModal();  // Exit or the window's own close request: the same to us
    // The window object ends with this scope; the framework must not find
    // a pointer to it afterwards.
    m_pMainWnd = nullptr;
  }
  if (!recording.End(recordError)) std::fprintf(stderr, "fwupgrade: %s\n", recordError.c_str());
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
