// The board's table of operations: an installed table is what the board layer
// and the loader reach, its null entries stay the system's own, and installing
// null puts the system back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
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

}  // namespace
