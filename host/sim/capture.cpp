// capture.cpp - the stand-in capture program's workings: its options, the
// board's image store, a single capture and the streaming form.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "mount.h"
#include "options.h"
#include "sky.h"
#include "sky_internal.h"
#include "sky_rng.h"

namespace sky {

using namespace internal;

namespace internal {

// Creates each missing level from the top down: for "/a/b" the loop calls mkdir on "/a" and then
// on "/a/b". Starting at position 1 skips the leading slash, which would otherwise give an empty
// first part. An empty name skips the loop and fails at the stat below.
bool MakeDirs(const std::string &dir) {
  for (size_t pos = 1; pos <= dir.size(); pos++) {
    if (pos == dir.size() || dir[pos] == '/') {
      std::string part = dir.substr(0, pos);
      // EEXIST is accepted here even when a plain file holds the name, so the closing stat is what
      // confirms that the whole path ends in a directory.
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace internal

namespace {

// Pads to four digits but never cuts: 7 gives "0007" and 12345 stays "12345".
std::string Digits4(int n) {
  char b[16];
  snprintf(b, sizeof b, "%04d", n);
  return b;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Set by the signal handler and polled by RunStream through the pointer that MorlithMain hands it;
// atomic because the handler can run between any two steps of the loop.
std::atomic<bool> gStop{false};
void OnStopSignal(int) { gStop.store(true); }

}  // namespace

// The bytes go to a temporary file that is then renamed over the target, so a reader opening
// `path` finds the old content or the complete new content, never a half. On failure the temporary
// file is removed and *error is set.
bool WriteFileAtomic(const std::string &path, const std::string &bytes, std::string *error) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The temporary file sits in the target's own directory because rename cannot cross file
  // systems. The process id keeps two processes writing the same target apart: "/x/state" written
  // by process 42 goes through "/x/.state.tmp.42".
  std::string tmp = dir + "/." + base + ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = tmp + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  // write may take fewer bytes than it was offered, so `done` tracks how far it got and the rest
  // is offered again. An interrupted call is repeated, and a call that takes nothing is reported
  // as a full disk.
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = tmp + ": " + std::strerror(n < 0 ? errno : ENOSPC);
      // The message is built before this clean-up, since close and unlink may change errno.
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // close is checked too, because some file systems report a delayed write error there. When it
  // fails, the rename is not tried and the old target stays in place.
  if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    *error = path + ": " + std::strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// --- The capture program ---------------------------------------------------

namespace {

// A whole number lo..hi into *field, else the message `why`.
std::string TakeNumber(const char *text, long lo, long hi, int *field, const std::string &why) {
  // Parsed into a long first, so *field keeps its earlier value when the text is refused. The
  // ranges given in the option table all fit an int, which makes the cast exact.
  long n = 0;
  if (!ParseInt(text, lo, hi, &n)) return why;
  *field = static_cast<int>(n);
  return "";
}

// The capture program's options, one row each (the host tools' table,
// options.h); --root=DIR is also taken.
const vopt::Option<Options> kOptions[] = {
    {"-h", 0,
     [](Options *o, const char *, char **) {
       // An empty string is a row's way of reporting success; ParseOptions treats other text as
       // the error message.
       o->help = true;
       return std::string();
     }},
    {"--help", 0,
     [](Options *o, const char *, char **) {
       o->help = true;
       return std::string();
     }},
    {"--root", 1,
     [](Options *o, const char *, char **w) {
       o->root = w[0];
       return std::string();
     }},
    {"-c", 1,
     [](Options *o, const char *, char **w) {
       // The count picks the mode in MorlithMain: exactly 1 is a single capture, anything larger
       // streams.
       return TakeNumber(w[0], 1, 1000000, &o->count, "-c takes a count of at least 1");
     }},
    {"-p", 1,
     [](Options *o, const char *name, char **w) {
       return TakeNumber(w[0], 0, 1000000, &o->p, std::string(name) + " takes a number");
     }},
    {"-w", 1,
     [](Options *o, const char *name, char **w) {
       return TakeNumber(w[0], 0, 1000000, &o->w, std::string(name) + " takes a number");
     }},
    {"-n", 1,
     [](Options *o, const char *, char **w) {
       return TakeNumber(w[0], 0, 99999999, &o->index, "-n takes an image index from 0");
     }},
    {"-e", 1,
     [](Options *o, const char *, char **w) {
       return TakeNumber(w[0], 0, 3600000, &o->exposureMs, "-e takes an exposure in milliseconds (0 to 3600000)");
     }},
};

}  // namespace

// Works from left to right and stops at the first bad word, so options before it are already
// stored in *opts when this returns false. A repeated option overrides the earlier one.
bool ParseOptions(int argc, char **argv, Options *opts, std::string *error) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // The joined form carries its value in the same word, so it is handled before the table
    // lookup. A bare "--root=" stores an empty root, which ResolveRoot treats as not given.
    if (a.rfind("--root=", 0) == 0) {
      opts->root = a.substr(7);
      continue;
    }
    // A word that is no option is taken to have a value, so that a missing
    // value is what is said first.
    const vopt::Option<Options> *row = vopt::Find(kOptions, argv[i]);
    const int words = row != nullptr ? row->words : 1;
    if (!vopt::HasWords(argc, i, words)) {
      *error = "option " + a + " needs a value";
      return false;
    }
    if (row == nullptr) {
      *error = "unknown option " + a;
      return false;
    }
    // The row gets a pointer to the first word after the option; the HasWords check above has to
    // come first so that the value is there to read.
    const std::string why = row->take(opts, argv[i], argv + i + 1);
    if (!why.empty()) {
      *error = why;
      return false;
    }
    // Steps over the value words; the loop's own i++ steps over the option. For "-c 1" the two
    // together move on by two words.
    i += words;
  }
  return true;
}

// The option wins over the environment variable. Trailing slashes go because paths are formed by
// appending "/...": "/srv/b//" becomes "/srv/b", while "/" itself is kept. The result may be
// empty, which the caller has to check.
std::string ResolveRoot(const Options &opts) {
  std::string root = opts.root;
  if (root.empty()) {
    const char *env = std::getenv("VANTREL_ROOT");
    if (env != nullptr) root = env;
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// The hand-over marker is tested first, because the store's directory is moved elsewhere while the
// USB host has it, and "is not there" would then hide the real reason.
bool StoreAvailable(const std::string &root, std::string *why) {
  struct stat st;
  if (stat((root + "/mnt/.host-owned").c_str(), &st) == 0) {
    *why = "the image store is handed to the USB host (" + root + "/mnt/.host-owned exists)";
    return false;
  }
  std::string loop = root + "/mnt/loop";
  if (stat(loop.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = "the image store " + loop + " is not there";
    return false;
  }
  // Adding a file to a directory needs both write and search permission.
  if (access(loop.c_str(), W_OK | X_OK) != 0) {
    *why = "the image store " + loop + " is not writable";
    return false;
  }
  return true;
}

// A missing file, text that is no number, or a value above 4294967295 counts as 0, so a new board
// starts at capture 0. Reading does not advance the counter; RunCapture does that once its frame
// is written.
uint32_t ReadCaptureCounter(const std::string &root) {
  std::ifstream in(root + "/var/morlith/state");
  unsigned long n = 0;
  if (in >> n && n <= 0xFFFFFFFFul) return static_cast<uint32_t>(n);
  return 0;
}

// Returns 0 when the frame is in place, 1 when the store or a file cannot be used, and 2 when the
// sky file, the mount or the star catalogue is at fault.
int RunCapture(const Options &opts, const std::string &root) {
  // Taken before any work, so that loading and rendering count towards the exposure in realtime
  // mode.
  const auto start = std::chrono::steady_clock::now();
  std::string why;
  if (!StoreAvailable(root, &why)) {
    fprintf(stderr, "morlith: no capture: %s\n", why.c_str());
    return 1;
  }
  Config cfg;
  if (!LoadConfig(root + "/home/root/sky.conf", &cfg, &why)) {
    fprintf(stderr, "morlith: bad sky file: %s\n", why.c_str());
    return 2;
  }
  const std::string varDir = root + "/var/morlith";
  if (!MakeDirs(varDir)) {
    fprintf(stderr, "morlith: cannot create %s: %s\n", varDir.c_str(), std::strerror(errno));
    return 1;
  }
  // A mount sky: the mount's view at this moment, and its truth.
  MountView view;
  const std::string mountTruthPath = varDir + "/mount_" + Digits4(opts.index) + ".json";
  if (cfg.mount.on) {
    // This call loads the catalogue itself once it knows where the tube points, which is why only
    // a sky without a mount loads one in the other branch.
    if (!PrepareMountFrame(&cfg, root, SkyNow(cfg), &view, &why)) {
      fprintf(stderr, "morlith: mount sky: %s\n", why.c_str());
      return 2;
    }
  } else if (!LoadCatalogStars(&cfg, varDir + "/catalog", &why)) {
    fprintf(stderr, "morlith: real sky: %s\n", why.c_str());
    return 2;
  }
  const uint32_t capture = ReadCaptureCounter(root);
  std::vector<Star> truth;
  std::vector<uint16_t> frame = Render(cfg, capture, static_cast<uint32_t>(opts.exposureMs), &truth);

  if (cfg.realtime) {
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Sleeps just the remainder: a 2000 ms exposure that took 300 ms to render waits 1700 ms more.
    // This comes before the writes, so the frame does not appear before its exposure is over.
    if (spent.count() < opts.exposureMs) SleepMs(opts.exposureMs - static_cast<int>(spent.count()));
  }

  // Truth first: once the frame is there, its truth is too. A frame that
  // cannot be written takes its truth away again.
  const std::string truthPath = varDir + "/truth_" + Digits4(opts.index) + ".csv";
  const std::string framePath = root + "/mnt/loop/image_" + Digits4(opts.index) + ".bin";
  if (!WriteFileAtomic(truthPath, TruthCsv(truth), &why) ||
      (cfg.mount.on && !WriteFileAtomic(mountTruthPath, MountStatusJson(view) + "\n", &why))) {
    unlink(truthPath.c_str());
    fprintf(stderr, "morlith: %s\n", why.c_str());
    return 1;
  }
  // Left in place, a file of the same index from an earlier run would pair this frame with a mount
  // it was not taken through.
  if (!cfg.mount.on) unlink(mountTruthPath.c_str());  // a mount sky's, from before
  if (!WriteFileAtomic(framePath, FrameBytes(frame), &why)) {
    unlink(truthPath.c_str());
    unlink(mountTruthPath.c_str());
    fprintf(stderr, "morlith: %s\n", why.c_str());
    return 1;
  }
  // The counter moves on after the frame is written, so a failed capture leaves its number to the
  // next one. A failure here is just a warning, since the frame already exists. After 4294967295
  // the 32-bit sum wraps to 0.
  if (!WriteFileAtomic(varDir + "/state", std::to_string(capture + 1) + "\n", &why))
    fprintf(stderr, "morlith: %s (the next capture repeats this one's drift)\n", why.c_str());
  return 0;
}

// Returns 0 both when the count is reached and when *stop ends the stream; 1 and 2 are start-up
// failures. Errors on single frames are printed and the loop goes on.
int RunStream(const Options &opts, const std::string &root, const std::atomic<bool> *stop) {
  Config cfg;
  std::string why;
  if (!LoadConfig(root + "/home/root/sky.conf", &cfg, &why)) {
    fprintf(stderr, "morlith: bad sky file: %s\n", why.c_str());
    return 2;
  }
  const std::string streamDir = root + "/var/morlith/stream";
  if (!MakeDirs(streamDir)) {
    fprintf(stderr, "morlith: cannot create %s: %s\n", streamDir.c_str(), std::strerror(errno));
    return 1;
  }
  // Without a mount the sky's stars stay the same, so one load before the loop is enough. A
  // mount's tube moves over the sky, so PrepareMountFrame loads the catalogue again for each
  // frame. With streamFrames off no sky is needed and just the frame count advances.
  if (cfg.streamFrames && !cfg.mount.on && !LoadCatalogStars(&cfg, root + "/var/morlith/catalog", &why)) {
    fprintf(stderr, "morlith: real sky: %s\n", why.c_str());
    return 2;
  }
  const std::string pidPath = root + "/var/morlith/stream.pid";
  WriteFileAtomic(pidPath, std::to_string(getpid()) + "\n", &why);
  const int periodMs = opts.exposureMs > 10 ? opts.exposureMs : 10;  // never a busy loop
  uint32_t frames = 0;
  // A count of kStreamForever or more skips the comparison with `frames`, so that only *stop ends
  // the loop.
  while (!stop->load() && (opts.count >= kStreamForever || frames < static_cast<uint32_t>(opts.count))) {
    // Sleep out the exposure in short steps so that a stop is seen at once.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(periodMs);
    while (!stop->load() && std::chrono::steady_clock::now() < until) SleepMs(10);
    // The wait above also ends on a stop; leaving here means an exposure that was cut short is
    // neither rendered nor counted.
    if (stop->load()) break;
    MountView view;
    // When the mount cannot be prepared, latest.bin keeps the previous frame, yet the frame count
    // below still goes up.
    if (cfg.streamFrames && cfg.mount.on && !PrepareMountFrame(&cfg, root, SkyNow(cfg), &view, &why)) {
      fprintf(stderr, "morlith: mount sky: %s\n", why.c_str());
    } else if (cfg.streamFrames) {
      // The captures' sky at the capture counter's place (a mount's at this
      // moment), with noise of its own for every live frame.
      std::vector<uint16_t> frame = RenderNoisy(cfg, ReadCaptureCounter(root), static_cast<uint32_t>(opts.exposureMs),
                                                nullptr, kStreamLive, frames);
      if (!WriteFileAtomic(streamDir + "/latest.bin", FrameBytes(frame), &why))
        fprintf(stderr, "morlith: %s\n", why.c_str());
    }
    frames++;
    // Written after latest.bin, so a reader who sees the number change finds that frame already in
    // place, provided it could be written.
    WriteFileAtomic(streamDir + "/frames", std::to_string(frames) + "\n", &why);
  }
  unlink(pidPath.c_str());
  return 0;
}

int MorlithMain(int argc, char **argv) {
  Options opts;
  std::string error;
  if (!ParseOptions(argc, argv, &opts, &error)) {
    fprintf(stderr, "morlith: %s\n", error.c_str());
    return 2;
  }
  if (opts.help) {
    printf(
        "usage: morlith [--root DIR] -c COUNT [-p N] [-w N] [-n INDEX] [-e EXPOSURE_MS]\n"
        "  -c 1 takes one frame into ROOT/mnt/loop/image_INDEX.bin; a larger count\n"
        "  streams (9999: until SIGTERM or SIGINT). ROOT is --root or VANTREL_ROOT.\n");
    return 0;
  }
  const std::string root = ResolveRoot(opts);
  // With an empty root or "/" the paths built from it would fall in the machine's own /var and
  // /mnt instead of a board directory.
  if (root.empty() || root == "/") {
    fprintf(stderr, "morlith: no board root: set VANTREL_ROOT or pass --root DIR\n");
    return 2;
  }
  struct stat st;
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "morlith: board root %s is not a directory\n", root.c_str());
    return 2;
  }
  // Returns before the handlers are installed, so a single capture keeps the signal actions the
  // process already had and can be ended in mid-exposure.
  if (opts.count == 1) return RunCapture(opts, root);

  struct sigaction sa;
  // Zeroed flags mean no SA_RESTART, so a signal can interrupt a write in progress;
  // WriteFileAtomic repeats it and completes the file before the loop sees the stop.
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  return RunStream(opts, root, &gStop);
}

}  // namespace sky
