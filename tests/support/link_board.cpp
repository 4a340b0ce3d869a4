// link_board.cpp - a temporary board for link and monitor tests.
#include "link_board.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <stdexcept>

#include "Bsp/bsp.h"
#include "ais.h"
#include "aisstx.h"
#include "aux1.h"
#include "auxuart.h"

namespace vtest {

// Gives a link test its own board: GPIO files under a temporary root, and a socket pair with one
// end attached as the device's port and the other kept as peer. A test sends bytes, runs device
// code and collects the answer with drain. The modules' state outlives the object, so it is reset
// at both ends of its life.
LinkBoard::LinkBoard() {
  // Otherwise writing to a socket whose other end is closed would kill the test process.
  signal(SIGPIPE, SIG_IGN);
  root.write("sys/class/gpio/export", "");
  for (int line : {7, 12, 13}) {
    std::string dir = "sys/class/gpio/gpio" + std::to_string(line);
    root.write(dir + "/direction", "");
    root.write(dir + "/value", line == 7 ? "1" : "");
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
  Bsp_UartAttach(sv[0]);
  peer = sv[1];
  FreshDevice();
}

LinkBoard::~LinkBoard() {
  Bsp_UartAttach(-1);
  if (peer >= 0) close(peer);
  // What a test set (a plate, debug mode, a subframe) does not reach the next.
  FreshDevice();
}

void LinkBoard::FreshDevice() {
  Aux_ResetState();
  Ais_ResetState();
  Stx_ResetState();
}

void LinkBoard::send(const std::vector<uint8_t> &bytes) const {
  if (write(peer, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("short write");
}

std::vector<uint8_t> LinkBoard::drain(int ms) const {
  std::vector<uint8_t> out;
  for (;;) {
    pollfd p{peer, POLLIN, 0};
    // The wait starts anew after each read, so ms bounds the silence after the last bytes, not the
    // whole call.
    if (poll(&p, 1, ms) <= 0) break;
    uint8_t buf[4096];
    ssize_t n = read(peer, buf, sizeof buf);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

void WaitDevice(int ms) {
  pollfd p{BspUartFdSL, POLLIN, 0};
  poll(&p, 1, ms);
}

std::string Hex(const std::vector<uint8_t> &bytes) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < bytes.size(); i++) {
    snprintf(b, sizeof b, "%02X", bytes[i]);
    if (i) s += ' ';
    s += b;
  }
  return s;
}

std::vector<uint8_t> Packet(uint8_t src, uint8_t dst, uint8_t cmd, std::vector<uint8_t> data) {
  std::vector<uint8_t> p;
  p.reserve(6 + data.size());
  // The length byte counts src, dst, cmd and the data, so at most 252 data bytes fit.
  for (uint8_t b : {uint8_t{0x3B}, static_cast<uint8_t>(3 + data.size()), src, dst, cmd}) p.push_back(b);
  for (uint8_t b : data) p.push_back(b);
  uint8_t sum = 0;
  // The sum skips the leading 0x3B. For src 1, dst 2, cmd 3 and no data it is 3+1+2+3 = 9, and the
  // last byte is 0xF7, bringing the total to 0 modulo 256.
  for (size_t i = 1; i < p.size(); i++) sum = static_cast<uint8_t>(sum + p[i]);
  p.push_back(static_cast<uint8_t>(-sum));
  return p;
}

}  // namespace vtest
