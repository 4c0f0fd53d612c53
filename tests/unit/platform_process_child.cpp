// The program platform_process_test runs: each first argument is one way a
// program a station runs can behave.
//   exit N          ends with status N
//   stdin           copies its standard input to its standard output
//   env NAME        writes the value of NAME (or "<unset>")
//   args            writes each argument on a line of its own, argv[0] first
//   fds             writes the descriptors it holds, one a line (Linux)
//   hang FILE       starts a grandchild, writes its process id to FILE, and
//                   both wait forever
//   leave FILE      starts a grandchild that writes its process id to FILE
//                   and waits forever, holding the pipes; ends at once (0)
//   crash           dies of an invalid memory access
//   junk            floods its standard output, writes a long first line of
//                   control bytes and bytes that are not UTF-8 on its
//                   standard error, and ends with status 3
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

[[noreturn]] void WaitForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Bytes as they are: no CR added before a line end, none taken away.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "stdin") {
    std::cout << std::cin.rdbuf();
    return 0;
  }
  if (mode == "env" && argc > 2) {
    const char* value = std::getenv(argv[2]);
    std::cout << (value ? value : "<unset>");
    return 0;
  }
  if (mode == "args") {
    for (int i = 0; i < argc; ++i) std::cout << argv[i] << "\n";
    return 0;
  }
  if (mode == "junk") {
    const std::string block(65536, 'j');
    for (int i = 0; i < 32; ++i) std::cout << block;
    std::cout.flush();
    std::string line = "bad\x1b[31m\x01\xff\xfe";
    line += std::string(5000, 'x');
    std::cerr << line << "\nsecond line\n";
    return 3;
  }
  if (mode == "crash") {
#ifdef _WIN32
    RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
#else
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
#endif
    return 0;
  }
#ifndef _WIN32
  if (mode == "fds") {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return 2;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (std::atoi(e->d_name) == ::dirfd(d)) continue;
      std::cout << e->d_name << "\n";
    }
    ::closedir(d);
    return 0;
  }
  if (mode == "leave" && argc > 2) {
    if (::fork() == 0) {
      std::ofstream(argv[2]) << ::getpid() << "\n";
      WaitForever();  // holding its parent's standard output
    }
    for (int i = 0; i < 2000 && !std::ifstream(argv[2]).good(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
  }
  if (mode == "hang" && argc > 2) {
    const pid_t child = ::fork();
    if (child == 0) {
      std::ofstream(argv[2]) << ::getpid() << "\n";
      WaitForever();
    }
    WaitForever();
  }
#else
  if (mode == "hang" && argc > 2) {
    if (argc > 3) {  // the grandchild
      std::ofstream(argv[2]) << GetCurrentProcessId() << "\n";
      WaitForever();
    }
    std::string cmd = std::string("\"") + argv[0] + "\" hang \"" + argv[2] + "\" grandchild";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      return 2;
    WaitForever();
  }
#endif
  std::cerr << "unknown mode\n";
  return 64;
}
