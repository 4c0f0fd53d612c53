// What the window tests and screenshots need from the Qt backend beyond the
// framework itself: the widgets behind a dialog, and a hook that runs once
// the modal loop is up so a test can drive the window from inside it.
#pragma once

#include <functional>

#include "platform/dialog.h"

class QWidget;

namespace platform::testing {

QWidget* DialogWidget(const CDialog& dialog);
QWidget* ItemWidget(const CDialog& dialog, int id);

// Called (once each time it is set) right after a dialog's modal loop has
// started, on the window thread.
void SetModalStartedHook(std::function<void(CDialog&)> hook);

}  // namespace platform::testing
