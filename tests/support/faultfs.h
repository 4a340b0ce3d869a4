// faultfs.h - a fault-injecting decorator of the board's file operations.
//
// On construction it takes the table of board operations in force as its
// inner table, installs itself in its place and passes every call on to the
// inner one (the store's file, a frame file, a GPIO file alike); the entries
// that are not files (commands, sleeping, the serial port, memory) are
// forwarded untouched. It numbers the file calls and can make them fail:
// - a power cut at call N: call N and every later one fail without effect;
//   Reboot() then leaves on the medium only what had been made durable: data
//   written since the file's last sync is lost (the file is left empty) and
//   a rename not followed by a sync of its directory is undone;
// - the first call of one kind failing once (a transient fault), or every
//   call of that kind failing (a lasting one);
// - the first write of more than four bytes putting down a wrong byte (a
//   flipped bit in byte 4) while reporting success;
// - reads that yield at most a few bytes each.
// On destruction the table from before is put back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Bsp/board_ops.h"

namespace vtest {

enum class FaultOp { Open, OpenWrite, Read, Write, Flush, Sync, Close, Rename, SyncDir, Remove, Seek, Size, Stat };
const char *FaultOpName(FaultOp op);

class FaultFs {
 public:
  FaultFs();   // decorates the table in force and installs itself
  ~FaultFs();  // puts the table from before back
  FaultFs(const FaultFs &) = delete;
  FaultFs &operator=(const FaultFs &) = delete;

  void CutPowerAt(int call) { cutAt_ = call; }
  void FailFirst(FaultOp op) { failFirst_.insert(op); }
  void FailAlways(FaultOp op) { failAlways_.insert(op); }
  void CorruptFirstWrite() { corrupt_ = true; }
  void ReadChunk(size_t bytes) { readChunk_ = bytes; }

  int calls() const { return calls_; }
  bool powerCut() const { return cutDone_; }
  const std::vector<FaultOp> &trace() const { return trace_; }
  // The state of the medium after the power came back (through the inner
  // table); faults are cleared.
  void Reboot();

 private:
  bool Fails(FaultOp op);
  bool ReadWhole(const std::string &path, std::string *out) const;
  void WriteWhole(const std::string &path, const std::string &bytes) const;

  static int DoOpen(void *ctx, const char *path, BoardFileMode mode, BoardFile **file);
  static long DoRead(void *ctx, BoardFile *file, void *buf, size_t bytes);
  static long DoWrite(void *ctx, BoardFile *file, const void *buf, size_t bytes);
  static int DoSeek(void *ctx, BoardFile *file, long offset);
  static long DoSize(void *ctx, BoardFile *file);
  static int DoFlush(void *ctx, BoardFile *file);
  static int DoSync(void *ctx, BoardFile *file);
  static int DoClose(void *ctx, BoardFile *file);
  static int DoRename(void *ctx, const char *from, const char *to);
  static int DoRemove(void *ctx, const char *path);
  static int DoSyncDir(void *ctx, const char *dirPath);
  static int DoStat(void *ctx, const char *path, struct stat *st);
  static int FwdRun(void *ctx, const char *cmd, unsigned timeoutMs);
  static void FwdSleep(void *ctx, unsigned usec);
  static int FwdUartRead(void *ctx, int fd, uint8_t *buf, int len);
  static int FwdUartWrite(void *ctx, int fd, const uint8_t *data, int len);
  static void *FwdAlloc(void *ctx, size_t bytes);
  static void FwdRelease(void *ctx, void *block);

  struct PendingRename {
    std::string to;
    bool existed;
    std::string before;  // the target's durable content before the rename
  };
  struct Written {
    std::string path;
    bool buffered = false;  // written since its last flush: a sync leaves it dirty
  };

  BoardOps before_;  // the table in force before, put back on destruction
  BoardOps inner_;   // the same with the system's own entries for its null ones
  int calls_ = 0;
  int cutAt_ = 0;
  bool cutDone_ = false;
  std::set<FaultOp> failFirst_, failAlways_, failedOnce_;
  bool corrupt_ = false;
  size_t readChunk_ = 0;
  std::vector<FaultOp> trace_;
  std::map<BoardFile *, Written> open_;  // files open for writing
  std::set<std::string> dirty_;          // written since their last sync
  std::vector<PendingRename> pending_;
};

}  // namespace vtest
