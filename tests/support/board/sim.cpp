// board/sim.cpp - a simulated board for end-to-end tests.
#include "board/sim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;

namespace board {

namespace {

// Runs vantrel-sim as a child process on a temporary directory and talks to its device through a
// serial port object. Start() makes the directory and passes control to Launch(), which forks the
// simulator, waits for its tty link, opens the port and sends a first request. Restart() and
// Relaunch() go through Launch() again on the same directory. simPid_ is above 0 only until the
// child is reaped, and its wait status then stays in simStatus_. The log helpers read the files
// afresh on each call, so the waiting methods simply poll them.
std::string SelfDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  return fs::path(buf).parent_path().string();
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A last line without a line end counts too: "a\nb" and "a\nb\n" both give two lines.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

void SleepMs(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// Tells one file at `path` from a later one there: "" when there is none.
std::string LinkStamp(const std::string &path) {
  struct stat st;
  // lstat looks at the link itself, not at the tty behind it. The modification time is in the
  // stamp because an inode number can be reused after a delete.
  if (lstat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace

// After an earlier Stop() this call finds started_ false and base_ empty, so it signals nothing
// and removes nothing.
SimBoard::~SimBoard() { Stop(); }

::testing::AssertionResult SimBoard::Start(const BoardOptions &opt) {
  // The clock starts before the directory is made, so startTimeoutMs covers that work as well.
  const long long t0 = vlink::NowMs();
  binDir_ = opt.binDir;
  if (binDir_.empty()) {
    const char *env = getenv("VANTREL_BIN_DIR");
    binDir_ = (env != nullptr && *env) ? env : SelfDir();
  }
  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/vantrel-board-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its own
  // terminator.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr)
    return ::testing::AssertionFailure() << "cannot make a temporary directory: " << strerror(errno);
  base_ = name.data();
  root_ = opt.subdir.empty() ? base_ : base_ + "/" + opt.subdir;
  std::error_code ec;
  fs::create_directories(root_, ec);
  // canonical() needs an existing path, hence the directories are created first. The result is
  // absolute, with links resolved.
  root_ = fs::canonical(root_, ec).string();
  return Launch(opt, t0);
}

::testing::AssertionResult SimBoard::Restart(const BoardOptions &opt) {
  const long long t0 = vlink::NowMs();
  if (base_.empty()) return ::testing::AssertionFailure() << "no board to restart";
  port_.Close();
  switch (EndSim()) {
    case SimEnd::kKilled:
      // Keeping the directory here preserves the logs of the failed shutdown when Stop() runs
      // later.
      keep_ = true;
      return ::testing::AssertionFailure() << "the board did not stop for the restart\n" << SimLog();
    case SimEnd::kUnclean:
      keep_ = true;
      return ::testing::AssertionFailure() << "the board ended uncleanly before the restart\n" << SimLog();
    case SimEnd::kClean:
      break;
  }
  return Launch(opt, t0);
}

void SimBoard::KillSim() {
  port_.Close();
  // The test matters: kill() with pid -1 would signal every process this user may signal.
  if (simPid_ > 0) {
    kill(simPid_, SIGKILL);
    waitpid(simPid_, &simStatus_, 0);
  }
  simPid_ = -1;
  // With started_ cleared, a later Stop() does not report this deliberate kill as an unclean end.
  started_ = false;
}

::testing::AssertionResult SimBoard::Relaunch(const BoardOptions &opt) {
  if (base_.empty()) return ::testing::AssertionFailure() << "no board to relaunch";
  // simPid_ is cleared only by reaping, which KillSim() does, as does a SimRunning() call that
  // finds the child ended.
  if (simPid_ > 0) return ::testing::AssertionFailure() << "a simulator still runs";
  return Launch(opt, vlink::NowMs());
}

SimBoard::SimEnd SimBoard::EndSim() {
  if (!started_) return SimEnd::kClean;
  // Cleared first, so a second call returns kClean without signalling again.
  started_ = false;
  const pid_t pid = simPid_;
  if (pid > 0) kill(pid, SIGTERM);
  // Up to 10 seconds of grace. SimRunning() reaps the child as soon as it ends, which sets simPid_
  // to -1 and tells the next test that no SIGKILL is needed.
  for (long long until = vlink::NowMs() + 10000; SimRunning() && vlink::NowMs() < until;) SleepMs(10);
  if (simPid_ > 0) {
    // It did not stop: end it, then whatever it left in the board.
    kill(pid, SIGKILL);
    waitpid(pid, &simStatus_, 0);
    simPid_ = -1;
    std::string out;
    Run({binDir_ + "/vantrel-sim", "--root", root_, "--stop"}, out, true, 10000);
    return SimEnd::kKilled;
  }
  // Stopped now or earlier: only exit status 0 is a clean end.
  return (WIFEXITED(simStatus_) && WEXITSTATUS(simStatus_) == 0) ? SimEnd::kClean : SimEnd::kUnclean;
}

::testing::AssertionResult SimBoard::Launch(const BoardOptions &opt, long long t0) {
  std::vector<std::string> args = {binDir_ + "/vantrel-sim", "--root", root_};
  // Taken before the fork; read later, it could already be the new link, and the wait below would
  // never see a change.
  const std::string staleLink = LinkStamp(HostTty());
  // Another build of the device (the ARM program under its emulator, say).
  const char *deviceCmd = getenv("VANTREL_DEVICE_CMD");
  if (deviceCmd != nullptr && *deviceCmd) args.insert(args.end(), {"--device-cmd", deviceCmd});
  args.insert(args.end(), opt.simArgs.begin(), opt.simArgs.end());
  // The log lies in base_, not root_, so with a subdir it stays outside the board's own tree.
  const std::string log = base_ + "/sim.log";
  pid_t pid = fork();
  if (pid < 0) return ::testing::AssertionFailure() << "fork: " << strerror(errno);
  if (pid == 0) {
    // O_APPEND keeps the output of earlier simulators in the log across Restart() and Relaunch().
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (in >= 0) dup2(in, 0);
    std::vector<char *> av;
    for (std::string &a : args) av.push_back(a.data());
    av.push_back(nullptr);
    execv(av[0], av.data());
    // Reached only when execv fails. Standard error is the log by now, so the reason shows up in
    // SimLog().
    dprintf(2, "cannot run %s: %s\n", av[0], strerror(errno));
    // _exit skips the exit handlers and stdio buffers copied from the test program.
    _exit(127);
  }
  simPid_ = pid;
  started_ = true;

  // Builds the failure text from both logs and keeps the directory. It does not end the simulator;
  // that is left to Stop() or the destructor.
  auto failure = [&](const std::string &why) {
    keep_ = true;
    return ::testing::AssertionFailure() << why << "\n--- board " << root_ << "\n--- vantrel-sim:\n"
                                         << SimLog() << "\n--- console.log:\n"
                                         << Console();
  };
  // The host tty appears once the device holds its port open (a new link:
  // one a killed simulator left behind does not count).
  while (LinkStamp(HostTty()).empty() || LinkStamp(HostTty()) == staleLink) {
    // Checked on every pass, so a simulator that dies early is reported at once and not after the
    // whole timeout.
    if (!SimRunning()) return failure("vantrel-sim ended during start-up");
    if (vlink::NowMs() - t0 > opt.startTimeoutMs) return failure("the device did not open its serial port");
    SleepMs(10);
  }
  auto opened = vlink::Port::Open(HostTty(), AUX_BAUD_NORMAL);
  if (!opened) return failure("cannot open the host tty: " + opened.message());
  port_ = std::move(opened.value());
  if (!opt.waitForDevice) return ::testing::AssertionSuccess();

  // The request waits in the line while the device finishes its start-up
  // (a capture among it); it is answered from the main loop's first pass.
  int left = static_cast<int>(opt.startTimeoutMs - (vlink::NowMs() - t0));
  // The request gets at least a second: with a limit of 30000 ms and 29500 already used, left is
  // 500 and is raised to 1000.
  auto r = port_.Request(0x0F, AIS_GETSTATUS, {}, left > 1000 ? left : 1000);
  if (!r) return failure("the device did not answer a status request: " + r.message());
  // Discards bytes that trail the reply, so they are not taken for the answer to the test's first
  // request.
  Drain(50, 500);
  return ::testing::AssertionSuccess();
}

// waitpid with WNOHANG returns 0 while the child runs and its pid once it has ended. The status
// can be collected only once, so it is stored here for EndSim() and SimExitStatus().
bool SimBoard::SimRunning() {
  if (simPid_ <= 0) return false;
  int st = 0;
  pid_t p = waitpid(simPid_, &st, WNOHANG);
  if (p == simPid_) {
    simStatus_ = st;
    simPid_ = -1;
    return false;
  }
  return true;
}

int SimBoard::SimExitStatus() const {
  // Does not poll: a simulator that has just ended still gives -1 until SimRunning() has reaped
  // it.
  if (simPid_ > 0 || !WIFEXITED(simStatus_)) return -1;
  return WEXITSTATUS(simStatus_);
}

bool SimBoard::Stop() {
  port_.Close();
  const bool clean = EndSim() == SimEnd::kClean;
  if (!base_.empty()) {
    // The log is saved before its directory may go, because TearDown() still prints it after
    // Stop().
    lastSimLog_ = Slurp(base_ + "/sim.log");
    const char *keepEnv = getenv("VANTREL_KEEP_BOARDS");
    if (keep_ || (keepEnv != nullptr && *keepEnv)) {
      fprintf(stderr, "board kept in %s\n", root_.c_str());
    } else {
      std::error_code ec;
      fs::remove_all(base_, ec);
    }
    // An empty base_ makes SimLog() use the saved copy and makes Restart() and Relaunch() refuse.
    base_.clear();
  }
  return clean;
}

vlink::Bytes SimBoard::Drain(int quietMs, int maxMs) {
  auto r = port_.ReadUntilQuiet(quietMs, maxMs);
  return r.value();
}

std::string SimBoard::ReadFile(const std::string &rel) const { return Slurp(root_ + "/" + rel); }

// lstat counts a link as present even when its target is gone.
bool SimBoard::Exists(const std::string &rel) const {
  struct stat st;
  return lstat((root_ + "/" + rel).c_str(), &st) == 0;
}

std::vector<std::string> SimBoard::ConsoleLines() const { return Lines(Console()); }
std::vector<std::string> SimBoard::CommandLines() const { return Lines(ReadFile("commands.log")); }
std::vector<std::string> SimBoard::CommandLinesFrom(size_t from) const {
  std::vector<std::string> all = CommandLines();
  // Also guards the iterator arithmetic below, which must not go past the end.
  if (from >= all.size()) return {};
  return std::vector<std::string>(all.begin() + static_cast<long>(from), all.end());
}

std::string SimBoard::SimLog() const { return base_.empty() ? lastSimLog_ : Slurp(base_ + "/sim.log"); }

// The match must begin at or after `from`. The text is searched before the clock is checked, so a
// timeout of 0 still gives one look.
bool SimBoard::WaitForConsole(const std::string &needle, int timeoutMs, size_t from) const {
  const long long until = vlink::NowMs() + timeoutMs;
  for (;;) {
    std::string c = Console();
    if (c.size() > from && c.find(needle, from) != std::string::npos) return true;
    if (vlink::NowMs() >= until) return false;
    SleepMs(10);
  }
}

bool SimBoard::WaitForCommand(const std::string &line, int timeoutMs, size_t from) const {
  const long long until = vlink::NowMs() + timeoutMs;
  for (;;) {
    std::vector<std::string> lines = CommandLines();
    // `from` is a zero-based index: 3 skips the first three lines. Only a whole line counts, not a
    // part of one.
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i] == line) return true;
    if (vlink::NowMs() >= until) return false;
    SleepMs(10);
  }
}

int SimBoard::Run(const std::vector<std::string> &argv, std::string &out, bool withStderr, int timeoutMs) {
  out.clear();
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the program; the copies made by dup2 do
  // not inherit the flag and stay open.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    dup2(fds[1], 1);
    if (withStderr) dup2(fds[1], 2);
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    std::vector<std::string> copy = argv;
    std::vector<char *> av;
    for (std::string &a : copy) av.push_back(a.data());
    av.push_back(nullptr);
    execv(av[0], av.data());
    dprintf(2, "cannot run %s: %s\n", av[0], strerror(errno));
    _exit(127);
  }
  // The parent must drop its write end, or read() below would never report the end of the output.
  close(fds[1]);
  const long long until = vlink::NowMs() + timeoutMs;
  bool killed = false;
  for (;;) {
    long long left = until - vlink::NowMs();
    if (left <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    // A poll that timed out comes back to the deadline test at the top, which kills the child.
    if (rc <= 0) continue;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    // End of output comes when the last holder of the write end has closed it, children of the
    // program included.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (killed || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

void BoardTest::TearDown() {
  if (HasFailure()) {
    // Must come before Stop(), which decides there whether the directory is removed.
    board_.Keep();
    std::string console = board_.Console();
    // Only the last 6000 bytes are shown; the leading dots mark the cut.
    if (console.size() > 6000) console = "...\n" + console.substr(console.size() - 6000);
    fprintf(stderr, "--- console.log of %s:\n%s\n--- vantrel-sim:\n%s\n", board_.root().c_str(), console.c_str(),
            board_.SimLog().c_str());
  }
  bool clean = board_.Stop();
  EXPECT_TRUE(clean) << "vantrel-sim did not stop cleanly:\n" << board_.SimLog();
}

}  // namespace board
