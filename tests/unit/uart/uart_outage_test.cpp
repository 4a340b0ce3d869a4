// Board layer: the bus's port fails (hang-up, errors) and is opened again by
// itself, with one console line when it fails and one once it carries bytes
// again; a descriptor handed in from elsewhere is left alone.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <memory>

#include "Bsp/bsp.h"
#include "pty_pair.h"
#include "support.h"

using vtest::Capture;
using vtest::PtyPair;
using vtest::TempRoot;

namespace {

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Reads the port as the monitor does (a pass every millisecond or so) for
// `ms`; returns the bytes that came.
std::vector<uint8_t> Poll(int ms) {
  std::vector<uint8_t> got;
  for (long long until = NowMs() + ms; NowMs() < until;) {
    uint8_t buf[64];
    int n = Bsp_UartRead(buf, sizeof buf);
    if (n > 0) got.insert(got.end(), buf, buf + n);
  }
  return got;
}

struct OutageBoard {
  TempRoot root;
  std::string link;
  OutageBoard() {
    root.make("dev/");
    root.write("sys/class/gpio/gpio13/value", "");
    link = root.path() + "/dev/ttyS2";
  }
  ~OutageBoard() { Bsp_UartReset(); }
  void Point(const std::string &target) {
    unlink(link.c_str());
    EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0);
  }
};

TEST(BspUartOutage, HungUpPortIsReopenedWithOneLineEachWay) {
  OutageBoard b;
  auto first = std::make_unique<PtyPair>();
  b.Point(first->devicePath());
  ASSERT_EQ(Capture([] { Bsp_UartInit(2, 19200); }), ">Bsp_UartInit: Success\n");
  first->send({0x3B});
  std::string out = Capture([] { EXPECT_EQ(Poll(50), std::vector<uint8_t>{0x3B}); });
  EXPECT_EQ(out, "");

  // The pty goes away: the device's descriptor reads end of file for good.
  // For a second nothing can be opened in its place.
  first.reset();
  unlink(b.link.c_str());
  out = Capture([] { Poll(1000); });
  EXPECT_EQ(out, "ERR: serial port failed (hang-up): reopening it\n");
  EXPECT_EQ(BspUartFdSL, -1);

  // A new port under the same name: found within the retry period, and
  // announced once it carries a byte.
  PtyPair second;
  b.Point(second.devicePath());
  out = Capture([] { Poll(800); });
  EXPECT_EQ(out, "");
  ASSERT_GE(BspUartFdSL, 0);
  second.send({0x01, 0x02});
  std::vector<uint8_t> got;
  out = Capture([&] { got = Poll(50); });
  EXPECT_EQ(got, (std::vector<uint8_t>{0x01, 0x02}));
  EXPECT_EQ(out, "Serial port works again\n");
  // Writes go out on the new port.
  const uint8_t reply[3] = {0x3B, 0x03, 0xB4};
  EXPECT_EQ(Bsp_UartWrite(reply, 3), 3);
  EXPECT_EQ(second.drain(), (std::vector<uint8_t>{0x3B, 0x03, 0xB4}));
}

TEST(BspUartOutage, HandedInDescriptorIsNeverReopened) {
  OutageBoard b;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Bsp_UartAttach(sv[0]);
  close(sv[1]);
  const std::string out = Capture([] { Poll(700); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(BspUartFdSL, sv[0]);
}

}  // namespace

TEST(BspUartOutage, ResetEndsAnOutageAndLeavesNoPort) {
  OutageBoard b;
  auto first = std::make_unique<PtyPair>();
  b.Point(first->devicePath());
  ASSERT_EQ(Capture([] { Bsp_UartInit(2, 19200); }), ">Bsp_UartInit: Success\n");
  first.reset();
  EXPECT_EQ(Capture([] { Poll(100); }), "ERR: serial port failed (hang-up): reopening it\n");

  // A port under the name again, but the layer was reset meanwhile: it is
  // not the lost port's to reopen, and nothing is announced.
  Bsp_UartReset();
  PtyPair second;
  b.Point(second.devicePath());
  EXPECT_EQ(Capture([] { Poll(800); }), "");
  EXPECT_EQ(BspUartFdSL, -1);
  EXPECT_EQ(BspUartSt.state, BspUartState::kOk);

  // Opened by name again, it is a port like the first: no "works again".
  ASSERT_EQ(Capture([] { Bsp_UartInit(2, 19200); }), ">Bsp_UartInit: Success\n");
  second.send({0x3B});
  std::vector<uint8_t> got;
  EXPECT_EQ(Capture([&] { got = Poll(50); }), "");
  EXPECT_EQ(got, std::vector<uint8_t>{0x3B});
}
