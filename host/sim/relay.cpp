// relay.cpp - the serial line between the device and the requester.
#include "relay.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace sim {

namespace {

// A queue towards an end that nobody reads is capped: the oldest bytes go.
constexpr size_t kQueueMax = 1u << 20;

unsigned SpeedToBaud(speed_t s) {
  static const struct {
    speed_t constant;
    unsigned rate;
  } table[] = {{B0, 0},         {B50, 50},       {B75, 75},       {B110, 110},       {B134, 134},
               {B150, 150},     {B200, 200},     {B300, 300},     {B600, 600},       {B1200, 1200},
               {B1800, 1800},   {B2400, 2400},   {B4800, 4800},   {B9600, 9600},     {B19200, 19200},
               {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}};
  for (const auto &row : table)
    if (row.constant == s) return row.rate;
  return 0;
}

long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

unsigned OutputBaud(int fd) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return 0;
  return SpeedToBaud(cfgetospeed(&t));
}

unsigned InputBaud(int fd) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return 0;
  speed_t in = cfgetispeed(&t);
  // An input speed of 0 means "as the output speed".
  return SpeedToBaud(in == B0 ? cfgetospeed(&t) : in);
}

bool OpenPty(PtyEnd &end, std::string &error) {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
    error = std::string("cannot create a pseudo-terminal: ") + strerror(errno);
    if (m >= 0) close(m);
    return false;
  }
  char name[128];
  if (ptsname_r(m, name, sizeof name) != 0) {
    error = std::string("cannot name a pseudo-terminal: ") + strerror(errno);
    close(m);
    return false;
  }
  int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (s < 0) {
    error = std::string("cannot open ") + name + ": " + strerror(errno);
    close(m);
    return false;
  }
  // A new pseudo-terminal starts cooked with echo on: whatever arrived
  // before its user set it up would be echoed back. Raw from the start.
  termios t;
  tcgetattr(s, &t);
  cfmakeraw(&t);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B19200);
  cfsetospeed(&t, B19200);
  tcsetattr(s, TCSANOW, &t);
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  end.master = m;
  end.slave = s;
  end.slavePath = name;
  return true;
}

void ClosePty(PtyEnd &end) {
  if (end.slave >= 0) close(end.slave);
  if (end.master >= 0) close(end.master);
  end.slave = end.master = -1;
}

short LineRelay::DeviceEvents() const { return static_cast<short>(POLLIN | (toDevice_.empty() ? 0 : POLLOUT)); }
short LineRelay::HostEvents() const { return static_cast<short>(POLLIN | (toHost_.empty() ? 0 : POLLOUT)); }

bool LineRelay::OnDevice(short revents) {
  bool ok = true;
  if (revents & POLLOUT) ok = Flush(dev_, toDevice_) && ok;
  if (revents & (POLLIN | POLLHUP | POLLERR)) ok = Pump(dev_, host_, heldToHost_, toHost_, true) && ok;
  return ok;
}

bool LineRelay::OnHost(short revents) {
  bool ok = true;
  if (revents & POLLOUT) ok = Flush(host_, toHost_) && ok;
  if (revents & (POLLIN | POLLHUP | POLLERR)) ok = Pump(host_, dev_, heldToDevice_, toDevice_, false) && ok;
  return ok;
}

size_t LineRelay::TakeLost(unsigned &devBaud, unsigned &hostBaud) {
  size_t n = lost_;
  devBaud = lostDevBaud_;
  hostBaud = lostHostBaud_;
  lost_ = 0;
  return n;
}

bool LineRelay::Pump(PtyEnd &from, PtyEnd &to, std::deque<Held> &held, std::vector<uint8_t> &queue,
                     bool fromDevice) {
  for (;;) {
    uint8_t buf[4096];
    ssize_t n = read(from.master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The relay holds the slave open, so this end cannot hang up.
    if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EIO))) break;
    if (n < 0) return false;
    // The sender's rate is the one set when the bytes left it.
    held.push_back(Held{std::vector<uint8_t>(buf, buf + n), checkSpeed_ ? OutputBaud(from.slave) : 0, NowMs()});
  }
  Release(to, held, queue, fromDevice);
  return true;
}

void LineRelay::Release(PtyEnd &to, std::deque<Held> &held, std::vector<uint8_t> &queue, bool toHost) {
  const long long now = NowMs();
  bool moved = false;
  while (!held.empty()) {
    Held &h = held.front();
    unsigned recvBaud = checkSpeed_ ? InputBaud(to.slave) : 0;
    if (h.baud == recvBaud) {
      queue.insert(queue.end(), h.bytes.begin(), h.bytes.end());
      moved = true;
    } else if (now - h.atMs >= kSpeedGraceMs) {
      lost_ += h.bytes.size();
      lostDevBaud_ = toHost ? h.baud : recvBaud;
      lostHostBaud_ = toHost ? recvBaud : h.baud;
    } else {
      break;  // later bytes wait behind these: the order stays
    }
    held.pop_front();
  }
  if (queue.size() > kQueueMax) queue.erase(queue.begin(), queue.end() - static_cast<long>(kQueueMax));
  if (moved || !queue.empty()) Flush(to, queue);
}

bool LineRelay::Tick() {
  if (!heldToHost_.empty()) Release(host_, heldToHost_, toHost_, true);
  if (!heldToDevice_.empty()) Release(dev_, heldToDevice_, toDevice_, false);
  return !heldToHost_.empty() || !heldToDevice_.empty();
}

bool LineRelay::Flush(PtyEnd &to, std::vector<uint8_t> &queue) {
  size_t done = 0;
  while (done < queue.size()) {
    ssize_t n = write(to.master, queue.data() + done, queue.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // the end's input is full (nobody reads it): keep the rest queued
  }
  queue.erase(queue.begin(), queue.begin() + static_cast<long>(done));
  return true;
}

bool PlaceLink(const std::string &target, const std::string &link) {
  std::string tmp = link + ".new";
  unlink(tmp.c_str());
  if (symlink(target.c_str(), tmp.c_str()) != 0) return false;
  return rename(tmp.c_str(), link.c_str()) == 0;
}

namespace {
// The relay's own descriptor of a slave, raw at 19200 bit/s like a new one.
int OpenSlave(const std::string &path) {
  int s = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (s < 0) return -1;
  termios t;
  if (tcgetattr(s, &t) == 0) {
    cfmakeraw(&t);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B19200);
    cfsetospeed(&t, B19200);
    tcsetattr(s, TCSANOW, &t);
  }
  return s;
}
}  // namespace

bool LineFault::Begin(const std::string &request, std::string &error) {
  std::istringstream in(request);
  std::string kind;
  long ms = -1;
  in >> kind >> ms;
  if ((kind != "eio" && kind != "hangup") || ms < 0 || ms > 600000) {
    error = "line fault: expected 'eio MS' or 'hangup MS', got '" + request + "'";
    return false;
  }
  if (untilMs_ >= 0) {
    error = "line fault: one is already in progress";
    return false;
  }
  if (kind == "hangup") {
    // Hang up every descriptor of the slave, the device's included, then
    // hold it open again (raw) so that it never closes entirely.
    if (ioctl(dev_.slave, TIOCVHANGUP) != 0) {
      error = std::string("line fault: cannot hang up the port: ") + strerror(errno);
      return false;
    }
    unlink(link_.c_str());
    close(dev_.slave);
    dev_.slave = OpenSlave(dev_.slavePath);
  } else {
    // Away with the whole pseudo-terminal; its successor is linked in only
    // when the fault ends. (Its number may be that of the old one: the link
    // is what keeps the device out meanwhile.)
    unlink(link_.c_str());
    ClosePty(dev_);
    if (!OpenPty(dev_, error)) return false;
  }
  untilMs_ = NowMs() + ms;
  return true;
}

bool LineFault::Tick() {
  if (untilMs_ < 0) return false;
  if (NowMs() < untilMs_) return true;
  untilMs_ = -1;
  PlaceLink(dev_.slavePath, link_);
  return false;
}

int LineFault::RemainingMs() const {
  if (untilMs_ < 0) return -1;
  long long left = untilMs_ - NowMs();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace sim
