// vantrel_sim.cpp - the simulated board: lays out a board under a directory,
// runs the device program in it until stopped, relays its serial line.
//
//   vantrel-sim --root DIR [--program PATH | --device-cmd 'WORD...'] [--sky FILE]
//               [--gpio7 0|1] [--no-line-speed] [--quiet]
//   vantrel-sim --root DIR --killall [-s SIG | -SIG] NAME...   (the board's killall)
//   vantrel-sim --root DIR --stop                              (stop the board running there)
//   vantrel-sim --root DIR mount rotate DEG | knobs ALT AZ | status [--json]
//                                                  (the board's mount, see mount.h)
//
// The device runs with VANTREL_ROOT=DIR, PATH=DIR/bin:$PATH, in DIR, its
// standard output and error appended to DIR/console.log. Once it holds its
// serial port open, DIR/host-tty appears and "vantrel-sim: ready: DIR/host-tty"
// is printed. SIGTERM or SIGINT stops the device (SIGTERM, then SIGKILL after
// a grace period), every capture program started inside the board, and then
// the board itself; the exit status is 0. When the device ends on its own the
// board stops too, with exit status 1.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "layout.h"
#include "mount.h"
#include "options.h"
#include "package.h"
#include "procs.h"
#include "relay.h"
#include "sky.h"

namespace fs = std::filesystem;

namespace {

constexpr int kStopGraceMs = 1000;    // device: SIGTERM, then SIGKILL
constexpr int kSerialSettleMs = 500;  // port open, banner line not seen yet
constexpr int kPortWarnMs = 30000;    // device has not opened its port

int gSignalPipe[2] = {-1, -1};
bool gQuiet = false;

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t ignored = write(gSignalPipe[1], &b, 1);
  (void)ignored;
  errno = saved;
}

long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Note(const std::string &msg) {
  if (!gQuiet) fprintf(stderr, "vantrel-sim: %s\n", msg.c_str());
}

void Usage(FILE *out) {
  fputs(
      "usage: vantrel-sim --root DIR [--program PATH | --device-cmd 'WORD...'] [--sky FILE]\n"
      "                   [--gpio7 0|1] [--no-line-speed] [--quiet]\n"
      "       vantrel-sim --root DIR --killall [-s SIG | -SIG] NAME...\n"
      "       vantrel-sim --root DIR --stop\n"
      "       vantrel-sim --root DIR mount rotate DEG | knobs ALT AZ | status [--json]\n"
      "Lays out a simulated board under DIR and runs the device program in it\n"
      "until stopped with SIGINT or SIGTERM, or with --stop from another shell\n"
      "(which waits until the board has stopped). The requester talks to it through\n"
      "DIR/host-tty, which appears once the device has opened its serial port.\n"
      "  --program PATH   device program (default: vantrel-accy beside this program)\n"
      "  --device-cmd 'WORD...'  run the device through a command line split at\n"
      "                   spaces, e.g. 'qemu-arm -L /usr/arm-linux-gnueabi PATH'\n"
      "  --sky FILE       sky description for the capture program (home/root/sky.conf);\n"
      "                   a bad file is refused with the line at fault\n"
      "  --help-sky       the sky file's keys, their values and ranges\n"
      "  --gpio7 0|1      level of the bus line the device waits for (default 1)\n"
      "  --no-line-speed  relay bytes even when the two ends' speeds differ\n"
      "  --quiet          no notes on standard error\n"
      "  mount ...        turns or reports the board's simulated mount (a sky file with\n"
      "                   mount = 1); 'mount --help' says more\n",
      out);
}

std::string SelfExe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  return buf;
}

// Replaces `link` by a symbolic link to `target` in one step.
bool PlaceLink(const std::string &target, const std::string &link) {
  std::string tmp = link + ".new";
  unlink(tmp.c_str());
  if (symlink(target.c_str(), tmp.c_str()) != 0) return false;
  return rename(tmp.c_str(), link.c_str()) == 0;
}

// Removes `link` if it still points to `target` (a pts number is reused
// by the next pseudo-terminal: a stale link would lead into another board).
void RemoveLink(const std::string &link, const std::string &target) {
  char buf[4096];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return;
  buf[n] = '\0';
  if (target == buf) unlink(link.c_str());
}

bool WriteText(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

long ReadPid(const std::string &path) {
  std::ifstream in(path);
  long pid = 0;
  in >> pid;
  return pid;
}

bool HoldsOpen(pid_t pid, const std::string &path) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char buf[512];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    buf[n] = '\0';
    if (path == buf) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

bool FileContains(const std::string &path, const std::string &needle) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.find(needle) != std::string::npos;
}

int SignalNumber(const std::string &s) {
  static const struct {
    const char *name;
    int sig;
  } table[] = {{"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL}, {"TERM", SIGTERM},
               {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"STOP", SIGSTOP}, {"CONT", SIGCONT}};
  std::string n = s.compare(0, 3, "SIG") == 0 ? s.substr(3) : s;
  if (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos) {
    int v = atoi(n.c_str());
    return (v > 0 && v < 65) ? v : -1;
  }
  for (const auto &row : table)
    if (n == row.name) return row.sig;
  return -1;
}

// The board's killall: signals processes of this board only, by name.
int KillallMode(const std::string &root, const std::vector<std::string> &args) {
  int sig = SIGTERM;
  bool quiet = false;
  std::vector<std::string> names;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a == "-s" || a == "--signal") {
      if (i + 1 >= args.size() || (sig = SignalNumber(args[++i])) < 0) {
        fprintf(stderr, "killall: bad signal\n");
        return 1;
      }
    } else if (a == "-q" || a == "--quiet") {
      quiet = true;
    } else if (a.size() > 1 && a[0] == '-') {
      if ((sig = SignalNumber(a.substr(1))) < 0) {
        fprintf(stderr, "killall: unknown option or signal %s\n", a.c_str());
        return 1;
      }
    } else {
      names.push_back(a);
    }
  }
  if (names.empty()) {
    fprintf(stderr, "usage: killall [-s SIG | -SIG] NAME...\n");
    return 1;
  }
  int rc = 0;
  for (const std::string &name : names) {
    if (sim::SignalBoardProcesses(root, name, sig) == 0) {
      if (!quiet) fprintf(stderr, "%s: no process found\n", name.c_str());
      rc = 1;
    }
  }
  return rc;
}

// Waits until `pid` has ended (it is not our child: polls).
bool WaitEnded(pid_t pid, int timeoutMs) {
  for (long long until = NowMs() + timeoutMs; NowMs() < until; usleep(20000))
    if (!sim::Alive(pid)) return true;
  return !sim::Alive(pid);
}

// The board's simulator, from its pid file: 0 when none runs.
pid_t RunningSim(const std::string &root) {
  long pid = ReadPid(root + "/sim.pid");
  if (pid <= 0 || pid == getpid() || !sim::Alive(static_cast<pid_t>(pid)) ||
      !sim::HasName(static_cast<pid_t>(pid), "vantrel-sim"))
    return 0;
  return static_cast<pid_t>(pid);
}

// What a simulator that was killed outright leaves behind: its pid files,
// the host-tty link (its pseudo-terminal is gone, and the number will be
// reused by another one), and perhaps a device or capture still running.
// The device gets SIGTERM, like a board that stops. Returns false when
// something would not end.
bool ClearLeftovers(const std::string &root) {
  bool ok = true;
  long dev = ReadPid(root + "/run/device.pid");
  if (dev > 0 && sim::Alive(static_cast<pid_t>(dev)) && sim::BelongsToBoard(static_cast<pid_t>(dev), root)) {
    kill(static_cast<pid_t>(dev), SIGTERM);
    if (!WaitEnded(static_cast<pid_t>(dev), 5000)) {
      fprintf(stderr, "vantrel-sim: the device (pid %ld) did not end on SIGTERM\n", dev);
      ok = false;
    }
  }
  sim::StopBoardProcesses(root, "morlith", 500);
  if (ok) unlink((root + "/run/device.pid").c_str());
  unlink((root + "/host-tty").c_str());
  unlink((root + "/sim.pid").c_str());
  return ok;
}

// --stop: ends the board's simulator as SIGTERM does (it stops the device
// and its captures), and waits for it; without one, clears what a killed
// simulator left.
int StopMode(const std::string &root) {
  pid_t simPid = RunningSim(root);
  if (simPid > 0) {
    fprintf(stderr, "vantrel-sim: stopping the board in %s (pid %ld)\n", root.c_str(), static_cast<long>(simPid));
    kill(simPid, SIGTERM);
    if (!WaitEnded(simPid, 15000)) {
      fprintf(stderr, "vantrel-sim: the board's simulator (pid %ld) has not ended\n", static_cast<long>(simPid));
      return 1;
    }
    return 0;
  }
  fprintf(stderr, "vantrel-sim: stopping the board in %s (no simulator runs; clearing what one left)\n", root.c_str());
  return ClearLeftovers(root) ? 0 : 1;
}

// A sky file the capture program would refuse: "FILE: line N: why".
bool CheckSky(const std::string &path, std::string &error) {
  sky::Config cfg;
  return sky::CheckSkyFile(path, &cfg, &error);
}

class Board {
 public:
  std::string root;
  std::string program;               // for messages
  std::vector<std::string> command;  // the device's argv; command[0] looked up in PATH
  bool checkSpeed = true;

  int Run();

 private:
  bool StartDevice(std::string &error);
  void Reap();
  void CheckReady();
  void Stop();
  void CleanUp();

  sim::PtyEnd dev_, host_;
  pid_t devicePid_ = -1;
  bool deviceExited_ = false;
  int deviceStatus_ = 0;
  bool ready_ = false;
  long long portSeenMs_ = -1;
  long long startedMs_ = 0;
  bool warned_ = false;
};

bool Board::StartDevice(std::string &error) {
  const std::string console = root + "/console.log";
  const char *oldPath = getenv("PATH");
  std::string path = root + "/bin:" + (oldPath != nullptr && *oldPath ? oldPath : "/usr/bin:/bin");
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    error = std::string("cannot start the device: ") + strerror(errno);
    return false;
  }
  if (pid == 0) {
    // A process group of its own: a Ctrl-C at the terminal reaches only the
    // simulator, which then stops the device and everything it started.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int out = open(console.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0 || chdir(root.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    setenv("VANTREL_ROOT", root.c_str(), 1);
    setenv("PATH", path.c_str(), 1);
    std::vector<char *> argv;
    for (std::string &w : command) argv.push_back(w.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    dprintf(2, "vantrel-sim: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  setpgid(pid, pid);
  devicePid_ = pid;
  WriteText(root + "/run/device.pid", std::to_string(pid) + "\n");
  return true;
}

void Board::Reap() {
  for (;;) {
    int st = 0;
    pid_t p = waitpid(-1, &st, WNOHANG);
    if (p <= 0) break;
    // Orphans of the board (a background capture whose shell has ended)
    // come to this process, which adopted them as subreaper.
    if (p == devicePid_) {
      deviceExited_ = true;
      deviceStatus_ = st;
    }
  }
}

void Board::CheckReady() {
  if (ready_ || deviceExited_) return;
  long long now = NowMs();
  if (portSeenMs_ < 0 && HoldsOpen(devicePid_, dev_.slavePath)) portSeenMs_ = now;
  if (portSeenMs_ >= 0) {
    // The port is set up (and its old input flushed) once the device says
    // so; a device that says nothing is taken as ready a little later.
    if (FileContains(root + "/console.log", ">Bsp_UartInit: Success") || now - portSeenMs_ >= kSerialSettleMs) {
      if (!PlaceLink(host_.slavePath, root + "/host-tty")) {
        Note("cannot create " + root + "/host-tty: " + strerror(errno));
      }
      ready_ = true;
      printf("vantrel-sim: ready: %s/host-tty\n", root.c_str());
      fflush(stdout);
    }
  } else if (!warned_ && now - startedMs_ > kPortWarnMs) {
    warned_ = true;
    Note("the device has not opened " + root + "/dev/ttyS2 yet");
  }
}

void Board::Stop() {
  if (devicePid_ > 0 && !deviceExited_) {
    kill(-devicePid_, SIGTERM);
    kill(devicePid_, SIGTERM);
    long long until = NowMs() + kStopGraceMs;
    while (!deviceExited_ && NowMs() < until) {
      usleep(10000);
      Reap();
    }
    if (!deviceExited_) {
      Note("the device did not stop on SIGTERM; killing it");
      kill(-devicePid_, SIGKILL);
      kill(devicePid_, SIGKILL);
      while (!deviceExited_) {
        usleep(10000);
        Reap();
      }
    }
  }
  if (devicePid_ > 0) kill(-devicePid_, SIGKILL);  // whatever is left of its group
  sim::StopBoardProcesses(root, "morlith", 500);
  Reap();
}

void Board::CleanUp() {
  RemoveLink(root + "/host-tty", host_.slavePath);
  RemoveLink(root + "/dev/ttyS2", dev_.slavePath);
  unlink((root + "/run/device.pid").c_str());
  if (ReadPid(root + "/sim.pid") == getpid()) unlink((root + "/sim.pid").c_str());
  sim::ClosePty(dev_);
  sim::ClosePty(host_);
}

int Board::Run() {
  std::string error;
  if (!sim::OpenPty(dev_, error) || !sim::OpenPty(host_, error)) {
    fprintf(stderr, "vantrel-sim: %s\n", error.c_str());
    return 1;
  }
  unlink((root + "/host-tty").c_str());
  if (!PlaceLink(dev_.slavePath, root + "/dev/ttyS2")) {
    fprintf(stderr, "vantrel-sim: cannot link %s/dev/ttyS2: %s\n", root.c_str(), strerror(errno));
    CleanUp();
    return 1;
  }
  WriteText(root + "/sim.pid", std::to_string(getpid()) + "\n");
  startedMs_ = NowMs();
  if (!StartDevice(error)) {
    fprintf(stderr, "vantrel-sim: %s\n", error.c_str());
    CleanUp();
    return 1;
  }
  Note("board " + root + ": device " + program + " (pid " + std::to_string(devicePid_) + "), device end " +
       dev_.slavePath + ", host end " + host_.slavePath);

  sim::LineRelay relay(dev_, host_, checkSpeed);
  // Tests make the device's port fail: SIGUSR1 starts the fault named in
  // DIR/run/line-fault (see sim::LineFault).
  sim::LineFault fault(dev_, root + "/dev/ttyS2");
  int stopSignal = 0;
  bool holding = false;
  while (stopSignal == 0 && !deviceExited_) {
    pollfd fds[3] = {
        {gSignalPipe[0], POLLIN, 0}, {dev_.master, relay.DeviceEvents(), 0}, {host_.master, relay.HostEvents(), 0}};
    int waitMs = holding ? 2 : (ready_ ? 500 : 20);
    if (fault.RemainingMs() >= 0 && fault.RemainingMs() < waitMs) waitMs = fault.RemainingMs();
    int rc = poll(fds, 3, waitMs);
    if (rc < 0 && errno != EINTR) {
      fprintf(stderr, "vantrel-sim: poll: %s\n", strerror(errno));
      break;
    }
    if (rc > 0 && (fds[0].revents & POLLIN)) {
      unsigned char sigs[16];
      ssize_t n = read(gSignalPipe[0], sigs, sizeof sigs);
      for (ssize_t i = 0; i < n; ++i) {
        if (sigs[i] == SIGUSR1) {
          std::ifstream req(root + "/run/line-fault");
          std::string line, why;
          std::getline(req, line);
          if (!fault.Begin(line, why)) Note(why);
        } else if (sigs[i] != SIGCHLD) {
          stopSignal = sigs[i];
        }
      }
    }
    fault.Tick();
    if (rc > 0 && fds[1].revents) relay.OnDevice(fds[1].revents);
    if (rc > 0 && fds[2].revents) relay.OnHost(fds[2].revents);
    holding = relay.Tick();
    unsigned devBaud = 0, hostBaud = 0;
    if (size_t lost = relay.TakeLost(devBaud, hostBaud)) {
      Note("line: " + std::to_string(lost) + " bytes lost: device end at " + std::to_string(devBaud) +
           " bit/s, host end at " + std::to_string(hostBaud) + " bit/s");
    }
    Reap();
    CheckReady();
  }

  int rc = 0;
  if (deviceExited_) {
    std::string how = WIFEXITED(deviceStatus_) ? "with status " + std::to_string(WEXITSTATUS(deviceStatus_))
                                               : "on signal " + std::to_string(WTERMSIG(deviceStatus_));
    fprintf(stderr, "vantrel-sim: the device ended %s; stopping the board\n", how.c_str());
    rc = 1;
  } else {
    Note(std::string("stopping the board (") + strsignal(stopSignal) + ")");
  }
  Stop();
  CleanUp();
  return rc;
}

}  // namespace

namespace {

// The board's command line, as its options set it.
struct SimArgs {
  std::string root, program, sky, deviceCmd;
  int gpio7 = 1;
  bool checkSpeed = true;
  bool killall = false, stop = false, mount = false;
  std::vector<std::string> killArgs, mountArgs;  // the words after --killall or mount
  bool answered = false;                         // --help, --help-sky or --version: nothing more to do
};

std::string Answer(SimArgs *o, void (*say)()) {
  say();
  o->answered = true;
  return "";
}

// The board's options, one row each (the host tools' table, options.h).
const vopt::Option<SimArgs> kSimOptions[] = {
    {"mount", 0,
     [](SimArgs *o, const char *, char **) {
       o->mount = true;
       return std::string();
     }},
    {"--root", 1,
     [](SimArgs *o, const char *, char **w) {
       o->root = w[0];
       return std::string();
     }},
    {"--program", 1,
     [](SimArgs *o, const char *, char **w) {
       o->program = w[0];
       return std::string();
     }},
    {"--device-cmd", 1,
     [](SimArgs *o, const char *, char **w) {
       o->deviceCmd = w[0];
       return std::string();
     }},
    {"--sky", 1,
     [](SimArgs *o, const char *, char **w) {
       o->sky = w[0];
       return std::string();
     }},
    {"--gpio7", 1,
     [](SimArgs *o, const char *, char **w) {
       const std::string v = w[0];
       if (v != "0" && v != "1") return std::string("--gpio7 takes 0 or 1");
       o->gpio7 = v == "1";
       return std::string();
     }},
    {"--no-line-speed", 0,
     [](SimArgs *o, const char *, char **) {
       o->checkSpeed = false;
       return std::string();
     }},
    {"--quiet", 0,
     [](SimArgs *, const char *, char **) {
       gQuiet = true;
       return std::string();
     }},
    // It always runs in the foreground; accepted for scripts that say so.
    {"--foreground", 0, [](SimArgs *, const char *, char **) { return std::string(); }},
    {"--killall", 0,
     [](SimArgs *o, const char *, char **) {
       o->killall = true;
       return std::string();
     }},
    {"--stop", 0,
     [](SimArgs *o, const char *, char **) {
       o->stop = true;
       return std::string();
     }},
    {"--help", 0, [](SimArgs *o, const char *, char **) { return Answer(o, [] { Usage(stdout); }); }},
    {"-h", 0, [](SimArgs *o, const char *, char **) { return Answer(o, [] { Usage(stdout); }); }},
    {"--help-sky", 0,
     [](SimArgs *o, const char *, char **) { return Answer(o, [] { fputs(sky::SkyFileHelp().c_str(), stdout); }); }},
    {"--version", 0,
     [](SimArgs *o, const char *, char **) {
       return Answer(o, [] {
         printf("vantrel-sim %u.%u build %u\n", unsigned{AppInfoSt.major}, unsigned{AppInfoSt.minor},
                unsigned{AppInfoSt.build});
       });
     }},
};

}  // namespace

int main(int argc, char **argv) {
  SimArgs args;
  for (int i = 1; i < argc; ++i) {
    if (args.killall) {
      args.killArgs.push_back(argv[i]);
      continue;
    }
    if (args.mount) {
      args.mountArgs.push_back(argv[i]);
      continue;
    }
    const vopt::Option<SimArgs> *row = vopt::Find(kSimOptions, argv[i]);
    if (row == nullptr) {
      fprintf(stderr, "vantrel-sim: unknown argument %s\n", argv[i]);
      Usage(stderr);
      return 2;
    }
    if (!vopt::HasWords(argc, i, row->words)) {
      fprintf(stderr, "vantrel-sim: %s needs a value\n", argv[i]);
      return 2;
    }
    const std::string why = row->take(&args, argv[i], argv + i + 1);
    if (!why.empty()) {
      fprintf(stderr, "vantrel-sim: %s\n", why.c_str());
      return 2;
    }
    if (args.answered) return 0;
    i += row->words;
  }
  std::string &root = args.root, &program = args.program, &sky = args.sky, &deviceCmd = args.deviceCmd;
  const int gpio7 = args.gpio7;
  const bool checkSpeed = args.checkSpeed, killall = args.killall, stop = args.stop, mount = args.mount;
  const std::vector<std::string> &killArgs = args.killArgs, &mountArgs = args.mountArgs;
  if (root.empty()) {
    Usage(stderr);
    return 2;
  }
  std::error_code ec;
  if (!killall && !stop && !mount) fs::create_directories(root, ec);
  fs::path canon = fs::canonical(root, ec);
  if (ec) {
    fprintf(stderr, "vantrel-sim: %s: %s\n", root.c_str(), ec.message().c_str());
    return 2;
  }
  root = canon.string();
  if (root == "/") {
    fprintf(stderr, "vantrel-sim: a board cannot live in /\n");
    return 2;
  }
  if (killall) return KillallMode(root, killArgs);
  if (mount) return sky::MountMain(root, mountArgs);
  if (stop) return StopMode(root);

  if (pid_t other = RunningSim(root)) {
    fprintf(stderr, "vantrel-sim: a board already runs in %s (pid %ld)\n", root.c_str(), static_cast<long>(other));
    return 1;
  }
  if (access((root + "/sim.pid").c_str(), F_OK) == 0 || access((root + "/run/device.pid").c_str(), F_OK) == 0) {
    Note("clearing what an earlier simulator of this board left (it did not stop cleanly)");
    if (!ClearLeftovers(root)) return 1;
  }

  const std::string self = SelfExe();
  const std::string binDir = fs::path(self).parent_path().string();
  std::vector<std::string> command;
  if (!deviceCmd.empty()) {
    if (!program.empty()) {
      fprintf(stderr, "vantrel-sim: --program and --device-cmd exclude each other\n");
      return 2;
    }
    std::istringstream words(deviceCmd);
    for (std::string w; words >> w;) command.push_back(w);
    if (command.empty()) {
      fprintf(stderr, "vantrel-sim: --device-cmd is empty\n");
      return 2;
    }
    program = deviceCmd;
  } else {
    if (program.empty()) program = binDir + "/vantrel-accy";
    program = fs::absolute(program, ec).string();
    if (access(program.c_str(), X_OK) != 0) {
      fprintf(stderr, "vantrel-sim: no device program at %s\n", program.c_str());
      return 1;
    }
    command = {program};
  }
  if (!sky.empty()) sky = fs::absolute(sky, ec).string();
  // The capture program would fail on every frame with a bad sky file, and
  // the device would not notice: refuse it here, with the line at fault.
  {
    std::string skyError;
    const std::string inPlace = root + "/home/root/sky.conf";
    if (!sky.empty() && !CheckSky(sky, skyError)) {
      fprintf(stderr, "vantrel-sim: bad sky file %s\n", skyError.c_str());
      return 2;
    }
    if (sky.empty() && access(inPlace.c_str(), F_OK) == 0 && !CheckSky(inPlace, skyError)) {
      fprintf(stderr, "vantrel-sim: bad sky file %s (give a good one with --sky FILE)\n", skyError.c_str());
      return 2;
    }
  }

  sim::LayoutOptions layout;
  layout.root = root;
  layout.simExe = self;
  layout.morlithExe = binDir + "/morlith";
  layout.skyFile = sky;
  layout.gpio7 = gpio7;
  std::string error;
  if (!sim::MakeLayout(layout, error)) {
    fprintf(stderr, "vantrel-sim: %s\n", error.c_str());
    return 1;
  }
  // A mount starts where its sky file puts it, at the board's start.
  {
    sky::Config cfg;
    const std::string inPlace = root + "/home/root/sky.conf";
    if (sky::LoadConfig(inPlace, &cfg, &error) && cfg.mount.on &&
        !sky::ResetMount(root, cfg, sky::SkyNow(cfg), &error)) {
      fprintf(stderr, "vantrel-sim: mount: %s\n", error.c_str());
      return 1;
    }
  }

  if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    perror("vantrel-sim: pipe");
    return 1;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Orphans of the board's shells (a background capture) become children of
  // this process, so they are reaped here and never outlive the board.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  Board board;
  board.root = root;
  board.program = program;
  board.command = command;
  board.checkSpeed = checkSpeed;
  return board.Run();
}
