// A test executive's gate for cli_gate_e2e_test: it answers for each board
// by the board's USB serial, and leaves what it was given in
// $FW_GATE_LOG/<serial>.txt (its argv[0], the FWUPGRADE_* variables, then
// its input) for the test to read.
//   a serial with YES: exit 0;  FLOOD: 1 MiB on stdout, exit 0
//   NO: a reason on stderr, exit 1;  HANG: never answers
//   CRASH: dies of SIGSEGV;  JUNK: escape sequences, bytes that are not
//   UTF-8 and 5000 bytes on one stderr line, exit 2
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

int main(int, char** argv) {
  const char* serialVar = std::getenv("FWUPGRADE_SERIAL");
  const std::string serial = serialVar ? serialVar : "";
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (const char* dir = std::getenv("FW_GATE_LOG")) {
    std::ofstream log(std::string(dir) + "/" + serial + ".txt");
    log << "argv0=" << argv[0] << "\n";
    for (const char* name : {"FWUPGRADE_PATH", "FWUPGRADE_SERIAL", "FWUPGRADE_PORT", "FWUPGRADE_SLOT",
                             "FWUPGRADE_MODEL", "FWUPGRADE_FIRMWARE_BEFORE", "FWUPGRADE_IMAGE_SHA256",
                             "FWUPGRADE_IMAGE_VERSION", "FWUPGRADE_DRY_RUN"}) {
      const char* v = std::getenv(name);
      log << name << "=" << (v ? v : "<unset>") << "\n";
    }
    log << "input=" << input;
  }
  if (serial.find("FLOOD") != std::string::npos) {
    const std::string junk(1 << 20, '#');
    std::cout << junk;
    return 0;
  }
  if (serial.find("YES") != std::string::npos) return 0;
  if (serial.find("NO") != std::string::npos) {
    std::cerr << "operator check failed: board not tested\nsecond line\n";
    return 1;
  }
  if (serial.find("HANG") != std::string::npos) {
    for (;;) ::pause();
  }
  if (serial.find("CRASH") != std::string::npos) {
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  }
  if (serial.find("JUNK") != std::string::npos) {
    std::cerr << "\x1b[31mjunk\x01\xff" << std::string(5000, 'z') << "\nmore\n";
    return 2;
  }
  return 99;
}
