// board_ops.cpp - the table of board operations in force and the system's own
// operations behind its null entries.
#include "Bsp/board_ops.h"

#include <unistd.h>

#include <cstdlib>

namespace {
BoardOps BoardOpsSt = {};
}  // namespace

void Board_OpsInstall(const BoardOps *ops) { BoardOpsSt = (ops != nullptr) ? *ops : BoardOps{}; }

const BoardOps &Board_Ops() { return BoardOpsSt; }

BoardOps &Board_OpsForSetters() { return BoardOpsSt; }

int Board_Stat(const char *path, struct stat *st) {
  return BoardOpsSt.stat != nullptr ? BoardOpsSt.stat(BoardOpsSt.ctx, path, st) : stat(path, st);
}

bool Board_RunReplaced() { return BoardOpsSt.run != nullptr; }

int Board_Run(const char *cmd, unsigned timeoutMs) {
  return BoardOpsSt.run != nullptr ? BoardOpsSt.run(BoardOpsSt.ctx, cmd, timeoutMs) : std::system(cmd);
}

void Board_Sleep(unsigned usec) {
  if (BoardOpsSt.sleep != nullptr) {
    BoardOpsSt.sleep(BoardOpsSt.ctx, usec);
  } else {
    usleep(usec);
  }
}

void *Board_Alloc(size_t bytes) {
  return BoardOpsSt.alloc != nullptr ? BoardOpsSt.alloc(BoardOpsSt.ctx, bytes) : std::malloc(bytes);
}

void Board_Release(void *block) {
  if (BoardOpsSt.release != nullptr) {
    BoardOpsSt.release(BoardOpsSt.ctx, block);
  } else {
    std::free(block);
  }
}
