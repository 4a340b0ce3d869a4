// uart.cpp - serial layer: open a port raw at a rate, read what is there,
// write completely. It knows nothing of the AUX bus.
#include "Bsp/uart.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Bsp/bsp.h"
#include "console.h"

namespace {
// Opens a serial device in raw mode and moves bytes through it, waiting in select() before a
// transfer. initSerial builds the device name and passes it to serialOpenPath, which returns the
// descriptor that callers hand to the read, write and hang-up functions. Transfers return a byte
// count, or a negative value for a failure. The descriptor sets and the default write limit are
// shared by the whole module.
struct BaudRow {
  uint32_t rate;
  speed_t speed;
};

const BaudRow baudMapping[] = {
    {0, B0},         {50, B50},       {75, B75},         {110, B110},       {134, B134},
    {150, B150},     {200, B200},     {300, B300},       {600, B600},       {1200, B1200},
    {1800, B1800},   {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};

int32_t _txtimeout_dflt_usec = 500000;
const int32_t _rxtimeout_dflt_usec = 1000;

// select() overwrites the set it is given, so callers clear and refill these before each wait.
// FD_SET is only defined below FD_SETSIZE, hence the Unwatchable test ahead of it.
fd_set write_set;
fd_set read_set;

// Loads a wait limit: none for SERIAL_NO_TIMEOUT, else seconds and microseconds.
timeval *LoadLimit(timeval &tv, uint32_t timeout) {
  if (timeout == SERIAL_NO_TIMEOUT) return nullptr;
  // The split keeps tv_usec below one million: 2500000 becomes 2 s and 500000 us.
  tv.tv_sec = static_cast<time_t>(timeout / 1000000u);
  tv.tv_usec = static_cast<suseconds_t>(timeout % 1000000u);
  return &tv;
}

void SelectFailed(int line) {
  // Taken first, because fprintf may change errno.
  int err = errno;
  fprintf(stderr, "%s:%d Failure during select: %d %s\n", "Source/Bsp/uart.cpp", line, err, strerror(err));
}

// A descriptor that select() cannot watch: nothing to wait for.
bool Unwatchable(int fd) { return fd < 0 || fd >= FD_SETSIZE; }

// Terminal speed constant for a rate, or -1 when the rate is not supported.
long serialSpeedOf(uint32_t rate) {
  for (const BaudRow &row : baudMapping)
    if (row.rate == rate) return static_cast<long>(row.speed);
  // The result is a signed long because 0 is already taken: rate 0 maps to B0.
  return -1;
}

// Opens a named device raw at the rate.
int serialOpenPath(const char *path, uint32_t rate) {
  int fd = open(path, O_RDWR | O_NOCTTY);
  if (fd < 0) return -1;
  struct termios tio;
  // Fails when the path is not a terminal. The settings it reads are not kept; the structure is
  // rebuilt from zero below.
  if (tcgetattr(fd, &tio) != 0) {
    // close() may change errno, so the original cause is put back for the caller.
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  memset(&tio, 0, sizeof tio);
  cfmakeraw(&tio);
  long speed = serialSpeedOf(rate);
  if (speed < 0) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  if (cfsetispeed(&tio, static_cast<speed_t>(speed)) != 0 || cfsetospeed(&tio, static_cast<speed_t>(speed)) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  // CREAD turns the receiver on; CLOCAL ignores the modem control lines.
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_iflag |= IGNBRK | IGNPAR;
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  // With VMIN and VTIME both 0, a read returns at once with whatever has arrived, possibly
  // nothing; the waiting is left to select().
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  // Drops input that arrived before the port was set up.
  tcflush(fd, TCIFLUSH);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}
}  // namespace

int initSerial(unsigned port, uint32_t rate) {
  char name[32];
  snprintf(name, sizeof name, "/dev/ttyS%u", port);
  return serialOpenPath(Bsp_Path(name).c_str(), rate);
}

// Returns len when all was written, fewer bytes when a wait timed out, -1 for a failed write and
// -2 for a failed select(). The limit applies to each wait, not the whole call, so slow but steady
// progress can take longer than timeout.
int serialWrite(int fd, const uint8_t *data, int len, uint32_t timeout) {
  int total = 0;
  // No port: waiting for writability on no descriptor would never end.
  if (Unwatchable(fd)) return (len > 0) ? -1 : 0;
  while (total < len) {
    FD_ZERO(&write_set);
    FD_SET(fd, &write_set);
    timeval tv;
    // Must stay directly above the select() call, whose line it reports.
    const int waitLine = __LINE__ + 1;
    int rc = select(fd + 1, nullptr, &write_set, nullptr, LoadLimit(tv, timeout));
    if (rc < 0) {
      if (errno == EINTR) continue;
      CONSOLE_PUTS("select error");
      SelectFailed(waitLine);
      return -2;
    }
    if (rc == 0) {
      CONSOLE_PUTS("timeout");
      return total;
    }
    ssize_t n = write(fd, data + total, static_cast<size_t>(len - total));
    if (n < 0) {
      // Nothing was written, so total stands and the same bytes are offered again after another
      // wait.
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;  // a failed write never moves the data position backwards
    }
    total += static_cast<int>(n);
  }
  return total;
}

int serialWriteAvailable(int fd, const uint8_t *data, int len) {
  int total = 0;
  if (Unwatchable(fd)) return (len > 0) ? -1 : 0;
  while (total < len) {
    FD_ZERO(&write_set);
    FD_SET(fd, &write_set);
    timeval tv;
    const int waitLine = __LINE__ + 1;
    int rc = select(fd + 1, nullptr, &write_set, nullptr, LoadLimit(tv, static_cast<uint32_t>(_txtimeout_dflt_usec)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      SelectFailed(waitLine);
      return -2;
    }
    if (rc == 0) return total;
    ssize_t n = write(fd, data + total, static_cast<size_t>(len - total));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    total += static_cast<int>(n);
  }
  return total;
}

// Gathers bytes until len is reached, a wait runs out or a read yields nothing, so a short count
// is a normal result.
int serialRead(int fd, uint8_t *buf, int len, uint32_t timeout) {
  int total = 0;
  if (Unwatchable(fd)) return 0;
  while (total < len) {
    FD_ZERO(&read_set);
    FD_SET(fd, &read_set);
    timeval tv;
    // Reloaded on each pass, since Linux select() writes the time left back into tv.
    timeval *limit = LoadLimit(tv, timeout);
    int rc = select(fd + 1, &read_set, nullptr, nullptr, limit);
    if (rc < 0) {
      if (errno == EINTR) continue;
      CONSOLE_PRINTF("Failure during select");
      return -2;
    }
    if (rc == 0 || (limit != nullptr && tv.tv_sec == 0 && tv.tv_usec == 0)) break;
    ssize_t n = read(fd, buf + total, static_cast<size_t>(len - total));
    if (n <= 0) break;  // end of data or an error: report what was read
    total += static_cast<int>(n);
  }
  return total;
}

// Makes one wait of at most 1 ms and at most one read. A result of 0 does not tell an idle line
// from a dead one; serialHungUp does.
int serialReadAvailable(int fd, uint8_t *buf, int len) {
  timeval tv;
  tv.tv_sec = 0;
  tv.tv_usec = _rxtimeout_dflt_usec;
  FD_ZERO(&read_set);
  if (Unwatchable(fd)) {
    // No port open: the wait watches nothing and ends after its 1 ms.
    select(0, nullptr, nullptr, nullptr, &tv);
    return 0;
  }
  FD_SET(fd, &read_set);
  int rc = select(fd + 1, &read_set, nullptr, nullptr, &tv);
  if (rc < 0) {
    if (errno == EINTR) return 0;
    CONSOLE_PRINTF("Failure during select");
    return -2;
  }
  if (rc == 0 || (tv.tv_sec == 0 && tv.tv_usec == 0)) return 0;
  ssize_t n = read(fd, buf, static_cast<size_t>(len));
  if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
  return static_cast<int>(n);
}

bool serialHungUp(int fd) {
  if (Unwatchable(fd)) return false;
  pollfd p;
  p.fd = fd;
  p.events = POLLIN;
  // poll() reports the three error conditions tested below even though only POLLIN is requested.
  p.revents = 0;
  if (poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Affects serialWriteAvailable only. The value is cast to unsigned there, so -1 becomes
// 0xFFFFFFFF, which is SERIAL_NO_TIMEOUT, and the wait has no limit.
void serialTimeoutSet(int32_t usec) { _txtimeout_dflt_usec = usec; }
