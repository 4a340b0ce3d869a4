// waitline.h - the waiting line of the host tools: on standard error, only
// when that is a terminal, "TOOL: waiting for WHAT: 3.2 s (at most 30 s)",
// rewritten in place and erased before anything else is written there.
#pragma once

#include <string>

namespace astro {

// Shows (or rewrites) the line once the wait has lasted 300 ms: quick
// answers leave no trace. Nothing when standard error is not a terminal.
// `limitMs` below 0: "no limit".
void ShowWaitLine(const char *tool, const std::string &what, long long waitedMs, int limitMs);
// Erases the line if it is shown; safe in a signal handler.
void EraseWaitLine();

}  // namespace astro
