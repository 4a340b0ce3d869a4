// transact_test.cpp - requests that only their own reply answers, the
// exclusive port, and the wait hook, against a pseudo-terminal whose master
// plays the device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cstdlib>
#include <thread>

#include "link/port.h"

using vlink::Bytes;
using vlink::Port;
using vlink::Status;

namespace {

class TransactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = ptsname(master_);
    auto opened = Port::Open(slave_, 19200, true);
    ASSERT_TRUE(opened) << opened.message();
    port_ = std::move(opened.value());
  }
  void TearDown() override {
    port_.Close();
    if (master_ >= 0) close(master_);
  }
  void DeviceSends(const Bytes &b) { ASSERT_EQ(write(master_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  // Waits until the requester's packet of `n` bytes has arrived.
  Bytes DeviceHears(size_t n) {
    Bytes out;
    while (out.size() < n) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) break;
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

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(TransactTest, OnlyTheReplyToTheRequestAnswersIt) {
  const Bytes real = vlink::EncodePacket(0xB4, 0x20, 0x91, {0x01, 0x00});
  // A bulk block that holds the bytes of a reply to 0x91 for 0x20: read as
  // loose packets it would answer the request with the wrong data.
  const Bytes lookalike = vlink::EncodePacket(0xB4, 0x20, 0x91, {0x55, 0x66});
  struct Case {
    const char *what;
    Bytes before;  // on the line after the request, ahead of the reply
    size_t notes;
  } cases[] = {
      {"a late reply to an earlier capture", vlink::EncodePacket(0xB4, 0x20, 0x90), 1},
      {"a reply for another requester", vlink::EncodePacket(0xB4, 0x21, 0x91, {0x01, 0x00}), 1},
      {"the right command from another address", vlink::EncodePacket(0xB5, 0x20, 0x91, {0x01, 0x00}), 1},
      {"a bulk packet nobody waits for", vlink::EncodeBulk(lookalike), 1},
      {"a late reply and its bulk packet",
       Cat({vlink::EncodePacket(0xB4, 0x20, 0x92, {0x09, 0x01}), vlink::EncodeBulk(lookalike)}), 2},
      {"noise", Bytes{0x00, 0x3C, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Left over from before the request: dropped unseen.
    DeviceSends(vlink::EncodePacket(0xB4, 0x20, 0x91, {0x77, 0x77}));
    usleep(20000);
    std::thread device([&] {
      DeviceHears(6);
      DeviceSends(Cat({c.before, real}));
    });
    std::vector<std::string> notes;
    auto r = port_.Transact(0x20, 0x91, {}, 2000, [&](const std::string &n) { notes.push_back(n); });
    device.join();
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(vlink::Hex(r->wire), vlink::Hex(real));
    ASSERT_EQ(notes.size(), c.notes + 1);
    EXPECT_EQ(notes[0], "dropped 8 bytes that waited on the port");
  }
}

TEST_F(TransactTest, SilenceAndNoiseAreToldApart) {
  size_t before = port_.bytesSeen();
  auto r = port_.Transact(0x20, 0x91, {}, 200);
  EXPECT_EQ(r.status(), Status::Timeout);
  EXPECT_NE(r.message().find("no reply within 200 ms"), std::string::npos) << r.message();
  EXPECT_EQ(port_.bytesSeen(), before) << "a silent line";
  std::thread device([&] {
    DeviceHears(6);
    DeviceSends({0xF0, 0x0F});  // what a line at the wrong speed may carry
  });
  r = port_.Transact(0x20, 0x91, {}, 300);
  device.join();
  EXPECT_EQ(r.status(), Status::Timeout);
  EXPECT_GT(port_.bytesSeen(), before);
}

TEST_F(TransactTest, AnExclusivePortIsBusyForOthersUntilClosed) {
  auto second = Port::Open(slave_, 19200, true);
  EXPECT_EQ(second.status(), Status::Busy) << second.message();
  EXPECT_NE(second.message().find("busy"), std::string::npos);
  port_.Close();
  auto third = Port::Open(slave_, 19200, true);
  EXPECT_TRUE(third) << third.message();
}

TEST_F(TransactTest, TheWaitHookRunsWhileWaiting) {
  int calls = 0;
  port_.SetWaitHook([&] { ++calls; }, 20);
  auto r = port_.Transact(0x20, 0x91, {}, 300);
  EXPECT_EQ(r.status(), Status::Timeout);
  EXPECT_GE(calls, 5);
  EXPECT_LE(calls, 16);
  port_.SetWaitHook(nullptr);
  calls = 0;
  port_.Transact(0x20, 0x91, {}, 100);
  EXPECT_EQ(calls, 0);
}

}  // namespace
