// startup_e2e_test.cpp - the device's start-up on a fresh board, and the
// board it runs on.
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <fstream>

#include "e2e_common.h"

namespace e2e {
namespace {

using StartUp = BoardCase;

// Index of the first line at or after `from` equal to `want`, or -1.
long FindLine(const std::vector<std::string> &lines, size_t from, const std::string &want) {
  // Lines are compared whole, so one with extra text around `want` is passed over. A `from` at or
  // past the end gives -1.
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i] == want) return static_cast<long>(i);
  return -1;
}

// `s` against a shape: '#' a digit, '?' a digit or a space, '@' an upper-case
// and '%' a lower-case letter, anything else itself.
bool HasShape(const std::string &s, const std::string &shape) {
  // Equal lengths come first: the loop below uses one index for both strings. The shape "?#" takes
  // " 7" as well as "17", but not "7".
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // The ctype functions are undefined for negative values, which a plain char above 0x7F can
    // have.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (shape[i]) {
      case '#':
        if (!isdigit(c)) return false;
        break;
      case '?':
        if (!isdigit(c) && c != ' ') return false;
        break;
      case '@':
        if (!isupper(c)) return false;
        break;
      case '%':
        if (!islower(c)) return false;
        break;
      default:
        if (s[i] != shape[i]) return false;
    }
  }
  return true;
}

// "1234.56 Mb": the free-space report, which has no line end of its own.
bool IsFreeSpace(const std::string &s) {
  // In "1234.56 Mb" the dot is at 4, the size is 4 + 6 = 10 and " Mb" starts at 4 + 3 = 7. The
  // size test stands before compare(), which throws when its start lies beyond the end of the
  // string.
  const size_t dot = s.find('.');
  if (dot == std::string::npos || dot == 0 || s.size() != dot + 6 || s.compare(dot + 3, 3, " Mb") != 0) return false;
  // Covers the whole part and the two decimals. Only the first dot is skipped, so "1.2.50 Mb"
  // cannot pass.
  for (size_t i = 0; i < dot + 3; ++i)
    if (i != dot && !isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

TEST_F(StartUp, ConsoleLinesComeInOrder) {
  std::vector<std::string> lines = board_.ConsoleLines();
  // An assertion, because lines[0] to lines[2] are read without further checks.
  ASSERT_GE(lines.size(), 4u) << board_.Console();
  EXPECT_TRUE(HasShape(lines[0], "VantrelAccy App: '@%% ?# #### ##:##:##'")) << lines[0];
  EXPECT_EQ(lines[1].rfind("uid=", 0), 0u) << lines[1];
  const std::string bsp = ">Bsp_Init";
  // Without this guard the subtraction below would wrap around on a line shorter than ">Bsp_Init".
  ASSERT_GE(lines[2].size(), bsp.size()) << lines[2];
  EXPECT_EQ(lines[2].substr(lines[2].size() - bsp.size()), bsp) << lines[2];
  // The free-space report ends without a line break, so it runs into the next message, as in
  // "1234.56 Mb>Bsp_Init". What stands before the marker must be that report or nothing.
  const std::string freeSpace = lines[2].substr(0, lines[2].size() - bsp.size());
  EXPECT_TRUE(freeSpace.empty() || IsFreeSpace(freeSpace)) << lines[2];
  const char *order[] = {">Aux_Init", ">Bsp_UartInit: Success", "EEPROM Initializing...", " STATUS: 01   PLATE: 00",
                         ">  AuxIn_DoCmd: AIS_GETSTATUS"};
  // The first three lines are checked above. Each match moves `at` just past itself, so the
  // messages must come in this order, while other lines may stand between them.
  size_t at = 3;
  for (const char *want : order) {
    long i = FindLine(lines, at, want);
    ASSERT_GE(i, 0) << "no line \"" << want << "\" after line " << at << " in\n" << board_.Console();
    at = static_cast<size_t>(i) + 1;
  }
  EXPECT_EQ(board_.Console().find("ERR: "), std::string::npos) << board_.Console();
}

TEST_F(StartUp, MountsTheImageStoreAndTakesTheFirstCapture) {
  std::vector<std::string> cmds = board_.CommandLines();
  auto local = std::find(cmds.begin(), cmds.end(), "/etc/init.d/mount_to_local.sh");
  auto capture = std::find(cmds.begin(), cmds.end(), "/home/root/morlith -c 1 -p 1 -w 1 -n 6 -e 1000");
  // Both must be found before they are compared: a missing capture would be cmds.end(), which lies
  // behind the mount and would satisfy the order check.
  ASSERT_NE(local, cmds.end()) << board_.ReadFile("commands.log");
  ASSERT_NE(capture, cmds.end()) << board_.ReadFile("commands.log");
  EXPECT_LT(local - cmds.begin(), capture - cmds.begin());
  // The frame file is looked for only where the capture program was built; elsewhere the logged
  // command has to do.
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
    // readlink() adds no terminating zero, so one byte of the buffer is kept back for it.
    ssize_t n = readlink((board_.root() + "/" + link).c_str(), buf, sizeof buf - 1);
    ASSERT_GT(n, 0) << link;
    buf[n] = '\0';
    EXPECT_EQ(std::string(buf).rfind("/dev/pts/", 0), 0u) << link << " -> " << buf;
  }
  EXPECT_EQ(board_.ReadFile("sys/class/gpio/gpio7/value"), "1\n");
  // The device exported its three lines and left 12 and 13 high at rest.
  std::string exported = board_.ReadFile("sys/class/gpio/export");
  // The numbers written to this file pile up without separators: 12, then 7, then 13.
  EXPECT_EQ(exported, "12713");
  for (const char *line : {"12", "13"}) {
    std::string v = board_.ReadFile(std::string("sys/class/gpio/gpio") + line + "/value");
    ASSERT_FALSE(v.empty()) << line;
    // The value file keeps every level written, so its last character is the level at rest.
    EXPECT_EQ(v.back(), '1') << "gpio" << line << " history " << v;
    EXPECT_EQ(board_.ReadFile(std::string("sys/class/gpio/gpio") + line + "/direction"), "out");
  }
  EXPECT_EQ(board_.ReadFile("sys/class/gpio/gpio7/direction"), "in");
  for (const char *script :
       {"home/root/morlith", "home/root/setup_net.sh", "home/root/bootswap.sh", "etc/init.d/mount_to_host.sh",
        "etc/init.d/mount_to_local.sh", "bin/killall", "bin/rmmod", "bin/rm"}) {
    EXPECT_EQ(access((board_.root() + "/" + script).c_str(), X_OK), 0) << script;
  }
  EXPECT_EQ(std::stol(board_.ReadFile("sim.pid")), static_cast<long>(board_.SimPid()));
}

// A board under a long path with spaces and quotes in it.
class AwkwardPath : public BoardCase {
 protected:
  board::BoardOptions Options() override {
    board::BoardOptions o = BuildBoard();
    // Spaces, both kinds of quotes, $HOME and backticks would each be split or expanded by a shell
    // if a command used the path unquoted.
    o.subdir = "a dir with spaces/it's \"quoted\" $HOME `x`/" + std::string(120, 'L') + "/" + std::string(100, 'M');
    return o;
  }
};

TEST_F(AwkwardPath, TheDeviceWorksAndItsCommandsStayInsideTheBoard) {
  ExpectExactly(kVersionRequest, kVersionReply);
  EXPECT_TRUE(board_.WaitForCommand("/home/root/morlith -c 1 -p 1 -w 1 -n 6 -e 1000", 100))
      << board_.ReadFile("commands.log");
  EXPECT_TRUE(board_.Exists("home/root/vantrel.eep"));
  EXPECT_EQ(board_.ReadFile("sys/class/gpio/export"), "12713");
  if (access((board_.BinDir() + "/morlith").c_str(), X_OK) == 0) {
    EXPECT_TRUE(board_.Exists("mnt/loop/image_0006.bin"));
  }
}

// Line 7 low: the device may not send until it rises.
class BusBusy : public BoardCase {
 protected:
  board::BoardOptions Options() override {
    board::BoardOptions o = BuildBoard();
    o.simArgs = {"--gpio7", "0"};
    // The device sends nothing while the line is low, so the board is brought up without waiting
    // for it.
    o.waitForDevice = false;
    return o;
  }
};

TEST_F(BusBusy, RepliesWaitForLineSevenToRise) {
  // The silence below proves something only if the line really is low.
  ASSERT_EQ(board_.ReadFile("sys/class/gpio/gpio7/value"), "0\n");
  // The length 03 counts 20, B4 and FE. The last byte brings the sum to zero: 03 + 20 + B4 + FE =
  // 1D5, and D5 + 2B = 100, whose low byte is 00.
  ASSERT_TRUE(board_.Write({0x3B, 0x03, 0x20, 0xB4, 0xFE, 0x2B}));
  ExpectSilence(1500);
  { std::ofstream(board_.root() + "/sys/class/gpio/gpio7/value", std::ios::trunc) << "1\n"; }
  // The request sent before the line rose is answered now, without being repeated. The reply has
  // the two addresses swapped and length 07 for B4 to 1F; its sum is 22F, and 2F + D1 = 100.
  auto got = board_.Read(10, 20000);
  EXPECT_EQ(vlink::Hex(got.value()), "3B 07 B4 20 FE 01 02 34 1F D1") << got.message();
}

}  // namespace
}  // namespace e2e
