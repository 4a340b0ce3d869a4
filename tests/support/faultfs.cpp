// faultfs.cpp - a fault-injecting decorator of the board's file operations.
#include "faultfs.h"

#include <cstdio>

namespace vtest {

// Stands between callers of the board table and the table that was in force, so a test can make
// file calls fail and then see what would survive. Each Do entry asks Fails for a verdict before
// it touches the inner table; the Fwd entries skip that. Alongside, open_, dirty_ and pending_
// model durability: a write marks its path dirty, a flush followed by a sync clears it, and a
// directory sync settles renames. Reboot turns that model into real file contents through the
// inner table.
const char *FaultOpName(FaultOp op) {
  switch (op) {
    case FaultOp::Open:
      return "open";
    case FaultOp::OpenWrite:
      return "open-write";
    case FaultOp::Read:
      return "read";
    case FaultOp::Write:
      return "write";
    case FaultOp::Flush:
      return "flush";
    case FaultOp::Sync:
      return "sync";
    case FaultOp::Close:
      return "close";
    case FaultOp::Rename:
      return "rename";
    case FaultOp::SyncDir:
      return "sync-dir";
    case FaultOp::Remove:
      return "remove";
    case FaultOp::Seek:
      return "seek";
    case FaultOp::Size:
      return "size";
    case FaultOp::Stat:
      return "stat";
  }
  return "?";
}

namespace {
// Holds because the constructor puts this into the ctx of the table it installs.
FaultFs *Self(void *ctx) { return static_cast<FaultFs *>(ctx); }
}  // namespace

// The entries that are not files go to the inner table as they are.
int FaultFs::FwdRun(void *ctx, const char *cmd, unsigned timeoutMs) {
  const BoardOps &in = Self(ctx)->inner_;
  // The inner entry must get its own ctx; ours points to a FaultFs, which it would misread.
  return in.run(in.ctx, cmd, timeoutMs);
}
void FaultFs::FwdSleep(void *ctx, unsigned usec) {
  const BoardOps &in = Self(ctx)->inner_;
  in.sleep(in.ctx, usec);
}
int FaultFs::FwdUartRead(void *ctx, int fd, uint8_t *buf, int len) {
  const BoardOps &in = Self(ctx)->inner_;
  return in.uartRead(in.ctx, fd, buf, len);
}
int FaultFs::FwdUartWrite(void *ctx, int fd, const uint8_t *data, int len) {
  const BoardOps &in = Self(ctx)->inner_;
  return in.uartWrite(in.ctx, fd, data, len);
}
// Memory calls are not numbered, so the call at which a cut falls does not depend on how many
// buffers a run takes.
void *FaultFs::FwdAlloc(void *ctx, size_t bytes) {
  const BoardOps &in = Self(ctx)->inner_;
  return in.alloc(in.ctx, bytes);
}
void FaultFs::FwdRelease(void *ctx, void *block) {
  const BoardOps &in = Self(ctx)->inner_;
  in.release(in.ctx, block);
}

// Both copies are taken before the body installs the new table; taken later, they would hold this
// object's own entries and forwarding would call itself.
FaultFs::FaultFs() : before_(Board_Ops()), inner_(Board_OpsFilled(Board_Ops())) {
  BoardOps ops = {};
  ops.ctx = this;
  ops.open = DoOpen;
  ops.read = DoRead;
  ops.write = DoWrite;
  ops.seek = DoSeek;
  ops.size = DoSize;
  ops.flush = DoFlush;
  ops.sync = DoSync;
  ops.close = DoClose;
  ops.rename = DoRename;
  ops.remove = DoRemove;
  ops.syncDir = DoSyncDir;
  ops.stat = DoStat;
  ops.run = FwdRun;
  ops.sleep = FwdSleep;
  ops.uartRead = FwdUartRead;
  ops.uartWrite = FwdUartWrite;
  ops.alloc = FwdAlloc;
  ops.release = FwdRelease;
  Board_OpsInstall(&ops);
}

// Restores before_ rather than inner_, so entries that were null become null again. Nested objects
// must be destroyed in reverse order of construction.
FaultFs::~FaultFs() { Board_OpsInstall(&before_); }

bool FaultFs::Fails(FaultOp op) {
  // Counted before the verdict, so failed calls are numbered and traced too. With CutPowerAt(4),
  // three calls pass and the fourth fails.
  calls_ += 1;
  trace_.push_back(op);
  // Returns ahead of the other faults, so calls made during the outage do not use up a FailFirst.
  if (cutDone_) return true;
  // 0 means no cut is set. The >= also covers a number that has already gone by: the next call is
  // then the cut.
  if (cutAt_ > 0 && calls_ >= cutAt_) {
    cutDone_ = true;
    return true;
  }
  if (failAlways_.count(op) != 0) return true;
  if (failFirst_.count(op) != 0 && failedOnce_.count(op) == 0) {
    failedOnce_.insert(op);
    return true;
  }
  return false;
}

// Uses inner_ directly, so it is neither counted nor subject to the faults. False means the path
// could not be opened, which DoRename takes as no earlier target.
bool FaultFs::ReadWhole(const std::string &path, std::string *out) const {
  BoardFile *f = nullptr;
  if (inner_.open(inner_.ctx, path.c_str(), BoardFileMode::kRead, &f) != BOARD_OK) return false;
  out->clear();
  char chunk[4096];
  long got;
  while ((got = inner_.read(inner_.ctx, f, chunk, sizeof chunk)) > 0) out->append(chunk, static_cast<size_t>(got));
  inner_.close(inner_.ctx, f);
  return true;
}

void FaultFs::WriteWhole(const std::string &path, const std::string &bytes) const {
  BoardFile *f = nullptr;
  if (inner_.open(inner_.ctx, path.c_str(), BoardFileMode::kCreate, &f) != BOARD_OK) {
    std::perror(path.c_str());
    return;
  }
  // Empty content needs no write, as opening with kCreate has already emptied the file.
  if (!bytes.empty() && inner_.write(inner_.ctx, f, bytes.data(), bytes.size()) != static_cast<long>(bytes.size()))
    std::perror(path.c_str());
  inner_.close(inner_.ctx, f);
}

void FaultFs::Reboot() {
  // Renames whose directory never reached the medium did not happen.
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    // Newest first, so the oldest content is written last. If b held 1 and renames brought 2 and
    // then 3, this writes 2 and then 1.
    if (it->existed)
      WriteWhole(it->to, it->before);
    else
      inner_.remove(inner_.ctx, it->to.c_str());
    // The path holds its durable content again, so the loop below must not empty it.
    dirty_.erase(it->to);
  }
  // Data never synced is gone.
  for (const std::string &path : dirty_) {
    struct stat st;
    // The check keeps a dirty path that no longer exists from being created as an empty file.
    if (inner_.stat(inner_.ctx, path.c_str(), &st) == BOARD_OK) WriteWhole(path, "");
  }
  pending_.clear();
  dirty_.clear();
  // calls_ and trace_ run on, so a cut set after a reboot still counts from construction.
  cutAt_ = 0;
  cutDone_ = false;
  failFirst_.clear();
  failAlways_.clear();
  corrupt_ = false;
}

int FaultFs::DoOpen(void *ctx, const char *path, BoardFileMode mode, BoardFile **file) {
  FaultFs *fs = Self(ctx);
  const bool writing = mode != BoardFileMode::kRead;
  *file = nullptr;
  if (fs->Fails(writing ? FaultOp::OpenWrite : FaultOp::Open)) return BOARD_ERR_IO;
  const int rc = fs->inner_.open(fs->inner_.ctx, path, mode, file);
  if (rc == BOARD_OK && writing) {
    // Only handles opened for writing are registered; the other entries find no record for a
    // reader and leave the model alone.
    fs->open_[*file].path = path;
    fs->dirty_.insert(path);  // created or emptied, not yet durable
  }
  return rc;
}

long FaultFs::DoRead(void *ctx, BoardFile *file, void *buf, size_t bytes) {
  FaultFs *fs = Self(ctx);
  if (fs->Fails(FaultOp::Read)) return BOARD_ERR_IO;
  // 0 means no limit. With a limit of 1048576, a frame of 2457600 bytes arrives as 1048576,
  // 1048576 and 360448.
  if (fs->readChunk_ > 0 && bytes > fs->readChunk_) bytes = fs->readChunk_;
  return fs->inner_.read(fs->inner_.ctx, file, buf, bytes);
}

long FaultFs::DoWrite(void *ctx, BoardFile *file, const void *buf, size_t bytes) {
  FaultFs *fs = Self(ctx);
  if (fs->Fails(FaultOp::Write)) return BOARD_ERR_IO;
  auto it = fs->open_.find(file);
  if (it != fs->open_.end()) {
    // Marked before the inner write, so even one that fails there leaves the file counted as not
    // durable.
    fs->dirty_.insert(it->second.path);
    it->second.buffered = true;
  }
  // Shorter writes have no byte 4; they pass unchanged and leave the fault armed for a later one.
  if (fs->corrupt_ && bytes > 4) {
    fs->corrupt_ = false;
    std::string copy(static_cast<const char *>(buf), bytes);
    copy[4] = static_cast<char>(copy[4] ^ 0x01);  // a flipped bit in the store's xcen[0]
    return fs->inner_.write(fs->inner_.ctx, file, copy.data(), bytes);
  }
  return fs->inner_.write(fs->inner_.ctx, file, buf, bytes);
}

int FaultFs::DoSeek(void *ctx, BoardFile *file, long offset) {
  FaultFs *fs = Self(ctx);
  if (fs->Fails(FaultOp::Seek)) return BOARD_ERR_IO;
  return fs->inner_.seek(fs->inner_.ctx, file, offset);
}

long FaultFs::DoSize(void *ctx, BoardFile *file) {
  FaultFs *fs = Self(ctx);
  if (fs->Fails(FaultOp::Size)) return BOARD_ERR_IO;
  return fs->inner_.size(fs->inner_.ctx, file);
}

int FaultFs::DoFlush(void *ctx, BoardFile *file) {
  FaultFs *fs = Self(ctx);
  if (fs->Fails(FaultOp::Flush)) return BOARD_ERR_IO;
  const int rc = fs->inner_.flush(fs->inner_.ctx, file);
  auto it = fs->open_.find(file);
  // A failed flush leaves buffered set, so a following sync does not make the file count as
  // durable.
  if (rc == BOARD_OK && it != fs->open_.end()) it->second.buffered = false;
  return rc;
}

int FaultFs::DoSync(void *ctx, BoardFile *file) {
  FaultFs *fs = Self(ctx);
  if (fs->Fails(FaultOp::Sync)) return BOARD_ERR_IO;
  const int rc = fs->inner_.sync(fs->inner_.ctx, file);
  // Only what has been handed to the system reaches the medium: a sync
  // without a flush after the last write leaves the file dirty.
  auto it = fs->open_.find(file);
  if (rc == BOARD_OK && it != fs->open_.end() && !it->second.buffered) fs->dirty_.erase(it->second.path);
  return rc;
}

int FaultFs::DoClose(void *ctx, BoardFile *file) {
  FaultFs *fs = Self(ctx);
  const bool failed = fs->Fails(FaultOp::Close);
  // Forgotten before the handle is released, since a later open may return the same pointer.
  fs->open_.erase(file);
  // The handle is released either way; after a cut nothing it still
  // buffered counts, as its file stays dirty until a sync.
  const int rc = fs->inner_.close(fs->inner_.ctx, file);
  return failed ? BOARD_ERR_IO : rc;
}

int FaultFs::DoRename(void *ctx, const char *from, const char *to) {
  FaultFs *fs = Self(ctx);
  if (fs->Fails(FaultOp::Rename)) return BOARD_ERR_IO;
  PendingRename p;
  p.to = to;
  // Read before the inner rename replaces the target, as Reboot needs the old content.
  p.existed = fs->ReadWhole(to, &p.before);
  if (p.existed && fs->dirty_.count(to) != 0) p.before.clear();  // its own data was not durable
  const int rc = fs->inner_.rename(fs->inner_.ctx, from, to);
  if (rc != BOARD_OK) return rc;
  fs->pending_.push_back(p);
  // Dirtiness follows the content: a synced source makes even a dirty target clean, an unsynced
  // one makes it dirty.
  if (fs->dirty_.erase(from) != 0)
    fs->dirty_.insert(to);
  else
    fs->dirty_.erase(to);
  return BOARD_OK;
}

int FaultFs::DoRemove(void *ctx, const char *path) {
  FaultFs *fs = Self(ctx);
  if (fs->Fails(FaultOp::Remove)) return BOARD_ERR_IO;
  fs->dirty_.erase(path);
  return fs->inner_.remove(fs->inner_.ctx, path);
}

int FaultFs::DoSyncDir(void *ctx, const char *dirPath) {
  FaultFs *fs = Self(ctx);
  if (fs->Fails(FaultOp::SyncDir)) return BOARD_ERR_IO;
  fs->pending_.clear();
  return fs->inner_.syncDir(fs->inner_.ctx, dirPath);
}

int FaultFs::DoStat(void *ctx, const char *path, struct stat *st) {
  FaultFs *fs = Self(ctx);
  if (fs->Fails(FaultOp::Stat)) return BOARD_ERR_IO;
  return fs->inner_.stat(fs->inner_.ctx, path, st);
}

}  // namespace vtest
