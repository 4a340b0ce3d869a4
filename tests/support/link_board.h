// link_board.h - a temporary board for link and monitor tests: GPIO files in
// a temporary root and a socket pair standing in for the serial port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support.h"

namespace vtest {

class LinkBoard {
 public:
  // Both also reset the device's modules (the rings, the parser, the monitor
  // state, the subframe, the pipeline's state and plate).
  LinkBoard();
  ~LinkBoard();
  TempRoot root;
  int peer = -1;  // our end of the port
  void send(const std::vector<uint8_t> &bytes) const;
  std::vector<uint8_t> drain(int ms = 20) const;

 private:
  static void FreshDevice();
};

// Waits (up to ms) until the device end of the port has bytes to read, so a
// test never races the bytes it has just sent.
void WaitDevice(int ms = 3000);

std::string Hex(const std::vector<uint8_t> &bytes);
// A framed normal packet with its checksum.
std::vector<uint8_t> Packet(uint8_t src, uint8_t dst, uint8_t cmd, std::vector<uint8_t> data = {});

}  // namespace vtest
