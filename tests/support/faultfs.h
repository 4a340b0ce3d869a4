// faultfs.h - a fault-injecting file layer for the configuration store.
//
// Installed in place of the store's file operations, it passes every call on
// to the real file system, numbers the calls, and can make them fail:
// - a power cut at call N: call N and every later one fail without effect;
//   Reboot() then leaves on disk only what had been made durable: data
//   written since the file's last sync is lost (the file is left empty) and
//   a rename not followed by a sync of its directory is undone;
// - the first call of one kind failing once (a transient fault), or every
//   call of that kind failing (a lasting one);
// - the first write putting down a wrong byte while reporting success;
// - reads that yield at most a few bytes each.
#pragma once

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "eeprom.h"

namespace eep {

enum class Op { Open, OpenWrite, Read, Write, Flush, Sync, Close, Rename, SyncDir, Remove, Seek, Tell };
const char *OpName(Op op);

class FaultFs {
 public:
  FaultFs();   // installs itself as the store's file layer
  ~FaultFs();  // puts the system's own back
  FaultFs(const FaultFs &) = delete;
  FaultFs &operator=(const FaultFs &) = delete;

  void CutPowerAt(int call) { cutAt_ = call; }
  void FailFirst(Op op) { failFirst_.insert(op); }
  void FailAlways(Op op) { failAlways_.insert(op); }
  void CorruptFirstWrite() { corrupt_ = true; }
  void ReadChunk(size_t bytes) { readChunk_ = bytes; }

  int calls() const { return calls_; }
  bool powerCut() const { return cutDone_; }
  const std::vector<Op> &trace() const { return trace_; }
  // The state of the medium after the power came back; faults are cleared.
  void Reboot();

 private:
  static FaultFs *active_;
  bool Fails(Op op);

  static FILE *DoOpen(const char *path, const char *mode);
  static size_t DoRead(void *buf, size_t size, size_t n, FILE *f);
  static size_t DoWrite(const void *buf, size_t size, size_t n, FILE *f);
  static int DoFlush(FILE *f);
  static int DoSync(FILE *f);
  static int DoClose(FILE *f);
  static int DoRename(const char *from, const char *to);
  static int DoSyncDir(const char *dirPath);
  static int DoRemove(const char *path);
  static int DoSeek(FILE *f, long offset, int whence);
  static long DoTell(FILE *f);

  struct PendingRename {
    std::string to;
    bool existed;
    std::string before;  // the target's durable content before the rename
  };

  EepromFileOps ops_;
  int calls_ = 0;
  int cutAt_ = 0;
  bool cutDone_ = false;
  std::set<Op> failFirst_, failAlways_, failedOnce_;
  bool corrupt_ = false;
  size_t readChunk_ = 0;
  std::vector<Op> trace_;
  std::map<FILE *, std::string> open_;  // files open for writing
  std::set<std::string> dirty_;         // written since their last sync
  std::vector<PendingRename> pending_;
};

}  // namespace eep
