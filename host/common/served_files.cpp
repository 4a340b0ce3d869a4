// served_files.cpp - a board table that serves chosen files from memory.
#include "served_files.h"

#include <cstring>
#include <utility>

namespace vhost {

// A served file (sys null) or one of the system's own (sys its handle).
struct ServedFiles::Handle {
  BoardFile *sys = nullptr;
  std::string path, content, written;
  size_t pos = 0;
};

namespace {
const BoardOps &Sys() { return Board_SystemOps(); }
}  // namespace

// The table in force is copied into before_ ahead of the body, which replaces it. The installed
// table carries this object's address as its context, so the object must outlive every use of it.
ServedFiles::ServedFiles(Choose choose, Closed closed)
    : choose_(std::move(choose)), closed_(std::move(closed)), before_(Board_Ops()) {
  BoardOps ops = {};
  ops.ctx = this;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.seek = Seek;
  ops.size = Size;
  ops.flush = Flush;
  ops.sync = Sync;
  ops.close = Close;
  Board_OpsInstall(&ops);
}

// Nested instances have to be destroyed in reverse order of construction, or a table pointing at a
// destroyed object is put back.
ServedFiles::~ServedFiles() { Board_OpsInstall(&before_); }

int ServedFiles::Open(void *ctx, const char *path, BoardFileMode mode, BoardFile **file) {
  auto *self = static_cast<ServedFiles *>(ctx);
  *file = nullptr;
  auto *h = new Handle;
  h->path = path;
  // The chooser writes straight into the handle's content, which later reads are served from.
  const int chosen = self->choose_(path, mode, &h->content);
  int rc = chosen;
  if (chosen == kPassOn) rc = Sys().open(nullptr, path, mode, &h->sys);
  // Covers both a refusal by the chooser and a failed system open; the handle is freed and *file
  // stays null.
  if (rc != BOARD_OK) {
    delete h;
    return rc;
  }
  *file = reinterpret_cast<BoardFile *>(h);
  return BOARD_OK;
}

long ServedFiles::Read(void *, BoardFile *file, void *buf, size_t bytes) {
  auto *h = reinterpret_cast<Handle *>(file);
  if (h->sys != nullptr) return Sys().read(nullptr, h->sys, buf, bytes);
  // A position at or past the end leaves 0 bytes. With 10 bytes of content and the position at 8,
  // a request for 4 returns 2.
  const size_t left = h->pos < h->content.size() ? h->content.size() - h->pos : 0;
  const size_t n = bytes < left ? bytes : left;
  std::memcpy(buf, h->content.data() + h->pos, n);
  h->pos += n;
  return static_cast<long>(n);
}

long ServedFiles::Write(void *, BoardFile *file, const void *buf, size_t bytes) {
  auto *h = reinterpret_cast<Handle *>(file);
  if (h->sys != nullptr) return Sys().write(nullptr, h->sys, buf, bytes);
  // Appended in call order whatever the position; the content that Read and Size use does not
  // change.
  h->written.append(static_cast<const char *>(buf), bytes);
  return static_cast<long>(bytes);
}

int ServedFiles::Seek(void *, BoardFile *file, long offset) {
  auto *h = reinterpret_cast<Handle *>(file);
  if (h->sys != nullptr) return Sys().seek(nullptr, h->sys, offset);
  if (offset < 0) return BOARD_ERR_INVAL;
  h->pos = static_cast<size_t>(offset);
  return BOARD_OK;
}

long ServedFiles::Size(void *, BoardFile *file) {
  auto *h = reinterpret_cast<Handle *>(file);
  if (h->sys != nullptr) return Sys().size(nullptr, h->sys);
  return static_cast<long>(h->content.size());
}

int ServedFiles::Flush(void *, BoardFile *file) {
  auto *h = reinterpret_cast<Handle *>(file);
  return h->sys != nullptr ? Sys().flush(nullptr, h->sys) : BOARD_OK;
}

int ServedFiles::Sync(void *, BoardFile *file) {
  auto *h = reinterpret_cast<Handle *>(file);
  return h->sys != nullptr ? Sys().sync(nullptr, h->sys) : BOARD_OK;
}

// The callback runs before the handle is deleted, since it is passed the handle's own strings. It
// is also called for a served file that was never written, with an empty text.
int ServedFiles::Close(void *ctx, BoardFile *file) {
  auto *self = static_cast<ServedFiles *>(ctx);
  auto *h = reinterpret_cast<Handle *>(file);
  int rc = BOARD_OK;
  if (h->sys != nullptr)
    rc = Sys().close(nullptr, h->sys);
  else if (self->closed_)
    self->closed_(h->path, h->written);
  delete h;
  return rc;
}

}  // namespace vhost
