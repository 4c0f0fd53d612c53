/* LD_PRELOAD shim for the bench: every fsync and fdatasync first sleeps
 * FW_FSYNC_DELAY_US microseconds (5000 unless set), as a slow disk would
 * hold it, then does the real call. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

static void Delay(void) {
  const char* v = getenv("FW_FSYNC_DELAY_US");
  const long us = v ? atol(v) : 5000;
  struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  Delay();
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  Delay();
  return real(fd);
}
