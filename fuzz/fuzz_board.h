// fuzz_board.h - a scratch board for the fuzz targets: a temporary runtime
// root with no-op stand-ins for the board's scripts and programs, and the
// board's files, shell and frame memory in memory, served as one table of
// board operations (Bsp/board_ops.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Bsp/board_ops.h"

namespace vfuzz {

// Lays out the board under a fresh directory (in /dev/shm when there is one,
// or VANTREL_FUZZ_TMP) once per process, points
// VANTREL_ROOT at it and puts its bin/ (no-op killall and rmmod) first on
// PATH, so nothing the device runs can reach this machine's own processes,
// and installs the board's table (BoardTable()) with Board_OpsInstall.
// The directory is removed at exit. Returns the root.
const std::string &BoardRoot();

// BoardRoot() + rel.
std::string BoardPath(const std::string &rel);

// Writes a file under the root (parents must exist); false on failure.
bool WriteFile(const std::string &rel, const uint8_t *data, size_t len);
bool ReadFile(const std::string &rel, std::string &out);
void RemoveFile(const std::string &rel);

// Sets a console sink that drops the device's console unless
// VANTREL_FUZZ_CONSOLE=1: printing every line would dominate the run time.
void QuietConsole();

// The shell, stood in for in-process: the run entry of the board's table, so
// the device's commands land here instead of starting
// /bin/sh, while libFuzzer's own use of system() (-fork, -jobs, -merge) is
// left alone. A command line is split into words (single quotes and
// backslashes as the shell reads them); every word that holds a '/' must lie
// under the board's root, so a path that escaped the runtime root is a
// finding. "rm" removes the files its patterns match, in memory (mem::) and
// on the board's disk; every other command (the board's scripts and
// programs, id, killall, rmmod) does nothing. Returns 0 like a shell whose
// command succeeded.
int StandInShell(const char *cmd);

// What the stand-in shell does for the capture program's single-frame
// capture (" -c 1 ... -n N ..."): calls `capture` with the frame's index N,
// when set; otherwise, and for every other run of the program (the live
// preview), nothing.
using CaptureFn = void (*)(unsigned index);
void SetCapture(CaptureFn capture);

// Whether two names are the same, compared without memcmp: libFuzzer's hook
// on memcmp would take a harness's own comparisons of paths for values the
// device compares (and record each one).
bool SameName(std::string_view a, std::string_view b);

// Aborts with a message: a broken invariant is a finding like a crash.
[[noreturn]] void Fail(const char *what, long a = 0, long b = 0);

// --- The board's table ---------------------------------------------------------
// Every entry filled in, ctx unused:
// - files (open to stat) on the files in memory below; a handle is a small
//   record of the board's own (no stdio stream), flush, sync and syncDir do
//   nothing;
// - run: StandInShell; sleep: returns at once (a target that lets the
//   device sleep puts the system's own back);
// - alloc and release: the frame pool: frame-sized blocks are two kept
//   blocks, poisoned for AddressSanitizer while free, so a use after free is
//   still found without a fresh 2.4 MB allocation per input; other sizes go
//   to malloc;
// - uartRead and uartWrite: the system's own (a target that drives the bus
//   stands in for them).
// A target's decorator (a power cut, the bus's lines) copies it, replaces
// some entries and forwards to these.
const BoardOps &BoardTable();

// --- Files in memory ---------------------------------------------------------------
// The frame files, the configuration file and the GPIO files and the lines'
// directories live in memory and are reached through the table's file
// entries, so no input touches a disk or waits for a sync. Names are
// relative to the board's root ("mnt/loop/image_0000.bin"); a directory can
// stand where a file is expected and behaves as one does on Linux: it opens
// for reading, but reads fail, and it has no size to take. stat gives a
// regular file or a directory, its size, and as its inode a number that is
// new whenever the name is given a new file (Put, PutZeros, PutSparse,
// MakeDir, an open that creates or empties it), so a capture's new frame is
// told from the one before; BOARD_ERR_NOENT when there is no such name.
namespace mem {
// Puts a file (replacing a file or directory of that name).
void Put(const std::string &rel, const uint8_t *data, size_t len);
// A file of `len` zero bytes, returned for filling in place.
uint8_t *PutZeros(const std::string &rel, size_t len);
// A file of `len` bytes that holds `head` and then zeros, which are not
// stored (a sparse file): reading, sizing and stat see all of it, and a
// write stores the zeros first.
void PutSparse(const std::string &rel, const uint8_t *head, size_t headLen, size_t len);
void MakeDir(const std::string &rel);
void Remove(const std::string &rel);
// The file's bytes; false when there is no file of that name (or a directory).
bool Get(const std::string &rel, std::string &out);
bool IsFile(const std::string &rel);
// Removes every file and directory whose name matches the shell pattern
// (relative, as for Put).
void RemoveMatching(const char *pattern);
}  // namespace mem

}  // namespace vfuzz
