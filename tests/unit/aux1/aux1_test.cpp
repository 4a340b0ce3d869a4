// Packet parser and command monitor: parser states over byte sequences, the
// receive cycle with its idle timeout, the reply header and the replies of
// the identity, status, no-op and unlisted commands.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <sys/socket.h>
#include <unistd.h>
#include <cstring>

#include "Bsp/bsp.h"

#include "aisstx.h"
#include "aux1.h"
#include "link_board.h"

using vtest::Capture;
using vtest::Hex;
using vtest::LinkBoard;
using vtest::Packet;

namespace {

// Puts bytes straight into the receive ring.
void Feed(const std::vector<uint8_t> &bytes) {
  for (uint8_t b : bytes) {
    // The byte is stored before the adjust counts it in, and one adjust per byte leaves the wrap
    // at the end of the ring to the ring's own code.
    AuxRxs.buf[AuxRxs.wr] = b;
    AuxSerial_RxAdj(1);
  }
}

// As the cases show, the states are 0 hunting for a start byte, 1 waiting for the header, 2 for
// the data, 3 for the checksum, 4 complete, and 5 passing over a packet for another device.
struct ScanCase {
  const char *name;
  std::vector<uint8_t> bytes;
  std::vector<int> states;  // state after each parser step
  unsigned leftInRing;
};

TEST(AuxInScan, StatesOverByteSequences) {
  // The length counts source, destination, command and data, so 3 means no data. The checksum
  // makes the bytes after 0x3B add up to zero in eight bits: 03 + 20 + B4 + 91 is 0x168, so 0x98
  // follows. A step takes a whole part or nothing: with 3B 03 20 B4 the start byte goes and three
  // bytes stay until a fourth header byte comes. A complete packet is held, so a further step
  // answers 4 again.
  const ScanCase cases[] = {
      {"status request, no data", {0x3B, 0x03, 0x20, 0xB4, 0x91, 0x98}, {1, 3, 4, 4}, 0},
      {"bad checksum", {0x3B, 0x03, 0x20, 0xB4, 0x91, 0x99}, {1, 3, 0}, 0},
      {"with data", {0x3B, 0x05, 0x20, 0xB4, 0x90, 0x00, 0x64, 0x33}, {1, 2, 3, 4}, 0},
      // Another device's packet: 4 header bytes, then len - 2 more (two data
      // bytes and the checksum, unexamined).
      {"foreign len 5", {0x3B, 0x05, 0x20, 0x30, 0x90, 1, 2, 0x77, 0xAA}, {1, 5, 0, 0}, 0},
      {"foreign len 2", {0x3B, 0x02, 0x20, 0x30, 0x90, 0x3B}, {1, 5, 0, 1}, 0},
      {"noise first", {0x11, 0x22, 0x3B, 0x03, 0x20, 0xB4, 0x91, 0x98}, {0, 0, 1, 3, 4}, 0},
      {"header incomplete", {0x3B, 0x03, 0x20, 0xB4}, {1, 1, 1}, 3},
      {"data incomplete", {0x3B, 0x06, 0x20, 0xB4, 0x90, 0x00}, {1, 2, 2}, 1},
      // A length byte below 3 for this device: no data, the checksum follows.
      {"short len", {0x3B, 0x01, 0x20, 0xB4, 0x91, static_cast<uint8_t>(-(0x01 + 0x20 + 0xB4 + 0x91))}, {1, 3, 4}, 0},
      {"empty ring", {}, {0, 0}, 0},
  };
  for (const ScanCase &c : cases) {
    // A new board for each case, since several cases end in the middle of a packet or with bytes
    // left in the ring.
    LinkBoard board;
    Feed(c.bytes);
    // The assertion ends the test at the first wrong state, because the later steps depend on it.
    for (size_t i = 0; i < c.states.size(); i++) ASSERT_EQ(AuxIn_Scan(), c.states[i]) << c.name << " step " << i;
    EXPECT_EQ(AuxSerial_RxGetCnt(), c.leftInRing) << c.name;
  }
}

TEST(AuxInScan, CompletePacketLiesInTheRecord) {
  LinkBoard board;
  Feed(Packet(0x20, 0xB4, 0x90, {0x00, 0x64, 0x07}));
  while (AuxIn_Scan() != AUXIN_COMPLETE) {}
  // Three header bytes after the length and three data bytes make 6; the start byte, the length
  // and the checksum are not counted.
  EXPECT_EQ(AuxIn.len, 6);
  EXPECT_EQ(AuxIn.src, 0x20);
  EXPECT_EQ(AuxIn.dst, 0xB4);
  EXPECT_EQ(AuxIn.cmd, 0x90);
  EXPECT_EQ(AuxIn.data[2], 0x07);
}

TEST(AuxInScan, ResetRequestRestartsAndStepsFromHunting) {
  LinkBoard board;
  Feed({0x3B, 0x03, 0x20});
  EXPECT_EQ(AuxIn_Scan(), 1);
  Feed({0x3B});
  // The timer callback does no more than raise the flag; the parser's state changes inside the
  // next AuxIn_Scan, which also clears it.
  AuxIn_ParseTimeout();
  EXPECT_EQ(AuxInParseResetB, 1u);
  // Reset to hunting, then that same step takes the 0x03: still hunting.
  EXPECT_EQ(AuxIn_Scan(), 0);
  EXPECT_EQ(AuxInParseResetB, 0u);
  // The ring held 03 20 3B, and the step after the reset took the 03. Without the reset the parser
  // would have gone on waiting for a fourth header byte.
  EXPECT_EQ(AuxSerial_RxGetCnt(), 2u);
}

TEST(AuxInScan, OversizePacketIsTakenWholeAndDropped) {
  LinkBoard board;
  // len 40: 37 data bytes, more than the record holds, then a good packet.
  std::vector<uint8_t> big = {0x3B, 40, 0x20, 0xB4, 0x91};
  // If the parser went back to hunting within the data, it would take one of these for the start
  // of a packet and could swallow the good one behind it.
  for (int i = 0; i < 37; i++) big.push_back(0x3B);  // start bytes inside the data
  big.push_back(0x00);                               // checksum
  uint8_t guard[8];
  memset(guard, 0xEE, sizeof guard);
  Feed(big);
  std::vector<uint8_t> good = Packet(0x21, 0xB4, 0xFE);
  Feed(good);
  // The limit turns a parser that never completes into a failed assertion instead of a test that
  // hangs.
  int steps = 0;
  while (AuxIn_Scan() != AUXIN_COMPLETE && steps < 100) steps++;
  ASSERT_LT(steps, 100);
  // The source is 0x21, not the 0x20 of the big packet, so the record holds the packet that
  // followed.
  EXPECT_EQ(AuxIn.src, 0x21);
  EXPECT_EQ(AuxIn.cmd, 0xFE);
  EXPECT_EQ(AuxIn.len, 3);
  // The record's neighbours were not written (guard stays untouched).
  for (uint8_t g : guard) EXPECT_EQ(g, 0xEE);
}

TEST(AuxInScan, OversizePacketLongerThanTheRing) {
  LinkBoard board;
  std::vector<uint8_t> big = {0x3B, 250, 0x20, 0xB4, 0x91};
  // A length of 250 leaves 247 data bytes and a checksum, together 248. The counting values
  // include 0x3B, so a start byte occurs here too.
  for (int i = 0; i < 248; i++) big.push_back(static_cast<uint8_t>(i));
  std::vector<uint8_t> good = Packet(0x22, 0xB4, 0x05);
  big.insert(big.end(), good.begin(), good.end());
  board.send(big);
  vtest::WaitDevice();
  int steps = 0;
  for (; steps < 200; steps++) {
    // The packet does not fit in the ring at once, so receiving and parsing must alternate: each
    // step that takes bytes out makes room for more from the port.
    AuxSerial_RxRecvAll();
    if (AuxIn_Scan() == AUXIN_COMPLETE) break;
  }
  ASSERT_LT(steps, 200);
  EXPECT_EQ(AuxIn.src, 0x22);
  EXPECT_EQ(AuxIn.cmd, 0x05);
}

// --- Monitor -----------------------------------------------------------------------

struct Monitor : LinkBoard {
  Monitor() {
    std::string out = Capture([] { Aux_Init(); });
    // Aux_Init opens the (absent) port; put a socket pair in its place.
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    // The base class's end of the old link is closed before peer is overwritten, or its descriptor
    // would be lost. One end of the new pair goes to the board and the other stays with the test,
    // so send and drain work as before.
    close(peer);
    Bsp_UartAttach(sv[0]);
    peer = sv[1];
    initOut = out;
  }
  // One call of the monitor; returns what it printed.
  std::string mon() {
    return Capture([] { Aux_Mon(); });
  }
  std::string initOut;
};

TEST(AuxMon, InitSetsTheMonitorState) {
  Monitor m;
  // Just the first line is compared; what follows it may depend on the port that could not be
  // opened.
  EXPECT_EQ(m.initOut.substr(0, 10), ">Aux_Init\n");
  EXPECT_EQ(AuxAisStatusUB, 0x01);
  EXPECT_EQ(AuxLastImageIdxUT, 999u);
  EXPECT_EQ(AuxInStateUT, 0u);
  EXPECT_EQ(AuxInParseTmrSt.callback, &AuxIn_ParseTimeout);
  EXPECT_EQ(AuxInParseTmrSt.period, 1000u);
  EXPECT_EQ(AuxInParseTmrSt.id, 0u);
  // The OR is zero only if all four flags are zero.
  EXPECT_EQ(AuxDbgB | AuxUsbConnectedB | AuxUsbLiveB | AuxTurboB, 0u);
}

TEST(AuxMon, ResetStateRestoresStartUpWithoutTouchingThePort) {
  LinkBoard board;
  const int port = BspUartFdSL;
  // A monitor mid-way: modes on, a packet half parsed, bytes in both rings.
  AuxDbgB = AuxUsbConnectedB = AuxUsbLiveB = AuxTurboB = 1;
  AuxAisStatusUB = 0x1F;
  AuxLastImageIdxUT = 4;
  AuxInStateUT = AUXIN_DATA;
  AuxInParseResetB = 1;
  // Moves the ring's indexes without writing data, which is enough to make the counts non-zero.
  AuxRing_Adj(AuxRxs, 5);
  AuxRing_Adj(AuxTxs, 3);
  StealthB = HaveTxSomB = 1;
  std::string out = Capture([] { Aux_ResetState(); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(BspUartFdSL, port);
  // An unchanged number does not prove an open port; fcntl fails with -1 on a closed descriptor,
  // so this shows that the reset left it open.
  EXPECT_NE(fcntl(port, F_GETFD), -1);
  EXPECT_EQ(AuxAisStatusUB, 0x01);
  EXPECT_EQ(AuxLastImageIdxUT, 999u);
  EXPECT_EQ(AuxInStateUT | AuxInParseResetB, 0u);
  EXPECT_EQ(AuxDbgB | AuxUsbConnectedB | AuxUsbLiveB | AuxTurboB, 0u);
  EXPECT_EQ(AuxSerial_RxGetCnt() + AuxSerial_TxGetCnt(), 0u);
  EXPECT_EQ(AuxRxs.pending | AuxTxs.pending | StealthB | HaveTxSomB, 0u);
  EXPECT_EQ(AuxInParseTmrSt.callback, &AuxIn_ParseTimeout);
  // The next packet is parsed from the start.
  board.send(Packet(0x20, 0xB4, 0x05));
  vtest::WaitDevice();
  Capture([] { Aux_Mon(); });
  EXPECT_EQ(Hex(board.drain()), "3B 04 B4 20 05 01 22");
}

struct ReplyCase {
  std::vector<uint8_t> request;
  const char *reply;
  const char *console;
};

TEST(AuxMon, RepliesOfTheCoreCommands) {
  // In a reply the two addresses change places: B4 becomes the source and the asker the
  // destination. The length and checksum are worked out anew: for command 05, 04 + B4 + 20 + 05 +
  // 01 is 0xDE, so the last byte is 0x22.
  const ReplyCase cases[] = {
      {{0x3B, 0x03, 0x20, 0xB4, 0xFE, 0x2B},
       "3B 07 B4 20 FE 01 02 34 1F D1",
       " STATUS: 01   PLATE: 00\n>  AuxIn_DoCmd: CMD_GET_VERSION\n"},
      {Packet(0x20, 0xB4, 0xFA), "3B 04 B4 20 FA FF 2F", " STATUS: 01   PLATE: 00\n"},
      {Packet(0x20, 0xB4, 0x00), "3B 04 B4 20 00 FF 29", " STATUS: 01   PLATE: 00\n"},
      {Packet(0x20, 0xB4, 0x91), "3B 05 B4 20 91 01 00 95", " STATUS: 01   PLATE: 00\n>  AuxIn_DoCmd: AIS_GETSTATUS\n"},
      {Packet(0x20, 0xB4, 0x05), "3B 04 B4 20 05 01 22", " STATUS: 01   PLATE: 00\n>  AuxIn_DoCmd: CMD_GET_MODEL\n"},
      {Packet(0x20, 0xB4, 0xF9, {1, 2, 3}), "3B 04 B4 20 F9 01 2E", " STATUS: 01   PLATE: 00\n"},
      {Packet(0x20, 0xB4, 0x93), "3B 05 B4 20 93 01 00 93", " STATUS: 01   PLATE: 00\n"},
      {Packet(0x20, 0xB4, 0x98), "3B 05 B4 20 98 01 00 8E", " STATUS: 01   PLATE: 00\n"},
      {Packet(0x20, 0xB4, 0xFB), "3B 05 B4 20 FB 01 00 2B", " STATUS: 01   PLATE: 00\n"},
      // The reply goes to whichever device asked.
      {Packet(0x42, 0xB4, 0x91), "3B 05 B4 42 91 01 00 73", " STATUS: 01   PLATE: 00\n>  AuxIn_DoCmd: AIS_GETSTATUS\n"},
  };
  for (const ReplyCase &c : cases) {
    Monitor m;
    m.send(c.request);
    vtest::WaitDevice();
    // A single call receives, parses and answers the packet. The status line is printed for any of
    // these commands, a command's own line for some of them.
    EXPECT_EQ(m.mon(), c.console) << Hex(c.request);
    EXPECT_EQ(Hex(m.drain()), c.reply);
    EXPECT_EQ(AuxInStateUT, 0u);
  }
}

TEST(AuxMon, ForeignAndCorruptPacketsGetNoReplyAndDoNotDisturbTheNext) {
  Monitor m;
  std::vector<uint8_t> bad = Packet(0x20, 0xB4, 0x91);
  // One flipped bit in the checksum leaves the header valid, so the packet is rejected at its last
  // byte.
  bad.back() ^= 1;
  for (const std::vector<uint8_t> &junk : {Packet(0x20, 0x30, 0x91, {1, 2}), bad}) {
    m.send(junk);
    vtest::WaitDevice();
    EXPECT_EQ(m.mon(), "");
    EXPECT_TRUE(m.drain(5).empty());
    // The same monitor goes on to a good packet, so a byte of the junk left over or a state not
    // reset would spoil this reply.
    m.send(Packet(0x20, 0xB4, 0x05));
    vtest::WaitDevice();
    m.mon();
    EXPECT_EQ(Hex(m.drain()), "3B 04 B4 20 05 01 22");
  }
}

TEST(AuxMon, OnePacketPerCallInOrder) {
  Monitor m;
  std::vector<uint8_t> two = Packet(0x20, 0xB4, 0x05);
  std::vector<uint8_t> second = Packet(0x21, 0xB4, 0x91);
  two.insert(two.end(), second.begin(), second.end());
  m.send(two);
  vtest::WaitDevice();
  // Both packets have arrived by now, yet one is answered; the second has to wait in the ring for
  // the next call.
  m.mon();
  EXPECT_EQ(Hex(m.drain()), "3B 04 B4 20 05 01 22");
  m.mon();
  EXPECT_EQ(Hex(m.drain()), "3B 05 B4 21 91 01 00 94");
}

TEST(AuxMon, NoiseIsDiscardedOneBytePerCall) {
  Monitor m;
  std::vector<uint8_t> bytes = {0x01, 0x02, 0x03};
  std::vector<uint8_t> p = Packet(0x20, 0xB4, 0x05);
  bytes.insert(bytes.end(), p.begin(), p.end());
  m.send(bytes);
  vtest::WaitDevice();
  // While hunting, a call gives up after one byte that is no start byte. Three noise bytes
  // therefore cost three silent calls, and the fourth handles the whole packet.
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(m.mon(), "");
    EXPECT_TRUE(m.drain(2).empty());
  }
  m.mon();
  EXPECT_EQ(Hex(m.drain()), "3B 04 B4 20 05 01 22");
}

TEST(AuxMon, LoneStartByteEndsInTheIdleTimeout) {
  Monitor m;
  m.send({0x3B});
  vtest::WaitDevice();
  // Once a start byte is taken, the call does not return to its caller until the packet ends or
  // the idle timer expires. The parser is then back to hunting, so the next packet is not read as
  // the rest of this one.
  EXPECT_EQ(m.mon(), "> AuxMon: IDLE TIMEOUT!\n");
  EXPECT_EQ(AuxInStateUT, 0u);
  m.send(Packet(0x20, 0xB4, 0x05));
  vtest::WaitDevice();
  m.mon();
  EXPECT_EQ(Hex(m.drain()), "3B 04 B4 20 05 01 22");
}

TEST(AuxMon, HeaderCarriesStatusAndPlateCountTakenBeforeTheCommand) {
  Monitor m;
  AuxAisStatusUB = 0x09;
  AisPlateCntUB = 0x10C;  // the low byte goes on the bus
  m.send(Packet(0x20, 0xB4, 0x91));
  vtest::WaitDevice();
  // 0x10C is 268: the console shows the full count in decimal, while the reply carries 0x0C.
  EXPECT_EQ(m.mon(), " STATUS: 09   PLATE: 268\n>  AuxIn_DoCmd: AIS_GETSTATUS\n");
  std::vector<uint8_t> reply = m.drain();
  // Start, length, two addresses and command fill bytes 0 to 4, so the status is at 5, the plate
  // count at 6 and the checksum at 7.
  ASSERT_EQ(reply.size(), 8u);
  EXPECT_EQ(reply[5], 0x09);
  EXPECT_EQ(reply[6], 0x0C);
}

}  // namespace
