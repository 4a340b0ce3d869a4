// board_ops.h - the board's operations as one table with a context, installed
// once: everything the device asks of the system beneath it (files, commands,
// sleeping, the bus's serial port, frame memory). A null table, and any null
// entry of a table, means the system's own operation. Tests, fuzz targets and
// board stand-ins install a table of their own; a decorator (a power cut, a
// recorder) takes the table in force, keeps it as its inner one and forwards
// to it.
//
// Results: 0 is success and a negative BoardResult an error; operations that
// move bytes return their count (0 or more) or a negative BoardResult.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

enum BoardResult : int {
  BOARD_OK = 0,
  BOARD_ERR_IO = -1,          // the operation failed (errno tells more where the system set it)
  BOARD_ERR_NOENT = -2,       // no such file
  BOARD_ERR_INVAL = -3,       // an argument the operation cannot take (a handle that cannot seek)
  BOARD_ERR_NOMEM = -4,       // no memory for the request
  BOARD_ERR_TIMEDOUT = -5,    // a command still running at its bound, ended
  BOARD_ERR_NOFRAME = -6,     // a capture left no new frame file
  BOARD_ERR_SHORTFRAME = -7,  // a capture left a new file shorter than a frame
};

// An open file. What it is, is the table's own business: the system's own
// operations keep a stdio stream behind it.
struct BoardFile;

enum class BoardFileMode {
  kRead,    // an existing file, from its start
  kCreate,  // created, or emptied when it exists; written from its start
  kAppend,  // created when missing; every write goes to its end
};

struct BoardOps {
  void *ctx;  // handed back to every operation

  // --- Files -------------------------------------------------------------
  // The entries on a handle (read to close) work on what this table's own
  // open returned: a table that gives open gives them all.
  // Opens `path` (a full path, already under the runtime root): BOARD_OK
  // with *file set, or a negative result with *file null.
  int (*open)(void *ctx, const char *path, BoardFileMode mode, BoardFile **file);
  // Reads up to `bytes`: fewer only at the end of the file or on an error
  // after some were read; 0 at the end; negative on an error before any.
  long (*read)(void *ctx, BoardFile *file, void *buf, size_t bytes);
  // Writes up to `bytes` (all of them unless the medium fails): the count,
  // or negative when nothing could be written.
  long (*write)(void *ctx, BoardFile *file, const void *buf, size_t bytes);
  // Moves to byte `offset` from the start.
  int (*seek)(void *ctx, BoardFile *file, long offset);
  // The file's length (the position is left as it was); negative for what
  // has no length to take (a pipe, a directory).
  long (*size)(void *ctx, BoardFile *file);
  // Hands what was written so far to the system (a power cut after this
  // still loses it unless the file is synced).
  int (*flush)(void *ctx, BoardFile *file);
  // The file's data onto the medium.
  int (*sync)(void *ctx, BoardFile *file);
  // Closes the handle, which is gone whatever the result.
  int (*close)(void *ctx, BoardFile *file);
  int (*rename)(void *ctx, const char *from, const char *to);
  int (*remove)(void *ctx, const char *path);
  // A directory's entries onto the medium (a rename lasts only after this).
  int (*syncDir)(void *ctx, const char *dirPath);
  // stat() by full path: BOARD_OK with *st filled in, or a negative result.
  int (*stat)(void *ctx, const char *path, struct stat *st);

  // --- Commands and time -------------------------------------------------
  // Runs a shell command line and returns its status. timeoutMs is the bound
  // the caller asked for (0: none); a stand-in may take the line as it is.
  int (*run)(void *ctx, const char *cmd, unsigned timeoutMs);
  void (*sleep)(void *ctx, unsigned usec);

  // --- The bus's serial port ---------------------------------------------
  // What is there on descriptor `fd` without waiting (up to `len` bytes): the
  // count, 0 when nothing is, negative on an error.
  int (*uartRead)(void *ctx, int fd, uint8_t *buf, int len);
  // Writes all `len` bytes, waiting as long as the line needs: `len`, or
  // negative on an error.
  int (*uartWrite)(void *ctx, int fd, const uint8_t *data, int len);

  // --- Memory --------------------------------------------------------------
  // The frame buffers of a processing run; a null result is a failed
  // allocation.
  void *(*alloc)(void *ctx, size_t bytes);
  void (*release)(void *ctx, void *block);
};

// Installs `ops` (copied); null puts the system's own operations back.
void Board_OpsInstall(const BoardOps *ops);
// The table in force, as installed; its null entries are the system's own.
const BoardOps &Board_Ops();
// The system's own operations, every entry filled in (ctx unused): what a
// decorator forwards to when the table in force leaves an entry null.
const BoardOps &Board_SystemOps();
// `ops` with every null entry taken from the system's own: a decorator's
// inner table.
BoardOps Board_OpsFilled(const BoardOps &ops);

// The operations through the table in force (the system's own where null).
int Board_FileOpen(const char *path, BoardFileMode mode, BoardFile **file);
long Board_FileRead(BoardFile *file, void *buf, size_t bytes);
long Board_FileWrite(BoardFile *file, const void *buf, size_t bytes);
int Board_FileSeek(BoardFile *file, long offset);
long Board_FileSize(BoardFile *file);
int Board_FileFlush(BoardFile *file);
int Board_FileSync(BoardFile *file);
int Board_FileClose(BoardFile *file);
int Board_Rename(const char *from, const char *to);
int Board_Remove(const char *path);
int Board_SyncDir(const char *dirPath);
int Board_Stat(const char *path, struct stat *st);

bool Board_RunReplaced();  // a stand-in takes the device's commands
int Board_Run(const char *cmd, unsigned timeoutMs);
void Board_Sleep(unsigned usec);

int Board_UartRead(int fd, uint8_t *buf, int len);
int Board_UartWrite(int fd, const uint8_t *data, int len);

void *Board_Alloc(size_t bytes);
void Board_Release(void *block);
