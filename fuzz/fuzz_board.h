// fuzz_board.h - a scratch board for the fuzz targets: a temporary runtime
// root with GPIO files and no-op stand-ins for the board's scripts and
// programs, and a socket pair in place of the bus's serial port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vfuzz {

// Lays out the board under a fresh directory (in /dev/shm when there is one,
// or VANTREL_FUZZ_TMP) once per process, points
// VANTREL_ROOT at it and puts its bin/ (no-op killall and rmmod) first on
// PATH, so nothing the device runs can reach this machine's own processes.
// The directory is removed at exit. Returns the root.
const std::string &BoardRoot();

// BoardRoot() + rel.
std::string BoardPath(const std::string &rel);

// Writes a file under the root (parents must exist); false on failure.
bool WriteFile(const std::string &rel, const uint8_t *data, size_t len);
bool ReadFile(const std::string &rel, std::string &out);
void RemoveFile(const std::string &rel);

// Sends the device's console (standard output) to /dev/null unless
// VANTREL_FUZZ_CONSOLE=1: printing every line would dominate the run time.
void QuietConsole();

// The shell, stood in for in-process: every target links with
// -Wl,--wrap=system, so Bsp_System lands here instead of starting /bin/sh.
// A command line is split into words (single quotes and backslashes as the
// shell reads them); every word that holds a '/' must lie under the board's
// root, so a path that escaped the runtime root is a finding. "rm" removes
// the files its patterns match; every other command (the board's no-op
// stand-ins, id, killall, rmmod) does nothing. Returns 0 like a shell whose
// command succeeded.
int StandInShell(const char *cmd);
// Commands seen by the stand-in shell since the last call; clears the list.
std::string TakeShellLog();

// Aborts with a message: a broken invariant is a finding like a crash.
[[noreturn]] void Fail(const char *what, long a = 0, long b = 0);

}  // namespace vfuzz
