// served_files.h - a board table that serves chosen files from memory.
//
// Installed in place of the table in force (and the table from before put
// back on destruction), it asks `choose` at every open whether to serve the
// path itself: BOARD_OK serves it, with a read yielding `*content` and the
// writes gathered until the close hands them to `closed`; a negative result
// makes the open fail with it; kPassOn leaves the path to the system's own
// file operations. The entries that are not files stay the system's own.
#pragma once

#include <functional>
#include <string>

#include "Bsp/board_ops.h"

namespace vhost {

class ServedFiles {
 public:
  static constexpr int kPassOn = 1;
  using Choose = std::function<int(const std::string &path, BoardFileMode mode, std::string *content)>;
  using Closed = std::function<void(const std::string &path, const std::string &written)>;

  explicit ServedFiles(Choose choose, Closed closed = nullptr);
  ~ServedFiles();
  ServedFiles(const ServedFiles &) = delete;
  ServedFiles &operator=(const ServedFiles &) = delete;

 private:
  struct Handle;
  static int Open(void *ctx, const char *path, BoardFileMode mode, BoardFile **file);
  static long Read(void *ctx, BoardFile *file, void *buf, size_t bytes);
  static long Write(void *ctx, BoardFile *file, const void *buf, size_t bytes);
  static int Seek(void *ctx, BoardFile *file, long offset);
  static long Size(void *ctx, BoardFile *file);
  static int Flush(void *ctx, BoardFile *file);
  static int Sync(void *ctx, BoardFile *file);
  static int Close(void *ctx, BoardFile *file);

  Choose choose_;
  Closed closed_;
  BoardOps before_;
};

}  // namespace vhost
