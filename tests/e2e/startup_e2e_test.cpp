// startup_e2e_test.cpp - the device's start-up on a fresh board, and the
// board it runs on.
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e_common.h"

namespace e2e {
namespace {

using StartUp = BoardCase;

// Index of the first line at or after `from` that matches `re`, or -1.
long FindLine(const std::vector<std::string> &lines, size_t from, const std::regex &re) {
  for (size_t i = from; i < lines.size(); ++i)
    if (std::regex_match(lines[i], re)) return static_cast<long>(i);
  return -1;
}

TEST_F(StartUp, ConsoleLinesComeInOrder) {
  std::vector<std::string> lines = board_.ConsoleLines();
  ASSERT_GE(lines.size(), 4u) << board_.Console();
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(VantrelAccy App: '[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} )"
                                                    R"([0-2][0-9]:[0-5][0-9]:[0-5][0-9]')")))
      << lines[0];
  EXPECT_EQ(lines[1].rfind("uid=", 0), 0u) << lines[1];
  // The free-space report has no line end of its own.
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(([0-9]+\.[0-9]{2} Mb)?>Bsp_Init)"))) << lines[2];
  const char *order[] = {R"(>Aux_Init)", R"(>Bsp_UartInit: Success)", R"(EEPROM Initializing\.\.\.)",
                         R"( STATUS: 01   PLATE: 00)", R"(>  AuxIn_DoCmd: AIS_GETSTATUS)"};
  size_t at = 3;
  for (const char *re : order) {
    long i = FindLine(lines, at, std::regex(re));
    ASSERT_GE(i, 0) << "no line " << re << " after line " << at << " in\n" << board_.Console();
    at = static_cast<size_t>(i) + 1;
  }
  EXPECT_EQ(board_.Console().find("ERR: "), std::string::npos) << board_.Console();
}

TEST_F(StartUp, MountsTheImageStoreAndTakesTheFirstCapture) {
  std::vector<std::string> cmds = board_.CommandLines();
  auto local = std::find(cmds.begin(), cmds.end(), "/etc/init.d/mount_to_local.sh");
  auto capture = std::find(cmds.begin(), cmds.end(), "/home/root/morlith -c 1 -p 1 -w 1 -n 6 -e 1000");
  ASSERT_NE(local, cmds.end()) << board_.ReadFile("commands.log");
  ASSERT_NE(capture, cmds.end()) << board_.ReadFile("commands.log");
  EXPECT_LT(local - cmds.begin(), capture - cmds.begin());
  if (access((board_.BinDir() + "/morlith").c_str(), X_OK) == 0) {
    struct stat st;
    ASSERT_EQ(stat((board_.root() + "/mnt/loop/image_0006.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(AIS_FRAME_BYTES));
  }
  EXPECT_TRUE(board_.Exists("home/root/vantrel.eep"));
}

TEST_F(StartUp, BoardLayout) {
  // Both ends of the line are pseudo-terminal slaves.
  char buf[256];
  for (const char *link : {"dev/ttyS2", "host-tty"}) {
    ssize_t n = readlink((board_.root() + "/" + link).c_str(), buf, sizeof buf - 1);
    ASSERT_GT(n, 0) << link;
    buf[n] = '\0';
    EXPECT_EQ(std::string(buf).rfind("/dev/pts/", 0), 0u) << link << " -> " << buf;
  }
  EXPECT_EQ(board_.ReadFile("sys/class/gpio/gpio7/value"), "1\n");
  // The device exported its three lines and left 12 and 13 high at rest.
  std::string exported = board_.ReadFile("sys/class/gpio/export");
  EXPECT_EQ(exported, "12713");
  for (const char *line : {"12", "13"}) {
    std::string v = board_.ReadFile(std::string("sys/class/gpio/gpio") + line + "/value");
    ASSERT_FALSE(v.empty()) << line;
    EXPECT_EQ(v.back(), '1') << "gpio" << line << " history " << v;
    EXPECT_EQ(board_.ReadFile(std::string("sys/class/gpio/gpio") + line + "/direction"), "out");
  }
  EXPECT_EQ(board_.ReadFile("sys/class/gpio/gpio7/direction"), "in");
  for (const char *script : {"home/root/morlith", "home/root/setup_net.sh", "home/root/bootswap.sh",
                             "etc/init.d/mount_to_host.sh", "etc/init.d/mount_to_local.sh", "bin/killall",
                             "bin/rmmod", "bin/rm"}) {
    EXPECT_EQ(access((board_.root() + "/" + script).c_str(), X_OK), 0) << script;
  }
  EXPECT_EQ(std::stol(board_.ReadFile("sim.pid")), static_cast<long>(board_.SimPid()));
}

// A board under a long path with spaces and quotes in it.
class AwkwardPath : public BoardCase {
 protected:
  board::BoardOptions Options() override {
    board::BoardOptions o = BuildBoard();
    o.subdir = "a dir with spaces/it's \"quoted\" $HOME `x`/" + std::string(120, 'L') + "/" + std::string(100, 'M');
    return o;
  }
};

TEST_F(AwkwardPath, TheDeviceWorksAndItsCommandsStayInsideTheBoard) {
  ExpectExactly({0x3B, 0x03, 0x20, 0xB4, 0xFE, 0x2B}, {0x3B, 0x07, 0xB4, 0x20, 0xFE, 0x01, 0x02, 0x34, 0x1F, 0xD1});
  EXPECT_TRUE(board_.WaitForCommand("/home/root/morlith -c 1 -p 1 -w 1 -n 6 -e 1000", 100))
      << board_.ReadFile("commands.log");
  EXPECT_TRUE(board_.Exists("home/root/vantrel.eep"));
  EXPECT_EQ(board_.ReadFile("sys/class/gpio/export"), "12713");
  if (access((board_.BinDir() + "/morlith").c_str(), X_OK) == 0) {
    EXPECT_TRUE(board_.Exists("mnt/loop/image_0006.bin"));
  }
}

}  // namespace
}  // namespace e2e
