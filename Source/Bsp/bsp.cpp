// bsp.cpp - board support: GPIO lines, the bus's serial port, USB modes, the
// runtime root, shell commands and the debug dump.
#include "Bsp/bsp.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Bsp/board_ops.h"
#include "Bsp/uart.h"
#include "console.h"

extern char **environ;

BspUartPort BspUartSt;
int32_t &BspUartFdSL = BspUartSt.fd;

// --- Runtime root -----------------------------------------------------------

namespace {
// The root named by the environment, without a trailing slash (which would
// double the separator in front of every path); "/" is no root at all.
std::string RootFromEnvironment() {
  const char *env = std::getenv("VANTREL_ROOT");
  std::string root = (env != nullptr) ? env : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

// The root and its quoted form for command lines, made when it is read.
struct Root {
  std::string path;
  std::string quoted;
};

std::string Quote(const std::string &word) {
  std::string q = "'";
  for (char c : word) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

Root ReadRoot() {
  Root r;
  r.path = RootFromEnvironment();
  r.quoted = Quote(r.path);
  return r;
}

Root &RootStorage() {
  static Root root = ReadRoot();
  return root;
}

}  // namespace

std::string Bsp_ShellQuote(const std::string &word) { return Quote(word); }

const std::string &Bsp_Root() { return RootStorage().path; }

void Bsp_RootReload() { RootStorage() = ReadRoot(); }

std::string Bsp_Path(const std::string &sysPath) {
  const std::string &root = Bsp_Root();
  if (root.empty() || sysPath.empty() || sysPath[0] != '/') return sysPath;
  return root + sysPath;
}

std::string Bsp_ShellPath(const std::string &sysPath) {
  const Root &root = RootStorage();
  if (root.path.empty() || sysPath.empty() || sysPath[0] != '/') return sysPath;
  return root.quoted + sysPath;
}

namespace {
int RunFlushed(const std::string &cmd, unsigned timeoutMs) {
  // The child writes to the same standard output: everything printed so far
  // must be out before it starts, or the console loses the order of events.
  fflush(stdout);
  int rc = Board_Run(cmd.c_str(), timeoutMs);
  fflush(stdout);
  return rc;
}
}  // namespace

int Bsp_System(const std::string &cmd) { return RunFlushed(cmd, 0); }

void Bsp_Sleep(unsigned usec) { Board_Sleep(usec); }

// --- Commands with a bound ------------------------------------------------------

namespace {
long long MonoMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Children that did not end even on SIGKILL (stuck in the kernel): reaped
// later, whenever they are gone, so none stays a zombie for good.
pid_t BspUnreapedPids[8];
unsigned BspUnreapedCnt = 0;

void ReapLeftovers() {
  unsigned kept = 0;
  for (unsigned i = 0; i < BspUnreapedCnt; i++) {
    pid_t r = waitpid(BspUnreapedPids[i], nullptr, WNOHANG);
    if (r == 0) BspUnreapedPids[kept++] = BspUnreapedPids[i];
  }
  BspUnreapedCnt = kept;
}

// Waits up to `ms` for child `pid`; true once it is reaped (its status in
// *status, -1 when something else reaped it). SIGCHLD is blocked by the
// caller, so its arrival ends the wait at once; the wait also looks again
// every 50 ms in case the signal went elsewhere.
bool ReapWithin(pid_t pid, int *status, long long ms, const sigset_t &chld) {
  const long long until = MonoMs() + ms;
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) {
      *status = -1;
      return true;
    }
    long long left = until - MonoMs();
    if (left <= 0) return false;
    if (left > 50) left = 50;
    timespec ts;
    ts.tv_sec = 0;
    ts.tv_nsec = static_cast<long>(left) * 1000000L;
    sigtimedwait(&chld, nullptr, &ts);
  }
}

// A file's identity, to tell a file a command wrote from the one before it.
struct FileStamp {
  bool exists = false;
  struct stat st;
};

FileStamp StampOf(const std::string &path) {
  FileStamp f;
  f.exists = Board_Stat(path.c_str(), &f.st) == 0 && S_ISREG(f.st.st_mode);
  return f;
}

bool SameFile(const FileStamp &a, const FileStamp &b) {
  return a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino && a.st.st_size == b.st.st_size &&
         a.st.st_mtim.tv_sec == b.st.st_mtim.tv_sec && a.st.st_mtim.tv_nsec == b.st.st_mtim.tv_nsec &&
         a.st.st_ctim.tv_sec == b.st.st_ctim.tv_sec && a.st.st_ctim.tv_nsec == b.st.st_ctim.tv_nsec;
}

constexpr unsigned kCaptureGraceMs = 30000;
constexpr long long kTermGraceMs = 1000;  // SIGTERM, then SIGKILL
constexpr long long kKillWaitMs = 2000;
}  // namespace

int Bsp_SystemTimed(const std::string &cmd, unsigned timeoutMs) {
  // A stand-in shell (tests, fuzz targets) takes the command line as it is.
  if (Board_RunReplaced()) return RunFlushed(cmd, timeoutMs);
  ReapLeftovers();
  fflush(stdout);
  sigset_t chld, old;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &old);
  // The shell runs in a process group of its own, so that whatever it starts
  // can be ended together, and by this id only. Spawned rather than forked:
  // no copy of this process's memory is made on a small board.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &old);
  std::string shell = "sh", dashC = "-c", line = cmd;
  char *argv[] = {&shell[0], &dashC[0], &line[0], nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  int status = BOARD_ERR_IO;
  if (pid > 0) {
    if (!ReapWithin(pid, &status, timeoutMs, chld)) {
      kill(-pid, SIGTERM);
      if (!ReapWithin(pid, &status, kTermGraceMs, chld)) {
        kill(-pid, SIGKILL);
        if (!ReapWithin(pid, &status, kKillWaitMs, chld) && BspUnreapedCnt < 8) BspUnreapedPids[BspUnreapedCnt++] = pid;
      }
      // Whatever of its group outlived the shell goes too (orphans, reaped
      // by their new parent).
      kill(-pid, SIGKILL);
      status = BSP_SYSTEM_TIMEDOUT;
    }
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  fflush(stdout);
  return status;
}

unsigned Bsp_CaptureGraceMs() {
  static const unsigned grace = [] {
    const char *env = std::getenv("VANTREL_CAPTURE_GRACE_MS");
    if (env == nullptr || *env == '\0' || strspn(env, "0123456789") != strlen(env) || strlen(env) > 9)
      return kCaptureGraceMs;
    const unsigned long v = std::strtoul(env, nullptr, 10);
    return v < kCaptureGraceMs ? static_cast<unsigned>(v) : kCaptureGraceMs;
  }();
  return grace;
}

int Bsp_Capture(const std::string &cmd, const std::string &frameSysPath, unsigned frameBytes, unsigned exposureMs) {
  const std::string path = Bsp_Path(frameSysPath);
  const FileStamp before = StampOf(path);
  const unsigned limitMs = exposureMs + Bsp_CaptureGraceMs();
  if (Bsp_SystemTimed(cmd, limitMs) == BSP_SYSTEM_TIMEDOUT) {
    CONSOLE_PRINTF("ERR: capture failed: still running after %u ms, capture program ended\n", limitMs);
    return BSP_CAPTURE_TIMEDOUT;
  }
  const FileStamp after = StampOf(path);
  if (!after.exists || (before.exists && SameFile(before, after))) {
    CONSOLE_PRINTF("ERR: capture failed: no new frame in %s\n", path.c_str());
    return BSP_CAPTURE_NOFRAME;
  }
  if (after.st.st_size < static_cast<off_t>(frameBytes)) {
    CONSOLE_PRINTF("ERR: capture failed: %s holds %lld of %u bytes\n", path.c_str(),
                   static_cast<long long>(after.st.st_size), frameBytes);
    return BSP_CAPTURE_SHORT;
  }
  return BSP_CAPTURE_OK;
}

// --- GPIO lines ---------------------------------------------------------------

namespace {
std::string GpioPath(int line, const char *leaf) {
  char name[256];
  if (leaf != nullptr)
    snprintf(name, sizeof name, "/sys/class/gpio/gpio%d/%s", line, leaf);
  else
    snprintf(name, sizeof name, "/sys/class/gpio/gpio%d", line);
  return Bsp_Path(name);
}

// The value files' paths, made once per line for the runtime root in force:
// the bus's lines change twice per reply, and the busy line is read once.
const char *ValuePath(int line) {
  struct Made {
    int line = -1;
    std::string root, path;
  };
  static Made made[4];
  static unsigned next = 0;
  const std::string &root = Bsp_Root();
  for (Made &m : made)
    if (m.line == line && m.root == root) return m.path.c_str();
  Made &m = made[next++ % 4];
  m.line = line;
  m.root = root;
  m.path = GpioPath(line, "value");
  return m.path.c_str();
}

int GpioReturned(int rc) {
  CONSOLE_PRINTF("   >  returned %d\n", rc);
  return rc;
}

// Writes `text` to a sysfs control file, which is opened for appending and
// closed again; false when it cannot be opened.
bool WriteControl(const char *path, const char *text) {
  BoardFile *f = nullptr;
  if (Board_FileOpen(path, BoardFileMode::kAppend, &f) != BOARD_OK) return false;
  Board_FileWrite(f, text, strlen(text));
  Board_FileClose(f);
  return true;
}

bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The first character of the value file's first word (0 when there is no
// word), or -1 when the file cannot be opened.
int FileValueRead(int line) {
  BoardFile *f = nullptr;
  if (Board_FileOpen(ValuePath(line), BoardFileMode::kRead, &f) != BOARD_OK) return -1;
  int first = 0;
  unsigned char chunk[16];
  long got;
  while (first == 0 && (got = Board_FileRead(f, chunk, sizeof chunk)) > 0) {
    for (long i = 0; i < got; i++) {
      if (!IsSpace(chunk[i])) {
        first = chunk[i];
        break;
      }
    }
  }
  Board_FileClose(f);
  return first;
}
}  // namespace

int Bsp_GpioValueSet(int line, unsigned value) {
  if (value > 1) return GpioReturned(BSP_GPIO_ERR_VALSET_RANGE);
  if (!WriteControl(ValuePath(line), value == 1 ? "1" : "0")) return GpioReturned(BSP_GPIO_ERR_VALSET_IO);
  return BSP_GPIO_OK;
}

int Bsp_GpioValueGet(int line, int *value) {
  const int first = FileValueRead(line);
  if (first < 0) return GpioReturned(BSP_GPIO_ERR_VALGET_IO);
  if (first == '0') {
    *value = 0;
    return BSP_GPIO_OK;
  }
  if (first == '1') {
    *value = 1;
    return BSP_GPIO_OK;
  }
  *value = -1;
  return BSP_GPIO_ERR_VALGET_FMT;
}

int Bsp_GpioConfigure(int line, unsigned direction, unsigned value) {
  int rc = BSP_GPIO_OK;
  bool exported = false;
  char number[16];
  snprintf(number, sizeof number, "%d", line);
  if (WriteControl(Bsp_Path("/sys/class/gpio/export").c_str(), number)) {
    struct stat st;
    exported = Board_Stat(GpioPath(line, nullptr).c_str(), &st) == BOARD_OK && S_ISDIR(st.st_mode);
  }
  if (!exported) {
    rc = GpioReturned(BSP_GPIO_ERR_EXPORT);
  } else if (direction > 1) {
    CONSOLE_PUTS("ERR: ERR_GPIO_DIRSET_RANGE");
    rc = GpioReturned(BSP_GPIO_ERR_DIRSET_RANGE);
  } else {
    if (!WriteControl(GpioPath(line, "direction").c_str(), direction == 1 ? "out" : "in")) {
      CONSOLE_PUTS("ERR: ERR_GPIO_DIRSET_IO");
      rc = GpioReturned(BSP_GPIO_ERR_DIRSET_IO);
    } else if (direction == 1) {
      rc = Bsp_GpioValueSet(line, value);
    }
  }
  // Kept on purpose: a failure's "returned" line is printed a second time here.
  if (rc != BSP_GPIO_OK) GpioReturned(rc);
  return rc;
}

int Bsp_Init() {
  CONSOLE_PUTS(">Bsp_Init");
  Bsp_GpioConfigure(BSP_GPIO_TXEN_A, 1, 1);
  Bsp_GpioConfigure(BSP_GPIO_BUSY, 0, 0);
  return Bsp_GpioConfigure(BSP_GPIO_TXEN_B, 1, 1);
}

// --- Serial port of the bus -------------------------------------------------

namespace {
constexpr long long kUartRetryMs = 500;
constexpr long long kUartTrialMs = 5000;

void UartLost(const char *why) {
  if (BspUartFdSL >= 0) close(BspUartFdSL);
  BspUartFdSL = -1;
  BspUartSt.ownFd = -1;
  if (BspUartSt.state == BspUartState::kOk) CONSOLE_PRINTF("ERR: serial port failed (%s): reopening it\n", why);
  BspUartSt.state = BspUartState::kLost;
  BspUartSt.retryAtMs = MonoMs() + kUartRetryMs;
}

void UartRetry() {
  const long long now = MonoMs();
  if (now < BspUartSt.retryAtMs) return;
  BspUartSt.retryAtMs = now + kUartRetryMs;
  const int fd = initSerial(BspUartSt.port, BspUartSt.rate);
  if (fd < 0) return;
  BspUartFdSL = fd;
  BspUartSt.ownFd = fd;
  BspUartSt.state = BspUartState::kTrial;
  BspUartSt.trialEndMs = now + kUartTrialMs;
}

void UartCarried() {
  if (BspUartSt.state != BspUartState::kTrial) return;
  BspUartSt.state = BspUartState::kOk;
  CONSOLE_PUTS("Serial port works again");
}

bool UartOwned() { return BspUartFdSL >= 0 && BspUartFdSL == BspUartSt.ownFd; }
}  // namespace

int Bsp_UartInit(unsigned port, uint32_t rate) {
  CONSOLE_PRINTF(">Bsp_UartInit: ");
  Bsp_GpioValueSet(BSP_GPIO_TXEN_B, 1);
  if (BspUartFdSL >= 0) {
    // A held descriptor is closed before the port is opened again, 0 included,
    // so a speed change never leaves a second descriptor of the port open.
    close(BspUartFdSL);
    BspUartFdSL = -1;
  }
  BspUartSt.state = BspUartState::kOk;
  BspUartSt.port = port;
  BspUartSt.rate = rate;
  BspUartFdSL = initSerial(port, rate);
  BspUartSt.ownFd = BspUartFdSL;
  if (BspUartFdSL < 0) {
    fflush(stdout);
    return 0;
  }
  CONSOLE_PUTS("Success");
  return 1;
}

void Bsp_UartAttach(int fd) {
  if (BspUartFdSL >= 0 && BspUartFdSL != fd) close(BspUartFdSL);
  BspUartFdSL = fd;
  // Not opened here by name: never reopened by this layer.
  BspUartSt.ownFd = -1;
  BspUartSt.state = BspUartState::kOk;
}

void Bsp_UartReset() {
  if (BspUartSt.fd >= 0) close(BspUartSt.fd);
  BspUartSt = BspUartPort{};
}

int Bsp_UartRead(uint8_t *buf, int len) {
  if (BspUartSt.state == BspUartState::kLost) UartRetry();
  const bool owned = UartOwned();
  const int n = Board_UartRead(BspUartFdSL, buf, len);
  if (!owned) return n;
  if (n < 0) {
    UartLost(strerror(errno));
  } else if (n > 0) {
    UartCarried();
  } else if (serialHungUp(BspUartFdSL)) {
    UartLost("hang-up");
  } else if (BspUartSt.state == BspUartState::kTrial && MonoMs() >= BspUartSt.trialEndMs) {
    UartCarried();
  }
  return n;
}

int Bsp_UartWrite(const uint8_t *data, int len) {
  const bool owned = UartOwned();
  const int n = Board_UartWrite(BspUartFdSL, data, len);
  if (owned && n < 0) UartLost(strerror(errno));
  if (owned && n > 0) UartCarried();
  return n;
}

// --- Debug dump -----------------------------------------------------------------

void Bsp_DbgOutLine(const uint8_t *data, int len) {
  CONSOLE_PRINTF("%08" PRIXPTR ": ", static_cast<uintptr_t>(reinterpret_cast<uintptr_t>(data) & 0xFFFFFFFFu));
  int n = len < 16 ? len : 16;
  for (int i = 0; i < n; i++) CONSOLE_PRINTF("%02X ", data[i]);
  CONSOLE_PRINTF("\n");
}

void Bsp_DbgOutCnt(const uint8_t *data, int len) {
  Bsp_DbgOutLine(data, len);
  while (len > 16) {
    len -= 16;
    data += 16;
    Bsp_DbgOutLine(data, len);
  }
}

// --- USB modes and house cleaning ---------------------------------------------

int Bsp_UsbConnect(int on) {
  return Bsp_System(Bsp_ShellPath(on != 0 ? "/etc/init.d/mount_to_host.sh" : "/etc/init.d/mount_to_local.sh"));
}

void Bsp_UsbLivePreview(int32_t exposure, int on) {
  if (on != 0) {
    Bsp_System(Bsp_ShellPath("/home/root/setup_net.sh"));
    Bsp_Sleep(10000);
    char tail[64];
    snprintf(tail, sizeof tail, " -c 9999 -p 1 -e %d &\n", static_cast<int>(exposure));
    Bsp_System(Bsp_ShellPath("/home/root/morlith") + tail);
  } else {
    Bsp_System("killall morlith");
    Bsp_Sleep(10000);
    Bsp_System("rmmod g_ether");
    Bsp_Sleep(10000);
  }
}

void Bsp_HouseClean() {
  // Its three command lines, made once for the runtime root in force: every
  // store that fails its read-back cleans the house.
  struct Lines {
    std::string root, toHost, empty, toLocal;
  };
  static Lines lines;
  if (lines.toHost.empty() || lines.root != Bsp_Root()) {
    lines.root = Bsp_Root();
    lines.toHost = Bsp_ShellPath("/etc/init.d/mount_to_host.sh");
    lines.empty = "rm " + Bsp_ShellPath("/mnt/loop/*");
    lines.toLocal = Bsp_ShellPath("/etc/init.d/mount_to_local.sh");
  }
  Bsp_System(lines.toHost);
  CONSOLE_PUTS("Cleaning house...");
  Bsp_System(lines.empty);
  Bsp_System(lines.toLocal);
  CONSOLE_PUTS("Done...");
}
