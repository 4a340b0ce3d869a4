// The board's table of operations: an installed table is what the board layer
// and the loader reach, its null entries stay the system's own, and installing
// null puts the system back; the system's own file entries on real files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Bsp/board_ops.h"
#include "Bsp/bsp.h"
#include "ais.h"
#include "aisstx.h"
#include "support.h"

namespace {

// What the table's operations saw, and the context they were handed.
struct Seen {
  std::vector<std::string> runs;
  std::vector<unsigned> bounds;
  std::vector<unsigned> sleeps;
  std::vector<std::string> stats;
  int allocs = 0;
  void *ctxSeen = nullptr;
};

int RunSeen(void *ctx, const char *cmd, unsigned timeoutMs) {
  auto *seen = static_cast<Seen *>(ctx);
  seen->runs.push_back(cmd);
  seen->bounds.push_back(timeoutMs);
  return 5;
}
void SleepSeen(void *ctx, unsigned usec) { static_cast<Seen *>(ctx)->sleeps.push_back(usec); }
int StatSeen(void *ctx, const char *path, struct stat *) {
  static_cast<Seen *>(ctx)->stats.push_back(path);
  return -1;
}
void *AllocNone(void *ctx, size_t) {
  auto *seen = static_cast<Seen *>(ctx);
  seen->allocs++;
  seen->ctxSeen = ctx;
  return nullptr;
}

TEST(BoardOps, InstalledTableServesTheBoardLayerAndTheLoaderWithItsContext) {
  Seen seen;
  BoardOps ops = {};
  ops.ctx = &seen;
  ops.run = RunSeen;
  ops.sleep = SleepSeen;
  ops.stat = StatSeen;
  ops.alloc = AllocNone;
  Board_OpsInstall(&ops);
  EXPECT_EQ(Bsp_System("true"), 5);
  // The capture's command with its bound, and its looks at the frame file:
  // the file never shows, so there is no frame.
  std::string capture = vtest::CaptureStdout(
      [] { EXPECT_EQ(Bsp_Capture("capture", "/mnt/loop/frame.bin", 16, 1500), BSP_CAPTURE_NOFRAME); });
  Bsp_Sleep(250);
  // No frame buffers: the run cannot start (the allocation is the table's).
  std::string out = vtest::CaptureStdout([] { EXPECT_EQ(Ais_Sx(0), AIS_RSLT_NOIMAGE); });
  Board_OpsInstall(nullptr);
  EXPECT_EQ(seen.runs, (std::vector<std::string>{"true", "capture"}));
  EXPECT_EQ(seen.bounds, (std::vector<unsigned>{0, 1500 + Bsp_CaptureGraceMs()}));
  ASSERT_EQ(seen.stats.size(), 2u);
  EXPECT_EQ(seen.stats[0], Bsp_Path("/mnt/loop/frame.bin"));
  EXPECT_EQ(seen.sleeps, std::vector<unsigned>{250});
  EXPECT_GE(seen.allocs, 1);
  EXPECT_EQ(seen.ctxSeen, &seen);
  EXPECT_NE(out.find("no memory for the frame buffers"), std::string::npos) << out;
  // Null entries and a null table are the system's own.
  int rc = Bsp_System("exit 3");
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 3) << rc;
  EXPECT_EQ(seen.runs.size(), 2u);
}

// --- The system's own file entries ------------------------------------------

std::string ReadAll(BoardFile *f) {
  std::string s;
  char chunk[7];  // smaller than the file: a read stops at its count
  long got;
  while ((got = Board_FileRead(f, chunk, sizeof chunk)) > 0) s.append(chunk, static_cast<size_t>(got));
  EXPECT_EQ(got, 0) << "the end of the file is 0, not an error";
  return s;
}

TEST(BoardSystemFiles, OpenModesReadWriteSizeAndSeekOnARealFile) {
  vtest::TempRoot root;
  const std::string path = root.path() + "/file.bin";
  BoardFile *f = nullptr;
  ASSERT_EQ(Board_FileOpen(path.c_str(), BoardFileMode::kCreate, &f), BOARD_OK);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Board_FileWrite(f, "hello world", 11), 11);
  EXPECT_EQ(Board_FileSize(f), 11);  // what is still buffered counts
  EXPECT_EQ(Board_FileFlush(f), BOARD_OK);
  EXPECT_EQ(Board_FileSync(f), BOARD_OK);
  EXPECT_EQ(Board_FileClose(f), BOARD_OK);
  EXPECT_EQ(root.read("/file.bin"), "hello world");

  // kAppend writes at the end, wherever the handle was moved to.
  ASSERT_EQ(Board_FileOpen(path.c_str(), BoardFileMode::kAppend, &f), BOARD_OK);
  EXPECT_EQ(Board_FileSeek(f, 0), BOARD_OK);
  EXPECT_EQ(Board_FileWrite(f, "!", 1), 1);
  EXPECT_EQ(Board_FileClose(f), BOARD_OK);
  EXPECT_EQ(root.read("/file.bin"), "hello world!");

  // kRead from the start; taking the size leaves the position where it was.
  ASSERT_EQ(Board_FileOpen(path.c_str(), BoardFileMode::kRead, &f), BOARD_OK);
  char five[5];
  EXPECT_EQ(Board_FileRead(f, five, sizeof five), 5);
  EXPECT_EQ(std::string(five, 5), "hello");
  EXPECT_EQ(Board_FileSize(f), 12);
  EXPECT_EQ(ReadAll(f), " world!");
  EXPECT_EQ(Board_FileSeek(f, 6), BOARD_OK);
  EXPECT_EQ(ReadAll(f), "world!");
  EXPECT_EQ(Board_FileWrite(f, "x", 1), BOARD_ERR_IO);  // opened for reading only
  EXPECT_EQ(Board_FileClose(f), BOARD_OK);

  // kCreate empties a file that exists.
  ASSERT_EQ(Board_FileOpen(path.c_str(), BoardFileMode::kCreate, &f), BOARD_OK);
  EXPECT_EQ(Board_FileSize(f), 0);
  EXPECT_EQ(Board_FileClose(f), BOARD_OK);
  EXPECT_EQ(root.read("/file.bin"), "");
}

TEST(BoardSystemFiles, WhatIsMissingIsNoEntryAndAPipeHasNoSize) {
  vtest::TempRoot root;
  const std::string missing = root.path() + "/no/such/file";
  struct Case {
    const char *name;
    BoardFileMode mode;
  } cases[] = {{"read", BoardFileMode::kRead}, {"create", BoardFileMode::kCreate}, {"append", BoardFileMode::kAppend}};
  for (const Case &c : cases) {
    BoardFile *f = reinterpret_cast<BoardFile *>(&root);  // must be cleared
    EXPECT_EQ(Board_FileOpen(missing.c_str(), c.mode, &f), BOARD_ERR_NOENT) << c.name;
    EXPECT_EQ(f, nullptr) << c.name;
  }
  struct stat st;
  EXPECT_EQ(Board_Stat(missing.c_str(), &st), BOARD_ERR_NOENT);
  EXPECT_EQ(Board_Remove(missing.c_str()), BOARD_ERR_NOENT);
  EXPECT_EQ(Board_Rename(missing.c_str(), (root.path() + "/x").c_str()), BOARD_ERR_NOENT);
  EXPECT_EQ(Board_SyncDir((root.path() + "/no").c_str()), BOARD_ERR_NOENT);

  // The names and the directory: a rename, its directory synced, a remove.
  root.write("a", "A");
  EXPECT_EQ(Board_Rename((root.path() + "/a").c_str(), (root.path() + "/b").c_str()), BOARD_OK);
  EXPECT_EQ(Board_SyncDir(root.path().c_str()), BOARD_OK);
  ASSERT_EQ(Board_Stat((root.path() + "/b").c_str(), &st), BOARD_OK);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 1);
  EXPECT_FALSE(root.exists("a"));
  EXPECT_EQ(Board_Remove((root.path() + "/b").c_str()), BOARD_OK);
  EXPECT_FALSE(root.exists("b"));

  // A pipe opens (a writer holds its other end) but has no length to take,
  // nor a place to seek to.
  const std::string fifo = root.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  BoardFile *f = nullptr;
  ASSERT_EQ(Board_FileOpen(fifo.c_str(), BoardFileMode::kRead, &f), BOARD_OK);
  EXPECT_LT(Board_FileSize(f), 0);
  EXPECT_LT(Board_FileSeek(f, 0), 0);
  EXPECT_EQ(Board_FileClose(f), BOARD_OK);
  close(writer);
}

// --- Filling and falling back --------------------------------------------------

// Every entry of a table, by name, to see which are set.
std::vector<std::pair<const char *, bool>> EntriesSet(const BoardOps &o) {
  return {{"open", o.open != nullptr},         {"read", o.read != nullptr},
          {"write", o.write != nullptr},       {"seek", o.seek != nullptr},
          {"size", o.size != nullptr},         {"flush", o.flush != nullptr},
          {"sync", o.sync != nullptr},         {"close", o.close != nullptr},
          {"rename", o.rename != nullptr},     {"remove", o.remove != nullptr},
          {"syncDir", o.syncDir != nullptr},   {"stat", o.stat != nullptr},
          {"run", o.run != nullptr},           {"sleep", o.sleep != nullptr},
          {"uartRead", o.uartRead != nullptr}, {"uartWrite", o.uartWrite != nullptr},
          {"alloc", o.alloc != nullptr},       {"release", o.release != nullptr}};
}

TEST(BoardOps, FilledKeepsTheGivenEntriesAndTakesTheSystemsForTheRest) {
  for (const auto &e : EntriesSet(Board_SystemOps())) EXPECT_TRUE(e.second) << "system's own " << e.first;
  Seen seen;
  BoardOps partial = {};
  partial.ctx = &seen;
  partial.run = RunSeen;
  partial.stat = StatSeen;
  const BoardOps filled = Board_OpsFilled(partial);
  for (const auto &e : EntriesSet(filled)) EXPECT_TRUE(e.second) << e.first;
  EXPECT_EQ(filled.ctx, &seen);
  EXPECT_EQ(filled.run, &RunSeen);
  EXPECT_EQ(filled.stat, &StatSeen);
  EXPECT_EQ(filled.open, Board_SystemOps().open);
  EXPECT_EQ(filled.sleep, Board_SystemOps().sleep);
  EXPECT_EQ(filled.alloc, Board_SystemOps().alloc);
  // The empty table fills to the system's own, and the table in force is
  // the one installed, unfilled.
  const BoardOps none = Board_OpsFilled(BoardOps{});
  EXPECT_EQ(none.read, Board_SystemOps().read);
  EXPECT_EQ(none.uartWrite, Board_SystemOps().uartWrite);
  Board_OpsInstall(&partial);
  EXPECT_EQ(Board_Ops().run, &RunSeen);
  EXPECT_EQ(Board_Ops().open, nullptr);
  Board_OpsInstall(nullptr);
  EXPECT_EQ(Board_Ops().run, nullptr);
}

// The serial port's bytes through a table: what the port layer reads and
// writes on its descriptor.
struct Line {
  std::vector<int> fds;
  std::vector<uint8_t> written;
  std::vector<uint8_t> toRead;
};

int LineRead(void *ctx, int fd, uint8_t *buf, int len) {
  auto *line = static_cast<Line *>(ctx);
  line->fds.push_back(fd);
  const int n = std::min(len, static_cast<int>(line->toRead.size()));
  std::copy(line->toRead.begin(), line->toRead.begin() + n, buf);
  line->toRead.erase(line->toRead.begin(), line->toRead.begin() + n);
  return n;
}
int LineWrite(void *ctx, int fd, const uint8_t *data, int len) {
  auto *line = static_cast<Line *>(ctx);
  line->fds.push_back(fd);
  line->written.insert(line->written.end(), data, data + len);
  return len;
}

TEST(BoardOps, PortBytesGoThroughTheUartEntriesAndTheFilesStayTheSystems) {
  vtest::TempRoot root;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Bsp_UartAttach(sv[0]);
  Line line;
  line.toRead = {0x3B, 0x03, 0x20, 0xB4, 0xFE};
  BoardOps ops = {};
  ops.ctx = &line;
  ops.uartRead = LineRead;
  ops.uartWrite = LineWrite;
  Board_OpsInstall(&ops);
  uint8_t buf[3];
  EXPECT_EQ(Bsp_UartRead(buf, 3), 3);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 3), (std::vector<uint8_t>{0x3B, 0x03, 0x20}));
  EXPECT_EQ(Bsp_UartRead(buf, 3), 2);
  EXPECT_EQ(Bsp_UartRead(buf, 3), 0);
  const uint8_t reply[] = {0x3B, 0x03, 0xB4, 0x20, 0x10, 0x19};
  EXPECT_EQ(Bsp_UartWrite(reply, 6), 6);
  EXPECT_EQ(line.written, std::vector<uint8_t>(reply, reply + 6));
  EXPECT_EQ(line.fds, std::vector<int>(4, sv[0]));
  // The file entries the table leaves null are the system's own.
  root.write("f", "ok");
  BoardFile *f = nullptr;
  ASSERT_EQ(Board_FileOpen((root.path() + "/f").c_str(), BoardFileMode::kRead, &f), BOARD_OK);
  EXPECT_EQ(ReadAll(f), "ok");
  Board_FileClose(f);
  // Nothing reached the real descriptor; without the table the bytes do.
  uint8_t peek[8];
  EXPECT_EQ(recv(sv[1], peek, sizeof peek, MSG_DONTWAIT), -1);
  Board_OpsInstall(nullptr);
  EXPECT_EQ(Bsp_UartWrite(reply, 2), 2);
  EXPECT_EQ(recv(sv[1], peek, sizeof peek, MSG_DONTWAIT), 2);
  EXPECT_EQ(peek[1], 0x03);
  Bsp_UartAttach(-1);
  close(sv[1]);
}

}  // namespace
