// indi_e2e_test.cpp - the INDI driver under the real indiserver, driven by
// INDI's own command-line clients (indi_setprop, indi_getprop, indi_eval)
// against a simulated board: a whole session from connection to solved
// frames, and each fault ending in Alert with a message, the driver still
// running, and a later request working.
//
// Each test has its own board, indiserver on a free port of 127.0.0.1, and a
// watcher (indi_getprop -m -vv) whose log holds every property update and
// message the driver sent, in order: a test waits for an update after the
// point where it made its request, so an earlier state never answers it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auxdefs.h"
#include "board/sim.h"
#include "link/port.h"
#include "pty_pair.h"

namespace {

const char *const kServer = "/usr/bin/indiserver";
const char *const kGet = "/usr/bin/indi_getprop";
const char *const kSet = "/usr/bin/indi_setprop";
const char *const kEval = "/usr/bin/indi_eval";
const char *const kPython = "/usr/bin/python3";

bool Executable(const std::string &p) { return access(p.c_str(), X_OK) == 0; }

bool SolverInstalled() {
  return Executable("/usr/bin/solve-field") && Executable("/usr/bin/query-starkd") &&
         access("/usr/share/astrometry/index-tycho2-10.littleendian.fits", R_OK) == 0;
}

std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long long FileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// A TCP port of 127.0.0.1 that nothing listens on right now.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// "&apos;" and the other XML escapes undone.
std::string Unescape(std::string s) {
  const std::pair<const char *, const char *> escapes[] = {
      {"&apos;", "'"}, {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto &e : escapes) {
    for (size_t at = s.find(e.first); at != std::string::npos; at = s.find(e.first, at + 1))
      s.replace(at, strlen(e.first), e.second);
  }
  return s;
}

// A program running in the background, its output in a file; ended by its
// pid (SIGTERM, then SIGKILL).
class Background {
 public:
  ~Background() { Stop(); }
  bool Start(const std::vector<std::string> &argv, const std::string &log, const std::string &cwd = "",
             const std::vector<std::pair<std::string, std::string>> &env = {}) {
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      int in = open("/dev/null", O_RDONLY);
      if (in >= 0) dup2(in, 0);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      for (const auto &kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
      std::vector<std::string> copy = argv;
      std::vector<char *> av;
      for (std::string &a : copy) av.push_back(&a[0]);
      av.push_back(nullptr);
      execv(av[0], av.data());
      _exit(127);
    }
    return true;
  }
  pid_t pid() const { return pid_; }
  bool Running() {
    if (pid_ <= 0) return false;
    int st;
    return waitpid(pid_, &st, WNOHANG) == 0;
  }
  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    kill(pid_, SIGCONT);
    int st;
    for (int i = 0; i < 60; i++) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      usleep(50000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The children of a process (the drivers indiserver runs).
std::vector<pid_t> Children(pid_t parent) {
  std::vector<pid_t> out;
  DIR *d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent *e = readdir(d)) {
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    std::string stat = ReadAll("/proc/" + std::string(e->d_name) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(pid);
  }
  closedir(d);
  return out;
}

struct Update {
  bool found = false;
  std::string message;  // the update's own message, when it has one
};

class IndiTest : public ::testing::Test {
 protected:
  // The sky the simulated camera looks at.
  static constexpr double kRa = 83.8, kDec = -5.4, kRoll = 37.5;

  void SetUp() override {
    for (const char *p : {kServer, kGet, kSet, kEval})
      if (!Executable(p)) GTEST_SKIP() << p << " is not installed (scripts/deps host: indi-bin)";
    driver_ = std::string(VANTREL_BIN_DIR) + "/indi_vantrel";
    if (!Executable(driver_)) GTEST_SKIP() << "indi_vantrel was not built (libindi-dev missing)";
    // A hung capture is ended by the device after 3 s instead of 30 s.
    setenv("VANTREL_CAPTURE_GRACE_MS", "3000", 1);
    board::BoardOptions o;
    o.binDir = VANTREL_BIN_DIR;
    ASSERT_TRUE(StartBoard(o));
    dir_ = board_.root() + "/indi";
    mkdir(dir_.c_str(), 0755);
    mkdir((dir_ + "/watch").c_str(), 0755);
    port_ = std::to_string(FreePort());
    // The driver keeps its configuration under HOME: the test's own. The
    // local socket (an abstract name) is the test's own too, so that
    // servers of tests running side by side do not meet.
    ASSERT_TRUE(server_.Start({kServer, "-p", port_, "-u", dir_ + "/indiserver", driver_}, dir_ + "/indiserver.log",
                              dir_, {{"HOME", dir_}}));
    std::string out;
    bool up = false;
    for (int i = 0; i < 100 && !up; i++) {
      up = Run({kGet, "-p", port_, "-t", "1", "Vantrel.CONNECTION.CONNECT"}, out) == 0;
      if (!up) usleep(100000);
    }
    ASSERT_TRUE(up) << "indiserver with indi_vantrel did not answer on port " << port_;
    ASSERT_TRUE(
        watch_.Start({kGet, "-p", port_, "-m", "-vv", "-t", "3600", "Vantrel.*.*"}, WatchLog(), dir_ + "/watch"));
    std::vector<pid_t> drivers = Children(server_.pid());
    ASSERT_EQ(drivers.size(), 1u);
    driverPid_ = drivers[0];
  }

  void TearDown() override {
    if (server_.pid() > 0) {
      // indiserver never lost the driver: the one it started still runs.
      std::vector<pid_t> drivers = Children(server_.pid());
      EXPECT_TRUE(drivers.size() == 1 && drivers[0] == driverPid_) << "indiserver restarted or lost the driver:\n"
                                                                   << ReadAll(dir_ + "/indiserver.log");
    }
    for (Background *b : {&watch_, &blobs_, &server_}) b->Stop();
    if (HasFailure()) {
      board_.Keep();
      std::cerr << "driver messages:\n" << Messages(0) << "\nboard kept in " << board_.root() << "\n";
    }
  }

  virtual ::testing::AssertionResult StartBoard(board::BoardOptions o) {
    const std::string sky = ::testing::TempDir() + "/indi_sky_" + std::to_string(getpid()) + ".conf";
    std::ofstream(sky) << "ra = " << kRa << "\ndec = " << kDec << "\nroll = " << kRoll << "\nscale = 20\n";
    o.simArgs = {"--sky", sky};
    ::testing::AssertionResult r = board_.Start(o);
    unlink(sky.c_str());
    board_.port().Close();  // the driver opens the line itself
    return r;
  }

  int Run(const std::vector<std::string> &argv, std::string &out, int timeoutMs = 60000) {
    return board::SimBoard::Run(argv, out, true, timeoutMs);
  }
  void Set(const std::string &prop) {
    std::string out;
    EXPECT_EQ(Run({kSet, "-p", port_, prop}, out), 0) << prop << ": " << out;
  }
  std::string Get(const std::string &prop) {
    std::string out;
    EXPECT_EQ(Run({kGet, "-p", port_, "-1", prop}, out), 0) << prop << ": " << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  double GetNumber(const std::string &prop) { return std::strtod(Get(prop).c_str(), nullptr); }
  // indi_eval waits until the expression holds (exit status 0).
  bool Eval(const std::string &expr, int seconds) {
    std::string out;
    return Run({kEval, "-p", port_, "-t", std::to_string(seconds), "-w", expr}, out) == 0;
  }

  std::string WatchLog() const { return dir_ + "/watch.log"; }
  // Where the watcher's log ends now: updates after it answer a request made now.
  size_t Mark() const { return static_cast<size_t>(std::max(0LL, FileSize(WatchLog()))); }

  // Waits for an update of `property` to `state` after `from`.
  Update WaitFor(const std::string &property, const std::string &state, size_t from, int timeoutMs = 20000) {
    const std::string needle = "device=\"Vantrel\" name=\"" + property + "\" state=\"" + state + "\"";
    const long long until = vlink::NowMs() + timeoutMs;
    do {
      const std::string log = ReadAll(WatchLog());
      const size_t at = from < log.size() ? log.find(needle, from) : std::string::npos;
      if (at != std::string::npos) {
        Update u;
        u.found = true;
        const size_t end = log.find('>', at);
        const size_t m = log.find("message=\"", at);
        if (m != std::string::npos && m < end) {
          const size_t q = log.find('"', m + 9);
          u.message = Unescape(log.substr(m + 9, q - m - 9));
        }
        return u;
      }
      usleep(50000);
    } while (vlink::NowMs() < until);
    return Update();
  }

  // Every message the driver sent after `from` (its own and those of its
  // updates), one a line.
  std::string Messages(size_t from) const {
    const std::string log = ReadAll(WatchLog());
    std::string out;
    for (size_t at = log.find("message=\"", from); at != std::string::npos && from < log.size();
         at = log.find("message=\"", at + 1)) {
      const size_t q = log.find('"', at + 9);
      out += Unescape(log.substr(at + 9, q - at - 9)) + "\n";
    }
    return out;
  }

  // Connects to `port`; true when the connection holds.
  bool Connect(const std::string &port, const std::string &store) {
    Set("Vantrel.DEVICE_PORT.PORT=" + port);
    Set("Vantrel.IMAGE_STORE.PATH=" + store);
    const size_t mark = Mark();
    Set("Vantrel.CONNECTION.CONNECT=On");
    const long long until = vlink::NowMs() + 10000;
    while (vlink::NowMs() < until) {
      const std::string log = ReadAll(WatchLog());
      const size_t ok = log.find("name=\"CONNECTION\" state=\"Ok\"", mark);
      const size_t alert = log.find("name=\"CONNECTION\" state=\"Alert\"", mark);
      if (ok != std::string::npos || alert != std::string::npos)
        return ok != std::string::npos && alert == std::string::npos;
      usleep(50000);
    }
    return false;
  }
  bool ConnectBoard() { return Connect(board_.HostTty(), board_.root() + "/mnt/loop"); }

  // Starts an indi_getprop that receives `prop` (a BLOB) into `sub`.
  std::string StartBlobs(const std::string &prop, const std::string &sub) {
    const std::string d = dir_ + "/" + sub;
    mkdir(d.c_str(), 0755);
    blobs_.Stop();
    EXPECT_TRUE(blobs_.Start({kGet, "-p", port_, "-v", "-m", "-t", "120", prop}, d + "/getprop.log", d));
    // With -v it says when it has asked the server for the BLOBs.
    EXPECT_TRUE(WaitForLog(d, "sending enableBLOB", 10000)) << ReadAll(d + "/getprop.log");
    usleep(100000);  // the server has taken the request in
    return d;
  }

  // Waits until the log of indi_getprop in `d` holds `line`.
  bool WaitForLog(const std::string &d, const std::string &line, int timeoutMs) {
    const long long until = vlink::NowMs() + timeoutMs;
    while (ReadAll(d + "/getprop.log").find(line) == std::string::npos) {
      if (vlink::NowMs() > until) return false;
      usleep(20000);
    }
    return true;
  }
  // Waits for a whole BLOB file `name` in `d`: indi_getprop -v says when it
  // has written it, but its line can come before the file's last buffer
  // reaches the disk, so a FITS file is also waited for until it holds whole
  // 2880-byte records past the frame's own bytes.
  bool WaitForBlob(const std::string &d, const std::string &name, int timeoutMs = 20000) {
    const long long until = vlink::NowMs() + timeoutMs;
    if (!WaitForLog(d, "Wrote " + name, timeoutMs)) return false;
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".fits") != 0) return true;
    const off_t frameBytes = off_t(1280) * 960 * 2;
    for (;;) {
      struct stat st;
      if (stat((d + "/" + name).c_str(), &st) == 0 && st.st_size > frameBytes && st.st_size % 2880 == 0) return true;
      if (vlink::NowMs() > until) return false;
      usleep(20000);
    }
  }

  // An exposure received by indi_getprop: the FITS file's path ("" when
  // none came). The exposure must end Ok.
  std::string Expose(const std::string &seconds, const std::string &sub) {
    const std::string d = StartBlobs("Vantrel.CCD1.CCD1", sub);
    const size_t mark = Mark();
    Set("Vantrel.CCD_EXPOSURE.CCD_EXPOSURE_VALUE=" + seconds);
    Update done = WaitFor("CCD_EXPOSURE", "Ok", mark);
    EXPECT_TRUE(done.found) << "the exposure did not end Ok:\n" << Messages(mark);
    const std::string fits = d + "/Vantrel.CCD1.CCD1.fits";
    const bool got = WaitForBlob(d, "Vantrel.CCD1.CCD1.fits");
    blobs_.Stop();
    return got ? fits : "";
  }

  // Header keys of a FITS file as astropy reads them, "KEY=value" a line,
  // with SHAPE=(h, w) first.
  std::string FitsKeys(const std::string &path) {
    const std::string script =
        "import sys\n"
        "from astropy.io import fits\n"
        "with fits.open(sys.argv[1]) as h:\n"
        "    d = h[0].data\n"
        "    print('SHAPE=%s' % (d.shape,))\n"
        "    print('DTYPE=%s' % d.dtype)\n"
        "    for k in ('BITPIX', 'BZERO', 'EXPTIME', 'DATE-OBS', 'CTYPE1', 'CRVAL1', 'CRVAL2'):\n"
        "        if k in h[0].header: print('%s=%s' % (k, h[0].header[k]))\n";
    std::string out;
    EXPECT_EQ(Run({kPython, "-c", script, path}, out), 0) << out;
    return out;
  }
  static std::string Key(const std::string &keys, const std::string &key) {
    const std::string k = "\n" + key + "=";
    const size_t at = ("\n" + keys).find(k);
    if (at == std::string::npos) return "";
    const size_t start = at + k.size() - 1;
    return keys.substr(start, keys.find('\n', start) - start);
  }

  // Runs the requester tool on the board's port.
  int Tool(const std::vector<std::string> &args, std::string &out) {
    std::vector<std::string> argv{board_.BinDir() + "/vantrel", "--port", board_.HostTty()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, out);
  }

  board::SimBoard board_;
  std::string driver_, dir_, port_;
  Background server_, watch_, blobs_;
  pid_t driverPid_ = -1;
};

double ArcMin(double ra1, double dec1, double ra2, double dec2) {
  const double r = M_PI / 180.0;
  double c =
      std::sin(dec1 * r) * std::sin(dec2 * r) + std::cos(dec1 * r) * std::cos(dec2 * r) * std::cos((ra1 - ra2) * r);
  return std::acos(c > 1 ? 1 : c) / r * 60.0;
}

// The text of `"key": ...` up to the closing bracket of its array.
std::string JsonArray(const std::string &json, const std::string &key) {
  const size_t at = json.find("\"" + key + "\"");
  if (at == std::string::npos) return "";
  const size_t open = json.find('[', at), close = json.find(']', at);
  return open == std::string::npos || close == std::string::npos ? "" : json.substr(open, close - open + 1);
}

// The whole session of the issue, in order: connect, expose, process, solve,
// expose with the WCS, disconnect.
TEST_F(IndiTest, SessionFromConnectionToSolvedFrames) {
  if (!SolverInstalled()) GTEST_SKIP() << "astrometry.net or its index files are not installed (scripts/deps)";
  ASSERT_TRUE(ConnectBoard()) << Messages(0);
  EXPECT_TRUE(Eval("\"Vantrel.CONNECTION.CONNECT\"==1", 2));
  EXPECT_EQ(Get("Vantrel.CCD_INFO.CCD_MAX_X"), "1280");
  EXPECT_EQ(Get("Vantrel.CCD_INFO.CCD_MAX_Y"), "960");
  EXPECT_EQ(Get("Vantrel.CCD_INFO.CCD_BITSPERPIXEL"), "16");
  EXPECT_EQ(Get("Vantrel.CCD_FRAME.WIDTH"), "1280");
  EXPECT_NE(Get("Vantrel.DEVICE_INFO.VERSION"), "");

  // The driver holds the port as the tool does: a tool meanwhile says busy.
  std::string out;
  EXPECT_EQ(Tool({"status"}, out), 1) << out;
  EXPECT_NE(out.find("busy"), std::string::npos) << out;

  // A 0.3 s exposure: the frame as FITS, read by astropy.
  const std::string first = Expose("0.3", "first");
  ASSERT_NE(first, "") << Messages(0);
  std::string keys = FitsKeys(first);
  EXPECT_EQ(Key(keys, "SHAPE"), "(960, 1280)") << keys;
  EXPECT_EQ(Key(keys, "BITPIX"), "16") << keys;
  EXPECT_EQ(Key(keys, "BZERO"), "32768") << keys;
  EXPECT_EQ(Key(keys, "EXPTIME"), "0.3") << keys;
  EXPECT_EQ(Key(keys, "DATE-OBS").size(), 23u) << keys;  // 2026-12-31T20:35:46.123
  EXPECT_EQ(Key(keys, "CTYPE1"), "") << "no solve is known yet: " << keys;

  // The plate of the same frame, as the offline extractor finds it.
  const std::string frame = board_.root() + "/mnt/loop/image_0000.bin";
  std::string stx;
  ASSERT_EQ(board::SimBoard::Run({board_.BinDir() + "/stx-extract", "--json", frame}, stx), 0) << stx;
  const std::string stars = StartBlobs("Vantrel.PLATE_STARS.STARS", "stars");
  size_t mark = Mark();
  Set("Vantrel.PROCESS.PLAIN=On");
  EXPECT_TRUE(WaitFor("PROCESS", "Busy", mark).found);
  ASSERT_TRUE(WaitFor("PROCESS", "Ok", mark).found) << Messages(mark);
  const std::string count = Get("Vantrel.PLATE.COUNT");
  EXPECT_NE(stx.find("\"plate_count\": " + count + ","), std::string::npos) << count << " vs " << stx;
  ASSERT_TRUE(WaitForBlob(stars, "Vantrel.PLATE_STARS.STARS.json"));
  blobs_.Stop();
  const std::string json = ReadAll(stars + "/Vantrel.PLATE_STARS.STARS.json");
  EXPECT_NE(json.find("\"plate_count\": " + count), std::string::npos) << json;
  EXPECT_EQ(JsonArray(json, "plate"), JsonArray(stx, "plate"));

  // The solve: the sky's pointing within 0.1'.
  mark = Mark();
  Set("Vantrel.SOLVE.SOLVE=On");
  EXPECT_TRUE(WaitFor("SOLVE", "Busy", mark).found);
  ASSERT_TRUE(WaitFor("SOLVE", "Ok", mark, 90000).found) << Messages(mark);
  const double ra = GetNumber("Vantrel.SOLUTION.RA"), dec = GetNumber("Vantrel.SOLUTION.DEC");
  EXPECT_LT(ArcMin(ra, dec, kRa, kDec), 0.1) << ra << " " << dec;
  EXPECT_NEAR(GetNumber("Vantrel.SOLUTION.ROLL"), kRoll, 0.1);
  EXPECT_NEAR(GetNumber("Vantrel.SOLUTION.SCALE"), 20.0, 0.05);
  EXPECT_EQ(Get("Vantrel.SOLUTION.MIRRORED"), "0");
  EXPECT_GE(GetNumber("Vantrel.SOLUTION.MATCHED"), 10);

  // The next frame carries the WCS of that solve.
  const std::string second = Expose("0.3", "second");
  ASSERT_NE(second, "");
  keys = FitsKeys(second);
  EXPECT_EQ(Key(keys, "CTYPE1"), "RA---TAN") << keys;
  EXPECT_LT(ArcMin(std::strtod(Key(keys, "CRVAL1").c_str(), nullptr), std::strtod(Key(keys, "CRVAL2").c_str(), nullptr),
                   kRa, kDec),
            30.0)
      << keys;

  // Disconnected, the port is the tool's again.
  mark = Mark();
  Set("Vantrel.CONNECTION.DISCONNECT=On");
  EXPECT_TRUE(Eval("\"Vantrel.CONNECTION.DISCONNECT\"==1", 5));
  EXPECT_EQ(Tool({"status"}, out), 0) << out;
}

// A capture that runs long (the capture program hangs until the device ends
// it): the driver answers throughout, the exposure is Busy and counted down.
TEST_F(IndiTest, LongCaptureKeepsTheDriverAnswering) {
  ASSERT_TRUE(ConnectBoard()) << Messages(0);
  std::ofstream(board_.root() + "/home/root/morlith.fault") << "hang\n";
  size_t mark = Mark();
  Set("Vantrel.CCD_EXPOSURE.CCD_EXPOSURE_VALUE=1");
  ASSERT_TRUE(WaitFor("CCD_EXPOSURE", "Busy", mark).found);
  usleep(1500000);
  // The countdown reached 0 while the device is still at work.
  const std::string log = ReadAll(WatchLog());
  EXPECT_NE(log.find("name=\"CCD_EXPOSURE\" state=\"Busy\"", mark), std::string::npos);
  for (int i = 0; i < 3; i++) {
    const long long t0 = vlink::NowMs();
    EXPECT_EQ(Get("Vantrel.CCD_EXPOSURE._STATE"), "Busy");
    EXPECT_EQ(Get("Vantrel.CCD_EXPOSURE.CCD_EXPOSURE_VALUE"), "0");
    EXPECT_LT(vlink::NowMs() - t0, 1500) << "the driver was slow to answer during the capture";
  }
  // The count ran down in steps between the whole exposure and 0.
  size_t steps = 0;
  for (size_t at = log.find("name=\"CCD_EXPOSURE\" state=\"Busy\"", mark); at != std::string::npos;
       at = log.find("name=\"CCD_EXPOSURE\" state=\"Busy\"", at + 1)) {
    const size_t v = log.find("CCD_EXPOSURE_VALUE\">", at);
    const double left = std::strtod(log.c_str() + v + 20, nullptr);
    if (left > 0 && left < 1) steps++;
  }
  EXPECT_GE(steps, 3u);
  unlink((board_.root() + "/home/root/morlith.fault").c_str());
  // The device ends the hung capture after its grace time: no image, Alert.
  Update failed = WaitFor("CCD_EXPOSURE", "Alert", mark, 40000);
  EXPECT_TRUE(failed.found);
  EXPECT_NE(Messages(mark).find("holds no captured image"), std::string::npos) << Messages(mark);
  EXPECT_NE(Expose("0.3", "after"), "");
}

// Each fault: the property in Alert with a message, then a request that works.

// No device on the port: a terminal nobody answers, and a path that is not there.
TEST_F(IndiTest, AbsentDeviceFailsTheConnectionWithinThreeSeconds) {
  vtest::PtyPair silent;
  size_t mark = Mark();
  const long long t0 = vlink::NowMs();
  EXPECT_FALSE(Connect(silent.devicePath(), board_.root() + "/mnt/loop"));
  EXPECT_LT(vlink::NowMs() - t0, 3000 + 1000) << "3 s, and up to 1 s for the tools themselves";
  EXPECT_TRUE(Eval("\"Vantrel.CONNECTION.DISCONNECT\"==1", 2));
  EXPECT_NE(Messages(mark).find("no answer to a version request"), std::string::npos) << Messages(mark);

  mark = Mark();
  EXPECT_FALSE(Connect(board_.root() + "/no-such-tty", board_.root() + "/mnt/loop"));
  EXPECT_NE(Messages(mark).find("cannot open"), std::string::npos) << Messages(mark);

  ASSERT_TRUE(ConnectBoard()) << Messages(mark);
  EXPECT_NE(Expose("0.3", "after"), "");
}

// Another program holds the port: the connection says busy; once it lets
// go, the connection works.
TEST_F(IndiTest, BusyPortFailsTheConnection) {
  auto holder = vlink::Port::Open(board_.HostTty(), AUX_BAUD_NORMAL, true);
  ASSERT_TRUE(holder) << holder.message();
  size_t mark = Mark();
  EXPECT_FALSE(ConnectBoard());
  EXPECT_NE(Messages(mark).find("busy"), std::string::npos) << Messages(mark);
  holder->Close();
  ASSERT_TRUE(ConnectBoard()) << Messages(mark);
  EXPECT_NE(Expose("0.3", "after"), "");
}

// The device stops answering (its board's relay stopped), then answers again.
TEST_F(IndiTest, DeviceThatStopsAnsweringFailsTheExposure) {
  ASSERT_TRUE(ConnectBoard()) << Messages(0);
  ASSERT_EQ(kill(board_.SimPid(), SIGSTOP), 0);
  size_t mark = Mark();
  Set("Vantrel.CCD_EXPOSURE.CCD_EXPOSURE_VALUE=0.3");
  Update failed = WaitFor("CCD_EXPOSURE", "Alert", mark, 15000);
  EXPECT_TRUE(failed.found);
  EXPECT_NE(failed.message.find("no answer to a status request"), std::string::npos) << Messages(mark);
  // A processing run meets the same silence.
  mark = Mark();
  Set("Vantrel.PROCESS.PLAIN=On");
  failed = WaitFor("PROCESS", "Alert", mark, 15000);
  kill(board_.SimPid(), SIGCONT);
  EXPECT_TRUE(failed.found);
  EXPECT_NE(failed.message.find("status request"), std::string::npos) << Messages(mark);
  // The driver answers meanwhile and afterwards; the next exposure works.
  EXPECT_TRUE(Eval("\"Vantrel.CONNECTION.CONNECT\"==1", 2));
  EXPECT_NE(Expose("0.3", "after"), "") << Messages(mark);
}

// The board goes away during an exposure (its simulator killed outright),
// and comes back: the next exposure opens the port anew.
TEST_F(IndiTest, BoardStoppedDuringAnExposure) {
  ASSERT_TRUE(ConnectBoard()) << Messages(0);
  std::ofstream(board_.root() + "/home/root/morlith.fault") << "hang\n";
  size_t mark = Mark();
  Set("Vantrel.CCD_EXPOSURE.CCD_EXPOSURE_VALUE=0.5");
  ASSERT_TRUE(WaitFor("CCD_EXPOSURE", "Busy", mark).found);
  usleep(700000);
  board_.KillSim();
  Update failed = WaitFor("CCD_EXPOSURE", "Alert", mark, 10000);
  EXPECT_TRUE(failed.found);
  EXPECT_NE(Messages(mark).find("Exposure failed"), std::string::npos) << Messages(mark);
  unlink((board_.root() + "/home/root/morlith.fault").c_str());
  board::BoardOptions o;
  o.binDir = VANTREL_BIN_DIR;
  ASSERT_TRUE(board_.Relaunch(o));
  board_.port().Close();
  EXPECT_NE(Expose("0.3", "after"), "") << Messages(mark);
}

// Exposures the device cannot take as asked: refused, or limited with a message.
TEST_F(IndiTest, BadExposures) {
  ASSERT_TRUE(ConnectBoard()) << Messages(0);
  const struct {
    const char *value;
    const char *message;
  } refused[] = {{"-1", "out of bounds"}, {"abc", "takes a number, not 'abc'"}};
  for (const auto &c : refused) {
    SCOPED_TRACE(c.value);
    const size_t mark = Mark();
    Set(std::string("Vantrel.CCD_EXPOSURE.CCD_EXPOSURE_VALUE=") + c.value);
    EXPECT_TRUE(WaitFor("CCD_EXPOSURE", "Alert", mark, 5000).found);
    EXPECT_NE(Messages(mark).find(c.message), std::string::npos) << Messages(mark);
    EXPECT_TRUE(Eval("\"Vantrel.CCD_EXPOSURE._STATE\"==3", 2));
    // Recovery: a good exposure after each.
    EXPECT_NE(Expose("0.1", std::string("after") + c.value), "");
  }
  // Longer and shorter than the device does: limited as the device limits, with a message.
  const struct {
    const char *value, *exptime, *message;
  } limited[] = {{"5", "1.0", "5.000 s is taken with 1.000 s"}, {"0.001", "0.022", "0.001 s is taken with 0.022 s"}};
  for (const auto &c : limited) {
    SCOPED_TRACE(c.value);
    const size_t mark = Mark();
    const std::string fits = Expose(c.value, std::string("limited") + c.value);
    ASSERT_NE(fits, "");
    EXPECT_EQ(Key(FitsKeys(fits), "EXPTIME"), c.exptime);
    EXPECT_NE(Messages(mark).find(c.message), std::string::npos) << Messages(mark);
  }
}

// QA parameters out of range are refused; good ones run a QA test.
TEST_F(IndiTest, QaParametersOutOfRange) {
  ASSERT_TRUE(ConnectBoard()) << Messages(0);
  for (const char *bad : {"BOX=256", "R1=-1", "NMIN=2.5", "TMAX=abc"}) {
    SCOPED_TRACE(bad);
    const size_t mark = Mark();
    Set(std::string("Vantrel.QA_PARAMS.") + bad);
    Update u = WaitFor("QA_PARAMS", "Alert", mark, 5000);
    EXPECT_TRUE(u.found);
    EXPECT_NE(u.message.find("QA_PARAMS."), std::string::npos) << Messages(mark);
  }
  size_t mark = Mark();
  Set("Vantrel.QA_PARAMS.BOX;RADIUS;R1;R2;NMIN;NMAX;TMAX=10;20;11;11;0;5;255");
  EXPECT_TRUE(WaitFor("QA_PARAMS", "Ok", mark, 5000).found) << Messages(mark);
  EXPECT_EQ(Get("Vantrel.QA_PARAMS.RADIUS"), "20");
  ASSERT_NE(Expose("0.3", "qa"), "");
  mark = Mark();
  Set("Vantrel.PROCESS.QA=On");
  EXPECT_TRUE(WaitFor("PROCESS", "Ok", mark).found) << Messages(mark);
  EXPECT_TRUE(WaitFor("FOCUS_RESULT", "Ok", mark).found);
  // A second run without a new capture: the device has nothing to process.
  mark = Mark();
  Set("Vantrel.PROCESS.PLAIN=On");
  EXPECT_TRUE(WaitFor("PROCESS", "Alert", mark).found);
  EXPECT_NE(Messages(mark).find("no image captured since the last processing run"), std::string::npos)
      << Messages(mark);
}

// An image store that cannot be read: the exposure completes, the store
// says why there is no image, and the plate still works.
TEST_F(IndiTest, UnreadableImageStore) {
  ASSERT_TRUE(Connect(board_.HostTty(), board_.root() + "/no-store")) << Messages(0);
  EXPECT_TRUE(Eval("\"Vantrel.IMAGE_STORE._STATE\"==3", 2));
  size_t mark = Mark();
  Set("Vantrel.CCD_EXPOSURE.CCD_EXPOSURE_VALUE=0.3");
  EXPECT_TRUE(WaitFor("CCD_EXPOSURE", "Ok", mark).found) << Messages(mark);
  Update store = WaitFor("IMAGE_STORE", "Alert", mark, 5000);
  EXPECT_TRUE(store.found);
  EXPECT_NE(store.message.find("no-store"), std::string::npos) << Messages(mark);
  EXPECT_NE(Messages(mark).find("there is no image"), std::string::npos) << Messages(mark);
  mark = Mark();
  Set("Vantrel.PROCESS.PLAIN=On");
  EXPECT_TRUE(WaitFor("PROCESS", "Ok", mark).found) << Messages(mark);
  EXPECT_GT(GetNumber("Vantrel.PLATE.COUNT"), 0);
  // A file in the store that is not a frame.
  const std::string bad = board_.root() + "/bad-store";
  mkdir(bad.c_str(), 0755);
  std::ofstream(bad + "/image_0000.bin") << "short";
  Set("Vantrel.IMAGE_STORE.PATH=" + bad);
  EXPECT_TRUE(Eval("\"Vantrel.IMAGE_STORE._STATE\"==1", 2));
  mark = Mark();
  Set("Vantrel.CCD_EXPOSURE.CCD_EXPOSURE_VALUE=0.3");
  store = WaitFor("IMAGE_STORE", "Alert", mark);
  EXPECT_NE(store.message.find("not one raw frame"), std::string::npos) << Messages(mark);
  // The right store again: the frame comes.
  Set("Vantrel.IMAGE_STORE.PATH=" + board_.root() + "/mnt/loop");
  EXPECT_NE(Expose("0.3", "after"), "");
  EXPECT_TRUE(Eval("\"Vantrel.IMAGE_STORE._STATE\"==1", 2));
}

// A client that goes away with BLOBs on their way to it: one that stopped
// reading, with frames queued for it, is killed.
TEST_F(IndiTest, ClientGoneDuringBlobs) {
  ASSERT_TRUE(ConnectBoard()) << Messages(0);
  StartBlobs("Vantrel.CCD1.CCD1", "gone");
  blobs_.Signal(SIGSTOP);
  for (int i = 0; i < 3; i++) {
    const size_t mark = Mark();
    Set("Vantrel.CCD_EXPOSURE.CCD_EXPOSURE_VALUE=0.1");
    EXPECT_TRUE(WaitFor("CCD_EXPOSURE", "Ok", mark).found) << Messages(mark);
  }
  blobs_.Signal(SIGKILL);
  blobs_.Stop();
  EXPECT_NE(Expose("0.3", "after"), "");
}

// The line speed: turbo and back, with exposures at each, and a connection
// that finds the device at the other speed by itself.
TEST_F(IndiTest, LineSpeed) {
  ASSERT_TRUE(ConnectBoard()) << Messages(0);
  size_t mark = Mark();
  Set("Vantrel.LINE_SPEED.TURBO=On");
  ASSERT_TRUE(WaitFor("LINE_SPEED", "Ok", mark).found) << Messages(mark);
  EXPECT_EQ(Get("Vantrel.DEVICE_BAUD_RATE.230400"), "On");
  EXPECT_NE(Expose("0.1", "turbo"), "");
  Set("Vantrel.CONNECTION.DISCONNECT=On");
  EXPECT_TRUE(Eval("\"Vantrel.CONNECTION.DISCONNECT\"==1", 5));
  // Asked to connect at 19200, it finds the device at 230400.
  Set("Vantrel.DEVICE_BAUD_RATE.19200=On");
  ASSERT_TRUE(ConnectBoard()) << Messages(mark);
  EXPECT_EQ(Get("Vantrel.DEVICE_BAUD_RATE.230400"), "On");
  mark = Mark();
  Set("Vantrel.LINE_SPEED.NORMAL=On");
  ASSERT_TRUE(WaitFor("LINE_SPEED", "Ok", mark).found) << Messages(mark);
  EXPECT_EQ(Get("Vantrel.DEVICE_BAUD_RATE.19200"), "On");
  EXPECT_NE(Expose("0.1", "normal"), "");
}

// UPLOAD_MODE as INDI::CCD offers it: frames into the upload directory
// (numbered), to the client, or both.
TEST_F(IndiTest, UploadModes) {
  ASSERT_TRUE(ConnectBoard()) << Messages(0);
  const std::string up = dir_ + "/uploads";
  mkdir(up.c_str(), 0755);
  Set("Vantrel.UPLOAD_SETTINGS.UPLOAD_DIR;UPLOAD_PREFIX=" + up + ";FRAME_XXX");
  Set("Vantrel.UPLOAD_MODE.UPLOAD_LOCAL=On");
  EXPECT_TRUE(Eval("\"Vantrel.UPLOAD_MODE.UPLOAD_LOCAL\"==1", 2));
  size_t mark = Mark();
  Set("Vantrel.CCD_EXPOSURE.CCD_EXPOSURE_VALUE=0.1");
  EXPECT_TRUE(WaitFor("CCD_EXPOSURE", "Ok", mark).found) << Messages(mark);
  EXPECT_EQ(Get("Vantrel.CCD_FILE_PATH.FILE_PATH"), up + "/FRAME_001.fits");
  EXPECT_EQ(Key(FitsKeys(up + "/FRAME_001.fits"), "EXPTIME"), "0.1");
  Set("Vantrel.UPLOAD_MODE.UPLOAD_BOTH=On");
  EXPECT_TRUE(Eval("\"Vantrel.UPLOAD_MODE.UPLOAD_BOTH\"==1", 2));
  const std::string sent = Expose("0.2", "both");
  ASSERT_NE(sent, "");
  EXPECT_EQ(Get("Vantrel.CCD_FILE_PATH.FILE_PATH"), up + "/FRAME_002.fits");
  EXPECT_EQ(ReadAll(sent), ReadAll(up + "/FRAME_002.fits"));
}

}  // namespace
