// board_e2e_test.cpp - the simulated board's stand-ins: rm, killall, the
// mount scripts, and how a board stops.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "e2e_common.h"

namespace fs = std::filesystem;

namespace e2e {
namespace {

// Starts `argv` with the board's environment, as the device's shell would.
pid_t SpawnInBoard(const std::string &root, std::vector<std::string> argv) {
  // The environment and directory changes happen in the child alone, after the fork, so the test
  // keeps its own. The parent returns at once, before the child has reached execv, and the caller
  // owns the pid: it must be waited for, which TearDown does for the pids in started_.
  pid_t pid = fork();
  if (pid == 0) {
    setenv("VANTREL_ROOT", root.c_str(), 1);
    setenv("PATH", (root + "/bin:/usr/bin:/bin").c_str(), 1);
    if (chdir(root.c_str()) != 0) _exit(126);
    // The pointers refer to the strings in argv, which is this function's own copy and stays
    // untouched until execv. The list must end in a null pointer.
    std::vector<char *> av;
    for (std::string &a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    execv(av[0], av.data());
    // Reached only when execv fails. _exit leaves without running the exit handlers or flushing
    // the buffers that the child copied from the test program.
    _exit(127);
  }
  return pid;
}

// A process outside every board, called `name` (a copy of sleep).
pid_t SpawnOutside(const std::string &dir, const std::string &name) {
  // Linux names a process after the file it executes, so the copy shows up as `name` although it
  // only sleeps for 60 seconds.
  std::string exe = dir + "/" + name;
  fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
  fs::permissions(exe, fs::perms::owner_all);
  pid_t pid = fork();
  if (pid == 0) {
    // A value inherited from the test's own environment would tie this process to a board.
    unsetenv("VANTREL_ROOT");
    execl(exe.c_str(), exe.c_str(), "60", static_cast<char *>(nullptr));
    _exit(127);
  }
  return pid;
}

// Adds two things to a running board: a directory that lies outside it, and the list of child
// processes that a test has to leave behind ended and reaped.
class Stand : public BoardCase {
 protected:
  void SetUp() override {
    BoardCase::SetUp();
    // mkdtemp writes the final name over the X's, so this has to be a writable array, and outside_
    // is set only after the call.
    char tmpl[] = "/tmp/vantrel-outside-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    outside_ = tmpl;
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      // The kill comes first because waitpid blocks until the child has ended. For a pid that has
      // already been reaped, waitpid fails at once and does no harm.
      if (Alive(pid)) kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    // With an error code remove_all reports failure without throwing, so BoardCase::TearDown below
    // still runs.
    std::error_code ec;
    fs::remove_all(outside_, ec);
    BoardCase::TearDown();
  }
  int RunInBoard(const std::vector<std::string> &argv, std::string &out) {
    return board::SimBoard::Run(argv, out, true, 10000);
  }
  std::string outside_;
  std::vector<pid_t> started_;
};

TEST_F(Stand, RmRemovesInsideTheBoardAndRefusesEverythingOutside) {
  const std::string root = board_.root();
  const std::string victim = outside_ + "/victim";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, root + "/mnt/loop/link-out");
  std::ofstream(root + "/mnt/loop/junk.bin") << "x";
  std::string out;
  const struct {
    // The second case starts with the board's root but climbs from mnt to the root and on to its
    // parent, so comparing the prefix alone would let it through.
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"-f", victim}, 1},
      {{"-rf", root + "/mnt/../../" + fs::path(outside_).filename().string()}, 1},
      {{"-rf", root}, 1},                                      // the board itself is not inside the board
      {{"-f", "--", root + "/mnt/loop/junk.bin", victim}, 1},  // one outside path refuses them all
      {{root + "/mnt/loop/link-out"}, 0},                      // removes the link, not what it points to
      {{"-f", root + "/mnt/loop/junk.bin"}, 0},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv{root + "/bin/rm"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(RunInBoard(argv, out), c.status) << c.args.back() << ": " << out;
    // Checked after each command, so a failure names the call that removed the file and not just
    // the end of the list.
    EXPECT_TRUE(fs::exists(victim)) << "after rm " << c.args.back();
  }
  // symlink_status looks at the link itself. A plain exists follows it and would answer for the
  // file outside.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/mnt/loop/link-out")));
  EXPECT_FALSE(fs::exists(root + "/mnt/loop/junk.bin"));
  EXPECT_TRUE(fs::is_directory(root + "/mnt/loop"));
  // Every call is logged, board paths as the board sees them.
  EXPECT_TRUE(board_.WaitForCommand("rm -f /mnt/loop/junk.bin", 0));
  // The outside path has no board root to strip, so it is logged as given.
  EXPECT_TRUE(board_.WaitForCommand("rm -f " + victim, 0));
}

TEST_F(Stand, MountScriptsHandTheImageStoreOverAndBack) {
  const std::string root = board_.root();
  // The frame shows that the contents move along with the directory and come back.
  std::ofstream(root + "/mnt/loop/image_0042.bin") << "frame";
  std::string out;
  // The second pass starts from the state the first one left; it must succeed as well and change
  // nothing.
  for (int twice = 0; twice < 2; ++twice) {  // idempotent
    ASSERT_EQ(RunInBoard({root + "/etc/init.d/mount_to_host.sh"}, out), 0) << out;
    EXPECT_FALSE(fs::exists(root + "/mnt/loop"));
    EXPECT_TRUE(fs::exists(root + "/mnt/.host-owned"));
    EXPECT_TRUE(fs::exists(root + "/mnt/.host/loop/image_0042.bin"));
  }
  for (int twice = 0; twice < 2; ++twice) {
    ASSERT_EQ(RunInBoard({root + "/etc/init.d/mount_to_local.sh"}, out), 0) << out;
    EXPECT_TRUE(fs::exists(root + "/mnt/loop/image_0042.bin"));
    EXPECT_FALSE(fs::exists(root + "/mnt/.host-owned"));
    EXPECT_FALSE(fs::exists(root + "/mnt/.host/loop"));
  }
  EXPECT_TRUE(board_.WaitForCommand("/etc/init.d/mount_to_host.sh", 0));
}

TEST_F(Stand, KillallEndsOnlyThisBoardsProcesses) {
  const std::string root = board_.root();
  // A second board with its own streaming capture, and a "morlith" that
  // belongs to no board.
  board::SimBoard other;
  ASSERT_TRUE(other.Start(BuildBoard()));
  pid_t mine = SpawnInBoard(root, {root + "/home/root/morlith", "-c", "9999", "-p", "1", "-e", "100"});
  pid_t theirs =
      SpawnInBoard(other.root(), {other.root() + "/home/root/morlith", "-c", "9999", "-p", "1", "-e", "100"});
  pid_t stranger = SpawnOutside(outside_, "morlith");
  // Recorded before the first check that can end the test, so TearDown also finds them after a
  // failed ASSERT.
  started_ = {mine, theirs, stranger};
  // Gives the three children time to get through exec and the captures time to write their pid
  // files.
  usleep(300000);
  ASSERT_TRUE(Alive(mine) && Alive(theirs) && Alive(stranger));
  EXPECT_EQ(PidFiles(root, "morlith"), std::vector<pid_t>{mine});

  std::string out;
  EXPECT_EQ(RunInBoard({root + "/bin/killall", "morlith"}, out), 0) << out;
  EXPECT_TRUE(WaitGone(mine, 3000));
  // A signal sent to the wrong process needs a moment to show, so the survivors are looked at only
  // after a pause.
  usleep(200000);
  EXPECT_TRUE(Alive(theirs));
  EXPECT_TRUE(Alive(stranger));
  EXPECT_TRUE(board_.WaitForCommand("killall morlith", 0));
  // Nothing left to kill: killall says so, as the real one does.
  EXPECT_EQ(RunInBoard({root + "/bin/killall", "morlith"}, out), 1);
  EXPECT_NE(out.find("no process found"), std::string::npos) << out;

  // The capture in the other board is a child of this test, not of the simulator, so the board has
  // to find it by other means than its own children.
  EXPECT_TRUE(other.Stop());
  EXPECT_TRUE(WaitGone(theirs, 3000)) << "stopping a board ends its captures";
  EXPECT_TRUE(Alive(stranger));
}

TEST_F(Stand, StoppingTheBoardEndsTheDeviceAndItsCaptures) {
  const std::string root = board_.root();
  pid_t capture = SpawnInBoard(root, {root + "/home/root/morlith", "-c", "9999", "-p", "1", "-e", "100"});
  started_ = {capture};
  // Read while the board is still up, since the pid is needed after the stop to see that the
  // process has gone.
  pid_t device = static_cast<pid_t>(std::stol(board_.ReadFile("run/device.pid")));
  usleep(200000);
  ASSERT_TRUE(Alive(device));
  ASSERT_TRUE(Alive(capture));
  // A positive pid signals that one process, so the device and the capture end through what the
  // simulator does and not by the same signal.
  ASSERT_EQ(kill(board_.SimPid(), SIGINT), 0);
  EXPECT_TRUE(WaitGone(device, 5000));
  EXPECT_TRUE(WaitGone(capture, 5000));
  // Polls every 10 ms for at most 5 s, so that the exit status below is asked for after the
  // simulator has ended.
  for (long long until = vlink::NowMs() + 5000; board_.SimRunning() && vlink::NowMs() < until;) usleep(10000);
  EXPECT_FALSE(board_.SimRunning());
  EXPECT_EQ(board_.SimExitStatus(), 0) << board_.SimLog();
  // The links into /dev/pts go: the numbers are reused by the next board.
  EXPECT_FALSE(board_.Exists("host-tty"));
  EXPECT_FALSE(board_.Exists("dev/ttyS2"));
  EXPECT_FALSE(board_.Exists("sim.pid"));
}

TEST_F(Stand, ADeviceThatEndsTakesTheBoardDown) {
  pid_t device = static_cast<pid_t>(std::stol(board_.ReadFile("run/device.pid")));
  // SIGKILL cannot be caught, so the device gets no chance to announce its end and the simulator
  // has to notice it.
  ASSERT_EQ(kill(device, SIGKILL), 0);
  for (long long until = vlink::NowMs() + 5000; board_.SimRunning() && vlink::NowMs() < until;) usleep(10000);
  EXPECT_FALSE(board_.SimRunning());
  EXPECT_NE(board_.SimLog().find("the device ended"), std::string::npos) << board_.SimLog();
  // The requester finds nobody at the other end.
  auto r = board_.Request(kAskSrc, 0xFE, {}, 1000);
  EXPECT_EQ(r.status(), vlink::Status::DeviceAbsent) << r.message();
  EXPECT_FALSE(board_.Stop()) << "a board whose device died does not end cleanly";
}

}  // namespace
}  // namespace e2e
