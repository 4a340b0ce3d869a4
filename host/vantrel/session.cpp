// session.cpp - the port, its lock and remembered line speed, requests that
// only their own reply answers, the feedback line, and output.
#include "session.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "waitline.h"

namespace vtool {

// --- Output helpers -----------------------------------------------------------

std::string JsonString(const std::string &s) {
  std::string o = "\"";
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20) {
      char tmp[8];
      snprintf(tmp, sizeof tmp, "\\u%04x", c);
      o += tmp;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

std::string JsonReal(double v) {
  // NaN is the one value unequal to itself. JSON has no notation for NaN or infinity, so both come
  // out as null.
  if (!(v == v) || v > 1e308 || v < -1e308) return "null";
  char tmp[40];
  snprintf(tmp, sizeof tmp, "%.9g", v);
  return tmp;
}

std::string JsonBytes(const Bytes &b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) s += (i ? "," : "") + std::to_string(b[i]);
  return s + "]";
}

// Only the low byte counts: 0x1A3 gives 0xA3.
std::string Hex2(unsigned v) {
  char tmp[8];
  snprintf(tmp, sizeof tmp, "0x%02X", v & 0xFF);
  return tmp;
}

std::string JsonFlags(uint8_t s) {
  std::string out = "[";
  std::string flags = StatusFlags(s);
  size_t pos = 0;
  bool first = true;
  while (pos < flags.size()) {
    size_t sp = flags.find(' ', pos);
    // The last name has no space after it, so it ends at the end of the string; pos then moves
    // past the end and the loop stops. No flags at all gives [].
    if (sp == std::string::npos) sp = flags.size();
    out += (first ? "" : ",") + JsonString(flags.substr(pos, sp - pos));
    first = false;
    pos = sp + 1;
  }
  return out + "]";
}

// The start of a successful result, with ok already true. Failures do not go through here: Report
// builds its own object.
Json Base(const Session &s) {
  Json j;
  j.Str("command", s.command).Bool("ok", true);
  return j;
}

namespace {

// --- What the tool remembers per port -----------------------------------------
//
// Small files per port under $XDG_RUNTIME_DIR/vantrel (else
// /tmp/vantrel-UID, made private to the user). The record "link" holds the
// line speed that last worked, until when the device may still be busy with
// a request whose reply nobody took, and the index of the last capture.

long long WallMs() {
  // The result is stored in the state file and compared by a later run, so it has to be a clock
  // that means the same in both processes.
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A directory only this user can write to, or "" when there is none.
std::string PrivateDir(const std::string &path, bool create) {
  // The result of mkdir is not looked at, because the directory usually exists already; the checks
  // below decide whether it can be used.
  if (create) mkdir(path.c_str(), 0700);
  struct stat st;
  // lstat does not follow a symbolic link, so a link placed at this path fails the directory test.
  // Owner and write bits are checked as well, since /tmp is open to other users.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "";
  return path;
}

std::string StateDir() {
  const char *xdg = getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') {
    struct stat st;
    // Once the runtime directory exists the choice is final: if its vantrel subdirectory fails the
    // checks, the result is empty and /tmp is not tried.
    if (stat(xdg, &st) == 0 && S_ISDIR(st.st_mode)) return PrivateDir(std::string(xdg) + "/vantrel", true);
  }
  return PrivateDir("/tmp/vantrel-" + std::to_string(geteuid()), true);
}

// The port's node as the state knows it: when it was made (its change
// time). A node of the same name, device and inode made later (a
// pseudo-terminal number reused by a new board) is another port.
std::string NodeStamp(const struct stat &st) {
  return std::to_string(static_cast<long long>(st.st_ctim.tv_sec)) + "." + std::to_string(st.st_ctim.tv_nsec);
}

constexpr const char *kNodeKey = "node";

}  // namespace

std::string PortStatePath(const std::string &port, const std::string &record) {
  std::string dir = StateDir();
  if (dir.empty()) return "";
  char *real = realpath(port.c_str(), nullptr);
  std::string key = real != nullptr ? real : port;
  free(real);
  std::string name = "port";
  for (char ch : key) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '/') {
      name += '_';
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.') {
      name += static_cast<char>(c);
    } else {
      char tmp[4];
      snprintf(tmp, sizeof tmp, "%%%02X", c);
      name += tmp;
    }
  }
  // '@' never comes out of the escape above: the node's numbers cannot run
  // into the name.
  struct stat st;
  if (stat(port.c_str(), &st) == 0)
    name += "@" + std::to_string(static_cast<unsigned long long>(st.st_dev)) + "-" +
            std::to_string(static_cast<unsigned long long>(st.st_ino));
  return dir + "/" + name + "." + record;
}

PortRecord ReadPortState(const std::string &path, const std::string &port) {
  PortRecord rec;
  if (path.empty()) return rec;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t sp = line.find(' ');
    if (sp == std::string::npos || sp == 0) continue;
    rec[line.substr(0, sp)] = line.substr(sp + 1);
  }
  struct stat st;
  auto node = rec.find(kNodeKey);
  if (node == rec.end() || stat(port.c_str(), &st) != 0 || node->second != NodeStamp(st)) return PortRecord();
  rec.erase(kNodeKey);
  return rec;
}

bool WritePortState(const std::string &path, const std::string &port, const PortRecord &rec) {
  struct stat st;
  if (path.empty() || stat(port.c_str(), &st) != 0) return false;
  std::string tmp = path + ".new" + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << kNodeKey << " " << NodeStamp(st) << "\n";
    for (const auto &kv : rec)
      if (kv.first != kNodeKey && kv.first.find_first_of(" \n") == std::string::npos &&
          kv.second.find('\n') == std::string::npos)
        out << kv.first << " " << kv.second << "\n";
    out.flush();
    if (!out) {
      unlink(tmp.c_str());
      return false;
    }
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

namespace {

// The record "link" of a port.
struct PortState {
  unsigned baud = 0;
  long long busyUntilMs = 0;   // wall clock
  long long lastCapture = -1;  // image index; -1: none made by this tool
};

long long Number(const PortRecord &rec, const char *key, long long fallback) {
  auto it = rec.find(key);
  if (it == rec.end()) return fallback;
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(it->second.c_str(), &end, 10);
  return (errno != 0 || end == it->second.c_str() || *end != '\0') ? fallback : v;
}

PortState ReadState(const std::string &file, const std::string &port) {
  PortState st;
  const PortRecord rec = ReadPortState(file, port);
  long long v = Number(rec, "baud", 0);
  if (v > 0 && v <= 4000000 && vlink::BaudSupported(static_cast<unsigned>(v))) st.baud = static_cast<unsigned>(v);
  v = Number(rec, "busy_until", 0);
  if (v >= 0) st.busyUntilMs = v;
  v = Number(rec, "last_capture", -1);
  if (v >= 0 && v <= 255) st.lastCapture = v;
  return st;
}

void WriteState(const std::string &file, const std::string &port, const PortState &st) {
  PortRecord rec;
  rec["baud"] = std::to_string(st.baud);
  rec["busy_until"] = std::to_string(st.busyUntilMs);
  if (st.lastCapture >= 0) rec["last_capture"] = std::to_string(st.lastCapture);
  WritePortState(file, port, rec);
}

// --- The feedback line ----------------------------------------------------------

volatile sig_atomic_t gPortFd = -1;

// The line is drawn by the helper the solver's wait shares (host/astro).
void EraseLine() { astro::EraseWaitLine(); }

// "vantrel: waiting for WHAT: 3.2 s (at most 30 s)", rewritten in place;
// `limitMs` below 0: no limit.
void ShowWaitLine(const std::string &what, long long waitedMs, int limitMs) {
  astro::ShowWaitLine("vantrel", what, waitedMs, limitMs);
}

// Shows the waiting line while the port waits, on a terminal only.
class Feedback {
 public:
  Feedback(Port &port, const std::string &what, int limitMs) : port_(port), what_(what), limitMs_(limitMs) {
    if (what_.empty() || !isatty(2)) return;
    t0_ = vlink::NowMs();
    // The hook holds this object's address, which is why the destructor removes it and copying is
    // disabled.
    port_.SetWaitHook([this] { Show(); }, 100);
  }
  ~Feedback() {
    port_.SetWaitHook(nullptr);
    EraseLine();
  }
  Feedback(const Feedback &) = delete;
  Feedback &operator=(const Feedback &) = delete;

 private:
  void Show() { ShowWaitLine(what_, vlink::NowMs() - t0_, limitMs_); }

  Port &port_;
  std::string what_;
  int limitMs_;
  long long t0_ = 0;
};

void OnInterrupt(int sig) {
  EraseLine();
  // Gives up exclusive use of the terminal device, so that the next run can open it.
  if (gPortFd >= 0) ioctl(gPortFd, TIOCNXCL);
  // With the default action restored, raising the signal again ends the process by that signal,
  // and the calling shell sees an interruption rather than a normal exit.
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void InstallInterruptHandler() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, OnInterrupt);
}

// --- The session ----------------------------------------------------------------

const std::string &Session::StatePath() {
  if (statePath_.empty()) statePath_ = PortStatePath(portPath, "link");
  return statePath_;
}

bool Session::Connect() {
  if (port_.isOpen()) return true;
  unsigned rate = baud;
  if (rate == 0) {
    rate = ReadState(StatePath(), portPath).baud;
    if (rate == 0) rate = AUX_BAUD_NORMAL;
    if (rate != AUX_BAUD_NORMAL)
      Note("using " + std::to_string(rate) + " bit/s, the speed that last worked on " + portPath);
  }
  Result<Port> p = Port::Open(portPath, rate, true);
  if (!p && p.status() == Status::Busy && waitMs != 0) p = WaitForPort(std::move(p), rate);
  if (!p) return LinkFailed(p.status(), p.message());
  port_ = std::move(p.value());
  gPortFd = port_.fd();
  if (baud == 0) {
    // Whoever held the port may have changed the line speed meanwhile.
    unsigned now = ReadState(StatePath(), portPath).baud;
    if (now != 0 && now != port_.baud()) {
      Note("using " + std::to_string(now) + " bit/s, the speed that last worked on " + portPath);
      vlink::Outcome set = port_.SetBaud(now);
      if (!set) return LinkFailed(set.status(), set.message());
    }
  }
  return true;
}

Result<Port> Session::WaitForPort(Result<Port> busy, unsigned rate) {
  // As flock -w does: try again until the port is free or the time is up.
  // The lock cannot be waited for in the kernel, as the terminal's exclusive
  // mode makes the open itself fail while another program holds the port.
  const long long t0 = vlink::NowMs();
  const bool shown = isatty(2) != 0;
  const std::string what = "the port " + portPath + " (another program has it)";
  Result<Port> p = std::move(busy);
  for (;;) {
    const long long waited = vlink::NowMs() - t0;
    if (waitMs >= 0 && waited >= waitMs) break;
    if (shown) ShowWaitLine(what, waited, waitMs);
    long long pause = 20 + (getpid() + waited) % 17;  // unequal pauses: waiting tools do not retry in step
    if (waitMs >= 0) pause = std::min(pause, waitMs - waited);
    usleep(static_cast<useconds_t>(pause * 1000));
    p = Port::Open(portPath, rate, true);
    if (p || p.status() != Status::Busy) break;
  }
  EraseLine();
  if (!p && p.status() == Status::Busy)
    return Result<Port>(Status::Busy, p.message() + " (waited " + JsonReal(Seconds(vlink::NowMs() - t0)) + " s)");
  return p;
}

void Session::ReleasePort() {
  gPortFd = -1;
  port_.Close();
}

// Any speed except turbo maps to turbo. The answer follows the port's current speed, so it changes
// after each SetBaud.
unsigned Session::OtherSpeed() const { return port_.baud() == AUX_BAUD_TURBO ? AUX_BAUD_NORMAL : AUX_BAUD_TURBO; }

void Session::Remember(unsigned rate) {
  PortState st = ReadState(StatePath(), portPath);
  if (st.baud == rate && st.busyUntilMs == 0) return;
  st.baud = rate;
  st.busyUntilMs = 0;
  WriteState(StatePath(), portPath, st);
}

void Session::RememberCapture(long long index) {
  PortState st = ReadState(StatePath(), portPath);
  st.lastCapture = index;
  if (st.baud == 0 && port_.isOpen()) st.baud = port_.baud();
  WriteState(StatePath(), portPath, st);
}

long long Session::LastCapture() { return ReadState(StatePath(), portPath).lastCapture; }

void Session::MarkBusy(int ms) {
  PortState st = ReadState(StatePath(), portPath);
  st.baud = port_.baud();
  st.busyUntilMs = WallMs() + ms;
  WriteState(StatePath(), portPath, st);
}

void Session::ClearBusy() { Remember(port_.baud()); }

long long Session::BusyLeftMs() { return ReadState(StatePath(), portPath).busyUntilMs - WallMs(); }

Result<Packet> Session::Exchange(uint8_t cmd, const Bytes &data, int limitMs, const std::string &what, bool send) {
  // Lives for just this call, so the waiting line is gone before the caller prints anything.
  Feedback fb(port_, what, limitMs);
  auto skipped = [this](const std::string &note) { Note(note); };
  if (send) return port_.Transact(src, cmd, data, limitMs, skipped);
  return port_.AwaitReply(src, cmd, limitMs, skipped);
}

std::string Session::TimeoutHint(bool silent) const {
  std::string hint = "; the device may still be working on the request";
  // Once the device has answered in this session, the line speed is known to be right and silence
  // must have another cause.
  if (silent && !confirmed_)
    hint += ". Nothing at all came back at " + std::to_string(port_.baud()) +
            " bit/s: the line speed may differ (after `turbo on` the device talks at 230400; try --baud)";
  return hint;
}

bool Session::Probe() {
  if (probed_) return true;
  probed_ = true;
  if (!Connect()) return false;
  int limit = kProbeMs;
  std::string what = "the device to answer a status request";
  const long long busyLeft = BusyLeftMs();
  const bool busy = busyLeft > 0;
  if (busy) {
    // An earlier run left a request behind: the device answers once it is
    // done, and not at another line speed before that.
    limit = static_cast<int>(std::min<long long>(busyLeft, 60000)) + kProbeMs;
    what = "the device to finish an earlier request";
    Note("an earlier request may still run on the device; waiting up to " + std::to_string(limit) + " ms");
  }
  if (timeoutMs > 0) limit = std::min(limit, timeoutMs);
  const size_t seen = port_.bytesSeen();
  const unsigned first = port_.baud();
  Result<Packet> r = Exchange(AIS_GETSTATUS, {}, limit, what, true);
  bool triedOther = false;
  if (!r && r.status() == Status::Timeout && port_.bytesSeen() == seen && baud == 0 && !busy) {
    triedOther = true;
    unsigned other = OtherSpeed();
    Note("no answer at " + std::to_string(first) + " bit/s; trying " + std::to_string(other));
    vlink::Outcome set = port_.SetBaud(other);
    if (!set) return LinkFailed(set.status(), set.message());
    r = Exchange(AIS_GETSTATUS, {}, kProbeOtherMs, what, true);
    if (!r) port_.SetBaud(first);
  }
  if (!r) {
    if (r.status() != Status::Timeout) return LinkFailed(r.status(), r.message());
    std::string speeds = std::to_string(first) + (triedOther ? " or " + std::to_string(OtherSpeed()) : "");
    if (busy)
      return LinkFailed(Status::Timeout, "no answer to a status request at " + speeds + " bit/s within " +
                                             JsonReal(Seconds(limit)) +
                                             " s, while the device was to finish an earlier request (a capture or "
                                             "a processing run holds the bus): is it still connected and powered?");
    return LinkFailed(Status::Timeout,
                      "no answer to a status request at " + speeds +
                          " bit/s: is the device connected and "
                          "powered? It may also still be working on an earlier request (a capture or a processing "
                          "run holds the bus for seconds)");
  }
  if (triedOther) Note("the device answers at " + std::to_string(port_.baud()) + " bit/s");
  confirmed_ = true;
  ClearBusy();
  return true;
}

bool Session::Ask(uint8_t cmd, const Bytes &data, int defaultMs, Packet &reply, const std::string &what, ReplyLen len) {
  if (!Connect()) return false;
  const bool isLong = defaultMs > kQuickMs;
  // A long request, and every request while an earlier run's request may
  // still keep the device busy, first waits for a status reply (Probe).
  if ((isLong || (!probed_ && BusyLeftMs() > 0)) && !Probe()) return false;
  const int limit = Timeout(defaultMs);
  std::string label = what.empty() ? "the reply to " + command : what;
  // The device stays busy for its own bound, however long this run waits.
  if (isLong) MarkBusy(std::max(limit, defaultMs));
  size_t seen = port_.bytesSeen();
  Result<Packet> r = Exchange(cmd, data, limit, label, true);
  bool silent = !r && r.status() == Status::Timeout && port_.bytesSeen() == seen;
  bool bothSilent = false;
  if (silent && !confirmed_ && baud == 0 && !probed_) {
    // Not a sound from the device: perhaps it talks at the other speed.
    // Nothing it heard at the wrong speed was a request, so sending again
    // is safe once it answers there.
    probed_ = true;
    unsigned first = port_.baud(), other = OtherSpeed();
    Note("no answer at " + std::to_string(first) + " bit/s; trying " + std::to_string(other));
    if (port_.SetBaud(other)) {
      Result<Packet> st =
          Exchange(AIS_GETSTATUS, {}, kProbeOtherMs, "the device at " + std::to_string(other) + " bit/s", true);
      if (st) {
        Note("the device answers at " + std::to_string(other) + " bit/s");
        confirmed_ = true;
        seen = port_.bytesSeen();
        r = Exchange(cmd, data, limit, label, true);
        silent = !r && r.status() == Status::Timeout && port_.bytesSeen() == seen;
      } else {
        bothSilent = st.status() == Status::Timeout && port_.bytesSeen() == seen;
        port_.SetBaud(first);
      }
    }
  }
  if (!r) {
    std::string msg = r.message();
    if (bothSilent) {
      msg += " at " + std::to_string(port_.baud()) + " bit/s, and no answer to a status request at " +
             std::to_string(OtherSpeed()) +
             " bit/s either: is the device connected and powered? It may also "
             "still be working on an earlier request";
    } else if (r.status() == Status::Timeout) {
      msg += TimeoutHint(silent);
    }
    return LinkFailed(r.status(), msg);
  }
  confirmed_ = true;
  ClearBusy();
  const unsigned expectLen = AuxReplyLen(cmd, data.size());
  if (len == ReplyLen::Listed && r->len != expectLen) {
    return LinkFailed(Status::BadFrame, "reply of length " + std::to_string(r->len) + ", expected " +
                                            std::to_string(expectLen) + ": " + vlink::Hex(r->wire));
  }
  reply = std::move(r.value());
  return true;
}

// Waits for the reply to a request that has already gone out. It does not connect, resend or try
// another speed, so the port must be open.
bool Session::AwaitReply(uint8_t cmd, int limitMs, Packet &reply, const std::string &what) {
  size_t seen = port_.bytesSeen();
  Result<Packet> r = Exchange(cmd, {}, limitMs, what.empty() ? "the reply to " + command : what, false);
  if (!r) {
    std::string msg = r.message();
    if (r.status() == Status::Timeout) msg += TimeoutHint(port_.bytesSeen() == seen);
    return LinkFailed(r.status(), msg);
  }
  confirmed_ = true;
  ClearBusy();
  reply = std::move(r.value());
  return true;
}

bool Session::Bulk(int defaultMs, Bytes &block, const std::string &what) {
  // Like AwaitReply this relies on an open port. It leaves the busy mark and the remembered speed
  // as they are.
  int limit = Timeout(defaultMs);
  Feedback fb(port_, what.empty() ? "the bulk packet" : what, limit);
  Result<Bytes> b = port_.ReceiveBulk(limit);
  if (!b) return LinkFailed(b.status(), b.message());
  block = std::move(b.value());
  return true;
}

// Returns false so that a step can report and fail in one statement; the exit code stays in exit_.
bool Session::LinkFailed(Status s, const std::string &msg) {
  Report(kExitLink, vlink::StatusName(s), msg);
  return false;
}

int Session::Report(int code, const std::string &kind, const std::string &msg, const std::string &moreJson) {
  exit_ = code;
  EraseLine();
  fprintf(stderr, "vantrel: %s: %s\n", command.empty() ? "error" : command.c_str(), msg.c_str());
  if (json) {
    Json j;
    j.Str("command", command).Bool("ok", false).Str("kind", kind).Str("error", msg);
    printf("%s\n", (j.Text().substr(0, j.Text().size() - 1) + moreJson + "}").c_str());
  }
  return code;
}

void Session::Warn(const std::string &msg) {
  EraseLine();
  fprintf(stderr, "vantrel: %s: warning: %s\n", command.c_str(), msg.c_str());
}

void Session::Note(const std::string &msg) {
  if (!verbose) return;
  EraseLine();
  fprintf(stderr, "vantrel: %s\n", msg.c_str());
}

int Session::Done(const Json &j, const std::string &text) {
  if (json) {
    printf("%s\n", j.Text().c_str());
  } else {
    // Printed as it is, so the text must bring its own final newline; the JSON branch adds one.
    fputs(text.c_str(), stdout);
  }
  return kExitOk;
}

}  // namespace vtool
