// pty_pair.cpp - pseudo-terminal pair for serial-layer tests.
#include "pty_pair.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <climits>
#include <cstdlib>
#include <stdexcept>

namespace vtest {

// Opens a pseudo-terminal whose device path goes to the code under test, while send and drain work
// on the master end. Both ends are switched to raw mode, and the pair holds a device descriptor of
// its own until destruction. OpenDescriptorsOf lets a test check for descriptors left open.
PtyPair::PtyPair() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("no pseudo-terminal");
  slavePath_ = ptsname(master_);
  slaveKeep_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY);
  termios tio;
  for (int fd : {master_, slaveKeep_}) {
    tcgetattr(fd, &tio);
    // Without raw mode the terminal layer would echo bytes, translate line ends and act on control
    // characters.
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
  }
}

PtyPair::~PtyPair() {
  if (slaveKeep_ >= 0) close(slaveKeep_);
  if (master_ >= 0) close(master_);
}

void PtyPair::send(const std::vector<uint8_t> &bytes) const {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("pty write failed");
    // A write may take only part of the bytes; the loop sends the rest.
    done += static_cast<size_t>(n);
  }
}

std::vector<uint8_t> PtyPair::drain(int ms) const {
  std::vector<uint8_t> out;
  for (;;) {
    pollfd p{master_, POLLIN, 0};
    // A hang-up without data also ends the wait, hence the check for POLLIN.
    if (poll(&p, 1, ms) <= 0 || !(p.revents & POLLIN)) break;
    uint8_t buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// Counts the links in /proc/self/fd that lead to the resolved path, or returns -1 if the path
// cannot be resolved. For a PtyPair's device path the count includes the pair's own slaveKeep_.
int OpenDescriptorsOf(const std::string &path) {
  char want[PATH_MAX];
  if (realpath(path.c_str(), want) == nullptr) return -1;
  int count = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    char target[PATH_MAX];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    // readlink adds no terminator; the size passed above keeps one byte free for it.
    target[n] = 0;
    if (std::string(target) == want) count++;
  }
  closedir(d);
  return count;
}

}  // namespace vtest
