// Build-time helper of the Windows window: writes template 139 and its
// bitmaps as a resource script, from the table every backend reads.
//
//   dialog_rc_tool BITMAP_FOLDER OUT.rc
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/windows/dialog_rc.h"
#include "ui/dialog_template.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: dialog_rc_tool BITMAP_FOLDER OUT.rc\n");
    return 1;
  }
  const std::string script = platform::win::DialogResourceScript(UpgradeDialogTemplate(), argv[1]);
  const std::string temporary = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << script;
    if (!out.flush()) {
      std::fprintf(stderr, "dialog_rc_tool: cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), argv[2]) != 0) {
    std::fprintf(stderr, "dialog_rc_tool: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
