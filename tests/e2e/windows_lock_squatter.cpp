// Squats the name of a controller's lock the way another program could: an
// event (not a mutex) under the name the programs' lock of the device at
// PATH takes, held for SECONDS, then let go.
//
//   windows_lock_squatter PATH SECONDS
// Prints "squatting NAME" once the event exists. Exit code: 0 after the
// time, 1 when the event could not be made.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/windows/win_rules.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: windows_lock_squatter PATH SECONDS\n");
    return 2;
  }
  const std::string name = platform::win::DeviceLockName(platform::win::InstanceIdOfInterfacePath(argv[1]));
  HANDLE squat = ::CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  if (squat == nullptr) {
    std::fprintf(stderr, "cannot make %s: error %lu\n", name.c_str(), ::GetLastError());
    return 1;
  }
  std::printf("squatting %s\n", name.c_str());
  std::fflush(stdout);
  ::Sleep(static_cast<DWORD>(std::atoi(argv[2])) * 1000);
  ::CloseHandle(squat);
  return 0;
}
