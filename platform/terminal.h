// What a console front end needs to know about where its text goes: whether
// a stream is an interactive terminal (a progress bar that redraws itself in
// place only makes sense there) and how wide that terminal is.
#pragma once

namespace platform {

enum class StdStream { Out, Err };

// True when the stream is connected to a terminal. A pipe, a file or a
// closed descriptor is not.
bool IsTerminal(StdStream stream);

// Columns of the terminal behind the stream; 0 when it is not a terminal or
// the width cannot be had (the caller picks its own default then).
int TerminalColumns(StdStream stream);

}  // namespace platform
