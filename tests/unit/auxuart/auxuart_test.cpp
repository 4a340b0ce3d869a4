// AUX link: ring arithmetic, the receive path, framing and checksums, the
// start-byte escape of bulk packets and the bus-line handshake.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <atomic>
#include <climits>
#include <cstring>
#include <thread>

#include "Bsp/bsp.h"
#include "auxuart.h"
#include "link_board.h"

using vtest::Capture;
using vtest::Hex;
using vtest::LinkBoard;

namespace {

// With equal indices the `full` flag alone tells 128 bytes from none. Adding moves the write index
// and removing moves the read index: 100 + 28 wraps to 0, which is also the read index, so the
// ring is full. Taking one byte clears the flag, and taking the other 127 brings the indices
// together again as empty.
TEST(AuxRing, EmptyAndFullBothHaveEqualIndices) {
  AuxRing r{};
  EXPECT_EQ(AuxRing_Count(r), 0u);
  AuxRing_Adj(r, 100);
  EXPECT_EQ(AuxRing_Count(r), 100u);
  EXPECT_EQ(r.pending, 1);
  AuxRing_Adj(r, 28);  // exactly fills it
  EXPECT_EQ(r.wr, r.rd);
  EXPECT_EQ(r.full, 1);
  EXPECT_EQ(AuxRing_Count(r), 128u);
  AuxRing_Adj(r, -1);
  EXPECT_EQ(r.full, 0);
  EXPECT_EQ(AuxRing_Count(r), 127u);
  AuxRing_Adj(r, -127);
  EXPECT_EQ(r.wr, r.rd);
  EXPECT_EQ(r.pending, 0);
  EXPECT_EQ(AuxRing_Count(r), 0u);
}

TEST(AuxRing, WrapsModulo128AndClampsOverAndUnderflow) {
  // The first row wraps 120 + 10 = 130 to 2. In the third, 10 bytes are held and 118 are free, so
  // 200 is cut to 118 and the write index lands on 10, the read index. In the fourth, removing 50
  // stops at the 10 held.
  struct Case {
    uint8_t rd, wr;
    int adj;
    unsigned count;
    uint8_t newRd, newWr, full, pending;
  } cases[] = {
      {120, 120, 10, 10, 120, 2, 0, 1},  // add across the end
      {120, 2, -9, 1, 1, 2, 0, 1},       // remove across the end
      {10, 20, 200, 128, 10, 10, 1, 1},  // more than the room: full
      {10, 20, -50, 0, 20, 20, 0, 0},    // more than held: empty
      {5, 5, 0, 0, 5, 5, 0, 0},          // nothing
  };
  for (const Case &c : cases) {
    AuxRing r{};
    r.rd = c.rd;
    r.wr = c.wr;
    // The indices are planted without AuxRing_Adj, so the flag has to be set to match. `full`
    // stays 0, which makes the row with 5 and 5 an empty ring.
    r.pending = (c.rd != c.wr);
    AuxRing_Adj(r, c.adj);
    EXPECT_EQ(AuxRing_Count(r), c.count) << int(c.rd) << "/" << int(c.wr) << " " << c.adj;
    EXPECT_EQ(r.rd, c.newRd);
    EXPECT_EQ(r.wr, c.newWr);
    EXPECT_EQ(r.full, c.full);
    EXPECT_EQ(r.pending, c.pending);
  }
}

TEST(AuxRx, RecvAllFillsTheRingInStretchesAndStopsWhenFull) {
  LinkBoard board;
  // Equal indices with `full` clear mean empty. The free space is then 28 bytes up to the end of
  // the buffer and 100 from its beginning, so one receive has to fill both stretches.
  AuxRxs.rd = AuxRxs.wr = 100;  // the free stretch wraps
  std::vector<uint8_t> bytes(200);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i);
  board.send(bytes);
  vtest::WaitDevice();
  AuxSerial_RxRecvAll();
  EXPECT_EQ(AuxSerial_RxGetCnt(), 128u);
  EXPECT_EQ(AuxRxs.full, 1);
  // Reading the bytes checks their order across the wrap and also makes the room that the second
  // receive needs for the remaining 72.
  for (int i = 0; i < 128; i++) ASSERT_EQ(AuxSerial_RxByteGet(), i);
  AuxSerial_RxRecvAll();  // the rest waited in the port
  EXPECT_EQ(AuxSerial_RxGetCnt(), 72u);
  EXPECT_EQ(AuxSerial_RxByteGet(), 128);
}

TEST(AuxRx, PortErrorAddsNothing) {
  LinkBoard board;
  close(board.peer);  // the peer is gone: reads end at once
  // The system may give the closed number out again, so it must not be kept as the peer.
  board.peer = -1;
  AuxSerial_RxRecvAll();
  EXPECT_EQ(AuxSerial_RxGetCnt(), 0u);
  Bsp_UartAttach(-1);
  AuxSerial_RxRecvAll();
  EXPECT_EQ(AuxSerial_RxGetCnt(), 0u);
}

// Builds a packet sent by this device. The length is taken as given and should be three more than
// the number of data bytes, which must fit the packet's data array. The checksum stays 0 until
// AuxSerial_SendPkt fills it in.
AuxPacket Reply(uint8_t len, uint8_t dst, uint8_t cmd, std::vector<uint8_t> data) {
  AuxPacket p{};
  p.len = len;
  p.src = 0xB4;
  p.dst = dst;
  p.cmd = cmd;
  for (size_t i = 0; i < data.size(); i++) p.data[i] = data[i];
  return p;
}

TEST(AuxTx, NormalPacketIsFramedAndNeverEscaped) {
  LinkBoard board;
  AuxPacket p = Reply(5, 0x20, 0x91, {0x01, 0x00});
  AuxSerial_SendPkt(&p);
  EXPECT_EQ(Hex(board.drain()), "3B 05 B4 20 91 01 00 95");
  EXPECT_EQ(p.csum, 0x95);
  // Start bytes inside a normal packet go out as they are.
  AuxPacket q = Reply(6, 0x3B, 0x3B, {0x3B, 0x01, 0x3B});
  AuxSerial_SendPkt(&q);
  auto out = board.drain();
  // The checksum is left out of the comparison. The pair 3B 01 in the data would be escaped in a
  // bulk packet but passes unchanged here.
  EXPECT_EQ(Hex(std::vector<uint8_t>(out.begin(), out.end() - 1)), "3B 06 B4 3B 3B 3B 01 3B");
  EXPECT_EQ(AuxSerial_TxGetCnt(), 0u);
}

struct BulkCase {
  std::vector<uint8_t> block;
  const char *wire;
  long sent;
};

TEST(AuxTx, BulkPacketEscapeAndChecksum) {
  // After a start byte 3B, the bytes 02 02 are inserted when the next byte is below 3 or above 15,
  // so 3B 01 is escaped and 3B 05 is not. The byte behind an escape does not open a new check,
  // which is why the third case has 3B 3B in the middle. Neither the leading 3C nor the escape
  // bytes enter the checksum: 02+3B+01 = 3E gives C2. `sent` does count them: 6 + 2 + 2 = 10.
  const BulkCase cases[] = {
      {{0x3B, 0x01}, "3C 00 00 00 02 3B 02 02 01 C2", 10},
      {{0x3B, 0x05}, "3C 00 00 00 02 3B 05 BE", 8},
      {{0x3B, 0x3B, 0x3B, 0x01}, "3C 00 00 00 04 3B 02 02 3B 3B 02 02 01 4A", 14},
      // A start byte as the last data byte puts the checksum behind the escape.
      {{0x10, 0x3B}, "3C 00 00 00 02 10 3B 02 02 B3", 10},
      {{}, "3C 00 00 00 00 00", 6},
  };
  for (const BulkCase &c : cases) {
    LinkBoard board;
    AuxPacketEx d{static_cast<uint32_t>(c.block.size()), c.block.data(), 0};
    std::string out = Capture([&] { AuxSerial_SendPktEx(&d); });
    EXPECT_EQ(Hex(board.drain()), c.wire);
    char expect[256];
    snprintf(expect, sizeof expect,
             "> AuxSerial_SendPktEx, len: %zu\n>      SOM:\n>      BODY:\n>      DATA:\n>      CSUM:\n"
             "SendPktEx sent %ld bytes\n",
             c.block.size(), c.sent);
    EXPECT_EQ(out, expect);
    EXPECT_EQ(StealthB, 0u);
  }
}

TEST(AuxTx, BulkLengthIsBigEndianAndLongBlocksPassTheRingIntact) {
  LinkBoard board;
  std::vector<uint8_t> block(800);
  // The step of 13 runs through all byte values, so start bytes do occur, at 142, 398 and 654. The
  // byte after each is 0x48, above 15, so all three are escaped.
  for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<uint8_t>(i * 13 + 5);
  AuxPacketEx d{800, block.data(), 0};
  std::vector<uint8_t> wire;
  std::thread reader([&] { wire = board.drain(400); });
  Capture([&] { AuxSerial_SendPktEx(&d); });
  // `wire` is written by the reader thread and may be looked at only after the join.
  reader.join();
  ASSERT_GE(wire.size(), 806u);
  EXPECT_EQ(Hex({wire.begin(), wire.begin() + 5}), "3C 00 00 03 20");
  // Undo the escape and compare.
  std::vector<uint8_t> body;
  bool som = false;
  for (size_t i = 1; i < wire.size(); i++) {
    if (som) {
      som = false;
      if (wire[i] == 0x02 && i + 2 < wire.size() && wire[i + 1] == 0x02 && (wire[i + 2] < 3 || wire[i + 2] > 15)) {
        // Together with the loop's own increment this passes over both escape bytes.
        i += 1;
        continue;
      }
    } else if (wire[i] == 0x3B) {
      som = true;
    }
    body.push_back(wire[i]);
  }
  // Four length bytes, 800 data bytes and the checksum; the leading 3C was skipped.
  ASSERT_EQ(body.size(), 805u);
  EXPECT_EQ(std::vector<uint8_t>(body.begin() + 4, body.end() - 1), block);
  uint8_t sum = 0;
  for (uint8_t b : body) sum = static_cast<uint8_t>(sum + b);
  EXPECT_EQ(sum, 0);
}

TEST(AuxTx, The128thPutFlushesTheWholeRing) {
  LinkBoard board;
  // A put does not send by itself until the ring is full, so a shorter packet needs
  // AuxSerial_TxSendAll to go out.
  for (int i = 0; i < 127; i++) AuxSerial_TxBytePut(static_cast<uint8_t>(i));
  EXPECT_TRUE(board.drain(5).empty());
  EXPECT_EQ(AuxSerial_TxGetCnt(), 127u);
  AuxSerial_TxBytePut(127);
  EXPECT_EQ(AuxSerial_TxGetCnt(), 0u);
  auto out = board.drain();
  ASSERT_EQ(out.size(), 128u);
  for (size_t i = 0; i < 128; i++) EXPECT_EQ(out[i], i);
}

TEST(AuxTx, FlushOfAFailingPortEndsAndEmptiesTheRing) {
  LinkBoard board;
  close(board.peer);
  board.peer = -1;
  for (int i = 0; i < 10; i++) AuxSerial_TxBytePut(static_cast<uint8_t>(i));
  AuxSerial_TxSendAll();
  // Bytes that cannot be written are dropped; keeping them would leave the flush waiting for a
  // port that never takes them.
  EXPECT_EQ(AuxSerial_TxGetCnt(), 0u);
  EXPECT_EQ(GlobalCountUL, 0u);
}

TEST(AuxTx, ResetClearsStorageIndicesAndFlags) {
  LinkBoard board;
  for (int i = 0; i < 5; i++) AuxSerial_TxBytePut(0xAA);
  AuxSerial_ResetTxBuff();
  EXPECT_EQ(AuxSerial_TxGetCnt(), 0u);
  for (uint8_t b : AuxTxs.buf) ASSERT_EQ(b, 0);
  EXPECT_EQ(AuxTxs.pending, 0);
  // The reset discards the five waiting bytes instead of sending them.
  EXPECT_TRUE(board.drain(5).empty());
}

// Watches the close-after-write events of the two output lines, in order.
struct LineWatch {
  int fd;
  int w12, w13;
  explicit LineWatch(const vtest::TempRoot &root) {
    // Non-blocking, so that events() finds the end of the queue by a failed read instead of
    // waiting for more.
    fd = inotify_init1(IN_NONBLOCK);
    // The directories are watched rather than the files, because events carry a file name only for
    // a watched directory. They must exist before the watch is created.
    w12 = inotify_add_watch(fd, (root.path() + "/sys/class/gpio/gpio12").c_str(), IN_CLOSE_WRITE);
    w13 = inotify_add_watch(fd, (root.path() + "/sys/class/gpio/gpio13").c_str(), IN_CLOSE_WRITE);
  }
  ~LineWatch() { close(fd); }
  // Reading takes the events out of the queue, so a second call returns just the newer ones. The
  // test relies on this when it joins the two results.
  std::string events() const {
    std::string s;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      for (char *p = buf; p < buf + n;) {
        auto *e = reinterpret_cast<inotify_event *>(p);
        if (e->len && std::strcmp(e->name, "value") == 0) s += (e->wd == w12) ? "12 " : "13 ";
        // Records vary in length because the name follows the fixed part.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return s;
  }
};

TEST(AuxTx, LinesGoLowBeforeTheFirstByteAndHighAfterThePause) {
  for (bool bulk : {false, true}) {
    // The reader looks at the lines when the first byte arrives; on a loaded
    // machine (or under emulation) it may wake only after the closing pause,
    // when the lines are high again. Such a look proves nothing either way
    // and is repeated; any look that shows a wrong order fails at once.
    bool conclusive = false;
    for (int attempt = 0; attempt < 10 && !conclusive; attempt++) {
      LinkBoard board;
      LineWatch watch(board.root);
      std::string atFirstByte;
      std::thread reader([&] {
        pollfd p{board.peer, POLLIN, 0};
        // The 5 s limit lets the reader finish, and the join return, even if no byte arrives.
        poll(&p, 1, 5000);
        atFirstByte = watch.events();
      });
      uint8_t block[3] = {1, 2, 3};
      AuxPacketEx d{3, block, 0};
      AuxPacket p = Reply(5, 0x20, 0x91, {0x01, 0x00});
      Capture([&] {
        if (bulk)
          AuxSerial_SendPktEx(&d);
        else
          AuxSerial_SendPkt(&p);
      });
      reader.join();
      std::string after = watch.events();
      // Normal: 13 then 12 low; bulk: 12 then 13. High again: 13 then 12.
      const std::string low = bulk ? "12 13 " : "13 12 ";
      // Holds for late looks as well: however the events are split between the two reads, the
      // complete order must be right.
      EXPECT_EQ(atFirstByte + after, low + "13 12 ");
      // Both lines low is six characters. Fewer means that at most one line had been written when
      // the byte was there; more means that the look came too late.
      if (atFirstByte.size() < low.size()) {
        ADD_FAILURE() << "a byte arrived before both lines were low: " << atFirstByte;
      } else if (atFirstByte == low) {
        conclusive = true;
      }
      EXPECT_EQ(board.root.read("sys/class/gpio/gpio12/value"), "01");
      EXPECT_EQ(board.root.read("sys/class/gpio/gpio13/value"), "01");
    }
    EXPECT_TRUE(conclusive) << "never saw the bytes while the lines were low";
  }
}

TEST(AuxTx, SendWaitsForLineSevenAndGoesOnWhenItCannotBeRead) {
  LinkBoard board;
  board.root.write("sys/class/gpio/gpio7/value", "0");
  std::atomic<bool> sent{false};
  AuxPacket p = Reply(5, 0x20, 0x91, {0x01, 0x00});
  // The send blocks while line seven reads 0, so it needs a thread of its own.
  std::thread sender([&] {
    AuxSerial_SendPkt(&p);
    sent = true;
  });
  usleep(50000);
  // An ASSERT here could leave the test with the thread still running, and destroying a joinable
  // thread ends the program.
  EXPECT_FALSE(sent.load());  // bus held
  EXPECT_TRUE(board.drain(5).empty());
  // The line has to be released before the join, which would otherwise wait for a sender that is
  // still held.
  board.root.write("sys/class/gpio/gpio7/value", "garbage");  // neither 0 nor 1: free
  sender.join();
  EXPECT_EQ(Hex(board.drain()), "3B 05 B4 20 91 01 00 95");
  // No value file at all: the send does not hang.
  unlink((board.root.path() + "/sys/class/gpio/gpio7/value").c_str());
  AuxPacket q = Reply(5, 0x20, 0x91, {0x01, 0x00});
  std::string out = Capture([&] { AuxSerial_SendPkt(&q); });
  EXPECT_EQ(Hex(board.drain()), "3B 05 B4 20 91 01 00 95");
  EXPECT_EQ(out, "   >  returned 9\n");
}

}  // namespace
