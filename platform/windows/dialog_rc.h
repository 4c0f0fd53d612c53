// A dialog template table as the DIALOGEX resource script windres compiles,
// so that the Win32 window is built by the system's own dialog manager from
// the same table the other backends read. No Windows header: the build runs
// it on the build machine.
#pragma once

#include <string>

#include "platform/dialog.h"

namespace platform::win {

// The script of one DIALOGEX (with the includes its style names need),
// followed by one BITMAP line for every bitmap picture it shows, taken from
// `<bitmapFolder>/<id>.bmp`.
std::string DialogResourceScript(const DialogTemplate& dialog, const std::string& bitmapFolder);

}  // namespace platform::win
