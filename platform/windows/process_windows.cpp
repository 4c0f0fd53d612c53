// RunProcess on Windows: CreateProcessA with a command line quoted by the
// C runtime's rules (each argument one argv entry of the child, whatever
// spaces, quotes or ';' it holds; no cmd.exe), the three pipe ends the only
// handles it inherits (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), and the child
// started suspended inside a job object that ends every process in it when
// its handle closes (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE): TerminateJobObject
// at the deadline, and the handle's close once the program has ended.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "platform/process.h"

namespace platform {
namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE value) : h(value) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  void Close() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

// One argument as the C runtime's command-line parser reads it back.
void AppendQuoted(std::string& line, const std::string& arg) {
  if (!line.empty()) line += ' ';
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += arg;
    return;
  }
  line += '"';
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == '\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, '\\');
      break;
    }
    if (arg[i] == '"') {
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    line += arg[i];
  }
  line += '"';
}

std::string LastError(const char* what) {
  return std::string(what) + " failed (" + std::to_string(GetLastError()) + ")";
}

void ReadAll(HANDLE pipe, std::string& into, bool& cut, std::size_t max) {
  char buffer[16384];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    const std::size_t room = into.size() < max ? max - into.size() : 0;
    if (n > room) cut = true;
    into.append(buffer, n < room ? n : room);
  }
}

}  // namespace

ProcessResult RunProcess(const ProcessRequest& request) {
  ProcessResult result;
  if (request.argv.empty() || request.argv[0].empty()) {
    result.error = "no program";
    return result;
  }
  std::string commandLine;
  for (const std::string& arg : request.argv) AppendQuoted(commandLine, arg);

  // The environment block: this program's, the request's in place of the
  // same names (compared without case, as Windows does).
  std::map<std::string, std::string> vars;
  auto upper = [](std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
  };
  std::map<std::string, std::string> extra;
  for (const auto& [name, value] : request.environment) extra[upper(name)] = name + "=" + value;
  std::string block;
  if (char* env = GetEnvironmentStringsA()) {
    for (const char* p = env; *p; p += std::strlen(p) + 1) {
      const std::string entry(p);
      const std::size_t eq = entry.find('=', 1);
      if (eq != std::string::npos && extra.count(upper(entry.substr(0, eq)))) continue;
      block += entry;
      block += '\0';
    }
    FreeEnvironmentStringsA(env);
  }
  for (const auto& [key, entry] : extra) {
    block += entry;
    block += '\0';
  }
  block += '\0';

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (!CreatePipe(&inRead.h, &inWrite.h, &inherit, 0) || !CreatePipe(&outRead.h, &outWrite.h, &inherit, 0) ||
      !CreatePipe(&errRead.h, &errWrite.h, &inherit, 0)) {
    result.error = LastError("CreatePipe");
    return result;
  }
  // Only the child's ends are inheritable.
  SetHandleInformation(inWrite.h, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outRead.h, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead.h, HANDLE_FLAG_INHERIT, 0);

  Handle job(CreateJobObjectA(nullptr, nullptr));
  if (!job.h) {
    result.error = LastError("CreateJobObject");
    return result;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::unique_ptr<char[]> attributeBytes(new char[size]);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBytes.get());
  HANDLE handles[3] = {inRead.h, outWrite.h, errWrite.h};
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles,
                                 nullptr, nullptr)) {
    result.error = LastError("UpdateProcThreadAttribute");
    return result;
  }
  STARTUPINFOEXA si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = inRead.h;
  si.StartupInfo.hStdOutput = outWrite.h;
  si.StartupInfo.hStdError = errWrite.h;
  si.lpAttributeList = attributes;
  PROCESS_INFORMATION pi{};
  // The program's path as given: no search of PATH or the current folder.
  const BOOL started = CreateProcessA(request.argv[0].c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                      CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW,
                                      block.data(), nullptr, &si.StartupInfo, &pi);
  DeleteProcThreadAttributeList(attributes);
  if (!started) {
    result.error = request.argv[0] + ": " + LastError("CreateProcess");
    return result;
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  if (!AssignProcessToJobObject(job.h, process.h)) {
    TerminateProcess(process.h, 1);
    result.error = LastError("AssignProcessToJobObject");
    return result;
  }
  ResumeThread(thread.h);
  inRead.Close();
  outWrite.Close();
  errWrite.Close();

  // Each pipe on a thread of its own: anonymous pipes have no waits with a
  // deadline, and a full one must never hold the program up.
  std::thread outReader([&] { ReadAll(outRead.h, result.out, result.outCut, request.maxOutputBytes); });
  std::thread errReader([&] { ReadAll(errRead.h, result.err, result.errCut, request.maxOutputBytes); });
  std::thread writer([&] {
    DWORD n = 0;
    std::size_t written = 0;
    while (written < request.input.size() &&
           WriteFile(inWrite.h, request.input.data() + written,
                     static_cast<DWORD>(std::min<std::size_t>(request.input.size() - written, 65536)), &n,
                     nullptr) &&
           n > 0)
      written += n;
    inWrite.Close();
  });

  const DWORD ms = static_cast<DWORD>(request.deadline.count());
  const bool ended = WaitForSingleObject(process.h, ms) == WAIT_OBJECT_0;
  // Everything in the job ends now: at the deadline the program too, after
  // its end what it started; the pipes then break and the threads return.
  TerminateJobObject(job.h, 1);
  if (!ended) WaitForSingleObject(process.h, INFINITE);
  writer.join();
  outReader.join();
  errReader.join();

  if (!ended) {
    result.end = ProcessResult::End::TimedOut;
    return result;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.h, &code);
  // An unhandled exception ends a program with its NTSTATUS code.
  if ((code & 0xC0000000u) == 0xC0000000u) {
    char text[32];
    std::snprintf(text, sizeof text, "exception 0x%08lX", static_cast<unsigned long>(code));
    result.end = ProcessResult::End::Signalled;
    result.signalName = text;
    result.exitCode = static_cast<int>(code);
  } else {
    result.end = ProcessResult::End::Exited;
    result.exitCode = static_cast<int>(code);
  }
  return result;
}

}  // namespace platform
