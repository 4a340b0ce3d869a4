// port.cpp - raw serial port, requests, replies and bulk packets.
#include "link/port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace vlink {

namespace {

// Runs a raw serial line without blocking and exchanges normal and bulk packets over it. A Port
// comes from Port::Open; Write sends, while Fill waits for input and gathers it in rx_, from which
// the receiving methods take what they need and leave the rest for the next call. Transact empties
// the input, sends and waits for the matching reply; Request sends without emptying and takes the
// first reply addressed to the sender. Write also notes when and how much it sent, because SetBaud
// needs both before changing speed. Time limits are absolute deadlines on the NowMs clock.
struct BaudRow {
  unsigned rate;
  speed_t constant;
};

// The device's own rate table, less 0 (which hangs the line up).
constexpr BaudRow kBauds[] = {
    {50, B50},     {75, B75},       {110, B110},     {134, B134},     {150, B150},       {200, B200},
    {300, B300},   {600, B600},     {1200, B1200},   {1800, B1800},   {2400, B2400},     {4800, B4800},
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};

// Exact match only; on false `out` is not set and must not be used.
bool LookupBaud(unsigned rate, speed_t &out) {
  for (const BaudRow &row : kBauds) {
    if (row.rate == rate) {
      out = row.constant;
      return true;
    }
  }
  return false;
}

// Takes a saved code, as a close() made before the message is built could change errno.
std::string ErrnoText(int err) { return std::string(strerror(err)); }

// Pause after the last byte's line time before a speed change: the far end
// of a relayed line (a simulated board) may take the bytes a little later.
constexpr long long kSwitchMarginMs = 10;

// Time the line needs for `bytes` at `baud` (10 bit times a byte, 8N1).
long long LineTimeMs(size_t bytes, unsigned baud) {
  // Avoids a division by zero for a port without a speed.
  if (baud == 0) return 0;
  // Rounds up so that the wait is never too short: 100 bytes at 19200 take 52.08 ms and count as
  // 53.
  return static_cast<long long>((bytes * 10ull * 1000ull + baud - 1) / baud);
}

}  // namespace

std::vector<unsigned> SupportedBauds() {
  std::vector<unsigned> out;
  for (const BaudRow &row : kBauds) out.push_back(row.rate);
  return out;
}

bool BaudSupported(unsigned baud) {
  speed_t s;
  return LookupBaud(baud, s);
}

// The monotonic clock is not moved when the system time is set, so deadlines stay right. Its
// values can be compared only with each other.
long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Port::~Port() { Close(); }

// The assignment closes its target first, so the members' default values must describe a closed
// port.
Port::Port(Port &&other) noexcept { *this = std::move(other); }

// Takes over the descriptor with its buffered input and write times, so a half-received packet
// survives the move.
Port &Port::operator=(Port &&other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    exclusive_ = other.exclusive_;
    waitHook_ = std::move(other.waitHook_);
    waitPeriodMs_ = other.waitPeriodMs_;
    bytesSeen_ = other.bytesSeen_;
    path_ = std::move(other.path_);
    baud_ = other.baud_;
    rx_ = std::move(other.rx_);
    lastWriteMs_ = other.lastWriteMs_;
    lastWriteBytes_ = other.lastWriteBytes_;
    // Keeps the other object's destructor from closing the descriptor that now belongs here.
    other.fd_ = -1;
  }
  return *this;
}

// May be called repeatedly: fd_ is -1 after the first time. Unread input is lost. The exclusive
// mode has to be released while the descriptor is still open.
void Port::Close() {
  if (fd_ >= 0 && exclusive_) ioctl(fd_, TIOCNXCL);  // the lock goes with the descriptor
  if (fd_ >= 0) close(fd_);
  exclusive_ = false;
  fd_ = -1;
  rx_.clear();
}

// The locks are taken before any line setting is touched, so a port in use by a program that locks
// it is not reconfigured. Each failure after the open closes the descriptor.
Result<Port> Port::Open(const std::string &path, unsigned baud, bool exclusive) {
  speed_t speed;
  if (!LookupBaud(baud, speed))
    return Result<Port>(Status::BadArgument, "line speed " + std::to_string(baud) + " is not supported");
  // O_NONBLOCK keeps the open from waiting for a carrier and lets reads and writes return at once;
  // O_NOCTTY keeps the line from becoming the controlling terminal; O_CLOEXEC keeps it out of
  // programs started later.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // These codes mean there is no device behind the path, which callers can tell apart from other
    // failures by the status.
    if (err == ENOENT || err == ENXIO || err == EIO || err == ENODEV)
      return Result<Port>(Status::DeviceAbsent, "cannot open " + path + ": " + ErrnoText(err));
    if (err == EBUSY)  // another program holds the terminal in exclusive mode
      return Result<Port>(Status::Busy, "port " + path + " is busy: another program has it open");
    return Result<Port>(Status::IoError, "cannot open " + path + ": " + ErrnoText(err));
  }
  if (exclusive) {
    // Advisory lock first (it binds every process, whatever its rights),
    // then the terminal's exclusive mode against programs that do not lock.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved before close(), which may overwrite it.
      int err = errno;
      close(fd);
      if (err == EWOULDBLOCK)
        return Result<Port>(Status::Busy, "port " + path + " is busy: another program has it open");
      return Result<Port>(Status::IoError, "cannot lock " + path + ": " + ErrnoText(err));
    }
  }
  termios tio;
  // Serves as the test for a terminal: it fails for a plain file. The settings it reads are
  // discarded below.
  if (tcgetattr(fd, &tio) != 0) {
    int err = errno;
    close(fd);
    return Result<Port>(Status::IoError, path + " is not a serial port: " + ErrnoText(err));
  }
  // Starting from zero keeps flags left by an earlier user of the port, such as flow control, from
  // carrying over.
  memset(&tio, 0, sizeof tio);
  cfmakeraw(&tio);
  // CLOCAL ignores the modem control lines, so a cable without them works; CREAD turns the
  // receiver on.
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_iflag |= IGNBRK | IGNPAR;
  // With both at 0 a read returns at once, possibly with 0 bytes. So 0 alone does not mean a
  // hang-up, and Fill also looks at the poll flags.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    int err = errno;
    close(fd);
    return Result<Port>(Status::IoError, "cannot configure " + path + ": " + ErrnoText(err));
  }
  // Drops bytes that came in under the previous line settings.
  tcflush(fd, TCIOFLUSH);
  if (exclusive) ioctl(fd, TIOCEXCL);  // not every kind of port has it; the lock above holds anyway
  // From here on the Port owns the descriptor and closes it if anything goes wrong.
  Port port;
  port.fd_ = fd;
  port.exclusive_ = exclusive;
  port.path_ = path;
  port.baud_ = baud;
  return Result<Port>(std::move(port));
}

// Nothing is changed for an unknown speed. Input already in rx_ stays.
Outcome Port::SetBaud(unsigned baud) {
  if (fd_ < 0) return Fail(Status::IoError, "port is not open");
  speed_t speed;
  if (!LookupBaud(baud, speed))
    return Fail(Status::BadArgument, "line speed " + std::to_string(baud) + " is not supported");
  tcdrain(fd_);
  // The last bytes must have left at the old speed before it changes; the
  // driver's drain does not promise that for every kind of port.
  long long onLine = lastWriteMs_ + LineTimeMs(lastWriteBytes_, baud_) + kSwitchMarginMs;
  long long now = NowMs();
  // After 6 bytes at 19200 the wait ends 14 ms after the write was handed over: 3.125 ms on the
  // line, rounded up to 4, plus the margin of 10. If that time has passed there is no sleep.
  if (onLine > now) usleep(static_cast<useconds_t>((onLine - now) * 1000));
  termios tio;
  // The current settings are read back so that only the speed differs.
  if (tcgetattr(fd_, &tio) != 0) return Fail(Status::IoError, "cannot read line settings: " + ErrnoText(errno));
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  if (tcsetattr(fd_, TCSANOW, &tio) != 0) return Fail(Status::IoError, "cannot set line speed: " + ErrnoText(errno));
  // Set only after success, as the next line-time calculation relies on it being the real speed.
  baud_ = baud;
  return Outcome();
}

// Returns once the driver has taken all bytes, which is before they have left the line. After a
// failure, part of them may have been sent.
Outcome Port::Write(const Bytes &bytes) {
  if (fd_ < 0) return Fail(Status::IoError, "port is not open");
  size_t done = 0;
  // One limit for the whole call, looked at only when the driver's buffer is full.
  const long long deadline = NowMs() + 5000;
  while (done < bytes.size()) {
    ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (n < 0 && err == EINTR) continue;
    // The output buffer is full: wait until there is room or the time is up, then try the write
    // again from where it stopped.
    if (n < 0 && err == EAGAIN) {
      long long left = deadline - NowMs();
      if (left <= 0) return Fail(Status::IoError, "write to " + path_ + " stalled");
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, static_cast<int>(left));
      if (p.revents & (POLLHUP | POLLERR)) return Fail(Status::DeviceAbsent, "device absent: " + path_ + " is hung up");
      continue;
    }
    if (n < 0 && err == EIO) return Fail(Status::DeviceAbsent, "device absent: " + path_ + " is hung up");
    return Fail(Status::IoError, "write to " + path_ + " failed: " + ErrnoText(err));
  }
  // SetBaud reckons from these two when the last byte leaves the line.
  lastWriteMs_ = NowMs();
  lastWriteBytes_ = bytes.size();
  return Outcome();
}

// Succeeds as soon as at least one byte has been added to rx_; callers loop until they have
// enough. A deadline already past still polls once with no wait, so bytes that have arrived are
// picked up.
Outcome Port::Fill(long long deadlineMs) {
  if (fd_ < 0) return Fail(Status::IoError, "port is not open");
  for (;;) {
    long long left = deadlineMs - NowMs();
    // With a hook the wait is cut into pieces: with 500 ms left and a period of 50, the hook runs
    // after each quiet 50 ms. The last piece equals the time left and ends in the time-out
    // instead.
    long long slice = waitHook_ ? std::min<long long>(left, waitPeriodMs_) : left;
    pollfd p{fd_, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(std::max(0LL, slice)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail(Status::IoError, "waiting on " + path_ + " failed: " + ErrnoText(errno));
    }
    if (rc == 0 && slice < left) {
      waitHook_();
      continue;
    }
    if (rc == 0) return Fail(Status::Timeout, "time-out");
    bool got = false;
    // Reads until the driver has no more, so input beyond one buffer is taken in the same call.
    for (;;) {
      uint8_t buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) {
        rx_.insert(rx_.end(), buf, buf + n);
        bytesSeen_ += static_cast<size_t>(n);
        got = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Nobody holds the other end of the line: it reads EIO (or end of
      // file) at once and polls readable. That is an absent device, not data.
      if ((n < 0 && errno == EIO) || (n == 0 && (p.revents & (POLLHUP | POLLERR)))) {
        // Bytes that came before the hang-up are handed over first; the next call reports the
        // absent device.
        if (got) return Outcome();
        return Fail(Status::DeviceAbsent, "device absent: nobody holds the other end of " + path_);
      }
      break;
    }
    if (got) return Outcome();
    if (p.revents & (POLLHUP | POLLERR))
      return Fail(Status::DeviceAbsent, "device absent: nobody holds the other end of " + path_);
    // poll woke but there was nothing to read. Wait again unless the deadline has passed.
    if (left <= 0) return Fail(Status::Timeout, "time-out");
  }
}

// The time limit covers the whole count, not each wait. Bytes beyond count stay in rx_ for the
// next call.
Result<Bytes> Port::Read(size_t count, int timeoutMs) {
  const long long deadline = NowMs() + timeoutMs;
  while (rx_.size() < count) {
    Outcome o = Fill(deadline);
    if (!o) {
      // The bytes so far are returned along with the failure and leave rx_, so they are not seen
      // again by a later read.
      Bytes got = std::move(rx_);
      rx_.clear();
      std::string msg = o.status() == Status::Timeout
                            ? "only " + std::to_string(got.size()) + " of " + std::to_string(count) + " bytes within " +
                                  std::to_string(timeoutMs) + " ms"
                            : o.message();
      return Result<Bytes>(o.status(), msg, std::move(got));
    }
  }
  Bytes out(rx_.begin(), rx_.begin() + static_cast<long>(count));
  rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(count));
  return Result<Bytes>(std::move(out));
}

// Silence is the normal end here, so a time-out from Fill counts as success. The result starts
// with whatever rx_ already held.
Result<Bytes> Port::ReadUntilQuiet(int quietMs, int maxMs) {
  const long long end = NowMs() + maxMs;
  for (;;) {
    // Each arrival restarts the quiet time, but never past the overall end. With quietMs 50 and
    // bytes at 40 and 80 ms, it returns at about 130.
    long long deadline = std::min(NowMs() + quietMs, end);
    Outcome o = Fill(deadline);
    if (!o && o.status() != Status::Timeout) {
      Bytes got = std::move(rx_);
      rx_.clear();
      return Result<Bytes>(o.status(), o.message(), std::move(got));
    }
    if (!o || NowMs() >= end) break;
  }
  Bytes got = std::move(rx_);
  rx_.clear();
  return Result<Bytes>(std::move(got));
}

// Clears both places where input can wait, rx_ and the driver's queue; otherwise older bytes would
// still turn up.
void Port::DiscardInput() {
  rx_.clear();
  if (fd_ >= 0) tcflush(fd_, TCIFLUSH);
}

Outcome Port::Send(uint8_t src, uint8_t cmd, const Bytes &data, uint8_t dst) {
  // The length byte counts three bytes besides the data, so 252 data bytes give the largest value,
  // 255.
  if (data.size() > 255 - 3) return Fail(Status::BadArgument, "too many data bytes for one packet");
  return Write(EncodePacket(src, dst, cmd, data));
}

// Looks only at the destination; source and command are for the caller to check. Packets for
// others are dropped without notice.
Result<Packet> Port::ReceiveReply(uint8_t to, int timeoutMs) {
  const long long deadline = NowMs() + timeoutMs;
  for (;;) {
    Packet pkt;
    size_t used = 0;
    Scan s = ScanPacket(rx_.data(), rx_.size(), used, pkt);
    // Done for NeedMore as well: noise goes, while the start of an unfinished packet stays for the
    // next round.
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(used));
    if (s == Scan::Packet && pkt.dst == to) return Result<Packet>(std::move(pkt));
    if (s == Scan::BadChecksum && pkt.dst == to) {
      std::string msg = "reply with a bad checksum: " + Hex(pkt.wire);
      return Result<Packet>(Status::BadChecksum, msg, std::move(pkt));
    }
    // Scan again before waiting, as the reply may already be in rx_ behind the dropped packet.
    // Each such round consumes bytes, so this comes to an end.
    if (s != Scan::NeedMore) continue;  // a packet for someone else
    Outcome o = Fill(deadline);
    if (!o) {
      std::string msg =
          o.status() == Status::Timeout ? "no reply within " + std::to_string(timeoutMs) + " ms" : o.message();
      if (o.status() == Status::Timeout && !rx_.empty()) msg += " (incomplete: " + Hex(rx_) + ")";
      return Result<Packet>(o.status(), msg);
    }
  }
}

// ScanBulk keeps no state, so each round decodes the packet again from its 3C with the newly
// arrived bytes added.
Result<Bytes> Port::ReceiveBulk(int timeoutMs) {
  const long long deadline = NowMs() + timeoutMs;
  for (;;) {
    Bytes block;
    size_t used = 0;
    std::string why;
    Scan s = ScanBulk(rx_.data(), rx_.size(), used, block, why);
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(used));
    if (s == Scan::Packet) return Result<Bytes>(std::move(block));
    if (s == Scan::BadChecksum) return Result<Bytes>(Status::BadChecksum, why, std::move(block));
    // Only the bytes up to the fault are gone; the rest of the broken packet is still in rx_.
    if (s == Scan::BadFrame) return Result<Bytes>(Status::BadFrame, "malformed bulk packet: " + why);
    Outcome o = Fill(deadline);
    if (!o) {
      std::string msg = o.status() == Status::Timeout
                            ? "no complete bulk packet within " + std::to_string(timeoutMs) + " ms"
                            : o.message();
      if (o.status() == Status::Timeout && !rx_.empty())
        msg += " (" + std::to_string(rx_.size()) + " bytes of it arrived)";
      // The unfinished packet is left in rx_, where a later receive finds it unless the input is
      // dropped first.
      return Result<Bytes>(o.status(), msg);
    }
  }
}

// Does not empty the input first, so a packet already waiting for this sender is taken as the
// reply.
Result<Packet> Port::Request(uint8_t src, uint8_t cmd, const Bytes &data, int timeoutMs) {
  Outcome sent = Send(src, cmd, data);
  if (!sent) return Result<Packet>(sent.status(), sent.message());
  Result<Packet> reply = ReceiveReply(src, timeoutMs);
  if (!reply) return reply;
  // A reply from another device or to another command is an error here and is returned for
  // inspection; AwaitReply would skip it and go on waiting.
  if (reply->src != kDeviceAddress || reply->cmd != cmd) {
    char what[96];
    snprintf(what, sizeof what, "reply to command %02X came from %02X with command %02X", cmd, reply->src, reply->cmd);
    return Result<Packet>(Status::BadFrame, what, std::move(reply.value()));
  }
  return reply;
}

// Returns how many bytes were thrown away, from rx_ and from the driver together.
size_t Port::Drain() {
  size_t dropped = rx_.size();
  rx_.clear();
  if (fd_ < 0) return dropped;
  for (;;) {
    uint8_t buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n > 0) {
      // Counts only what is read here, since the bytes in rx_ were counted when Fill read them.
      bytesSeen_ += static_cast<size_t>(n);
      dropped += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Any other result ends the loop without an error; a line that has gone is reported by the
    // next write or wait.
    break;
  }
  tcflush(fd_, TCIFLUSH);
  return dropped;
}

// The input is emptied before sending, so that a late reply to an earlier request with the same
// command is not taken for this one's.
Result<Packet> Port::Transact(uint8_t src, uint8_t cmd, const Bytes &data, int timeoutMs, const SkipNote &skipped) {
  if (size_t dropped = Drain()) {
    if (skipped) skipped("dropped " + std::to_string(dropped) + " bytes that waited on the port");
  }
  Outcome sent = Send(src, cmd, data);
  if (!sent) return Result<Packet>(sent.status(), sent.message());
  return AwaitReply(src, cmd, timeoutMs, skipped);
}

// Accepts only a packet from the device to this sender with this command. Whatever else comes is
// skipped and told to `skipped`, which may be empty, without extending the deadline.
Result<Packet> Port::AwaitReply(uint8_t src, uint8_t cmd, int timeoutMs, const SkipNote &skipped) {
  const long long deadline = NowMs() + timeoutMs;
  auto note = [&](const std::string &what) {
    if (skipped) skipped(what);
  };
  for (;;) {
    // A bulk packet left over from an earlier request: its escaped bytes
    // could hold a 3B that looks like the start of a packet, so it is
    // skipped as a whole.
    size_t som = 0;
    while (som < rx_.size() && rx_[som] != AUX_SOM && rx_[som] != AUX_SOM_EX) ++som;
    // The 3C stands before any 3B, so the bulk packet has to be dealt with first.
    if (som < rx_.size() && rx_[som] == AUX_SOM_EX) {
      Bytes block;
      size_t used = 0;
      std::string why;
      Scan b = ScanBulk(rx_.data() + som, rx_.size() - som, used, block, why);
      // With a wrong checksum the end of the packet is still known, so it can be skipped whole as
      // well.
      if (b == Scan::Packet || b == Scan::BadChecksum) {
        note("skipped a bulk packet of " + std::to_string(block.size()) + " bytes that no request waits for");
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(som + used));
        continue;
      }
      if (b == Scan::BadFrame) {  // the 3C was noise
        // Drops up to the 3C only and not the `used` bytes, because the real reply may begin among
        // the bytes just scanned.
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(som + 1));
        continue;
      }
      // Unfinished: wait for the rest below.
    } else {
      Packet pkt;
      size_t used = 0;
      Scan s = ScanPacket(rx_.data(), rx_.size(), used, pkt);
      rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(used));
      if (s == Scan::Packet && pkt.dst == src && pkt.src == kDeviceAddress && pkt.cmd == cmd)
        return Result<Packet>(std::move(pkt));
      // A damaged reply that still matches in all three fields ends the wait, as no better copy of
      // it is expected.
      if (s == Scan::BadChecksum && pkt.dst == src && pkt.src == kDeviceAddress && pkt.cmd == cmd) {
        std::string msg = "reply with a bad checksum: " + Hex(pkt.wire);
        return Result<Packet>(Status::BadChecksum, msg, std::move(pkt));
      }
      if (s == Scan::Packet || s == Scan::BadChecksum) {
        char what[128];
        // snprintf shortens the text to the buffer, so the hex of a long packet is cut off.
        snprintf(what, sizeof what, "skipped a packet from %02X to %02X with command %02X%s: %s", pkt.src, pkt.dst,
                 pkt.cmd, s == Scan::BadChecksum ? " and a bad checksum" : "", Hex(pkt.wire).c_str());
        note(what);
        continue;
      }
      if (s != Scan::NeedMore) continue;
    }
    // Reached only when what is in rx_ is not yet a complete packet of either kind.
    Outcome o = Fill(deadline);
    if (!o) {
      std::string msg =
          o.status() == Status::Timeout ? "no reply within " + std::to_string(timeoutMs) + " ms" : o.message();
      if (o.status() == Status::Timeout && !rx_.empty()) msg += " (incomplete: " + Hex(rx_) + ")";
      return Result<Packet>(o.status(), msg);
    }
  }
}

}  // namespace vlink
