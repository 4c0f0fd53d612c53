// Holds a lock file the way another writer of the log does, until it is
// killed: the other half of WindowsFiles.AKilledHolderLeavesNoLock.
//
//   windows_lock_holder LOCKFILE
// Takes the lock on LOCKFILE (CFileLock), then makes LOCKFILE.held and
// waits. Exit code: 2 when the lock was not had, 3 when a minute passed
// without anyone killing it.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/file_lock.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: windows_lock_holder LOCKFILE\n");
    return 1;
  }
  const std::string lockFile = argv[1];
  const platform::CFileLock lock(lockFile);
  if (!lock.IsLocked()) {
    std::fprintf(stderr, "cannot lock %s\n", lockFile.c_str());
    return 2;
  }
  std::ofstream(lockFile + ".held") << "held";
  ::Sleep(60000);
  return 3;
}
