// Serial layer: opening at a rate, the raw settings, short reads, complete
// writes, and the board layer's hold of one descriptor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>

#include "Bsp/bsp.h"
#include "Bsp/uart.h"
#include "pty_pair.h"
#include "support.h"

using vtest::Capture;
using vtest::PtyPair;
using vtest::TempRoot;

namespace {

// A board root whose dev/ttyS2 is the device end of a fresh pty.
struct PortBoard {
  TempRoot root;
  PtyPair pty;
  PortBoard() {
    root.make("dev/");
    EXPECT_EQ(symlink(pty.devicePath().c_str(), (root.path() + "/dev/ttyS2").c_str()), 0);
    root.write("sys/class/gpio/gpio13/value", "");
  }
};

TEST(Uart, RateTableSelectsTheMatchingConstant) {
  struct Case {
    uint32_t rate;
    speed_t speed;
  } cases[] = {{0, B0}, {50, B50}, {1200, B1200}, {19200, B19200}, {115200, B115200}, {230400, B230400}};
  PortBoard board;
  for (const Case &c : cases) {
    int fd = initSerial(2, c.rate);
    ASSERT_GE(fd, 0) << c.rate;
    termios tio;
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(cfgetispeed(&tio), c.speed) << c.rate;
    EXPECT_EQ(cfgetospeed(&tio), c.speed) << c.rate;
    if (c.rate == 19200) {
      EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
      EXPECT_TRUE(tio.c_cflag & CREAD);
      EXPECT_TRUE(tio.c_cflag & CLOCAL);
      EXPECT_FALSE(tio.c_cflag & PARENB);
      EXPECT_FALSE(tio.c_lflag & (ICANON | ECHO | ISIG));
      EXPECT_FALSE(tio.c_oflag & OPOST);
      EXPECT_EQ(tio.c_cc[VMIN], 0);
      EXPECT_EQ(tio.c_cc[VTIME], 0);
    }
    close(fd);
  }
}

TEST(Uart, UnknownRateIsRefusedWithTheDescriptorClosed) {
  PortBoard board;
  int before = vtest::OpenDescriptorsOf(board.pty.devicePath());
  errno = 0;
  EXPECT_EQ(initSerial(2, 14400), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(vtest::OpenDescriptorsOf(board.pty.devicePath()), before);
}

TEST(Uart, MissingPortFails) {
  TempRoot root;
  EXPECT_EQ(initSerial(2, 19200), -1);
  EXPECT_EQ(initSerial(7, 19200), -1);
}

TEST(Uart, ReadAvailableReturnsWhatIsThereOrNothingAfterAShortWait) {
  PortBoard board;
  int fd = initSerial(2, 19200);
  ASSERT_GE(fd, 0);
  uint8_t buf[100];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(serialReadAvailable(fd, buf, 100), 0);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::microseconds(900));
  board.pty.send({1, 2, 3, 4, 5});
  usleep(20000);
  EXPECT_EQ(serialReadAvailable(fd, buf, 100), 5);
  EXPECT_EQ(buf[4], 5);
  close(fd);
  // No port: nothing to wait on, nothing read.
  EXPECT_EQ(serialReadAvailable(-1, buf, 100), 0);
}

TEST(Uart, WriteIsCompleteAndNeverBlocksWithoutAPort) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::vector<uint8_t> data(5000);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(serialWrite(sv[0], data.data(), static_cast<int>(data.size()), SERIAL_NO_TIMEOUT), 5000);
  std::vector<uint8_t> got(5000);
  size_t have = 0;
  while (have < got.size()) {
    ssize_t n = read(sv[1], got.data() + have, got.size() - have);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, data);
  // A peer that has gone: the write fails with a negative count, it does not
  // hang and does not count the bytes as written.
  close(sv[1]);
  signal(SIGPIPE, SIG_IGN);
  EXPECT_LT(serialWrite(sv[0], data.data(), 10, SERIAL_NO_TIMEOUT), 0);
  close(sv[0]);
  EXPECT_LT(serialWrite(-1, data.data(), 10, SERIAL_NO_TIMEOUT), 0);
  EXPECT_LT(serialWriteAvailable(-1, data.data(), 10), 0);
}

TEST(Uart, ReadWithLimitCollectsUntilTheTimeout) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  uint8_t msg[3] = {9, 8, 7};
  ASSERT_EQ(write(sv[1], msg, 3), 3);
  uint8_t buf[10];
  EXPECT_EQ(serialRead(sv[0], buf, 10, 20000), 3);
  EXPECT_EQ(buf[2], 7);
  close(sv[0]);
  close(sv[1]);
}

TEST(BspUart, OpenTwiceHoldsOneDescriptor) {
  PortBoard board;
  std::string out = Capture([] { EXPECT_EQ(Bsp_UartInit(2, 19200), 1); });
  EXPECT_EQ(out, ">Bsp_UartInit: Success\n");
  EXPECT_EQ(Bsp_UartInit(2, 230400), 1);
  // Ours (kept alive by the pair) plus exactly one of the board layer.
  EXPECT_EQ(vtest::OpenDescriptorsOf(board.pty.devicePath()), 2);
  termios tio;
  ASSERT_EQ(tcgetattr(BspUartFdSL, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B230400));
  // Line 13 is driven high at every open.
  EXPECT_EQ(board.root.read("sys/class/gpio/gpio13/value"), "11");
  Bsp_UartAttach(-1);
}

TEST(BspUart, FailedOpenPrintsOnlyThePrefix) {
  TempRoot root;
  std::string out = Capture([] { EXPECT_EQ(Bsp_UartInit(2, 19200), 0); });
  EXPECT_EQ(out, ">Bsp_UartInit:    >  returned 7\n");
  EXPECT_EQ(BspUartFdSL, -1);
  uint8_t buf[4];
  EXPECT_EQ(Bsp_UartRead(buf, 4), 0);
  EXPECT_LT(Bsp_UartWrite(buf, 4), 0);
}

}  // namespace
