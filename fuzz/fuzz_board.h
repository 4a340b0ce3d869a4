// fuzz_board.h - a scratch board for the fuzz targets: a temporary runtime
// root with GPIO files and no-op stand-ins for the board's scripts and
// programs, and a socket pair in place of the bus's serial port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "eeprom.h"

struct stat;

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

// Sets a console sink that drops the device's console unless
// VANTREL_FUZZ_CONSOLE=1: printing every line would dominate the run time.
void QuietConsole();

// The shell, stood in for in-process: BoardRoot() installs it with
// Bsp_SetSystem, so the device's commands land here instead of starting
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

// Aborts with a message: a broken invariant is a finding like a crash.
[[noreturn]] void Fail(const char *what, long a = 0, long b = 0);

// --- Files in memory ---------------------------------------------------------------
// The frame files, the configuration file and the GPIO files live in memory:
// the device reaches them through its replaceable opens (Ais_SetFileOpen, the
// store's EepromFileOps, Bsp_SetFileOpen), which mem::Open serves with unbuffered in-memory streams
// (fopencookie), so no input touches a disk or waits for a sync. Names are
// relative to the board's root ("mnt/loop/image_0000.bin"); a directory can
// stand where a file is expected and behaves as one does on Linux: it opens
// for reading, but reads fail, and its end cannot be sought.
namespace mem {
// Puts a file (replacing a file or directory of that name).
void Put(const std::string &rel, const uint8_t *data, size_t len);
// A file of `len` zero bytes, returned for filling in place.
uint8_t *PutZeros(const std::string &rel, size_t len);
// A file of `len` bytes that holds `head` and then zeros, which are not
// stored (a sparse file): reading, seeking and stat see all of it, and a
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
// Opens a file by its full path (under the root) with a stdio mode: "r"
// or "rb", "w" or "wb" (truncates or creates at once), "a" or "ab" (creates
// when missing, writes at the end). Null with errno set otherwise.
FILE *Open(const char *path, const char *mode);
// The configuration store's file layer on these files; syncs do nothing.
const EepromFileOps &EepromOps();
// stat() of a file by its full path, as Bsp_SetFileStat takes it: a regular
// file or a directory, its size, and as its inode a number that is new
// whenever the name is given a new file (Put, PutZeros, MakeDir, an open that
// creates or truncates it), so a capture's new frame is told from the one
// before. -1 with errno ENOENT when there is no such name.
int Stat(const char *path, struct stat *st);
}  // namespace mem

// Frame buffers of the image subsystem without a fresh 2.4 MB allocation
// per input: Ais_SetAllocator with a pool of frame-sized blocks that are
// poisoned for AddressSanitizer while free, so a use after free is still
// found. Other sizes go to malloc.
void UseFramePool();
void *PoolAlloc(size_t bytes);
void PoolFree(void *block);

}  // namespace vfuzz
