// solve.cpp - running the solver (solve-field) on a plate and the catalogue
// query (query-starkd); the programs are run without a shell.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "astro.h"
#include "astro_internal.h"

// POSIX leaves it to the program to declare this. RunProgram hands it on, so children see the
// environment of this process.
extern char **environ;

namespace astro {

namespace {

bool IsExecutable(const std::string &path) {
  struct stat st;
  // The test for a regular file is needed because directories usually carry the execute bit too
  // and would pass access alone.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A path as a program's argument: one that starts with '-' would be read as
// an option.
std::string PathArg(const std::string &path) { return !path.empty() && path[0] == '-' ? "./" + path : path; }

// A path the solver's configuration can carry: one line, no control bytes.
bool ConfigSafe(const std::string &path) {
  for (char ch : path) {
    // Without the cast, bytes of 0x80 and above would be negative where char is signed, and paths
    // with UTF-8 names would be refused as control bytes.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return !path.empty();
}

std::string Num(double v) {
  char b[40];
  // Ten significant digits drop the noise of binary fractions: 0.1 * 3 is written as 0.3.
  snprintf(b, sizeof b, "%.10g", v);
  return b;
}

// Gives the last max bytes, or an empty string for a file that cannot be read, so it can be put
// into an error message without a check.
std::string ReadTail(const std::string &path, size_t max) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > max ? s.substr(s.size() - max) : s;
}

}  // namespace

std::string MakeTempDir(const std::string &tag) {
  const char *base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + tag + ".XXXXXX";
  // mkdtemp replaces the six X in place, so it needs a writable buffer with a terminator. On
  // failure the caller gets an empty string and SolvePlate takes the reason from errno.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return "";
  return buf.data();
}

namespace {
int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
  remove(path);
  return 0;
}
}  // namespace

void RemoveTempDir(const std::string &dir) {
  // Whatever the solver left in it, subdirectories too; links are removed,
  // never followed.
  if (!dir.empty()) nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string FindProgram(const std::string &name) {
  if (name.empty()) return "";
  // A name with a slash is a path and is not searched for, as in a shell.
  if (name.find('/') != std::string::npos) return IsExecutable(name) ? name : "";
  const char *path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The equals sign lets a trailing empty entry count: for "/bin:" the second round starts at 5,
  // the length, finds an empty entry and tries the current directory.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    if (IsExecutable(full)) return full;
    start = end + 1;
  }
  return "";
}

namespace {

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct RunSpec {
  std::vector<std::string> argv;
  std::string logPath;
  long long deadlineMs = 0;                     // NowMs() at which the run is ended; 0: none
  std::function<void()> onWait;                 // about every 100 ms while it runs
  const volatile sig_atomic_t *stop = nullptr;  // the run is ended once this turns non-zero
  std::vector<std::string> env;                 // NAME=value, in place of the environment's own
};

enum class RunEnd { kExited, kOverTime, kStopped, kNotStarted };

// Reaps what is left of the group `pgid` (the leader `leader` included,
// its status into *leaderStatus): SIGTERM, 300 ms to go, then SIGKILL.
// While the run lasts this process is the group's subreaper, so members
// whose parent died are its own children and are reaped here too.
void EndGroup(pid_t pgid, pid_t leader, bool leaderDone, int *leaderStatus) {
  auto reap = [&](bool block) {
    for (;;) {
      int st = 0;
      const pid_t w = waitpid(-pgid, &st, block ? 0 : WNOHANG);
      if (w == leader) {
        leaderDone = true;
        *leaderStatus = st;
      }
      if (w > 0) continue;
      if (w < 0 && errno == EINTR) continue;
      return w < 0;  // true: no child of that group is left
    }
  };
  if (kill(-pgid, SIGTERM) != 0 && errno == ESRCH && leaderDone) return;
  for (const long long until = NowMs() + 300; NowMs() < until;) {
    if (reap(false) && leaderDone) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-pgid, SIGKILL);
  // Killed members end at once; the bound only guards against a member
  // that is not ours to reap.
  for (const long long until = NowMs() + 2000; NowMs() < until;) {
    if (reap(false) && (leaderDone || kill(leader, 0) != 0)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

RunEnd Run(const RunSpec &job, int *exitStatus) {
  *exitStatus = -1;
  if (job.argv.empty()) return RunEnd::kNotStarted;
  std::vector<char *> args;
  for (const std::string &a : job.argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char *> envp;
  for (const std::string &e : job.env) envp.push_back(const_cast<char *>(e.c_str()));
  for (char **e = environ; *e != nullptr; e++) {
    bool replaced = false;
    for (const std::string &mine : job.env)
      replaced = replaced || std::strncmp(*e, mine.c_str(), mine.find('=') + 1) == 0;
    if (!replaced) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, job.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that it ends with all it started; the child
  // starts with the default action for the signals this process catches.
  sigset_t dflt;
  sigemptyset(&dflt);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&dflt, sig);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  // Members of the group whose parent ends become this process's children,
  // to be reaped here rather than left to a PID 1 that may not reap.
  int wasSubreaper = 0;
  prctl(PR_GET_CHILD_SUBREAPER, &wasSubreaper);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // What this process has on standard output reaches the file first.
  fflush(stdout);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    prctl(PR_SET_CHILD_SUBREAPER, wasSubreaper);
    return RunEnd::kNotStarted;
  }
  RunEnd end = RunEnd::kExited;
  int status = 0;
  bool done = false;
  long long nextWait = NowMs() + 100;
  while (!done) {
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      done = true;
      break;
    }
    if (w < 0 && errno != EINTR) break;
    if (job.stop != nullptr && *job.stop != 0) {
      end = RunEnd::kStopped;
      break;
    }
    const long long now = NowMs();
    if (job.deadlineMs > 0 && now >= job.deadlineMs) {
      end = RunEnd::kOverTime;
      break;
    }
    if (job.onWait && now >= nextWait) {
      job.onWait();
      nextWait = now + 100;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Nothing of the group outlives the run, whether it ended or was ended.
  EndGroup(pid, pid, done, &status);
  prctl(PR_SET_CHILD_SUBREAPER, wasSubreaper);
  if (end == RunEnd::kExited) *exitStatus = done && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return end;
}

// While a solve runs, SIGINT, SIGTERM, SIGHUP and SIGQUIT only note the
// signal: the solve then ends the solver's group, removes its files and
// returns, and the tool exits with 128 + the signal. They are taken even
// where they were inherited as ignored (a tool started in the background by
// a script), and the handlers before are restored after the solve.
volatile sig_atomic_t gStopSignal = 0;

void NoteStopSignal(int sig) {
  if (gStopSignal == 0) gStopSignal = sig;
}

class StopSignals {
 public:
  StopSignals() {
    gStopSignal = 0;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = NoteStopSignal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < kCount; i++) sigaction(kSignals[i], &sa, &saved_[i]);
  }
  ~StopSignals() {
    for (size_t i = 0; i < kCount; i++) sigaction(kSignals[i], &saved_[i], nullptr);
  }
  StopSignals(const StopSignals &) = delete;
  StopSignals &operator=(const StopSignals &) = delete;
  int caught() const { return gStopSignal; }

 private:
  // SIGQUIT too: vantrel ends on it as on the others.
  static constexpr size_t kCount = 4;
  static constexpr int kSignals[kCount] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction saved_[kCount];
};

}  // namespace

int RunProgram(const std::vector<std::string> &argv, const std::string &logPath, int timeoutMs, bool *timedOut) {
  RunSpec job;
  job.argv = argv;
  job.logPath = logPath;
  job.deadlineMs = timeoutMs > 0 ? NowMs() + timeoutMs : 0;
  int status = -1;
  const RunEnd end = Run(job, &status);
  if (timedOut != nullptr) *timedOut = end == RunEnd::kOverTime;
  return end == RunEnd::kExited ? status : -1;
}

std::vector<IndexFile> FindIndexFiles(const std::string &dirOrFile) {
  std::vector<std::string> paths;
  struct stat st;
  if (stat(dirOrFile.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) {
    DIR *d = opendir(dirOrFile.c_str());
    if (d == nullptr) return {};
    while (struct dirent *e = readdir(d)) {
      std::string name = e->d_name;
      // Longer than the ending itself, so a file named just ".fits" is left out.
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".fits") == 0) paths.push_back(dirOrFile + "/" + name);
    }
    closedir(d);
  } else {
    // A single file is taken whatever its name; ReadIndexHeaders decides whether it is an index.
    paths.push_back(dirOrFile);
  }
  std::vector<IndexFile> found = ReadIndexHeaders(paths);
  // Directory order is arbitrary. Sorting by id and then by path gives the solver the same list on
  // each run.
  std::sort(found.begin(), found.end(),
            [](const IndexFile &a, const IndexFile &b) { return a.id != b.id ? a.id < b.id : a.path < b.path; });
  return found;
}

std::vector<IndexFile> SelectIndexFiles(const std::vector<IndexFile> &all, double scale, int w) {
  // Written as a negation so that NaN counts as an unknown scale too, for which every file is
  // kept.
  if (!(scale > 0)) return all;
  // Arcseconds a pixel times pixels, over 60. At a scale of 2 and a width of 1800 the field is 60
  // arcminutes wide: files whose quads reach above 9 and start below 60 are kept, so 10 to 14
  // stays and 60 to 85 goes.
  const double widthArcmin = scale * w / 60.0;
  std::vector<IndexFile> out;
  for (const IndexFile &f : all)
    if (f.quadMax > 0.15 * widthArcmin && f.quadMin < widthArcmin) out.push_back(f);
  return out;
}

namespace {

SolveResult SolveWithin(const std::vector<PlatePoint> &plate, int w, int h, const SolveOptions &opts,
                        long long deadlineMs, const StopSignals &signals, bool *overTime) {
  SolveResult r;
  const std::string solver = FindProgram(opts.solver);
  if (solver.empty()) {
    r.status = SolveStatus::kNoSolver;
    r.message = "the plate solver '" + opts.solver + "' is not installed (Debian package astrometry.net)";
    return r;
  }
  std::vector<IndexFile> all;
  for (const IndexFile &f : FindIndexFiles(opts.indexDir))
    if (ConfigSafe(f.path)) all.push_back(f);
  std::vector<IndexFile> use = SelectIndexFiles(all, opts.scale, w);
  if (use.empty()) {
    r.status = SolveStatus::kNoIndex;
    r.message = all.empty() ? "no solver index files in " + opts.indexDir +
                                  " (Debian package astrometry-data-tycho2-10-19-littleendian)"
                            : "no solver index file in " + opts.indexDir + " fits a scale of " + Num(opts.scale) +
                                  " arcsec/pixel";
    return r;
  }
  if (plate.empty()) {
    r.status = SolveStatus::kNoSolution;
    r.message = "the plate is empty: nothing to solve";
    return r;
  }
  const std::string dir = MakeTempDir("vantrel-solve");
  if (dir.empty()) {
    r.message = std::string("cannot make a work directory: ") + std::strerror(errno);
    return r;
  }
  r.workDir = dir;
  std::string error;
  const std::string xyl = dir + "/plate.xyls";
  if (!WriteXylist(xyl, plate, w, h, &error)) {
    r.message = error;
    if (!opts.keepWorkDir) RemoveTempDir(dir);
    return r;
  }
  // A configuration of its own: only the index files this field needs.
  {
    std::ofstream cfg(dir + "/solver.cfg");
    cfg << "cpulimit " << opts.timeLimitS << "\n";
    for (const IndexFile &f : use) cfg << "index " << f.path << "\n";
  }
  if (signals.caught() != 0) {
    if (!opts.keepWorkDir) RemoveTempDir(dir);
    return r;
  }
  std::vector<std::string> argv = {solver,
                                   "--overwrite",
                                   "--no-plots",
                                   "--dir",
                                   dir,
                                   "--out",
                                   "plate",
                                   "--temp-dir",
                                   dir,
                                   "--backend-config",
                                   dir + "/solver.cfg",
                                   "--width",
                                   std::to_string(w),
                                   "--height",
                                   std::to_string(h),
                                   "--x-column",
                                   "X",
                                   "--y-column",
                                   "Y",
                                   "--sort-column",
                                   "FLUX",
                                   "--tweak-order",
                                   "1",
                                   "--crpix-center",
                                   "--cpulimit",
                                   std::to_string(opts.timeLimitS),
                                   "--new-fits",
                                   "none",
                                   "--index-xyls",
                                   "none",
                                   "--rdls",
                                   "none",
                                   "--match",
                                   "none",
                                   "--solved",
                                   dir + "/plate.solved",
                                   "--wcs",
                                   dir + "/plate.wcs",
                                   "--corr",
                                   dir + "/plate.corr"};
  if (opts.scale > 0) {
    argv.insert(argv.end(), {"--scale-units", "arcsecperpix", "--scale-low", Num(opts.scale * 0.9), "--scale-high",
                             Num(opts.scale * 1.1)});
  }
  if (opts.hintRadiusDeg > 0) {
    argv.insert(argv.end(),
                {"--ra", Num(opts.hintRaDeg), "--dec", Num(opts.hintDecDeg), "--radius", Num(opts.hintRadiusDeg)});
    // A hinted solve is meant to be quick (a refresh frame): the plate is the
    // device's (at most 100 stars, brightest first, no lines of a satellite
    // or a bad column), so the solver's two preparing passes over it, each a
    // program of their own that costs some 0.4 s to start, are left out.
    argv.insert(argv.end(), {"--no-remove-lines", "--uniformize", "0"});
  }
  argv.push_back(xyl);
  RunSpec job;
  job.argv = argv;
  job.logPath = dir + "/solver.log";
  // The solver's own temporary files go into the work directory as well.
  job.env = {"TMPDIR=" + dir};
  // Some time is kept back for the removal of the work directory.
  job.deadlineMs = deadlineMs - 100;
  job.stop = &gStopSignal;
  const long long t0 = deadlineMs - opts.timeLimitS * 1000LL;
  if (opts.onWait) job.onWait = [&] { opts.onWait(NowMs() - t0, opts.timeLimitS * 1000); };
  int rc = -1;
  const RunEnd end = Run(job, &rc);
  if (end == RunEnd::kStopped) {
    // The caller reports the signal.
  } else if (end == RunEnd::kOverTime) {
    r.status = SolveStatus::kNoSolution;
    *overTime = true;
  } else if (end == RunEnd::kNotStarted || rc != 0) {
    r.status = SolveStatus::kFailed;
    r.message = end == RunEnd::kNotStarted ? "the solver " + solver + " could not be started"
                                           : "the solver failed (exit status " + std::to_string(rc) +
                                                 "): " + ReadTail(dir + "/solver.log", 400);
  } else if (!Exists(dir + "/plate.solved") || !Exists(dir + "/plate.wcs")) {
    r.status = SolveStatus::kNoSolution;
  } else if (!ReadWcs(dir + "/plate.wcs", &r.wcs, &error)) {
    r.status = SolveStatus::kFailed;
    r.message = error;
  } else {
    r.wcs.imageW = w;
    r.wcs.imageH = h;
    r.status = SolveStatus::kSolved;
    r.pointing = Describe(r.wcs);
    long rows = FitsTableRows(dir + "/plate.corr");
    r.matched = rows > 0 ? static_cast<int>(rows) : 0;
  }
  if (!opts.keepWorkDir) {
    RemoveTempDir(dir);
    r.workDir.clear();
  }
  return r;
}

}  // namespace

namespace {
std::string Tenths(double seconds) {
  char b[32];
  snprintf(b, sizeof b, "%.1f", seconds);
  return b;
}
}  // namespace

SolveResult SolvePlate(const std::vector<PlatePoint> &plate, int w, int h, const SolveOptions &opts) {
  // The limit holds for the whole solve, from here to the last file removed.
  const long long t0 = NowMs();
  const int limitMs = opts.timeLimitS * 1000;
  StopSignals signals;
  bool overTime = false;
  SolveResult r = SolveWithin(plate, w, h, opts, t0 + limitMs, signals, &overTime);
  if (signals.caught() != 0) {
    r.status = SolveStatus::kInterrupted;
    r.signal = signals.caught();
    const char *name = r.signal == SIGINT    ? "SIGINT"
                       : r.signal == SIGTERM ? "SIGTERM"
                       : r.signal == SIGHUP  ? "SIGHUP"
                                             : "SIGQUIT";
    r.message = std::string("interrupted by ") + name + "; the solver was stopped and its files removed";
  }
  r.seconds = static_cast<double>(NowMs() - t0) / 1000.0;
  if (r.status == SolveStatus::kNoSolution && r.message.empty())
    r.message =
        "no solution found in " + Tenths(r.seconds) + " s" +
        (overTime ? ": the solver was stopped at the limit of " + std::to_string(opts.timeLimitS) + " s (--solve-time)"
                  : " (--solve-time " + std::to_string(opts.timeLimitS) + ")");
  if (r.status == SolveStatus::kNoSolution && plate.size() < kFewStars && !plate.empty())
    r.message += " (the plate has only " + std::to_string(plate.size()) + " stars; plates of fewer than about " +
                 std::to_string(kFewStars) + " stars often fail)";
  return r;
}

std::string SolutionText(const SolveResult &r, size_t plateCount) {
  const Pointing &p = r.pointing;
  char b[512];
  // The strings from FormatRa and FormatDec are temporaries that last until the end of this
  // statement, so their pointers are valid for the call.
  snprintf(b, sizeof b,
           "centre: RA %.6f deg (%s), Dec %.6f deg (%s)\n"
           "roll: %.4f deg\n"
           "scale: %.4f arcsec/pixel\n"
           "mirrored: %s\n"
           "matched: %d of %zu plate stars\n",
           p.ra, FormatRa(p.ra).c_str(), p.dec, FormatDec(p.dec).c_str(), p.roll, p.scale, p.mirrored ? "yes" : "no",
           r.matched, plateCount);
  return b;
}

std::string SolutionJson(const SolveResult &r) {
  const Pointing &p = r.pointing;
  char b[256];
  snprintf(b, sizeof b,
           "{\"ra\": %.9f, \"dec\": %.9f, \"roll\": %.6f, \"scale\": %.6f, \"mirrored\": %s, \"matched\": %d}", p.ra,
           p.dec, p.roll, p.scale, p.mirrored ? "true" : "false", r.matched);
  return b;
}

bool QueryCatalog(const std::string &indexPath, double ra, double dec, double radius, const std::string &outPath,
                  std::string *error) {
  const std::string prog = FindProgram("query-starkd");
  if (prog.empty()) {
    *error = "query-starkd is not installed (Debian package astrometry.net)";
    return false;
  }
  // Kept beside the output and removed on both ways out, after its tail has gone into the error
  // message.
  const std::string log = outPath + ".log";
  bool timedOut = false;
  // A negative declination is no trouble, as it follows -d as its value; file names go through
  // PathArg. The query gets 60 seconds.
  int rc = RunProgram(
      {prog, "-T", "-r", Num(ra), "-d", Num(dec), "-R", Num(radius), "-o", PathArg(outPath), PathArg(indexPath)}, log,
      60000, &timedOut);
  // An exit status of 0 is not enough: without an output file the query counts as failed as well.
  if (rc != 0 || !Exists(outPath)) {
    *error = "query-starkd on " + indexPath + " failed" + (timedOut ? " (over time)" : "") + ": " + ReadTail(log, 300);
    unlink(log.c_str());
    return false;
  }
  unlink(log.c_str());
  return true;
}

}  // namespace astro
