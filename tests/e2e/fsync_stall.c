/* LD_PRELOAD shim for the crash rows of station_record_batch_e2e.py: the first
 * fsync (or fdatasync) of a file whose name ends in FW_STALL_SUFFIX never
 * returns. Before it stalls it writes the program's pid to FW_STALL_MARKER,
 * so the test kills the program while that write's batch is on its way to
 * the disk. Other files sync as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void StallIfMatching(int fd) {
  const char* suffix = getenv("FW_STALL_SUFFIX");
  const char* marker = getenv("FW_STALL_MARKER");
  if (!suffix || !marker) return;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';
  const size_t len = strlen(path), want = strlen(suffix);
  if (len < want || strcmp(path + len - want, suffix) != 0) return;
  char text[32];
  const int size = snprintf(text, sizeof text, "%ld\n", (long)getpid());
  const int out = open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out >= 0) {
    if (write(out, text, (size_t)size) != size) {
    }
    close(out);
  }
  for (;;) pause();
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  StallIfMatching(fd);
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  StallIfMatching(fd);
  return real(fd);
}
