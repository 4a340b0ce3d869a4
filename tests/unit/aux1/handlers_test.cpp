// Command handlers of the monitor: capture, processing, plate, subframe,
// centre references and the maintenance commands, with stand-in scripts that
// log their calls in a temporary board.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Bsp/bsp.h"
#include "ais.h"
#include "aisstx.h"
#include "aux1.h"
#include "eeprom.h"
#include "link_board.h"
#include "pty_pair.h"

using vtest::Capture;
using vtest::Hex;
using vtest::LinkBoard;
using vtest::Packet;

namespace {

// Appends one line per call: the script's own name, a space and its arguments. A call without
// arguments therefore logs a trailing space, which is why expectations read "bootswap.sh \n".
const char *kLogger = "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> \"$VANTREL_ROOT/commands.log\"\n";

// Fixture for the tests below. The handlers keep their state in globals that outlive a test, so
// building a Board also resets them; a fresh one starts at status 01 with plate count 00.
struct Board : LinkBoard {
  std::string savedPath;
  Board() {
    savedPath = std::getenv("PATH");
    for (const char *s : {"etc/init.d/mount_to_host.sh", "etc/init.d/mount_to_local.sh", "home/root/setup_net.sh",
                          "home/root/bootswap.sh", "bin/killall", "bin/rmmod"})
      root.write(s, kLogger, true);
    // The capture program logs and leaves a frame file of the index after -n:
    // a capture counts only once a whole new frame is there.
    root.write("home/root/morlith",
               std::string(kLogger) +
                   "while [ $# -gt 0 ]; do [ \"$1\" = -n ] && n=$2; shift; done\n"
                   "head -c 2457600 /dev/zero > \"$VANTREL_ROOT/mnt/loop/image_$(printf %04d \"$n\").bin\"\n",
               true);
    // rm logs and then removes, inside the board only.
    root.write("bin/rm",
               "#!/bin/sh\necho \"rm $*\" >> \"$VANTREL_ROOT/commands.log\"\n"
               "case \"$1\" in \"$VANTREL_ROOT\"/*) exec /bin/rm -f \"$@\";; esac\n",
               true);
    // The folder must exist before a capture, because the morlith script redirects its frame into
    // it and a shell redirection creates no directories.
    root.make("mnt/loop/");
    // The board's bin comes first, so killall, rmmod and rm called by bare name reach the scripts,
    // while head and basename still come from the system. The rm script calls /bin/rm by its full
    // path and so does not start itself again.
    setenv("PATH", (root.path() + "/bin:" + savedPath).c_str(), 1);
    // Run under Capture only to keep its console text out of the test's output; the returned
    // string is dropped.
    Capture([] { Aux_ResetState(); });
    memset(&EepromConfigSt, 0, sizeof EepromConfigSt);
  }
  // Puts the old PATH back, so that the next Board does not search the bin of a root that belonged
  // to this one.
  ~Board() { setenv("PATH", savedPath.c_str(), 1); }

  // Sends a request, runs the monitor once, returns the console.
  std::string ask(const std::vector<uint8_t> &request) {
    send(request);
    vtest::WaitDevice();
    return Capture([] { Aux_Mon(); });
  }
  // The log once it holds `lines` lines (or after 5 s): the live preview's
  // capture program runs in the background and logs when it gets to it.
  std::string logOf(size_t lines) const {
    std::string l;
    for (int i = 0; i < 500; i++) {
      l = log();
      // Counts line ends, not text, so a line still being written does not count as logged.
      if (static_cast<size_t>(std::count(l.begin(), l.end(), '\n')) >= lines) break;
      usleep(10000);
    }
    // On a timeout the incomplete log is returned, so the caller's comparison fails and shows what
    // did arrive.
    return l;
  }
  std::string log() const {
    std::string l = root.read("commands.log");
    // Show the board's root as "ROOT" so expectations read like the board.
    for (size_t pos; (pos = l.find(root.path())) != std::string::npos;) l.replace(pos, root.path().size(), "ROOT");
    return l;
  }
};

// Cuts the data out of a reply: five bytes stand before it (3B, length, two addresses, command)
// and a checksum after it. For 3B 05 B4 20 92 01 02 92 this gives 01 02. A reply without data,
// such as 3B 03 B4 20 90 99, gives an empty vector, as does anything shorter than six bytes.
std::vector<uint8_t> Data(const std::vector<uint8_t> &reply) {
  if (reply.size() < 6) return {};
  return std::vector<uint8_t>(reply.begin() + 5, reply.end() - 1);
}

// The exposure is two bytes, high byte first, held to 22..1000 ms: 00 05 is 5 and becomes 22, 27
// 10 is 10000 and becomes 1000. The cases 00 16 (22) and 03 E9 (1001) sit at and just past the
// limits. A third byte is the image index, 0 when absent.
TEST(Capture, CommandLinesExposureClampsAndIndex) {
  struct Case {
    std::vector<uint8_t> data;
    int exposure;
    int index;
  } cases[] = {
      {{0x00, 0x05}, 22, 0}, {{0x03, 0xE8}, 1000, 0}, {{0x27, 0x10}, 1000, 0},
      {{0x00, 0x16}, 22, 0}, {{0x03, 0xE9}, 1000, 0}, {{0x00, 0x64, 0x07}, 100, 7},
  };
  for (const Case &c : cases) {
    Board b;
    // 0B has the captured bit (02) and the plate valid bit (08) set. The console shows this value
    // because the status line is printed before the command changes it.
    AuxAisStatusUB = 0x0B;
    std::string out = b.ask(Packet(0x20, 0xB4, 0x90, c.data));
    EXPECT_EQ(Hex(b.drain()), Hex(Packet(0xB4, 0x20, 0x90)).c_str());
    char expect[256];
    snprintf(expect, sizeof expect,
             " STATUS: 0B   PLATE: 00\n>  AuxIn_DoCmd: AIS_STARTCAPTURE\n     Exposure (ms): %d\n"
             "   Removing previous image...     Idx = %d\n",
             c.exposure, c.index);
    EXPECT_EQ(out, expect);
    // The order matters: the old frame of this index is removed before the capture program runs,
    // so a frame found afterwards must be a new one.
    snprintf(expect, sizeof expect, "rm ROOT/mnt/loop/image_%04d.bin\nmorlith -c 1 -p 1 -w 1 -n %d -e %d\n", c.index,
             c.index, c.exposure);
    EXPECT_EQ(b.log(), expect);
    EXPECT_EQ(AuxAisStatusUB, 0x03);  // captured set, plate valid cleared
    EXPECT_EQ(AuxLastImageIdxUT, static_cast<uint32_t>(c.index));
  }
}

// Spells the bytes out instead of using Packet, so the framing itself is checked. The length 06
// counts two addresses, the command and three data bytes; the checksum 2B brings the sum from the
// length onwards to 200 hex, whose low byte is zero.
TEST(Capture, OnTheWireAndInDebugMode) {
  Board b;
  b.ask({0x3B, 0x06, 0x20, 0xB4, 0x90, 0x00, 0x64, 0x07, 0x2B});
  EXPECT_EQ(Hex(b.drain()), "3B 03 B4 20 90 99");
  b.root.write("commands.log", "");
  // In debug mode the earlier frame is not removed and the command line has no -w 1. The exposure
  // 01 00 is 256.
  AuxDbgB = 1;
  std::string out = b.ask(Packet(0x20, 0xB4, 0x90, {0x01, 0x00, 0x03}));
  EXPECT_EQ(out.find("Removing"), std::string::npos);
  EXPECT_EQ(b.log(), "morlith -c 1 -p 1 -n 3 -e 256\n");
}

// One byte cannot hold the two-byte exposure. The refusal is the single data byte FF, and it comes
// before any command is run or status bit touched.
TEST(Capture, TooShortRequestIsRefusedAndChangesNothing) {
  Board b;
  AuxAisStatusUB = 0x0B;
  std::string out = b.ask(Packet(0x20, 0xB4, 0x90, {0x05}));
  EXPECT_EQ(Hex(Data(b.drain())), "FF");
  EXPECT_NE(out.find("ERR: request too short"), std::string::npos);
  EXPECT_EQ(b.log(), "");
  EXPECT_EQ(AuxAisStatusUB, 0x0B);
}

// Processing depends on the captured bit (02) and uses it up. Without it the request is answered
// but nothing is processed.
TEST(Process, NeedsACaptureAndRunsOncePerCapture) {
  Board b;
  std::string out = b.ask(Packet(0x20, 0xB4, 0x94, {6}));
  EXPECT_EQ(out, " STATUS: 01   PLATE: 00\n>  AuxIn_DoCmd: AIS_PROCESSIMAGE\n");
  EXPECT_EQ(Hex(Data(b.drain())), "01 00");
  // A missing frame: result 9, plate not valid, the earlier count kept.
  AuxAisStatusUB = 0x0B;
  AisPlateCntUB = 12;
  out = b.ask(Packet(0x20, 0xB4, 0x94, {6}));
  EXPECT_NE(out.find(">    Processing image 6\n"), std::string::npos);
  EXPECT_NE(out.find(">      Found 12 stars; Result 9\n> 3\n"), std::string::npos);
  EXPECT_EQ(Hex(Data(b.drain())), "01 0C");
  EXPECT_EQ(AuxAisStatusUB, 0x01);
  // The failed run took the status from 0B to 01, so the same request now finds no capture and
  // does no work.
  out = b.ask(Packet(0x20, 0xB4, 0x94, {6}));
  EXPECT_EQ(out.find("Processing"), std::string::npos);
}

// Seven data bytes select the QA form and fill box, radius, R1, R2, NMin, NMax and TMax in that
// order. The box starts at 99 so that the 10 can only have come from the request.
TEST(Process, QaFormStoresTheParametersAndUsesImageZero) {
  Board b;
  AuxAisStatusUB = 0x03;
  AisBoxUT = 99;
  std::string out = b.ask(Packet(0x20, 0xB4, 0x94, {10, 5, 20, 30, 2, 50, 200}));
  EXPECT_NE(out.find("    QA TEST!\n>    Processing image 0\n"), std::string::npos);
  EXPECT_EQ(AisQaTestB, 1u);
  uint32_t got[] = {AisBoxUT, AisRadiusUT, AisR1UT, AisR2UT, AisNMinUT, AisNMaxUT, AisTMaxUT};
  uint32_t want[] = {10, 5, 20, 30, 2, 50, 200};
  for (int i = 0; i < 7; i++) EXPECT_EQ(got[i], want[i]);
  // Two data bytes: plain form on image 0; the QA parameters stay.
  AuxAisStatusUB = 0x03;
  // The captured bit had to be set again above, as the QA run consumed it. With two bytes the 7 is
  // not taken as an index.
  out = b.ask(Packet(0x20, 0xB4, 0x94, {7, 7}));
  EXPECT_NE(out.find(">    Processing image 0\n"), std::string::npos);
  EXPECT_EQ(AisQaTestB, 0u);
  EXPECT_EQ(AisBoxUT, 10u);
}

TEST(Plate, SentOnlyWhileValid) {
  Board b;
  AisPlateCntUB = 2;
  std::string out = b.ask(Packet(0x20, 0xB4, 0x92));
  EXPECT_EQ(out, " STATUS: 01   PLATE: 02\n>  AuxIn_DoCmd: AIS_GETPLATELIST\n");
  EXPECT_EQ(Hex(b.drain()), "3B 05 B4 20 92 01 02 92");
  // 09 is the base status 01 plus plate valid (08). Only with that bit does a bulk packet follow
  // the ordinary reply; the count of 2 makes it 16 bytes long.
  AuxAisStatusUB = 0x09;
  out = b.ask(Packet(0x20, 0xB4, 0x92));
  EXPECT_NE(out.find("> AuxSerial_SendPktEx, len: 16\n"), std::string::npos);
  std::vector<uint8_t> wire = b.drain(300);
  // Eight bytes of reply, five of bulk header, 16 of payload and one closing byte. This is an
  // assert because the next line takes iterators up to byte 13.
  ASSERT_GE(wire.size(), 8u + 5u + 16u + 1u);
  // The bulk header is 3C and a four-byte length, high byte first.
  EXPECT_EQ(Hex({wire.begin() + 8, wire.begin() + 13}), "3C 00 00 00 10");
}

TEST(Progress, AnswersFFAndResultsTheFocusFigures) {
  Board b;
  b.ask(Packet(0x20, 0xB4, 0x95));
  EXPECT_EQ(Hex(Data(b.drain())), "01 FF");
  // Wider than a byte on purpose: the reply carries only the low byte of each figure, so 123 hex
  // arrives as 23, and 19 as 13 hex.
  AisR1ResultUT = 0x123;
  AisR2ResultUT = 19;
  std::string out = b.ask(Packet(0x20, 0xB4, 0x96));
  EXPECT_EQ(out, " STATUS: 01   PLATE: 00\n>  AuxIn_DoCmd: AIS_PROCESSIMAGERESULT\n");
  EXPECT_EQ(Hex(Data(b.drain())), "23 13");
  AisR1ResultUT = AisR2ResultUT = 0;
  out = b.ask(Packet(0x20, 0xB4, 0x99));
  EXPECT_EQ(out, " STATUS: 01   PLATE: 00\n>  AuxIn_DoCmd: !AIS_CCDGETIMAGEFULL\n");
  EXPECT_EQ(Hex(Data(b.drain())), "01 00");
}

// The request holds four 16-bit values, low byte first; the third is the width and the fourth the
// height. Width 100 is cut to 61, and 61 x 2 gives 122 pixels of two bytes, 244 in all, which is
// F4 in the bulk header.
TEST(Subframe, ClampsToSixtyOneAndSendsTheBlock) {
  Board b;
  std::vector<uint8_t> frame(AIS_FRAME_BYTES, 0);
  for (size_t i = 0; i < frame.size(); i += 2) frame[i] = static_cast<uint8_t>(i / 2);
  b.root.write("mnt/loop/image_0000.bin", std::string(frame.begin(), frame.end()));
  std::string out = b.ask(Packet(0x20, 0xB4, 0x97, {10, 0, 20, 0, 100, 0, 2, 0}));
  EXPECT_NE(out.find("    sizof buff 122"), std::string::npos);
  EXPECT_NE(out.find(">  ~AuxIn_DoCmd\n"), std::string::npos);
  EXPECT_NE(out.find("> AuxSerial_SendPktEx, len: 244\n"), std::string::npos);
  EXPECT_EQ(AisSubWvUW, 61);
  std::vector<uint8_t> wire = b.drain(300);
  ASSERT_GE(wire.size(), 8u + 5u);
  EXPECT_EQ(Hex({wire.begin() + 8, wire.begin() + 13}), "3C 00 00 00 F4");
  // Width 0: a bulk packet of length 0.
  out = b.ask(Packet(0x20, 0xB4, 0x97, {10, 0, 20, 0, 0, 0, 2, 0}));
  EXPECT_NE(out.find("> AuxSerial_SendPktEx, len: 0\n"), std::string::npos);
  wire = b.drain(300);
  // The bulk packet is still sent when empty: five header bytes and the closing byte, so a
  // receiver waiting for a block gets one.
  ASSERT_EQ(wire.size(), 8u + 6u);
  EXPECT_EQ(Hex({wire.begin() + 8, wire.end()}), "3C 00 00 00 00 00");
}

// Four of the eight bytes are present. The FF reply must be all that arrives, with no bulk packet
// behind it.
TEST(Subframe, TooShortRequestSendsNoBlock) {
  Board b;
  std::string out = b.ask(Packet(0x20, 0xB4, 0x97, {10, 0, 20, 0}));
  EXPECT_EQ(out.find("SendPktEx"), std::string::npos);
  EXPECT_EQ(Hex(b.drain(300)), Hex(Packet(0xB4, 0x20, 0x97, {0xFF})));
}

// --- Calibration and maintenance ---

struct CfgBoard : Board {
  // Board's constructor has already run, so the defaults are loaded into a zeroed record and under
  // this test's own root.
  CfgBoard() {
    Capture([] { Eeprom_Init(); });
  }
};

// Centres travel as signed 32-bit values, low byte first: 80 02 00 00 is 640, and four FF bytes
// are -1. The set has its index in the ninth byte, and the 5 sent there ends up as index 0.
TEST(CenterRef, GetAfterDefaultsAndSetReadBack) {
  CfgBoard b;
  std::string out = b.ask(Packet(0x20, 0xB4, 0x3F, {1}));
  EXPECT_EQ(out, " STATUS: 01   PLATE: 00\n>  AuxIn_DoCmd: AIS_GETCENTERREF\n>    Index = 1\nXcen = 640, Ycen = 480\n");
  EXPECT_EQ(Hex(Data(b.drain())), "80 02 00 00 E0 01 00 00");
  out = b.ask(Packet(0x20, 0xB4, 0x3E, {0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0, 0, 0, 5}));
  EXPECT_NE(out.find(">    Index = 0\nXcen = -1, Ycen = 16\n"), std::string::npos);
  EXPECT_EQ(Hex(Data(b.drain())), "01 00");
  b.ask(Packet(0x20, 0xB4, 0x3F, {0, 9}));  // two data bytes: index 0
  EXPECT_EQ(Hex(Data(b.drain())), "FF FF FF FF 10 00 00 00");
  // The file holds it: reload from disk.
  memset(&EepromConfigSt, 0, sizeof EepromConfigSt);
  // The record in memory was just cleared, so the -1 below can only come from the file.
  EXPECT_EQ(Capture([] { Eeprom_ConfigRead(0); }).find("File size"), 0u);
  EXPECT_EQ(EepromConfigSt.xcen[0], -1);
}

// A set equal to the stored record is not written and raises status bit 10 hex. The reply to that
// set still shows 01; the next status request shows 11, and the reset command 9F takes it back to
// 01.
TEST(CenterRef, RepeatSetsNotWrittenUntilReset) {
  CfgBoard b;
  std::vector<uint8_t> set = Packet(0x20, 0xB4, 0x3E, {1, 0, 0, 0, 2, 0, 0, 0});
  b.ask(set);
  b.drain();
  std::string out = b.ask(set);
  EXPECT_NE(out.find("Config file is same (was NOT written)..."), std::string::npos);
  EXPECT_EQ(Hex(Data(b.drain())), "01 00");  // the old status in this reply
  b.ask(Packet(0x20, 0xB4, 0x91));
  EXPECT_EQ(Hex(Data(b.drain())), "11 00");
  b.root.write("commands.log", "");
  out = b.ask(Packet(0x20, 0xB4, 0x9F));
  EXPECT_EQ(Hex(Data(b.drain())), "01 00");
  EXPECT_EQ(b.log(), "mount_to_local.sh \nkillall morlith\nrmmod g_ether\n");
  EXPECT_EQ(AuxAisStatusUB, 0x01);
}

// A set needs eight bytes for its two values. With three, the default 640 must survive, so nothing
// is stored from a partial request.
TEST(CenterRef, ShortSetIsRefusedAndTheRecordKept) {
  CfgBoard b;
  std::string out = b.ask(Packet(0x20, 0xB4, 0x3E, {1, 2, 3}));
  EXPECT_EQ(Hex(Data(b.drain())), "FF");
  EXPECT_EQ(EepromConfigSt.xcen[0], 640);
}

TEST(Maintenance, BootSwapRunsItsScriptBeforeTheReply) {
  Board b;
  std::string out = b.ask(Packet(0x20, 0xB4, 0x9E));
  EXPECT_EQ(out, " STATUS: 01   PLATE: 00\n> AuxIn_DoCmd: AIS_BOOTSWAP\n");
  // Read without waiting: the script has finished by the time Aux_Mon returns, unlike the live
  // preview's program.
  EXPECT_EQ(b.log(), "bootswap.sh \n");
  EXPECT_EQ(Hex(Data(b.drain())), "01 00");
}

// F4 without data asks for the flag and gets it back as one byte; with data it sets the flag and
// the reply is empty. Switching on cleans the image store twice, switching off once.
TEST(Maintenance, DebugQueryAndSetWithHouseCleaning) {
  Board b;
  b.ask(Packet(0x20, 0xB4, 0xF4));
  EXPECT_EQ(Hex(b.drain()), Hex(Packet(0xB4, 0x20, 0xF4, {0})));
  // One cleaning. The * appears literally because mnt/loop is empty here, and a shell leaves a
  // pattern that matches nothing as it stands.
  const std::string clean = "mount_to_host.sh \nrm ROOT/mnt/loop/*\nmount_to_local.sh \n";
  std::string out = b.ask(Packet(0x20, 0xB4, 0xF4, {1}));
  EXPECT_EQ(b.log(), clean + clean);
  EXPECT_NE(out.find(">    set state: 1\nCleaning house...\nDone...\nCleaning house...\nDone...\n"), std::string::npos);
  EXPECT_EQ(Hex(b.drain()), Hex(Packet(0xB4, 0x20, 0xF4)));
  // A flag of 2 still reads as on.
  b.ask(Packet(0x20, 0xB4, 0xF4, {2}));
  b.drain();
  b.ask(Packet(0x20, 0xB4, 0xF4));
  EXPECT_EQ(Hex(Data(b.drain())), "01");
  b.root.write("commands.log", "");
  b.ask(Packet(0x20, 0xB4, 0xF4, {0}));
  EXPECT_EQ(b.log(), clean);
}

// The preview and the USB store exclude each other, so switching one on first undoes the other.
// The log order shows this, and the two flags confirm it.
TEST(Maintenance, LiveAndUsbSwitchEachOtherOff) {
  Board b;
  b.ask(Packet(0x20, 0xB4, 0xF5, {1}));
  EXPECT_EQ(b.logOf(2), "setup_net.sh \nmorlith -c 9999 -p 1 -e 1000\n");
  EXPECT_EQ(Hex(Data(b.drain())), "01");
  b.root.write("commands.log", "");
  // The optional exposure is high byte first: 01 F4 is 500. Without it the preview uses 1000, and
  // unlike a capture it takes 0 unclamped, as the last switch-on shows.
  b.ask(Packet(0x20, 0xB4, 0xF5, {1, 0x01, 0xF4}));
  EXPECT_EQ(b.logOf(2), "setup_net.sh \nmorlith -c 9999 -p 1 -e 500\n");
  // Empties the line, so that the query's reply below is the only packet Data gets to cut.
  b.drain();
  b.ask(Packet(0x20, 0xB4, 0xF5));
  EXPECT_EQ(Hex(Data(b.drain())), "01");
  // USB on while live: the preview stops first, then the store goes to the host.
  b.root.write("commands.log", "");
  b.ask(Packet(0x20, 0xB4, 0xF6, {1}));
  EXPECT_EQ(b.log(), "killall morlith\nrmmod g_ether\nmount_to_host.sh \n");
  EXPECT_EQ(Hex(b.drain()), Hex(Packet(0xB4, 0x20, 0xF6)));
  EXPECT_EQ(AuxUsbLiveB, 0u);
  b.ask(Packet(0x20, 0xB4, 0xF6));
  EXPECT_EQ(Hex(Data(b.drain())), "01");
  // Live while the host has the store: it is taken back first.
  b.root.write("commands.log", "");
  b.ask(Packet(0x20, 0xB4, 0xF5, {1, 0x00, 0x00}));
  EXPECT_EQ(b.logOf(3), "mount_to_local.sh \nsetup_net.sh \nmorlith -c 9999 -p 1 -e 0\n");
  EXPECT_EQ(AuxUsbConnectedB, 0u);
  b.drain();
  b.ask(Packet(0x20, 0xB4, 0xF5, {0}));
  b.drain();
}

TEST(Maintenance, TurboReopensThePortAtTheNewSpeed) {
  Board b;
  vtest::PtyPair pty;
  b.root.make("dev/");
  // The port layer opens dev/ttyS2 under the root, so the link to the pseudo-terminal must be in
  // place before Bsp_UartInit.
  ASSERT_EQ(symlink(pty.devicePath().c_str(), (b.root.path() + "/dev/ttyS2").c_str()), 0);
  Capture([] { Bsp_UartInit(2, 19200); });
  // Only the value 1 selects 230400; 2 and 0 both give 19200. The values alternate so that each
  // request really changes the speed.
  struct Case {
    uint8_t value;
    speed_t speed;
    uint32_t turbo;
  } cases[] = {{1, B230400, 1}, {2, B19200, 0}, {1, B230400, 1}, {0, B19200, 0}};
  for (const Case &c : cases) {
    std::vector<uint8_t> req = Packet(0x20, 0xB4, 0xF7, {c.value});
    pty.send(req);
    vtest::WaitDevice();
    std::string out = Capture([] { Aux_Mon(); });
    EXPECT_EQ(out, " STATUS: 01   PLATE: 00\n>Bsp_UartInit: Success\n");
    termios tio;
    // Uses the port layer's current descriptor, since the command opens the port again.
    ASSERT_EQ(tcgetattr(BspUartFdSL, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), c.speed);
    EXPECT_EQ(AuxTurboB, c.turbo);
    EXPECT_EQ(Hex(pty.drain()), Hex(Packet(0xB4, 0x20, 0xF7, {1, 0})));
  }
  // Without its data byte the line stays as it is.
  pty.send(Packet(0x20, 0xB4, 0xF7));
  vtest::WaitDevice();
  std::string out = Capture([] { Aux_Mon(); });
  // No Bsp_UartInit line is printed, so the port was not reopened.
  EXPECT_EQ(out, " STATUS: 01   PLATE: 00\n");
  // After four reopenings the count would be higher if a replaced descriptor had been left open.
  EXPECT_EQ(vtest::OpenDescriptorsOf(pty.devicePath()), 2);
}

}  // namespace
