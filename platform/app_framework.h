// The application framework the window program runs in: one application
// object, an entry that calls InitInstance and, when it returns false,
// ends the process with ExitInstance's value without running a message loop
// of its own. The Qt backend (platform/qt) provides the entry.
#pragma once

namespace platform {

class CWnd;

class CWinApp {
 public:
  // The one application object registers itself as the current one.
  CWinApp();
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  virtual bool InitInstance() { return false; }
  virtual int ExitInstance() { return 0; }
  // Called instead of InitInstance when there is no display to open a
  // window on; `why` says what is missing. ExitInstance follows.
  virtual void OnNoDisplay(const char* /*why*/) {}

  // The window that stands for the application while it runs.
  CWnd* m_pMainWnd = nullptr;

  static CWinApp* Current();
};

// The framework's entry: sets up the toolkit, calls the current
// application's InitInstance, then returns its ExitInstance value, which
// main returns as the process exit code. The program takes no options: the
// toolkit is given the program's name only, never its command line.
int RunApplication(int argc, char** argv);

}  // namespace platform
