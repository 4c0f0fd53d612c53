// The application object: derives the file paths, runs the upgrade window
// modally, and ends the process with the run's exit code.
#pragma once

#include "platform/app_framework.h"

class CMainApp : public platform::CWinApp {
 public:
  // Runs the whole program; always false, so that the framework runs no
  // message loop and ends the process with ExitInstance's value.
  bool InitInstance() override;
  // g_nExitCode.
  int ExitInstance() override;
  // No display: one line on stderr and the Fail line, as a failed run.
  void OnNoDisplay(const char* why) override;
};

// The one application object, registered with the framework during static
// initialisation.
extern CMainApp theApp;
