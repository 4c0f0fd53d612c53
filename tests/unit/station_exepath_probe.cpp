// Prints the paths the window program would derive where this copy of the
// probe lies. With --unlink-self it first removes its own file, as a tool
// replaced while it runs.
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/exepath.h"
#include "station/paths.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--unlink-self") == 0) {
    std::error_code ec;
    std::filesystem::remove(platform::ExecutablePath(), ec);
    if (ec) return 2;
  }
  DerivePaths(platform::ExecutablePath());
  std::printf("exe=%s\nini=%s\nlog=%s\n", platform::ExecutablePath().c_str(), g_strIniPath.c_str(),
              g_strLogPath.c_str());
  return 0;
}
