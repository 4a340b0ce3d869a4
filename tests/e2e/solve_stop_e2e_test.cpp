// solve_stop_e2e_test.cpp - how a solve ends: on its wall-clock limit, on
// SIGINT, SIGTERM or SIGHUP at any moment (no process of the solver's group
// left, no temporary directory left, exit 128 + the signal), with the port
// given back before the solver starts, and with the waiting line on a
// terminal. Real solve-field runs on plates that do not solve.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "e2e_common.h"

namespace e2e {
namespace {

bool SolverInstalled() {
  return access("/usr/bin/solve-field", X_OK) == 0 &&
         access("/usr/share/astrometry/index-tycho2-10.littleendian.fits", R_OK) == 0;
}

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A program started with TMPDIR set to a private directory, its standard
// output into a file and its standard error into a file or a terminal.
struct Started {
  pid_t pid = -1;
  long long t0 = 0;
};

Started Spawn(const std::vector<std::string> &argv, const std::string &tmpDir, const std::string &outFile, int errFd) {
  Started s;
  s.t0 = vlink::NowMs();
  s.pid = fork();
  if (s.pid == 0) {
    setenv("TMPDIR", tmpDir.c_str(), 1);
    int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(errFd, 2);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    // The signals the test sends reach the tool's own handlers, not an
    // inherited "ignore".
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    std::vector<std::string> copy = argv;
    std::vector<char *> av;
    for (std::string &a : copy) av.push_back(a.data());
    av.push_back(nullptr);
    execv(av[0], av.data());
    _exit(127);
  }
  return s;
}

// Waits for the program's end; its exit status, or -(signal) when a signal
// ended it, or -1000 after `timeoutMs` (then it is killed).
int Reap(pid_t pid, int timeoutMs) {
  int st = 0;
  for (const long long until = vlink::NowMs() + timeoutMs; vlink::NowMs() < until; usleep(10000)) {
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  return -1000;
}

// A file of /proc, read with plain reads: the process may end meanwhile.
std::string ReadProcFile(const std::string &path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Processes whose command line mentions `needle` (the private TMPDIR), and
// their process groups.
std::set<pid_t> ProcessesMentioning(const std::string &needle, std::set<pid_t> *groups = nullptr) {
  std::set<pid_t> found;
  DIR *d = opendir("/proc");
  if (d == nullptr) return found;
  while (struct dirent *e = readdir(d)) {
    char *end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    const std::string cmd = ReadProcFile(std::string("/proc/") + e->d_name + "/cmdline");
    if (cmd.find(needle) == std::string::npos) continue;
    found.insert(static_cast<pid_t>(pid));
    if (groups != nullptr) {
      const pid_t g = getpgid(static_cast<pid_t>(pid));
      if (g > 0) groups->insert(g);
    }
  }
  closedir(d);
  return found;
}

// Waits until a process of the solver runs, its work directory under
// `tmpDir`; false after `timeoutMs`.
bool WaitForSolver(const std::string &tmpDir, std::set<pid_t> *groups, int timeoutMs) {
  for (const long long until = vlink::NowMs() + timeoutMs; vlink::NowMs() < until; usleep(5000)) {
    groups->clear();
    if (!ProcessesMentioning(tmpDir + "/vantrel-solve", groups).empty()) return true;
  }
  return false;
}

// The time that "no solution found in X.X s" states; -1 when not said.
double SecondsSaid(const std::string &text) {
  const std::string head = "no solution found in ";
  const size_t at = text.find(head);
  double s = -1;
  char unit[4] = "";
  if (at == std::string::npos || sscanf(text.c_str() + at + head.size(), "%lf %3s", &s, unit) != 2) return -1;
  return std::string(unit).compare(0, 1, "s") == 0 ? s : -1;
}

bool EmptyDir(const std::string &dir, std::string *left) {
  left->clear();
  for (const auto &e : std::filesystem::directory_iterator(dir)) *left += e.path().string() + " ";
  return left->empty();
}

// Runs a program with its standard error on a terminal; what the terminal
// got, and the exit status in *rc.
std::string OnATerminal(const std::vector<std::string> &argv, const std::string &tmpDir, const std::string &outFile,
                        int *rc) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "";
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  if (slave < 0) return "";
  Started s = Spawn(argv, tmpDir, outFile, slave);
  close(slave);
  std::string screen;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program is gone
    screen.append(buf, static_cast<size_t>(n));
  }
  close(master);
  *rc = Reap(s.pid, 15000);
  return screen;
}

// The line "TOOL: waiting for the solver: 1.x s (at most 2 s)", erased
// right before `failure`.
void ExpectWaitingLine(const std::string &screen, const std::string &tool, const std::string &failure) {
  EXPECT_NE(screen.find("\r" + tool + ": waiting for the solver: 1."), std::string::npos) << screen;
  EXPECT_NE(screen.find("(at most 2 s)"), std::string::npos) << screen;
  const size_t at = screen.find(failure);
  ASSERT_NE(at, std::string::npos) << screen;
  EXPECT_EQ(screen.rfind("\r\033[K", at), at - 4) << "the line is erased first: " << screen;
}

// A private TMPDIR per test, and the paths of the tools.
class SolveStop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SolverInstalled()) GTEST_SKIP() << "astrometry.net or its Tycho-2 index files are not installed";
    char tmpl[] = "/tmp/vantrel-solve-stop-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    tmp_ = base_ + "/tmp";
    std::filesystem::create_directories(tmp_);
    bin_ = VANTREL_BIN_DIR;
  }
  void TearDown() override {
    if (!base_.empty()) std::filesystem::remove_all(base_);
  }
  // A frame of the stand-in camera's synthetic sky: stars at random places,
  // a plate that no index matches.
  std::string SyntheticFrame() {
    std::filesystem::create_directories(base_ + "/cam/mnt/loop");
    std::filesystem::create_directories(base_ + "/cam/home/root");
    std::string out;
    EXPECT_EQ(board::SimBoard::Run({bin_ + "/morlith", "--root", base_ + "/cam", "-c", "1", "-n", "3", "-e", "800"},
                                   out, true),
              0)
        << out;
    return base_ + "/cam/mnt/loop/image_0003.bin";
  }
  // Starts a tool, waits for its solver, signals it after `delayMs`, and
  // checks how everything ended.
  void InterruptAndCheck(const std::vector<std::string> &argv, int sig, int delayMs) {
    SCOPED_TRACE("signal " + std::to_string(sig) + " " + std::to_string(delayMs) + " ms after the solver started");
    const int err = open((base_ + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Started s = Spawn(argv, tmp_, base_ + "/out.txt", err);
    close(err);
    std::set<pid_t> groups;
    const bool started = WaitForSolver(tmp_, &groups, 20000);
    if (started) {
      usleep(static_cast<useconds_t>(delayMs) * 1000);
      ASSERT_EQ(kill(s.pid, sig), 0);
    }
    const int rc = Reap(s.pid, 15000);
    ASSERT_TRUE(started) << Slurp(base_ + "/err.txt");
    EXPECT_EQ(rc, 128 + sig) << Slurp(base_ + "/err.txt");
    // Nothing of the solver is left: no process of its groups, none that
    // names its work directory, and no temporary file.
    for (pid_t g : groups) EXPECT_TRUE(kill(-g, 0) != 0 && errno == ESRCH) << "group " << g << " is still there";
    EXPECT_TRUE(ProcessesMentioning(tmp_).empty());
    std::string left;
    EXPECT_TRUE(EmptyDir(tmp_, &left)) << left;
  }

  std::string base_, tmp_, bin_;
};

TEST_F(SolveStop, StxExtractEndsTheSolverOnEachSignalAtAnyMoment) {
  const std::string frame = SyntheticFrame();
  const struct {
    int sig, delayMs;
  } cases[] = {{SIGINT, 0},     {SIGINT, 40},   {SIGTERM, 250}, {SIGHUP, 700},
               {SIGQUIT, 1100}, {SIGINT, 1500}, {SIGTERM, 2900}};
  for (const auto &c : cases)
    InterruptAndCheck({bin_ + "/stx-extract", "--solve", "--solve-time", "20", "--json", frame}, c.sig, c.delayMs);
}

TEST_F(SolveStop, SolveTimeIsTheWallClockLimitOfTheWholeSolve) {
  const std::string frame = SyntheticFrame();
  std::string out;
  const long long t0 = vlink::NowMs();
  const int rc = board::SimBoard::Run(
      {"/usr/bin/env", "TMPDIR=" + tmp_, bin_ + "/stx-extract", "--solve", "--solve-time", "3", "--json", frame}, out,
      true, 30000);
  const double seconds = static_cast<double>(vlink::NowMs() - t0) / 1000.0;
  EXPECT_EQ(rc, 4) << out;
  // Within the limit plus 2 s, stated in the issue; the extraction before it
  // takes a fraction of a second.
  EXPECT_LT(seconds, 3.0 + 2.0) << out;
  EXPECT_GT(SecondsSaid(out), 2.0) << out;
  EXPECT_LT(SecondsSaid(out), 5.0) << out;
  std::string left;
  EXPECT_TRUE(EmptyDir(tmp_, &left)) << left;
}

TEST(ToolVersions, StxExtractAndTheSimulatorSayTheirVersion) {
  const std::string bin = VANTREL_BIN_DIR;
  for (const char *tool : {"stx-extract", "vantrel-sim"}) {
    std::string out;
    EXPECT_EQ(board::SimBoard::Run({bin + "/" + tool, "--version"}, out, true), 0) << tool;
    EXPECT_EQ(out, std::string(tool) + " " + VersionWords() + "\n");
  }
}

// The same on a board, through vantrel: `solve` and `align --solve`.
class SolveStopBoard : public BoardCase {
 protected:
  void SetUp() override {
    if (!SolverInstalled()) GTEST_SKIP() << "astrometry.net or its Tycho-2 index files are not installed";
    BoardCase::SetUp();
    board_.port().Close();  // the tool opens the line itself
    tmp_ = board_.root() + "/tmp";
    std::filesystem::create_directories(tmp_);
  }
  std::vector<std::string> Tool(std::vector<std::string> args) {
    std::vector<std::string> argv{board_.BinDir() + "/vantrel", "--port", board_.HostTty()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  int Vantrel(std::vector<std::string> args, std::string &out, int timeoutMs = 60000) {
    std::vector<std::string> argv{"/usr/bin/env", "TMPDIR=" + tmp_};
    for (const std::string &a : Tool(args)) argv.push_back(a);
    return board::SimBoard::Run(argv, out, true, timeoutMs);
  }
  std::string tmp_;
};

TEST_F(SolveStopBoard, ASignalEndsTheSolverAndThePortIsFreeWhileItRuns) {
  std::string out;
  ASSERT_EQ(Vantrel({"align", "-e", "500"}, out), 0) << out;
  const struct {
    std::vector<std::string> args;
    int sig, delayMs;
  } cases[] = {
      {{"solve", "--solve-time", "30"}, SIGINT, 10},
      {{"--json", "solve"}, SIGHUP, 900},
      {{"align", "-e", "300", "--solve"}, SIGTERM, 400},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const std::string errPath = board_.root() + "/err.txt";
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Started s = Spawn(Tool(c.args), tmp_, board_.root() + "/out.txt", err);
    close(err);
    std::set<pid_t> groups;
    const bool started = WaitForSolver(tmp_, &groups, 30000);
    // The device's part is done: another tool gets the port at once.
    std::string status;
    if (started) {
      EXPECT_EQ(Vantrel({"status"}, status, 10000), 0) << status;
      usleep(static_cast<useconds_t>(c.delayMs) * 1000);
      ASSERT_EQ(kill(s.pid, c.sig), 0);
    }
    const int rc = Reap(s.pid, 15000);
    ASSERT_TRUE(started) << Slurp(errPath);
    EXPECT_EQ(rc, 128 + c.sig) << Slurp(errPath);
    EXPECT_NE(Slurp(errPath).find("interrupted"), std::string::npos) << Slurp(errPath);
    for (pid_t g : groups) EXPECT_TRUE(kill(-g, 0) != 0 && errno == ESRCH) << "group " << g;
    std::string left;
    EXPECT_TRUE(EmptyDir(tmp_, &left)) << left;
  }
}

TEST_F(SolveStopBoard, SolveTimeFiveEndsWithinSevenSecondsAndSaysTheTimeSpent) {
  std::string out;
  ASSERT_EQ(Vantrel({"align", "-e", "500"}, out), 0) << out;
  const long long t0 = vlink::NowMs();
  EXPECT_EQ(Vantrel({"solve", "--solve-time", "5"}, out), 4) << out;
  const double seconds = static_cast<double>(vlink::NowMs() - t0) / 1000.0;
  EXPECT_LT(seconds, 7.0) << out;
  EXPECT_GT(SecondsSaid(out), 4.0) << out;
  EXPECT_LT(SecondsSaid(out), 7.0) << out;
}

// On a terminal, standard error shows how long the solve has run; the line
// is erased before the failure is said.
TEST_F(SolveStopBoard, ASolveShowsTheWaitingLineOnATerminal) {
  std::string out;
  ASSERT_EQ(Vantrel({"align", "-e", "500"}, out), 0) << out;
  int rc = -1;
  const std::string screen = OnATerminal(Tool({"solve", "--solve-time", "2"}), tmp_, board_.root() + "/out.txt", &rc);
  EXPECT_EQ(rc, 4);
  ExpectWaitingLine(screen, "vantrel", "vantrel: solve: not solved");
}

TEST_F(SolveStop, StxExtractShowsTheWaitingLineOnATerminal) {
  const std::string frame = SyntheticFrame();
  int rc = -1;
  const std::string screen =
      OnATerminal({bin_ + "/stx-extract", "--solve", "--solve-time", "2", frame}, tmp_, base_ + "/out.txt", &rc);
  EXPECT_EQ(rc, 4);
  ExpectWaitingLine(screen, "stx-extract", "stx-extract: not solved");
}

}  // namespace
}  // namespace e2e
