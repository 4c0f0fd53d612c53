// The operators' program: the framework's entry runs the application object
// (CMainApp, constructed during static initialisation) and the process ends
// with its ExitInstance value.
#include "platform/app_framework.h"

int main(int argc, char** argv) { return platform::RunApplication(argc, argv); }
