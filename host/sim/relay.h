// relay.h - the serial line between the device and the requester.
//
// Two pseudo-terminal pairs, so that both ends are paths that can be opened
// like a serial port (/dev/pts/A for the device, /dev/pts/B for the
// requester); this program relays bytes between the two masters. It keeps a
// descriptor of each slave open, so a port that its user closes and reopens
// never reads EIO. The relay also plays the line's speed: bytes sent at one
// rate to an end set to another are lost, as on a real line. Bytes cross at
// once here, not in their line time, so a receiver that switches its rate
// just after the sender (as the requester does after a line-speed command)
// is given kSpeedGraceMs to catch up before the bytes count as lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace sim {

struct PtyEnd {
  int master = -1;
  int slave = -1;         // kept open by the relay
  std::string slavePath;  // /dev/pts/N
};

// Opens a pseudo-terminal pair with its slave raw at 19200 bit/s.
bool OpenPty(PtyEnd &end, std::string &error);
void ClosePty(PtyEnd &end);

constexpr int kSpeedGraceMs = 250;

class LineRelay {
 public:
  LineRelay(PtyEnd &device, PtyEnd &host, bool checkSpeed) : dev_(device), host_(host), checkSpeed_(checkSpeed) {}

  // poll() events wanted on each master.
  short DeviceEvents() const;
  short HostEvents() const;
  // Handles what poll() reported; returns false on a fault of the line.
  bool OnDevice(short revents);
  bool OnHost(short revents);

  // Delivers or drops bytes held for a speed mismatch; true while some are
  // still held (call again within a few milliseconds).
  bool Tick();

  // Bytes lost to a speed mismatch since the last call (with the rates).
  size_t TakeLost(unsigned &devBaud, unsigned &hostBaud);

 private:
  struct Held {
    std::vector<uint8_t> bytes;
    unsigned baud;  // the sender's rate when they were sent
    long long atMs;
  };
  bool Pump(PtyEnd &from, PtyEnd &to, std::deque<Held> &held, std::vector<uint8_t> &queue, bool fromDevice);
  void Release(PtyEnd &to, std::deque<Held> &held, std::vector<uint8_t> &queue, bool toHost);
  bool Flush(PtyEnd &to, std::vector<uint8_t> &queue);

  PtyEnd &dev_;
  PtyEnd &host_;
  bool checkSpeed_;
  std::vector<uint8_t> toHost_;
  std::vector<uint8_t> toDevice_;
  std::deque<Held> heldToHost_;
  std::deque<Held> heldToDevice_;
  size_t lost_ = 0;
  unsigned lostDevBaud_ = 0;
  unsigned lostHostBaud_ = 0;
};

// Faults of the device's end of the line, for tests: the device's serial
// port fails for a while and then works again, as a serial adapter that drops
// out and comes back does. Requests, one line each ("KIND MS"):
//   eio MS     the pseudo-terminal under the device's port goes away: every
//              descriptor of it reads end of file and fails writes with EIO.
//              For MS milliseconds the port cannot be opened at all (the
//              link DIR/dev/ttyS2 is gone); then a new pseudo-terminal is
//              there under the same name.
//   hangup MS  the port is hung up (its open descriptors read end of file
//              and fail writes); after MS it can be opened again, the same
//              pseudo-terminal under the same name. Needs CAP_SYS_ADMIN.
// Bytes sent to the device meanwhile are lost, as on a dead line.
class LineFault {
 public:
  LineFault(PtyEnd &device, std::string devLink) : dev_(device), link_(std::move(devLink)) {}
  // Starts the fault a request names; false with a message when it cannot.
  bool Begin(const std::string &request, std::string &error);
  // Ends a fault whose time is up; true while one lasts.
  bool Tick();
  // Milliseconds until the fault ends; -1 when none lasts.
  int RemainingMs() const;

 private:
  PtyEnd &dev_;
  std::string link_;
  long long untilMs_ = -1;
};

// Replaces `link` by a symbolic link to `target` in one step.
bool PlaceLink(const std::string &target, const std::string &link);

// The rate an end is set to (bit/s), 0 when unknown.
unsigned InputBaud(int fd);
unsigned OutputBaud(int fd);

}  // namespace sim
