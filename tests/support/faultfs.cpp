// faultfs.cpp - a fault-injecting file layer for the configuration store.
#include "faultfs.h"

#include <stdio_ext.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace eep {

FaultFs *FaultFs::active_ = nullptr;

const char *OpName(Op op) {
  switch (op) {
    case Op::Open:
      return "open";
    case Op::OpenWrite:
      return "open-write";
    case Op::Read:
      return "read";
    case Op::Write:
      return "write";
    case Op::Flush:
      return "flush";
    case Op::Sync:
      return "sync";
    case Op::Close:
      return "close";
    case Op::Rename:
      return "rename";
    case Op::SyncDir:
      return "sync-dir";
    case Op::Remove:
      return "remove";
    case Op::Seek:
      return "seek";
    case Op::Tell:
      return "tell";
  }
  return "?";
}

namespace {
bool ReadWhole(const std::string &path, std::string *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}
}  // namespace

FaultFs::FaultFs() {
  ops_ = {DoOpen, DoRead, DoWrite, DoFlush, DoSync, DoClose, DoRename, DoSyncDir, DoRemove, DoSeek, DoTell};
  active_ = this;
  Eeprom_FileOpsSet(&ops_);
}

FaultFs::~FaultFs() {
  Eeprom_FileOpsSet(nullptr);
  active_ = nullptr;
}

bool FaultFs::Fails(Op op) {
  calls_ += 1;
  trace_.push_back(op);
  if (cutDone_) return true;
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

void FaultFs::Reboot() {
  // Renames whose directory never reached the medium did not happen.
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    if (it->existed)
      std::ofstream(it->to, std::ios::binary | std::ios::trunc) << it->before;
    else
      unlink(it->to.c_str());
    dirty_.erase(it->to);
  }
  // Data never synced is gone.
  for (const std::string &path : dirty_) {
    if (access(path.c_str(), F_OK) == 0 && truncate(path.c_str(), 0) != 0) perror(path.c_str());
  }
  pending_.clear();
  dirty_.clear();
  cutAt_ = 0;
  cutDone_ = false;
  failFirst_.clear();
  failAlways_.clear();
  corrupt_ = false;
}

FILE *FaultFs::DoOpen(const char *path, const char *mode) {
  FaultFs *fs = active_;
  const bool writing = std::strpbrk(mode, "wa+") != nullptr;
  if (fs->Fails(writing ? Op::OpenWrite : Op::Open)) {
    errno = EIO;
    return nullptr;
  }
  FILE *f = std::fopen(path, mode);
  if (f != nullptr && writing) {
    fs->open_[f] = path;
    fs->dirty_.insert(path);  // created or truncated, not yet durable
  }
  return f;
}

size_t FaultFs::DoRead(void *buf, size_t size, size_t n, FILE *f) {
  FaultFs *fs = active_;
  if (fs->Fails(Op::Read)) return 0;
  if (fs->readChunk_ > 0 && size == 1 && n > fs->readChunk_) n = fs->readChunk_;
  return std::fread(buf, size, n, f);
}

size_t FaultFs::DoWrite(const void *buf, size_t size, size_t n, FILE *f) {
  FaultFs *fs = active_;
  if (fs->Fails(Op::Write)) return 0;
  auto it = fs->open_.find(f);
  if (it != fs->open_.end()) fs->dirty_.insert(it->second);
  if (fs->corrupt_ && size * n > 0) {
    fs->corrupt_ = false;
    std::string copy(static_cast<const char *>(buf), size * n);
    copy[4] = static_cast<char>(copy[4] ^ 0x01);  // a flipped bit in xcen[0]
    return std::fwrite(copy.data(), size, n, f);
  }
  return std::fwrite(buf, size, n, f);
}

int FaultFs::DoFlush(FILE *f) {
  if (active_->Fails(Op::Flush)) return EOF;
  return std::fflush(f);
}

int FaultFs::DoSync(FILE *f) {
  FaultFs *fs = active_;
  if (fs->Fails(Op::Sync)) return -1;
  const int rc = fsync(fileno(f));
  // Only what has left the stdio buffer reaches the medium: a sync without
  // a flush before it leaves the file dirty.
  auto it = fs->open_.find(f);
  if (rc == 0 && it != fs->open_.end() && __fpending(f) == 0) fs->dirty_.erase(it->second);
  return rc;
}

int FaultFs::DoClose(FILE *f) {
  FaultFs *fs = active_;
  const bool failed = fs->Fails(Op::Close);
  fs->open_.erase(f);
  // The stream is released either way; after a cut nothing it still
  // buffered counts, as its file stays dirty until a sync.
  const int rc = std::fclose(f);
  return failed ? EOF : rc;
}

int FaultFs::DoRename(const char *from, const char *to) {
  FaultFs *fs = active_;
  if (fs->Fails(Op::Rename)) return -1;
  PendingRename p;
  p.to = to;
  p.existed = ReadWhole(to, &p.before);
  if (p.existed && fs->dirty_.count(to) != 0) p.before.clear();  // its own data was not durable
  const int rc = std::rename(from, to);
  if (rc != 0) return rc;
  fs->pending_.push_back(p);
  if (fs->dirty_.erase(from) != 0)
    fs->dirty_.insert(to);
  else
    fs->dirty_.erase(to);
  return 0;
}

int FaultFs::DoSyncDir(const char *dirPath) {
  FaultFs *fs = active_;
  if (fs->Fails(Op::SyncDir)) return -1;
  fs->pending_.clear();
  return EepromSysFileOps.syncDir(dirPath);
}

int FaultFs::DoRemove(const char *path) {
  FaultFs *fs = active_;
  if (fs->Fails(Op::Remove)) return -1;
  fs->dirty_.erase(path);
  return std::remove(path);
}

int FaultFs::DoSeek(FILE *f, long offset, int whence) {
  if (active_->Fails(Op::Seek)) return -1;
  return std::fseek(f, offset, whence);
}

long FaultFs::DoTell(FILE *f) {
  if (active_->Fails(Op::Tell)) return -1;
  return std::ftell(f);
}

}  // namespace eep
