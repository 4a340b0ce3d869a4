// procs.h - finding and stopping the processes that belong to one board.
//
// A board's processes are recognised by their environment (VANTREL_ROOT is
// the board's directory, which every child of the device inherits) or by a
// command line that names a path inside the board. Nothing outside the board
// is ever signalled, whatever its name.
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

namespace sim {

// True when process `pid` runs inside the board at `root` (a canonical path).
bool BelongsToBoard(pid_t pid, const std::string &root);

// True when process `pid` is called `name` (its command name, or the last
// component of its first argument, as killall matches).
bool HasName(pid_t pid, const std::string &name);

// Pids of the board's processes called `name`: those recorded in
// root/run/NAME.*.pid and those found among all processes; never this one.
// Stale pid files are removed on the way.
std::vector<pid_t> BoardProcesses(const std::string &root, const std::string &name);

// Sends `sig` to every board process called `name`; returns how many.
int SignalBoardProcesses(const std::string &root, const std::string &name, int sig);

// Signals them with SIGTERM, waits up to graceMs for them to end, then
// sends SIGKILL to what is left. Returns how many there were.
int StopBoardProcesses(const std::string &root, const std::string &name, int graceMs);

// True while `pid` exists (and is not a zombie).
bool Alive(pid_t pid);

}  // namespace sim
