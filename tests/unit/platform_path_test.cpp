// Where a path's last part begins: the system's separators only, searched
// as whole characters of the process code page.
#include <gtest/gtest.h>

#include <string>

#include "platform/path.h"

namespace {

struct Case {
  const char* path;
  int linux, windows;  // the index of the last separator on each system
};

TEST(PlatformPath, LastSeparatorOfTheSystem) {
  const Case cases[] = {
      {"", -1, -1},
      {"fw.bin", -1, -1},
      {"/srv/fw.bin", 4, 4},
      {"/data/fw\\v2.bin", 5, 8},  // a backslash is part of a Linux name
      {"C:\\Station\\fw.bin", -1, 10},
      {"C:\\Station/sub\\fw.bin", 10, 14},
      {"/srv/", 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
#ifdef _WIN32
    EXPECT_EQ(platform::FindLastPathSeparator(c.path), c.windows);
#else
    EXPECT_EQ(platform::FindLastPathSeparator(c.path), c.linux);
#endif
  }
}

}  // namespace
