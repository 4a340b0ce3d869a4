// frame.h - bytes of the AUX bus: normal packets, bulk packets, checksums and
// the start-byte escape of bulk packets. Pure functions, no I/O.
//
// Normal packet:  3B len src dst cmd data... csum
//                 len = 3 + data count; csum makes the 8-bit sum of len..csum 0.
// Bulk packet:    3C L3 L2 L1 L0 data... csum   (length big-endian)
//                 csum makes the sum of the length bytes, data and csum 0;
//                 everything after the 3C goes through the start-byte escape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "auxdefs.h"

namespace vlink {

using Bytes = std::vector<uint8_t>;

// Two's complement of the 8-bit sum of n bytes: the byte that makes the sum 0.
uint8_t Checksum(const uint8_t *p, size_t n);
inline uint8_t Checksum(const Bytes &b) { return Checksum(b.data(), b.size()); }

// A normal packet as the link sees it, without its start byte.
struct Packet {
  uint8_t len = 3;
  uint8_t src = 0;
  uint8_t dst = 0;
  uint8_t cmd = 0;
  Bytes data;        // len - 3 bytes
  uint8_t csum = 0;  // the checksum byte as it came
  Bytes wire;        // every byte of the packet as it came, start byte first
};

// Frames a normal packet: start byte, len, src, dst, cmd, data, checksum.
Bytes EncodePacket(uint8_t src, uint8_t dst, uint8_t cmd, const Bytes &data = {});

// The start-byte escape the device applies to a bulk packet after its 3C:
// behind a 0x3B that is not itself the byte behind such a 0x3B, a byte below
// 3 or above 15 is preceded by 02 02.
Bytes EscapeBulk(const Bytes &stream);

// A whole bulk packet for `block`: 3C, then the escaped length, data and
// checksum. This is what the device sends.
Bytes EncodeBulk(const Bytes &block);

// Outcome of looking at the front of a receive buffer.
enum class Scan {
  NeedMore,     // not enough bytes yet; nothing consumed
  Packet,       // a complete packet; `used` bytes consumed
  BadChecksum,  // a complete packet whose checksum is wrong; consumed
  BadFrame,     // bytes no sender produces; `used` bytes consumed
};

// Looks for a normal packet at the front of buf. Bytes before a start byte
// are consumed as noise. `used` tells how many bytes the caller may drop
// (also for NeedMore: the noise in front of an unfinished packet).
Scan ScanPacket(const uint8_t *buf, size_t n, size_t &used, Packet &out);

// Looks for a bulk packet at the front of buf: noise before the 3C is
// consumed, the escape undone, the checksum checked. `block` receives the
// data. `used` as for ScanPacket; `message` says what was wrong.
Scan ScanBulk(const uint8_t *buf, size_t n, size_t &used, Bytes &block, std::string &message);

// Undoes the escape over a whole stream (the bytes after a 3C). Returns false
// on bytes the escape cannot have produced. Used by tests and tools that hold
// a complete capture of the line.
bool UnescapeBulk(const Bytes &escaped, Bytes &stream, std::string &message);

// "3B 05 B4 20 ..." for messages and tools.
std::string Hex(const uint8_t *p, size_t n);
inline std::string Hex(const Bytes &b) { return Hex(b.data(), b.size()); }

// The device's status bits by name, "READY PLATEVALID" ("" for none), and
// with the byte in front, "0x09 (READY PLATEVALID)".
std::string StatusFlags(uint8_t s);
std::string StatusText(uint8_t s);

// A little-endian single-precision value in reply data or a bulk block (a
// plate entry's x and y).
float LeFloat(const Bytes &d, size_t at);

}  // namespace vlink
