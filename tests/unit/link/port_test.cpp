// port_test.cpp - the requester's port against a pseudo-terminal whose
// master plays the device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <cstdlib>
#include <thread>

#include "link/port.h"

using vlink::Bytes;
using vlink::Port;
using vlink::Status;

namespace {

// Gives each test a new pseudo-terminal with an open Port on the slave side. The test itself acts
// as the device through the master.
class PortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // O_NOCTTY keeps the terminal from becoming the controlling one of the test process.
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    // Access has to be granted and the slave unlocked before Port::Open can open it.
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    // ptsname returns a buffer that later calls may overwrite; the string keeps a copy.
    slave_ = ptsname(master_);
    auto opened = Port::Open(slave_, 19200);
    ASSERT_TRUE(opened) << opened.message();
    port_ = std::move(opened.value());
  }
  void TearDown() override {
    port_.Close();
    // Negative when the master could not be opened or when a test has already closed it.
    if (master_ >= 0) close(master_);
  }

  // The device side: bytes onto the line, and what the requester sent.
  void DeviceSends(const Bytes &b) { ASSERT_EQ(write(master_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  // Returns what arrived, which can be less than n after a second of silence or more than n from
  // the last read. A missing request thus fails the comparison instead of hanging the test.
  Bytes DeviceHears(size_t n) {
    Bytes out;
    while (out.size() < n) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) break;
      uint8_t buf[256];
      ssize_t k = read(master_, buf, sizeof buf);
      if (k <= 0) break;
      out.insert(out.end(), buf, buf + k);
    }
    return out;
  }

  int master_ = -1;
  std::string slave_;
  Port port_;
};

TEST_F(PortTest, RequestSendsTheFramedPacketAndTakesTheReply) {
  const Bytes reply{0x3B, 0x07, 0xB4, 0x20, 0xFE, 0x01, 0x02, 0x34, 0x1F, 0xD1};
  DeviceSends(reply);  // already waiting: the reply is read after the send
  // The reply is already queued, so Request must not discard waiting input before it sends;
  // otherwise this call would run into its timeout.
  auto r = port_.Request(0x20, 0xFE, {}, 1000);
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(r->data, (Bytes{0x01, 0x02, 0x34, 0x1F}));
  EXPECT_EQ(r->wire, reply);
  EXPECT_EQ(DeviceHears(6), (Bytes{0x3B, 0x03, 0x20, 0xB4, 0xFE, 0x2B}));
}

TEST_F(PortTest, RepliesForOtherAddressesAndNoiseAreSkipped) {
  Bytes line{0x00, 0x55};
  // Valid in itself, so it can be passed over only because of its address 21.
  Bytes other = vlink::EncodePacket(0xB4, 0x21, 0x91, {0x01, 0x00});
  // Its data differs from the other packet's, so mixing up the two would show.
  Bytes mine = vlink::EncodePacket(0xB4, 0x20, 0x91, {0x03, 0x00});
  line.insert(line.end(), other.begin(), other.end());
  line.insert(line.end(), mine.begin(), mine.end());
  DeviceSends(line);
  auto r = port_.ReceiveReply(0x20, 1000);
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(r->wire, mine);
}

TEST_F(PortTest, AReplyArrivingInPiecesIsAssembled) {
  DeviceSends({0x3B, 0x05, 0xB4});
  std::thread later([this] {
    usleep(100000);
    // Comes 100 ms after the first piece, so the port has to keep an unfinished packet across
    // several waits.
    DeviceSends({0x20, 0x91, 0x01, 0x00, 0x95});
  });
  auto r = port_.ReceiveReply(0x20, 2000);
  // Joined before the assertion, because a failed ASSERT leaves the function and destroying a
  // thread that is still joinable ends the program.
  later.join();
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(r->data, (Bytes{0x01, 0x00}));
}

TEST_F(PortTest, BadChecksumTimeoutAndWrongCommandAreErrors) {
  DeviceSends({0x3B, 0x05, 0xB4, 0x20, 0x91, 0x01, 0x00, 0x94});
  auto bad = port_.ReceiveReply(0x20, 500);
  EXPECT_EQ(bad.status(), Status::BadChecksum);
  // The message quotes the complete packet in hex, the wrong checksum included.
  EXPECT_NE(bad.message().find("3B 05 B4 20 91 01 00 94"), std::string::npos) << bad.message();

  long long t0 = vlink::NowMs();
  // Timing out here also shows that the bad packet was consumed and is not reported a second time.
  auto none = port_.ReceiveReply(0x20, 200);
  EXPECT_EQ(none.status(), Status::Timeout);
  // Leaves 10 ms of slack below the 200 asked for.
  EXPECT_GE(vlink::NowMs() - t0, 190);

  // Correctly framed and addressed, but it answers command 05 and not FE. Request compares the
  // command; ReceiveReply is not given one to compare.
  DeviceSends(vlink::EncodePacket(0xB4, 0x20, 0x05, {0x01}));
  auto wrong = port_.Request(0x20, 0xFE, {}, 500);
  EXPECT_EQ(wrong.status(), Status::BadFrame) << wrong.message();
}

TEST_F(PortTest, ReplyAndBulkPacketInOneRead) {
  Bytes line = vlink::EncodePacket(0xB4, 0x20, 0x92, {0x09, 0x01});
  // Holds 3B before 41, before 02 and at the end, where the checksum 84 follows, so the escape is
  // needed three times.
  Bytes block{0x00, 0x00, 0x3B, 0x41, 0x3B, 0x02, 0x80, 0x3B};
  Bytes bulk = vlink::EncodeBulk(block);
  line.insert(line.end(), bulk.begin(), bulk.end());
  DeviceSends(line);
  auto r = port_.ReceiveReply(0x20, 1000);
  ASSERT_TRUE(r) << r.message();
  // The reply and the bulk packet may arrive in a single read. Bytes behind the reply must stay in
  // the port, or this call would find nothing.
  auto b = port_.ReceiveBulk(1000);
  ASSERT_TRUE(b) << b.message();
  EXPECT_EQ(b.value(), block);
}

TEST_F(PortTest, BulkErrorsAreReported) {
  Bytes bulk = vlink::EncodeBulk({0x01, 0x02});
  // Turns the checksum FB into FA without bringing a 3B into play.
  bulk.back() ^= 0x01;
  DeviceSends(bulk);
  EXPECT_EQ(port_.ReceiveBulk(500).status(), Status::BadChecksum);
  // The 3B ends the length field, so the escape is checked there too and not only in the data.
  DeviceSends({0x3C, 0x00, 0x00, 0x00, 0x3B, 0x40});  // 3B then 40 unescaped
  EXPECT_EQ(port_.ReceiveBulk(500).status(), Status::BadFrame);
  // Announces four data bytes and sends one, so three and the checksum never come.
  DeviceSends({0x3C, 0x00, 0x00, 0x00, 0x04, 0x01});
  auto part = port_.ReceiveBulk(200);
  EXPECT_EQ(part.status(), Status::Timeout);
}

TEST_F(PortTest, RawReadReturnsWhatCameBeforeTheTimeout) {
  DeviceSends({0x01, 0x02, 0x03});
  auto r = port_.Read(5, 200);
  EXPECT_EQ(r.status(), Status::Timeout);
  // The bytes received so far can be read from the result even though its status is an error.
  EXPECT_EQ(r.value(), (Bytes{0x01, 0x02, 0x03}));
  DeviceSends({0x04, 0x05});
  // Silence after some data ends this call with success, whereas Read above treats missing bytes
  // as a timeout.
  auto q = port_.ReadUntilQuiet(100, 1000);
  ASSERT_TRUE(q) << q.message();
  EXPECT_EQ(q.value(), (Bytes{0x04, 0x05}));
}

TEST_F(PortTest, SetBaudChangesTheLineSpeed) {
  ASSERT_TRUE(port_.SetBaud(230400));
  // Line settings belong to the terminal and not to a descriptor, so a second open sees what port_
  // has set.
  int fd = open(slave_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios t;
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B230400));
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B230400));
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON), 0u);  // raw: nothing echoed back
  close(fd);
  EXPECT_EQ(port_.SetBaud(14400).status(), Status::BadArgument);
  // A refused speed leaves both the port and the value it reports at the last accepted one.
  EXPECT_EQ(port_.baud(), 230400u);
}

TEST_F(PortTest, NobodyAtTheOtherEndIsAnAbsentDevice) {
  close(master_);
  // Keeps TearDown from closing the same descriptor number again.
  master_ = -1;
  auto r = port_.ReceiveReply(0x20, 1000);
  // Closing the master hangs up the slave, and this must be told apart from a device that is there
  // but silent, which gives Timeout.
  EXPECT_EQ(r.status(), Status::DeviceAbsent) << r.message();
}

TEST(PortOpen, MissingPortAndUnsupportedSpeed) {
  auto missing = Port::Open("/nonexistent/host-tty", 19200);
  EXPECT_EQ(missing.status(), Status::DeviceAbsent);
  EXPECT_NE(missing.message().find("/nonexistent/host-tty"), std::string::npos);
  // /dev/null is no terminal either, so getting BadArgument shows that the speed is judged before
  // the terminal settings are tried.
  auto speed = Port::Open("/dev/null", 12345);
  EXPECT_EQ(speed.status(), Status::BadArgument);
  // The speed is supported and the path opens, so what fails is treating it as a terminal.
  auto notatty = Port::Open("/dev/null", 19200);
  EXPECT_EQ(notatty.status(), Status::IoError);
}

}  // namespace
