// What a console front end needs to know about where its text goes: whether
// a stream is an interactive terminal (a progress bar that redraws itself in
// place only makes sense there) and how wide that terminal is.
#pragma once

#include <string>

namespace platform {

enum class StdStream { Out, Err };

// True when the stream is connected to a terminal. A pipe, a file or a
// closed descriptor is not.
bool IsTerminal(StdStream stream);

// Columns of the terminal behind the stream; 0 when it is not a terminal or
// the width cannot be had (the caller picks its own default then).
int TerminalColumns(StdStream stream);

// Puts `text` (lines ended by '\n') where the person who started the
// program reads it: the stream. A window program on Windows has no console
// of its own, so there it goes to the stream when that is redirected (a
// file, a pipe), else to the console of the program that started it (cmd,
// PowerShell: the console is attached, written and let go), else, started
// from Explorer or a shortcut, to a message box titled `title` (an error's
// icon for StdStream::Err) that the call waits on.
void ShowText(StdStream stream, const std::string& text, const std::string& title);

}  // namespace platform
