/*
 * Searches the path once per separator and keeps the rightmost hit.
 */
#include "platform/path.h"

#include <algorithm>

#include "platform/mbcs.h"

namespace platform {

int FindLastPathSeparator(std::string_view path) {
  int last = -1;
  // An absent separator gives -1, which never lowers the maximum.
  for (char separator : PathSeparators()) last = std::max(last, FindLastChar(path, separator));
  return last;
}

}  // namespace platform
