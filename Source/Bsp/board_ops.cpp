// board_ops.cpp - the table of board operations in force and the system's own
// operations behind its null entries.
#include "Bsp/board_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "Bsp/uart.h"

namespace {
BoardOps BoardOpsSt = {};

// --- The system's own operations -------------------------------------------
// A handle is a stdio stream: writes are buffered until a flush or the close,
// as the GPIO files and the store have always been written.

FILE *Stream(BoardFile *file) { return reinterpret_cast<FILE *>(file); }

int Failed() { return errno == ENOENT ? BOARD_ERR_NOENT : BOARD_ERR_IO; }

int SysOpen(void *, const char *path, BoardFileMode mode, BoardFile **file) {
  const char *how = mode == BoardFileMode::kRead ? "rb" : mode == BoardFileMode::kCreate ? "wb" : "a";
  FILE *f = std::fopen(path, how);
  *file = reinterpret_cast<BoardFile *>(f);
  return f != nullptr ? BOARD_OK : Failed();
}

long SysRead(void *, BoardFile *file, void *buf, size_t bytes) {
  FILE *f = Stream(file);
  const size_t got = std::fread(buf, 1, bytes, f);
  if (got == 0 && bytes > 0 && std::ferror(f) != 0) return BOARD_ERR_IO;
  return static_cast<long>(got);
}

long SysWrite(void *, BoardFile *file, const void *buf, size_t bytes) {
  const size_t put = std::fwrite(buf, 1, bytes, Stream(file));
  if (put == 0 && bytes > 0) return BOARD_ERR_IO;
  return static_cast<long>(put);
}

int SysSeek(void *, BoardFile *file, long offset) {
  return std::fseek(Stream(file), offset, SEEK_SET) == 0 ? BOARD_OK : BOARD_ERR_INVAL;
}

long SysSize(void *, BoardFile *file) {
  FILE *f = Stream(file);
  const long at = std::ftell(f);
  if (at < 0 || std::fseek(f, 0, SEEK_END) != 0) return BOARD_ERR_INVAL;
  const long size = std::ftell(f);
  if (std::fseek(f, at, SEEK_SET) != 0 || size < 0) return BOARD_ERR_INVAL;
  return size;
}

int SysFlush(void *, BoardFile *file) { return std::fflush(Stream(file)) == 0 ? BOARD_OK : BOARD_ERR_IO; }

int SysSync(void *, BoardFile *file) { return fsync(fileno(Stream(file))) == 0 ? BOARD_OK : BOARD_ERR_IO; }

int SysClose(void *, BoardFile *file) { return std::fclose(Stream(file)) == 0 ? BOARD_OK : BOARD_ERR_IO; }

int SysRename(void *, const char *from, const char *to) { return std::rename(from, to) == 0 ? BOARD_OK : Failed(); }

int SysRemove(void *, const char *path) { return std::remove(path) == 0 ? BOARD_OK : Failed(); }

int SysSyncDir(void *, const char *dirPath) {
  const int fd = ::open(dirPath, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return Failed();
  int rc = fsync(fd);
  // A file system that cannot sync a directory has nothing to make durable.
  if (rc != 0 && errno == EINVAL) rc = 0;
  close(fd);
  return rc == 0 ? BOARD_OK : BOARD_ERR_IO;
}

int SysStat(void *, const char *path, struct stat *st) { return ::stat(path, st) == 0 ? BOARD_OK : Failed(); }

int SysRun(void *, const char *cmd, unsigned) { return std::system(cmd); }

void SysSleep(void *, unsigned usec) { usleep(usec); }

int SysUartRead(void *, int fd, uint8_t *buf, int len) { return serialReadAvailable(fd, buf, len); }

int SysUartWrite(void *, int fd, const uint8_t *data, int len) { return serialWrite(fd, data, len, SERIAL_NO_TIMEOUT); }

void *SysAlloc(void *, size_t bytes) { return std::malloc(bytes); }

void SysRelease(void *, void *block) { std::free(block); }

const BoardOps kSystemOps = {
    nullptr,   SysOpen,    SysRead, SysWrite, SysSeek,  SysSize,     SysFlush,     SysSync,  SysClose,   SysRename,
    SysRemove, SysSyncDir, SysStat, SysRun,   SysSleep, SysUartRead, SysUartWrite, SysAlloc, SysRelease,
};

// The entry in force: the installed one, or the system's own.
#define BOARD_CALL(entry, ...) \
  (BoardOpsSt.entry != nullptr ? BoardOpsSt.entry(BoardOpsSt.ctx, __VA_ARGS__) : kSystemOps.entry(nullptr, __VA_ARGS__))
}  // namespace

void Board_OpsInstall(const BoardOps *ops) { BoardOpsSt = (ops != nullptr) ? *ops : BoardOps{}; }

const BoardOps &Board_Ops() { return BoardOpsSt; }

const BoardOps &Board_SystemOps() { return kSystemOps; }

BoardOps Board_OpsFilled(const BoardOps &ops) {
  BoardOps out = ops;
#define BOARD_FILL(entry) \
  if (out.entry == nullptr) out.entry = kSystemOps.entry;
  BOARD_FILL(open)
  BOARD_FILL(read)
  BOARD_FILL(write)
  BOARD_FILL(seek)
  BOARD_FILL(size)
  BOARD_FILL(flush)
  BOARD_FILL(sync)
  BOARD_FILL(close)
  BOARD_FILL(rename)
  BOARD_FILL(remove)
  BOARD_FILL(syncDir)
  BOARD_FILL(stat)
  BOARD_FILL(run)
  BOARD_FILL(sleep)
  BOARD_FILL(uartRead)
  BOARD_FILL(uartWrite)
  BOARD_FILL(alloc)
  BOARD_FILL(release)
#undef BOARD_FILL
  return out;
}

int Board_FileOpen(const char *path, BoardFileMode mode, BoardFile **file) {
  return BOARD_CALL(open, path, mode, file);
}
long Board_FileRead(BoardFile *file, void *buf, size_t bytes) { return BOARD_CALL(read, file, buf, bytes); }
long Board_FileWrite(BoardFile *file, const void *buf, size_t bytes) { return BOARD_CALL(write, file, buf, bytes); }
int Board_FileSeek(BoardFile *file, long offset) { return BOARD_CALL(seek, file, offset); }
long Board_FileSize(BoardFile *file) { return BOARD_CALL(size, file); }
int Board_FileFlush(BoardFile *file) { return BOARD_CALL(flush, file); }
int Board_FileSync(BoardFile *file) { return BOARD_CALL(sync, file); }
int Board_FileClose(BoardFile *file) { return BOARD_CALL(close, file); }
int Board_Rename(const char *from, const char *to) { return BOARD_CALL(rename, from, to); }
int Board_Remove(const char *path) { return BOARD_CALL(remove, path); }
int Board_SyncDir(const char *dirPath) { return BOARD_CALL(syncDir, dirPath); }
int Board_Stat(const char *path, struct stat *st) { return BOARD_CALL(stat, path, st); }

bool Board_RunReplaced() { return BoardOpsSt.run != nullptr; }
int Board_Run(const char *cmd, unsigned timeoutMs) { return BOARD_CALL(run, cmd, timeoutMs); }
void Board_Sleep(unsigned usec) { BOARD_CALL(sleep, usec); }

int Board_UartRead(int fd, uint8_t *buf, int len) { return BOARD_CALL(uartRead, fd, buf, len); }
int Board_UartWrite(int fd, const uint8_t *data, int len) { return BOARD_CALL(uartWrite, fd, data, len); }

void *Board_Alloc(size_t bytes) { return BOARD_CALL(alloc, bytes); }
void Board_Release(void *block) { BOARD_CALL(release, block); }
