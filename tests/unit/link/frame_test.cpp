// frame_test.cpp - packet framing, checksums and the bulk start-byte escape.
#include <gtest/gtest.h>

#include <random>

#include "link/frame.h"

using vlink::Bytes;
using vlink::Scan;

namespace {

// --- Normal packets ------------------------------------------------------------

struct PacketCase {
  const char *what;
  uint8_t src, dst, cmd;
  Bytes data;
  // Start byte 3B, length, source, destination, command, data, checksum. The length counts source,
  // destination, command and data, so it is 3 plus the data size.
  Bytes wire;
};

TEST(Frame, NormalPacketsAreFramedWithTheirChecksum) {
  // The checksum brings the bytes behind the start byte to zero modulo 256. For the version
  // request, 03 + 20 + B4 + FE is 1D5, and adding 2B to its low byte D5 gives 100. The start byte
  // takes no part.
  const PacketCase cases[] = {
      {"version request", 0x20, 0xB4, 0xFE, {}, {0x3B, 0x03, 0x20, 0xB4, 0xFE, 0x2B}},
      {"status request", 0x20, 0xB4, 0x91, {}, {0x3B, 0x03, 0x20, 0xB4, 0x91, 0x98}},
      {"capture request", 0x20, 0xB4, 0x90, {0x00, 0x64, 0x07}, {0x3B, 0x06, 0x20, 0xB4, 0x90, 0x00, 0x64, 0x07, 0x2B}},
      {"version reply",
       0xB4,
       0x20,
       0xFE,
       {0x01, 0x02, 0x34, 0x1F},
       {0x3B, 0x07, 0xB4, 0x20, 0xFE, 0x01, 0x02, 0x34, 0x1F, 0xD1}},
      {"status reply", 0xB4, 0x20, 0x91, {0x01, 0x00}, {0x3B, 0x05, 0xB4, 0x20, 0x91, 0x01, 0x00, 0x95}},
      {"unlisted reply", 0xB4, 0x20, 0xFA, {0xFF}, {0x3B, 0x04, 0xB4, 0x20, 0xFA, 0xFF, 0x2F}},
      {"capture reply", 0xB4, 0x20, 0x90, {}, {0x3B, 0x03, 0xB4, 0x20, 0x90, 0x99}},
      // A normal packet is never escaped, whatever its bytes.
      {"no escape in normal packets",
       0x20,
       0xB4,
       0x3B,
       {0x3B, 0x01, 0x3B, 0x20},
       {0x3B, 0x07, 0x20, 0xB4, 0x3B, 0x3B, 0x01, 0x3B, 0x20, 0x53}},
  };
  for (const PacketCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Each row is used in both directions, so encoder and scanner are each held to the listed
    // bytes and not merely to one another.
    EXPECT_EQ(vlink::EncodePacket(c.src, c.dst, c.cmd, c.data), c.wire);
    vlink::Packet p;
    size_t used = 0;
    ASSERT_EQ(vlink::ScanPacket(c.wire.data(), c.wire.size(), used, p), Scan::Packet);
    EXPECT_EQ(used, c.wire.size());
    EXPECT_EQ(p.len, c.wire[1]);
    EXPECT_EQ(p.src, c.src);
    EXPECT_EQ(p.dst, c.dst);
    EXPECT_EQ(p.cmd, c.cmd);
    EXPECT_EQ(p.data, c.data);
    EXPECT_EQ(p.wire, c.wire);
  }
}

TEST(Frame, ChecksumMakesTheSumZero) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Starts with the empty buffer, whose checksum must itself be 0.
  for (int n = 0; n < 200; ++n) {
    Bytes b(static_cast<size_t>(n));
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    uint8_t sum = vlink::Checksum(b);
    // The cast keeps the sum modulo 256, which is the arithmetic the checksum is defined in.
    for (uint8_t x : b) sum = static_cast<uint8_t>(sum + x);
    EXPECT_EQ(sum, 0) << "length " << n;
  }
}

TEST(Frame, ScanPacketSkipsNoiseAndWaitsForTheRest) {
  const Bytes reply{0x3B, 0x05, 0xB4, 0x20, 0x91, 0x01, 0x00, 0x95};
  Bytes buf{0x00, 0xFF, 0x55, 0x3C, 0x12};  // noise, none of it a start byte
  buf.insert(buf.end(), reply.begin(), reply.end());
  vlink::Packet p;
  size_t used = 0;
  // Every proper prefix asks for more and drops no more than the noise.
  for (size_t k = 0; k < buf.size(); ++k) {
    // Each call gets the buffer from its beginning again, as if nothing had been dropped. A count
    // above 5 would mean that bytes of the unfinished reply were given up.
    ASSERT_EQ(vlink::ScanPacket(buf.data(), k, used, p), Scan::NeedMore) << k;
    EXPECT_LE(used, 5u);
  }
  ASSERT_EQ(vlink::ScanPacket(buf.data(), buf.size(), used, p), Scan::Packet);
  // Counts the five bytes of noise as well as the eight of the packet, while p.wire below holds
  // the packet alone.
  EXPECT_EQ(used, buf.size());
  EXPECT_EQ(p.wire, reply);
}

TEST(Frame, ScanPacketReportsABadChecksumAndConsumesThePacket) {
  // The checksum should be 95. The 3B at the end belongs to whatever comes next.
  Bytes buf{0x3B, 0x05, 0xB4, 0x20, 0x91, 0x01, 0x00, 0x96, 0x3B};
  vlink::Packet p;
  size_t used = 0;
  EXPECT_EQ(vlink::ScanPacket(buf.data(), buf.size(), used, p), Scan::BadChecksum);
  // Eight of the nine bytes: the damaged packet is taken off as a whole, but the start byte behind
  // it has to stay for the next scan.
  EXPECT_EQ(used, 8u);
  // The fields are filled in despite the bad checksum, so a caller can still see whom the packet
  // was addressed to.
  EXPECT_EQ(p.dst, 0x20);
}

TEST(Frame, ScanPacketTakesAStartByteWithAnImpossibleLengthForNoise) {
  // 3B 01 cannot start a packet (len below 3); the real one follows.
  Bytes buf{0x3B, 0x01, 0x3B, 0x04, 0xB4, 0x20, 0xFA, 0xFF, 0x2F};
  vlink::Packet p;
  size_t used = 0;
  ASSERT_EQ(vlink::ScanPacket(buf.data(), buf.size(), used, p), Scan::Packet);
  EXPECT_EQ(p.cmd, 0xFA);
  // Nine bytes: two skipped and seven of the packet found behind them.
  EXPECT_EQ(used, buf.size());
}

// --- Bulk packets and the escape ---------------------------------------------------

struct BulkCase {
  const char *what;
  // The data before escaping; the length in the packet counts these bytes.
  Bytes block;
  // Left empty when the full packet is not listed; the row is then checked only by decoding it
  // again.
  Bytes wire;
};

TEST(Frame, BulkPacketsMatchTheDeviceBytes) {
  // A bulk packet is 3C, four length bytes, the data and a checksum. Behind a 3B, a byte outside
  // 3..15 gets 02 02 put before it, in length, data and checksum alike. The checksum is taken
  // before escaping and leaves out the 3C: in the first row 02 + 3B + 01 is 3E, and C2 completes
  // it to 100.
  const BulkCase cases[] = {
      {"3B then a byte below 3", {0x3B, 0x01}, {0x3C, 0x00, 0x00, 0x00, 0x02, 0x3B, 0x02, 0x02, 0x01, 0xC2}},
      {"3B then a byte in 3..15", {0x3B, 0x05}, {0x3C, 0x00, 0x00, 0x00, 0x02, 0x3B, 0x05, 0xBE}},
      {"empty block", {}, {0x3C, 0x00, 0x00, 0x00, 0x00, 0x00}},
      // A 3B as the last data byte puts the checksum behind the escape.
      {"3B last, checksum escaped", {0x3B}, {0x3C, 0x00, 0x00, 0x00, 0x01, 0x3B, 0x02, 0x02, 0xC4}},
      {"3B last, checksum in 3..15", {0xBE, 0x3B}, {0x3C, 0x00, 0x00, 0x00, 0x02, 0xBE, 0x3B, 0x05}},
      // The length itself can end in 3B: 59 bytes, the first data byte 0.
      {"length ends in 3B", Bytes(59, 0x00), {}},
  };
  for (const BulkCase &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes wire = vlink::EncodeBulk(c.block);
    if (!c.wire.empty()) {
      EXPECT_EQ(wire, c.wire) << vlink::Hex(wire);
    }
    Bytes got;
    std::string why;
    size_t used = 0;
    ASSERT_EQ(vlink::ScanBulk(wire.data(), wire.size(), used, got, why), Scan::Packet) << why;
    EXPECT_EQ(used, wire.size());
    EXPECT_EQ(got, c.block);
  }
  Bytes w59 = vlink::EncodeBulk(Bytes(59, 0x00));
  // The length byte 3B is followed by a data byte 00, which is below 3, so the escape falls
  // between length and data.
  EXPECT_EQ(Bytes(w59.begin(), w59.begin() + 8), (Bytes{0x3C, 0x00, 0x00, 0x00, 0x3B, 0x02, 0x02, 0x00}));
}

TEST(Frame, EscapeOfConsecutiveStartBytes) {
  // The second 3B is the escaped byte and does not open an escape itself.
  EXPECT_EQ(vlink::EscapeBulk({0x3B, 0x3B, 0x3B, 0x01}), (Bytes{0x3B, 0x02, 0x02, 0x3B, 0x3B, 0x02, 0x02, 0x01}));
  // 02 is itself below 3 and needs the escape, so three of them follow the 3B and the last one is
  // data.
  EXPECT_EQ(vlink::EscapeBulk({0x3B, 0x02}), (Bytes{0x3B, 0x02, 0x02, 0x02}));
  // The upper edge of the range: 0F stays as it is, 10 is escaped.
  EXPECT_EQ(vlink::EscapeBulk({0x3B, 0x0F, 0x3B, 0x10}), (Bytes{0x3B, 0x0F, 0x3B, 0x02, 0x02, 0x10}));
  EXPECT_EQ(vlink::EscapeBulk({0x3B, 0x03}), (Bytes{0x3B, 0x03}));
}

TEST(Frame, EightHundredByteBlockAnnouncesItsLength) {
  Bytes wire = vlink::EncodeBulk(Bytes(800, 0x11));
  // 800 is 0x320, sent with the highest byte first.
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 5), (Bytes{0x3C, 0x00, 0x00, 0x03, 0x20}));
}

TEST(Frame, UnescapeRejectsWhatTheEscapeNeverProduces) {
  const struct {
    const char *what;
    Bytes raw;
  } cases[] = {
      {"byte above 15 behind 3B", {0x3B, 0x20}},
      {"byte below 3 behind 3B", {0x3B, 0x00}},
      {"single escape byte", {0x3B, 0x02, 0x05}},
      {"escape before a byte that needs none", {0x3B, 0x02, 0x02, 0x05}},
      {"stream ends inside an escape", {0x3B, 0x02, 0x02}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out;
    std::string why;
    // Rejecting these keeps the coding unambiguous. In the fourth row 05 lies in 3..15 and would
    // have been sent bare, so 02 02 before it cannot come from the encoder.
    EXPECT_FALSE(vlink::UnescapeBulk(c.raw, out, why));
    EXPECT_FALSE(why.empty());
  }
}

TEST(Frame, BulkWithAWrongChecksumIsReported) {
  Bytes wire = vlink::EncodeBulk({0x10, 0x20, 0x30});
  // The last byte is the checksum: 03 + 10 + 20 + 30 is 63, which calls for 9D, and this makes it
  // 9E. No 3B is near, so the escape plays no part.
  wire.back() = static_cast<uint8_t>(wire.back() + 1);
  Bytes got;
  std::string why;
  size_t used = 0;
  EXPECT_EQ(vlink::ScanBulk(wire.data(), wire.size(), used, got, why), Scan::BadChecksum);
  // The bad packet is consumed to its end, which lets a caller go on with the bytes behind it.
  EXPECT_EQ(used, wire.size());
}

// Blocks rich in the bytes the escape cares about: 3B, 02, small and large.
Bytes RandomBlock(std::mt19937 &rng, size_t n) {
  // 3B is listed three times to raise its share to about one byte in seven. The rest lie around
  // the limits 3 and 15 or are the escape and bulk start bytes.
  static const uint8_t interesting[] = {0x3B, 0x3B, 0x3B, 0x02, 0x00, 0x01, 0x03, 0x0F, 0x10, 0xFF, 0x3C};
  Bytes b(n);
  for (auto &x : b) {
    // One draw serves for both decisions: the lowest bit picks the source, higher bits give the
    // value.
    uint32_t r = static_cast<uint32_t>(rng());
    x = (r & 1) ? interesting[(r >> 1) % sizeof interesting] : static_cast<uint8_t>(r >> 8);
  }
  return b;
}

// An independent reading of the escape rule: where must 02 02 go?
size_t EscapesNeeded(const Bytes &stream) {
  size_t n = 0;
  // The last byte has nothing behind it and can need no escape. Adding 1 on the left avoids size()
  // - 1, which would wrap for an empty stream.
  for (size_t i = 0; i + 1 < stream.size();) {
    if (stream[i] == 0x3B) {
      // For 3B 3B 3B 01 this counts twice, at the pairs 3B 3B and 3B 01, which makes 4 + 2 * 2 = 8
      // bytes after escaping.
      if (stream[i + 1] < 3 || stream[i + 1] > 15) ++n;
      i += 2;  // the byte behind a 3B never opens an escape itself
    } else {
      ++i;
    }
  }
  return n;
}

TEST(Frame, UnescapeUndoesEscapeForRandomBlocks) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    Bytes stream = RandomBlock(rng, rng() % 300);
    Bytes escaped = vlink::EscapeBulk(stream);
    // Each escape adds two bytes. Without this check, an encoder that escaped too often could
    // still pass if the decoder accepted it.
    EXPECT_EQ(escaped.size(), stream.size() + 2 * EscapesNeeded(stream));
    Bytes back;
    std::string why;
    // A random stream can end in a bare 3B, which is left as it is and must be accepted here.
    // Within a full packet the checksum always follows.
    ASSERT_TRUE(vlink::UnescapeBulk(escaped, back, why)) << why << " for " << vlink::Hex(stream);
    ASSERT_EQ(back, stream) << vlink::Hex(stream);
  }
}

TEST(Frame, BulkPacketsSurviveTheLineForRandomBlocks) {
  std::mt19937 rng(99);
  for (int round = 0; round < 500; ++round) {
    Bytes block = RandomBlock(rng, rng() % 400);
    Bytes wire = vlink::EncodeBulk(block);
    Bytes got;
    std::string why;
    size_t used = 0;
    // Any cut of the packet is incomplete, never an error.
    size_t cut = rng() % wire.size();
    ASSERT_EQ(vlink::ScanBulk(wire.data(), cut, used, got, why), Scan::NeedMore) << vlink::Hex(block);
    // Nothing is consumed while the packet is incomplete, so the caller must keep all the bytes
    // and scan again from the same start.
    EXPECT_EQ(used, 0u);
    ASSERT_EQ(vlink::ScanBulk(wire.data(), wire.size(), used, got, why), Scan::Packet) << why;
    EXPECT_EQ(used, wire.size());
    ASSERT_EQ(got, block);
  }
}

}  // namespace
