// RunProcess on Linux: fork and execve, the child in a process group of its
// own (setpgid), its three pipes on 0, 1 and 2 and every other descriptor
// closed (close_range; the program opens everything close-on-exec too, but
// a library's descriptor may not be). Everything the child needs is made
// before the fork: a program with threads may call only async-signal-safe
// functions between fork and exec.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/process.h"

extern char** environ;

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { CloseBoth(); }
  void CloseBoth() {
    Close(0);
    Close(1);
  }
  void Close(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// The child's side, between fork and exec: only async-signal-safe calls.
[[noreturn]] void BecomeChild(int in, int out, int err, const char* path, char* const* argv,
                              char* const* envp, int report) {
  ::setpgid(0, 0);
  // The parent's mask and dispositions are not the program's: it starts
  // with every signal delivered and none ignored.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
    const int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  }
  // The report pipe is close-on-exec: it closes by itself when execve
  // succeeds, so keep it past the sweep.
  if (report > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
  ::execve(path, argv, envp);
  const int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

void Keep(std::string& into, bool& cut, const char* data, std::size_t n, std::size_t max) {
  const std::size_t room = into.size() < max ? max - into.size() : 0;
  if (n > room) cut = true;
  into.append(data, n < room ? n : room);
}

const char* SignalAbbrev(int s) {
  const char* name = ::sigabbrev_np(s);
  return name ? name : nullptr;
}

}  // namespace

ProcessResult RunProcess(const ProcessRequest& request) {
  ProcessResult result;
  if (request.argv.empty() || request.argv[0].empty()) {
    result.error = "no program";
    return result;
  }
  // The environment: this program's, with the request's in place of
  // variables of the same names.
  std::map<std::string, std::string> extra;
  for (const auto& [name, value] : request.environment) extra[name] = value;
  std::vector<std::string> envText;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    const std::string name = eq ? std::string(*e, static_cast<std::size_t>(eq - *e)) : std::string(*e);
    if (!extra.count(name)) envText.emplace_back(*e);
  }
  for (const auto& [name, value] : extra) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText(request.argv.begin(), request.argv.end());
  std::vector<char*> argv;
  for (std::string& s : argText) argv.push_back(s.data());
  argv.push_back(nullptr);

  Pipe in, out, err, report;
  if (::pipe2(in.fd, O_CLOEXEC) != 0 || ::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0 ||
      ::pipe2(report.fd, O_CLOEXEC) != 0) {
    result.error = std::string("no pipe: ") + std::strerror(errno);
    return result;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    result.error = std::string("no process: ") + std::strerror(errno);
    return result;
  }
  if (pid == 0)
    BecomeChild(in.fd[0], out.fd[1], err.fd[1], argText[0].c_str(), argv.data(), envp.data(), report.fd[1]);
  // Also here, so the group exists before any kill of it below, whichever
  // of the two runs first.
  ::setpgid(pid, pid);
  in.Close(0);
  out.Close(1);
  err.Close(1);
  report.Close(1);
  const auto deadline = Clock::now() + request.deadline;

  // execve's failure comes back on the report pipe; its end (closed by the
  // exec) says the program runs.
  int execErrno = 0;
  for (;;) {
    const ssize_t n = ::read(report.fd[0], &execErrno, sizeof execErrno);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof execErrno)) execErrno = 0;
    break;
  }
  if (execErrno != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.error = argText[0] + ": " + std::strerror(execErrno);
    return result;
  }

  ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
  ::fcntl(out.fd[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err.fd[0], F_SETFL, O_NONBLOCK);
  // A program that leaves its input unread and ends makes the write fail
  // with EPIPE; the signal that would come with it is held on this thread
  // and taken back, whatever this program does with SIGPIPE.
  sigset_t pipeSet, oldSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
  std::size_t written = 0;
  if (request.input.empty()) in.Close(1);

  bool exited = false, timedOut = false;
  int status = 0;
  char buffer[16384];
  while (out.fd[0] >= 0 || err.fd[0] >= 0 || !exited) {
    if (!exited) {
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        exited = true;
        // Nothing the program started outlives it; its pipes then end
        // once what is in them has been read.
        ::kill(-pid, SIGKILL);
      }
    }
    const auto now = Clock::now();
    // A process that left the group and keeps writing is not waited for.
    if (exited && now >= deadline) break;
    if (!exited && now >= deadline) {
      timedOut = true;
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      exited = true;
    }
    pollfd fds[3];
    int n = 0;
    int outAt = -1, errAt = -1, inAt = -1;
    if (out.fd[0] >= 0) fds[outAt = n++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) fds[errAt = n++] = {err.fd[0], POLLIN, 0};
    if (in.fd[1] >= 0) fds[inAt = n++] = {in.fd[1], POLLOUT, 0};
    if (n == 0) {
      if (exited) break;
      ::poll(nullptr, 0, 5);
      continue;
    }
    // A short wait: the child's end is seen by waitpid, not by poll.
    const int ready = ::poll(fds, static_cast<nfds_t>(n), exited ? 50 : 5);
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0 && exited) {
      // Ended, its group ended, and nothing more comes within a moment: a
      // descriptor some other process keeps open need not be waited for.
      break;
    }
    if (inAt >= 0 && (fds[inAt].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = ::write(in.fd[1], request.input.data() + written, request.input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written >= request.input.size()) in.Close(1);
    }
    auto drain = [&](int at, Pipe& p, std::string& into, bool& cut) {
      if (at < 0 || !(fds[at].revents & (POLLIN | POLLHUP | POLLERR))) return;
      const ssize_t r = ::read(p.fd[0], buffer, sizeof buffer);
      if (r > 0)
        Keep(into, cut, buffer, static_cast<std::size_t>(r), request.maxOutputBytes);
      else if (r == 0 || (errno != EAGAIN && errno != EINTR))
        p.Close(0);
    };
    drain(outAt, out, result.out, result.outCut);
    drain(errAt, err, result.err, result.errCut);
  }
  in.Close(1);
  // Take back a SIGPIPE the write raised on this thread, then restore.
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
    int taken = 0;
    ::sigwait(&pipeSet, &taken);
  }
  ::pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);

  if (timedOut) {
    result.end = ProcessResult::End::TimedOut;
  } else if (WIFEXITED(status)) {
    result.end = ProcessResult::End::Exited;
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.end = ProcessResult::End::Signalled;
    result.signal = WTERMSIG(status);
    const char* abbrev = SignalAbbrev(result.signal);
    result.signalName = abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(result.signal);
  }
  return result;
}

}  // namespace platform
