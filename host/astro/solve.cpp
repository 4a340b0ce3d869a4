// solve.cpp - running the solver (solve-field) on a plate and the catalogue
// query (query-starkd); the programs are run without a shell.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

extern char **environ;

namespace astro {

namespace {

bool IsExecutable(const std::string &path) {
  struct stat st;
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
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return !path.empty();
}

std::string Num(double v) {
  char b[40];
  snprintf(b, sizeof b, "%.10g", v);
  return b;
}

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
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return "";
  return buf.data();
}

void RemoveTempDir(const std::string &dir) {
  if (dir.empty()) return;
  DIR *d = opendir(dir.c_str());
  if (d != nullptr) {
    while (struct dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      unlink((dir + "/" + name).c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

std::string FindProgram(const std::string &name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return IsExecutable(name) ? name : "";
  const char *path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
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

int RunProgram(const std::vector<std::string> &argv, const std::string &logPath, int timeoutMs, bool *timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  if (argv.empty()) return -1;
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that a run over time ends with all it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // What this process has on standard output reaches the file first.
  fflush(stdout);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return -1;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, timeoutMs > 0 ? WNOHANG : 0);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return -1;
    if (timeoutMs > 0 && std::chrono::steady_clock::now() >= deadline) {
      kill(-pid, SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      if (timedOut != nullptr) *timedOut = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".fits") == 0) paths.push_back(dirOrFile + "/" + name);
    }
    closedir(d);
  } else {
    paths.push_back(dirOrFile);
  }
  std::vector<IndexFile> found = ReadIndexHeaders(paths);
  std::sort(found.begin(), found.end(),
            [](const IndexFile &a, const IndexFile &b) { return a.id != b.id ? a.id < b.id : a.path < b.path; });
  return found;
}

std::vector<IndexFile> SelectIndexFiles(const std::vector<IndexFile> &all, double scale, int w) {
  if (!(scale > 0)) return all;
  const double widthArcmin = scale * w / 60.0;
  std::vector<IndexFile> out;
  for (const IndexFile &f : all)
    if (f.quadMax > 0.15 * widthArcmin && f.quadMin < widthArcmin) out.push_back(f);
  return out;
}

SolveResult SolvePlate(const std::vector<PlatePoint> &plate, int w, int h, const SolveOptions &opts) {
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
  bool timedOut = false;
  const int rc = RunProgram(argv, dir + "/solver.log", 2000 * opts.timeLimitS + 10000, &timedOut);
  const std::string few = plate.size() < kFewStars ? " (the plate has only " + std::to_string(plate.size()) +
                                                         " stars; plates of fewer than about " +
                                                         std::to_string(kFewStars) + " stars often fail)"
                                                   : "";
  if (timedOut || rc != 0) {
    r.status = SolveStatus::kFailed;
    r.message =
        timedOut ? "the solver did not finish within " + std::to_string(2 * opts.timeLimitS + 10) + " s"
                 : "the solver failed (exit status " + std::to_string(rc) + "): " + ReadTail(dir + "/solver.log", 400);
  } else if (!Exists(dir + "/plate.solved") || !Exists(dir + "/plate.wcs")) {
    r.status = SolveStatus::kNoSolution;
    r.message = "no solution found within " + std::to_string(opts.timeLimitS) + " s" + few;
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

std::string SolutionText(const SolveResult &r, size_t plateCount) {
  const Pointing &p = r.pointing;
  char b[512];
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
  const std::string log = outPath + ".log";
  bool timedOut = false;
  int rc = RunProgram(
      {prog, "-T", "-r", Num(ra), "-d", Num(dec), "-R", Num(radius), "-o", PathArg(outPath), PathArg(indexPath)}, log,
      60000, &timedOut);
  if (rc != 0 || !Exists(outPath)) {
    *error = "query-starkd on " + indexPath + " failed" + (timedOut ? " (over time)" : "") + ": " + ReadTail(log, 300);
    unlink(log.c_str());
    return false;
  }
  unlink(log.c_str());
  return true;
}

}  // namespace astro
