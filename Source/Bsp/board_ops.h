// board_ops.h - the board's operations as one table with a context, installed
// once: what the device asks of the system beneath it. A null table, and any
// null entry of a table, means the system's own operation. Tests, fuzz targets
// and board stand-ins install their own table instead of replacing single
// functions one by one.
#pragma once

#include <sys/stat.h>

#include <cstddef>

struct BoardOps {
  void *ctx;  // handed back to every operation
  // stat() of a file by its full path (the capture's check of its frame file).
  int (*stat)(void *ctx, const char *path, struct stat *st);
  // Runs a shell command line and returns its status. timeoutMs is the bound
  // the caller asked for (0: none); a stand-in may take the line as it is.
  int (*run)(void *ctx, const char *cmd, unsigned timeoutMs);
  void (*sleep)(void *ctx, unsigned usec);
  // The frame buffers of a processing run; a null result is a failed
  // allocation.
  void *(*alloc)(void *ctx, size_t bytes);
  void (*release)(void *ctx, void *block);
};

// Installs `ops` (copied); null puts the system's own operations back.
void Board_OpsInstall(const BoardOps *ops);
// The table in force; its null entries are the system's own.
const BoardOps &Board_Ops();

// The operations through the table in force (the system's own where null).
int Board_Stat(const char *path, struct stat *st);
bool Board_RunReplaced();  // a stand-in takes the device's commands
int Board_Run(const char *cmd, unsigned timeoutMs);
void Board_Sleep(unsigned usec);
void *Board_Alloc(size_t bytes);
void Board_Release(void *block);

// The entries a single-function setter of the board layer or the loader
// (Bsp_SetSystem, Bsp_SetFileStat, Ais_SetAllocator) fills in, leaving the
// rest of the table as it is.
BoardOps &Board_OpsForSetters();
