// Board layer: shell commands with a bound (ended by their own process group
// when they overrun it) and the judgement of what a capture left behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>

#include "Bsp/board_ops.h"
#include "Bsp/bsp.h"
#include "support.h"

using vtest::Capture;
using vtest::TempRoot;

namespace {

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Exists and is not a zombie.
bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool GoneWithin(pid_t pid, int ms) {
  for (long long until = NowMs() + ms; NowMs() < until; usleep(10000))
    if (!Alive(pid)) return true;
  return !Alive(pid);
}

pid_t PidIn(const TempRoot &root, const std::string &rel) {
  for (long long until = NowMs() + 2000; NowMs() < until; usleep(5000)) {
    std::ifstream in(root.path() + "/" + rel);
    long pid = 0;
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
  }
  return -1;
}

TEST(BspSystemTimed, ReturnsTheShellStatusOfACommandThatEndsInTime) {
  const long long t0 = NowMs();
  int rc = Bsp_SystemTimed("exit 3", 5000);
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 3);
  rc = Bsp_SystemTimed("true", 5000);
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 0);
  // The end of the command ends the wait, not the bound.
  EXPECT_LT(NowMs() - t0, 2000);
}

TEST(BspSystemTimed, OverrunEndsTheWholeGroupAndNothingElse) {
  TempRoot root;
  // A process of the same name outside the command's group, as a streaming
  // capture would be: it must survive.
  pid_t decoy = fork();
  if (decoy == 0) {
    execlp("sleep", "sleep", "30", static_cast<char *>(nullptr));
    _exit(127);
  }
  ASSERT_GT(decoy, 0);
  const struct {
    const char *what;
    const char *cmd;
    long long atLeastMs, atMostMs;
  } cases[] = {
      // Ends on SIGTERM at once.
      {"plain", "sleep 30 & echo $! > bg.pid; sleep 30", 290, 300 + 1500},
      // Ignores SIGTERM: SIGKILL a second later.
      {"ignores SIGTERM", "trap '' TERM; sleep 30 & echo $! > bg.pid; sleep 30", 1250, 1300 + 1500},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    unlink((root.path() + "/bg.pid").c_str());
    const long long t0 = NowMs();
    const int rc = Bsp_SystemTimed("cd '" + root.path() + "' || exit 1; " + c.cmd, 300);
    const long long took = NowMs() - t0;
    EXPECT_EQ(rc, BSP_SYSTEM_TIMEDOUT);
    EXPECT_GE(took, c.atLeastMs);
    EXPECT_LT(took, c.atMostMs);
    // The command's background child went with it.
    const pid_t bg = PidIn(root, "bg.pid");
    ASSERT_GT(bg, 0);
    EXPECT_TRUE(GoneWithin(bg, 2000));
    EXPECT_TRUE(Alive(decoy));
  }
  kill(decoy, SIGKILL);
  waitpid(decoy, nullptr, 0);
}

TEST(BspSystemTimed, ConsoleKeepsOrderAroundChildOutput) {
  TempRoot root;
  const std::string path = root.path() + "/out.txt";
  pid_t pid = fork();
  if (pid == 0) {
    FILE *f = freopen(path.c_str(), "w", stdout);
    if (f == nullptr) _exit(2);
    setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    printf("before\n");
    Bsp_SystemTimed("echo child", 5000);
    printf("after\n");
    fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(root.read("out.txt"), "before\nchild\nafter\n");
}

TEST(BspCapture, OnlyAWholeNewFrameCounts) {
  TempRoot root;
  root.make("mnt/loop/");
  const std::string rel = "mnt/loop/image_0003.bin";
  const std::string sysPath = "/" + rel;
  const std::string file = root.path() + sysPath;
  const std::string writeFrame = "printf 0123456789abcdef > '" + file + "'";
  const struct {
    const char *what;
    const char *before;  // nullptr: no file before the capture
    std::string cmd;
    int result;
    std::string line;
  } cases[] = {
      {"a whole frame", nullptr, writeFrame, BSP_CAPTURE_OK, ""},
      {"a whole frame over an old one", "old old old old ", "rm '" + file + "'; " + writeFrame, BSP_CAPTURE_OK, ""},
      {"a longer file", nullptr, writeFrame + "; echo more >> '" + file + "'", BSP_CAPTURE_OK, ""},
      {"nothing written", nullptr, "true", BSP_CAPTURE_NOFRAME, "ERR: capture failed: no new frame in " + file + "\n"},
      {"the old frame left as it was", "0123456789abcdef", "exit 1", BSP_CAPTURE_NOFRAME,
       "ERR: capture failed: no new frame in " + file + "\n"},
      {"a crash halfway", nullptr, "printf 01234 > '" + file + "'; kill -SEGV $$", BSP_CAPTURE_SHORT,
       "ERR: capture failed: " + file + " holds 5 of 16 bytes\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(file.c_str());
    if (c.before != nullptr) {
      root.write(rel, c.before);
      usleep(20000);  // a file the capture writes anew is then newer by more than a clock tick
    }
    int result = -1;
    const std::string out = Capture([&] { result = Bsp_Capture(c.cmd, sysPath, 16, 100); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out, c.line);
  }
}

// A frame that lives elsewhere than on disk, as a stand-in capture program
// writes it; the capture's judgement sees it through the board table's stat.
struct HeldFrame {
  bool exists = false;
  ino_t inode = 0;
  off_t size = 0;
  std::string path;  // the path the hook was asked about
};
HeldFrame held;
HeldFrame written;  // what the stand-in capture leaves

int HeldStat(void *, const char *path, struct stat *st) {
  held.path = path;
  if (!held.exists) {
    errno = ENOENT;
    return -1;
  }
  *st = {};
  st->st_mode = S_IFREG | 0644;
  st->st_ino = held.inode;
  st->st_size = held.size;
  return 0;
}

int StandInCapture(void *, const char *, unsigned) {
  held = written;
  return 0;
}

TEST(BspCapture, JudgesTheFrameThroughTheStatHook) {
  TempRoot root;  // nothing is written there: the frame is the hook's
  BoardOps ops = {};
  ops.run = StandInCapture;
  ops.stat = HeldStat;
  Board_OpsInstall(&ops);
  const std::string file = root.path() + "/mnt/loop/image_0003.bin";
  const struct {
    const char *what;
    HeldFrame before, after;
    int result;
    std::string line;
  } cases[] = {
      {"a whole new frame", {}, {true, 7, 16, ""}, BSP_CAPTURE_OK, ""},
      {"a new frame over an old one", {true, 6, 16, ""}, {true, 7, 16, ""}, BSP_CAPTURE_OK, ""},
      {"the old frame left as it was",
       {true, 6, 16, ""},
       {true, 6, 16, ""},
       BSP_CAPTURE_NOFRAME,
       "ERR: capture failed: no new frame in " + file + "\n"},
      {"nothing written", {}, {}, BSP_CAPTURE_NOFRAME, "ERR: capture failed: no new frame in " + file + "\n"},
      {"a short frame",
       {},
       {true, 7, 5, ""},
       BSP_CAPTURE_SHORT,
       "ERR: capture failed: " + file + " holds 5 of 16 bytes\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    held = c.before;
    written = c.after;
    int result = -1;
    const std::string out = Capture([&] { result = Bsp_Capture("capture", "/mnt/loop/image_0003.bin", 16, 100); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out, c.line);
    EXPECT_EQ(held.path, file);
  }
  Board_OpsInstall(nullptr);
  // stat() again: the file on disk counts, and there is none.
  held = HeldFrame();
  written = HeldFrame{true, 9, 16, ""};
  EXPECT_EQ(Capture([] { EXPECT_EQ(Bsp_Capture("true", "/mnt/loop/image_0003.bin", 16, 100), BSP_CAPTURE_NOFRAME); }),
            "ERR: capture failed: no new frame in " + file + "\n");
  EXPECT_TRUE(held.path.empty());
}

}  // namespace
