// config_e2e_test.cpp - calibration and maintenance over the bus: the centre
// references and their file across a restart, the status bit of an unchanged
// store, reset, debug mode, the two USB modes and the line speed.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <fstream>

#include "auxwire.h"
#include "e2e_common.h"

namespace e2e {
namespace {

using vlink::EncodePacket;
using vlink::Hex;
using vlink::Packet;

const char kEep[] = "home/root/vantrel.eep";

// One cleaning run in its exact order: the store goes to the host, the files under /mnt/loop are
// removed, then the store is taken back. DebugQueryAndSetCleanHouse repeats this list once or
// twice and compares it whole.
const std::vector<std::string> kHouseCleaning{"/etc/init.d/mount_to_host.sh", "rm /mnt/loop/*",
                                              "/etc/init.d/mount_to_local.sh"};

// Gives the four bytes low byte first, with negative values in two's complement: 12345 (0x3039)
// becomes 39 30 00 00 and -1 becomes FF FF FF FF.
Bytes LE32(int32_t v) {
  Bytes b(4);
  AuxPutLE32s(b.data(), v);
  return b;
}

// Reads b[at] to b[at + 3] with no bounds check, so the caller needs at least at + 4 bytes. For
// the checksum at offset 28 that means a file of 32 bytes or more.
uint32_t GetLE32(const Bytes &b, size_t at) { return AuxGetLE32(&b[at]); }

// The record's checksum: minus the sum of byte[i] * ((i % 4) + 1) over
// bytes 0 to 27, modulo 2^32.
uint32_t RecordChecksum(const Bytes &file) {
  // Unsigned arithmetic gives the wrap modulo 2^32. For the default record the stamp adds 229 +
  // 102 + 3 + 4 = 338, the three X values 3 * 132 = 396 and the three Y values 3 * 226 = 678. The
  // sum is 1412 (0x584), so the result is 0xFFFFFA7C, stored as 7C FA FF FF.
  uint32_t s = 0;
  for (size_t i = 0; i < 28; ++i) s += uint32_t{file[i]} * uint32_t((i % 4) + 1);
  return 0u - s;
}

// A whole configuration file: version stamp, X and Y of the three centre
// references, the checksum as the device leaves it, then 32 bytes of FF.
Bytes ConfigFile(const int32_t x[3], const int32_t y[3]) {
  Bytes f{0xE5, 0x33, 0x01, 0x01};
  // The three X values come first and the three Y values after them, not in pairs: X of index i
  // sits at offset 4 + 4 * i and Y at 16 + 4 * i, so index 1 uses offsets 8 and 20.
  for (int i = 0; i < 3; ++i) f = Cat({f, LE32(x[i])});
  for (int i = 0; i < 3; ++i) f = Cat({f, LE32(y[i])});
  // f holds 28 bytes here. The four zero bytes appended for the call lie behind byte 27 and so do
  // not enter the sum.
  f = Cat({f, LE32(int32_t(RecordChecksum(Cat({f, Bytes(4)}))))});
  f.resize(64, 0xFF);
  return f;
}

// The line speed the device end of the line is set to; 0 when unknown.
unsigned DeviceBaud(const std::string &root) {
  // The speed belongs to the terminal, not to a descriptor, so a second open sees what the device
  // program has set. O_NOCTTY keeps the line from becoming the test's controlling terminal, and
  // O_NONBLOCK keeps open from waiting for a carrier.
  int fd = open((root + "/dev/ttyS2").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return 0;
  termios tio;
  const bool ok = tcgetattr(fd, &tio) == 0;
  // Closed before the result is looked at, so that the early return below does not leak the
  // descriptor.
  close(fd);
  if (!ok || cfgetispeed(&tio) != cfgetospeed(&tio)) return 0;
  // The B constants are codes rather than portable numbers, so they are translated before a test
  // compares them with a baud rate.
  switch (cfgetospeed(&tio)) {
    case B19200:
      return 19200;
    case B38400:
      return 38400;
    case B115200:
      return 115200;
    case B230400:
      return 230400;
    default:
      return 0;
  }
}

// /proc/PID/cmdline as words.
std::vector<std::string> CmdLine(pid_t pid) {
  // The kernel ends each argument with a NUL byte, hence the NUL delimiter below. If the process
  // is gone the open fails and the list comes back empty, which a caller can treat as "not there
  // yet".
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> words;
  for (std::string w; std::getline(in, w, '\0');) words.push_back(w);
  return words;
}

class Maint : public BoardCase {
 protected:
  // The reply's wire bytes, for a comparison with EncodePacket.
  std::string AskWire(uint8_t cmd, const Bytes &data = {}, int timeoutMs = 5000) {
    return Hex(Ask(cmd, data, timeoutMs).wire);
  }
  static std::string Reply(uint8_t cmd, const Bytes &data = {}) {
    return Hex(EncodePacket(AUX_ADDR_VANTREL, kAskSrc, cmd, data));
  }
  Bytes EepFile() const {
    std::string s = board_.ReadFile(kEep);
    return Bytes(s.begin(), s.end());
  }
  std::string ConsoleFrom(size_t from) const { return board_.Console().substr(from); }
  // Live streaming captures of this board, once one has shown up.
  std::vector<pid_t> Streaming(int timeoutMs = 3000) {
    std::vector<pid_t> pids;
    for (long long until = vlink::NowMs() + timeoutMs; vlink::NowMs() < until; usleep(10000))
      if (!(pids = PidFiles(board_.root(), "morlith")).empty()) break;
    return pids;
  }
  // CMD_LIVE on (answered with the status byte); returns once its streaming
  // capture has been started.
  void LiveOn(const Bytes &data, unsigned exposure, uint8_t status = AIS_STATUS_READY) {
    const size_t mark = board_.CommandLines().size();
    EXPECT_EQ(AskWire(CMD_LIVE, data), Reply(CMD_LIVE, {status}));
    EXPECT_TRUE(board_.WaitForCommand("/home/root/morlith -c 9999 -p 1 -e " + std::to_string(exposure), 3000, mark))
        << board_.ReadFile("commands.log");
  }
};

const int32_t kDefX[3] = {640, 640, 640};
const int32_t kDefY[3] = {480, 480, 480};

// --- Centre references ----------------------------------------------------------

TEST_F(Maint, FreshDefaultRecordInTheFileAndOnTheBus) {
  EXPECT_EQ(AskWire(AIS_GETCENTERREF, {0x01}),
            Reply(AIS_GETCENTERREF, {0x80, 0x02, 0x00, 0x00, 0xE0, 0x01, 0x00, 0x00}));
  const Bytes file = EepFile();
  // Spelled out byte by byte instead of built with ConfigFile, so that a mistake in the helper or
  // in RecordChecksum cannot hide itself.
  Bytes want{0xE5, 0x33, 0x01, 0x01};
  for (int i = 0; i < 3; ++i) want = Cat({want, {0x80, 0x02, 0x00, 0x00}});
  for (int i = 0; i < 3; ++i) want = Cat({want, {0xE0, 0x01, 0x00, 0x00}});
  want = Cat({want, {0x7C, 0xFA, 0xFF, 0xFF}, Bytes(32, 0xFF)});
  EXPECT_EQ(Hex(file), Hex(want));
  // The helper the other tests lean on agrees with those bytes.
  EXPECT_EQ(Hex(ConfigFile(kDefX, kDefY)), Hex(want));
}

TEST_F(Maint, NegativeXIsStoredAndSurvivesARestart) {
  size_t from = board_.Console().size();
  // X = -1, Y = 12345, index 1.
  EXPECT_EQ(AskWire(AIS_SETCENTERREF, {0xFF, 0xFF, 0xFF, 0xFF, 0x39, 0x30, 0x00, 0x00, 0x01}),
            Reply(AIS_SETCENTERREF, {0x01, 0x00}));
  std::string console = ConsoleFrom(from);
  EXPECT_NE(console.find(">    Index = 1\nXcen = -1, Ycen = 12345\n"), std::string::npos) << console;
  EXPECT_NE(console.find("Config file was written...\n"), std::string::npos) << console;
  const Bytes reply{0xFF, 0xFF, 0xFF, 0xFF, 0x39, 0x30, 0x00, 0x00};
  EXPECT_EQ(AskWire(AIS_GETCENTERREF, {0x01}), Reply(AIS_GETCENTERREF, reply));
  // Index 1 alone changes; its neighbours must keep their defaults in the file.
  const int32_t x[3] = {640, -1, 640}, y[3] = {480, 12345, 480};
  Bytes file = EepFile();
  // Stops the test on a short file, because the checksum read that follows needs bytes 28 to 31.
  ASSERT_EQ(file.size(), 64u);
  EXPECT_EQ(GetLE32(file, 28), RecordChecksum(file));
  EXPECT_EQ(Hex(file), Hex(ConfigFile(x, y)));

  // A power cycle: a new device on the same board.
  from = board_.Console().size();
  // Kept to prove that the restart really made a new process; otherwise values still held in
  // memory could pass for values read from the file.
  const std::string device = board_.ReadFile("run/device.pid");
  ASSERT_TRUE(board_.Restart(BuildBoard()));
  EXPECT_NE(board_.ReadFile("run/device.pid"), device) << "the same device process";
  console = ConsoleFrom(from);
  EXPECT_NE(console.find("EEPROM Initializing...\nEEPROM detected\n"), std::string::npos) << console;
  // Finding this text would mean that the stored record was rejected at start-up.
  EXPECT_EQ(console.find("Invalid EEPROM data"), std::string::npos) << console;
  EXPECT_EQ(AskWire(AIS_GETCENTERREF, {0x01}), Reply(AIS_GETCENTERREF, reply));
  EXPECT_EQ(AskWire(AIS_GETCENTERREF, {0x02}),
            Reply(AIS_GETCENTERREF, {0x80, 0x02, 0x00, 0x00, 0xE0, 0x01, 0x00, 0x00}));
  file = EepFile();
  EXPECT_EQ(Hex(file), Hex(ConfigFile(x, y)));
  EXPECT_EQ(GetLE32(file, 28), RecordChecksum(file));
}

TEST_F(Maint, IndexAboveTwoAndOtherLengthsMeanIndexZero) {
  // Running model of the record. Each store updates it and the whole file is compared, so a value
  // that lands at a wrong index shows up. After the four stores x is {104, 640, 102}.
  int32_t x[3] = {640, 640, 640}, y[3] = {480, 480, 480};
  const struct {
    Bytes tail;             // behind the eight value bytes
    unsigned index;         // where the values land
    const char *indexLine;  // nullptr: none printed
  } sets[] = {
      {{0x05}, 0, ">    Index = 0\n"},
      {{0x02}, 2, ">    Index = 2\n"},
      {{}, 0, nullptr},  // eight data bytes: index 0, no index line
      {{0xFF}, 0, ">    Index = 0\n"},
  };
  int32_t v = 100;
  for (const auto &c : sets) {
    SCOPED_TRACE(Hex(c.tail));
    // A fresh value for each case, 101 to 104, makes every store a real change and tells which
    // case a stored value came from.
    ++v;
    const size_t from = board_.Console().size();
    EXPECT_EQ(AskWire(AIS_SETCENTERREF, Cat({LE32(v), LE32(-v), c.tail})), Reply(AIS_SETCENTERREF, {0x01, 0x00}));
    x[c.index] = v;
    y[c.index] = -v;
    const std::string console = ConsoleFrom(from);
    const std::string values = "Xcen = " + std::to_string(v) + ", Ycen = " + std::to_string(-v) + "\n";
    if (c.indexLine != nullptr) {
      // Searched as one string, so the index line must stand directly before the values.
      EXPECT_NE(console.find(c.indexLine + values), std::string::npos) << console;
    } else {
      EXPECT_EQ(console.find("Index ="), std::string::npos) << console;
      EXPECT_NE(console.find(values), std::string::npos) << console;
    }
    EXPECT_EQ(Hex(EepFile()), Hex(ConfigFile(x, y)));
  }
  const struct {
    Bytes data;
    unsigned index;
  } gets[] = {{{}, 0}, {{0x00}, 0}, {{0x01}, 1}, {{0x02}, 2}, {{0x03}, 0}, {{0x07}, 0}, {{0x01, 0x02}, 0}};
  for (const auto &c : gets) {
    SCOPED_TRACE(Hex(c.data));
    EXPECT_EQ(AskWire(AIS_GETCENTERREF, c.data), Reply(AIS_GETCENTERREF, Cat({LE32(x[c.index]), LE32(y[c.index])})));
  }
}

TEST_F(Maint, UnchangedStoreSetsItsBitUntilResetWhichSwitchesEverythingOff) {
  // A valid plate first, so that reset has a count and bits to clear.
  ASSERT_EQ(Ask(AIS_STARTCAPTURE, {0x01, 0xF4, 0x00}, kRunMs).len, 3);
  Packet run = Ask(AIS_PROCESSIMAGE, {0x00}, kRunMs);
  ASSERT_EQ(run.data.size(), 2u);
  ASSERT_EQ(run.data[0], AIS_STATUS_READY | AIS_STATUS_PLATEVALID);
  const uint8_t count = run.data[1];
  ASSERT_GT(count, 0);

  const Bytes set = Cat({LE32(-5), LE32(7), {0x02}});
  EXPECT_EQ(AskWire(AIS_SETCENTERREF, set), Reply(AIS_SETCENTERREF, {0x09, count}));
  const Bytes written = EepFile();
  const size_t from = board_.Console().size();
  // The same values again: not written; the reply still shows the old status.
  EXPECT_EQ(AskWire(AIS_SETCENTERREF, set), Reply(AIS_SETCENTERREF, {0x09, count}));
  EXPECT_NE(ConsoleFrom(from).find("Config file is same (was NOT written)...\n"), std::string::npos)
      << ConsoleFrom(from);
  EXPECT_EQ(Hex(EepFile()), Hex(written));
  EXPECT_EQ(AskWire(AIS_GETSTATUS), Reply(AIS_GETSTATUS, {0x09 | AIS_STATUS_CFGNOTWRITTEN, count}));

  // Live preview on, then reset: the store taken back, the preview stopped.
  LiveOn({0x01}, 1000, 0x09 | AIS_STATUS_CFGNOTWRITTEN);
  std::vector<pid_t> streaming = Streaming();
  ASSERT_FALSE(streaming.empty());
  const size_t mark = board_.CommandLines().size();
  EXPECT_EQ(AskWire(AIS_RESET), Reply(AIS_RESET, {0x01, count}));
  EXPECT_EQ(board_.CommandLinesFrom(mark),
            (std::vector<std::string>{"/etc/init.d/mount_to_local.sh", "killall morlith", "rmmod g_ether"}));
  for (pid_t pid : streaming) EXPECT_TRUE(WaitGone(pid, 3000)) << "capture " << pid << " still runs";
  EXPECT_EQ(AskWire(AIS_GETSTATUS), Reply(AIS_GETSTATUS, {0x01, count}));
  EXPECT_EQ(AskWire(CMD_LIVE), Reply(CMD_LIVE, {0x00}));
  // The plate is no longer valid; the record is as it was.
  ExpectExactly(EncodePacket(kAskSrc, AUX_ADDR_VANTREL, AIS_GETPLATELIST),
                EncodePacket(AUX_ADDR_VANTREL, kAskSrc, AIS_GETPLATELIST, {0x01, count}));
  EXPECT_EQ(AskWire(AIS_GETCENTERREF, {0x02}), Reply(AIS_GETCENTERREF, Cat({LE32(-5), LE32(7)})));
}

// --- Maintenance -------------------------------------------------------------

TEST_F(Maint, DebugQueryAndSetCleanHouse) {
  EXPECT_EQ(AskWire(CMD_DBG), Reply(CMD_DBG, {0x00}));
  const struct {
    uint8_t value;
    int sequences;
    uint8_t query;
  } cases[] = {{0x01, 2, 0x01}, {0x00, 1, 0x00}, {0x01, 2, 0x01}, {0x00, 1, 0x00}};
  for (const auto &c : cases) {
    SCOPED_TRACE(int(c.value));
    const size_t mark = board_.CommandLines().size();
    const size_t from = board_.Console().size();
    EXPECT_EQ(AskWire(CMD_DBG, {c.value}), Reply(CMD_DBG));
    std::vector<std::string> want;
    std::string lines = ">    set state: " + std::to_string(c.value) + "\n";
    for (int i = 0; i < c.sequences; ++i) {
      want.insert(want.end(), kHouseCleaning.begin(), kHouseCleaning.end());
      lines += "Cleaning house...\nDone...\n";
    }
    EXPECT_EQ(board_.CommandLinesFrom(mark), want);
    // The state line and the two texts of each sequence, in order, among
    // whatever the commands print.
    std::string console = ConsoleFrom(from), texts;
    for (size_t at = 0, end; at < console.size(); at = end + 1) {
      end = console.find('\n', at);
      // A last line without a newline is taken up to the end of the text; at then moves past the
      // end and the loop stops.
      if (end == std::string::npos) end = console.size();
      const std::string line = console.substr(at, end - at);
      if (line.rfind(">    set state", 0) == 0 || line == "Cleaning house..." || line == "Done...") {
        texts += line + "\n";
      }
    }
    EXPECT_EQ(texts, lines);
    // Each sequence ends with the store mounted locally, so the host must not be left as its
    // owner.
    EXPECT_TRUE(board_.Exists("mnt/loop"));
    EXPECT_FALSE(board_.Exists("mnt/.host-owned"));
    EXPECT_EQ(AskWire(CMD_DBG), Reply(CMD_DBG, {c.query}));
  }
}

TEST_F(Maint, BootSwapRunsItsScriptBeforeTheReply) {
  const size_t mark = board_.CommandLines().size();
  const size_t from = board_.Console().size();
  EXPECT_EQ(AskWire(AIS_BOOTSWAP), Reply(AIS_BOOTSWAP, {0x01, 0x00}));
  // Read straight after the reply with no waiting, so a script started later than the reply would
  // fail here.
  EXPECT_EQ(board_.CommandLinesFrom(mark), std::vector<std::string>{"/home/root/bootswap.sh"});
  EXPECT_NE(ConsoleFrom(from).find("> AuxIn_DoCmd: AIS_BOOTSWAP\n"), std::string::npos) << ConsoleFrom(from);
}

// --- USB modes -----------------------------------------------------------------

TEST_F(Maint, LivePreviewStreamsWithTheRequestedExposure) {
  const struct {
    Bytes data;
    unsigned exposure;
  } cases[] = {{{0x01}, 1000}, {{0x01, 0x01, 0xF4}, 500}, {{0x01, 0x00, 0x00}, 0}, {{0x01, 0xFF, 0xFF}, 65535}};
  for (const auto &c : cases) {
    SCOPED_TRACE(Hex(c.data));
    const std::string e = std::to_string(c.exposure);
    size_t mark = board_.CommandLines().size();
    LiveOn(c.data, c.exposure);
    EXPECT_EQ(board_.CommandLinesFrom(mark),
              (std::vector<std::string>{"/home/root/setup_net.sh", "/home/root/morlith -c 9999 -p 1 -e " + e}));
    // A streaming capture really runs inside the board, with that exposure.
    std::vector<pid_t> streaming = Streaming();
    // Exactly one, which also shows that the capture of the previous case is gone.
    ASSERT_EQ(streaming.size(), 1u);
    std::vector<std::string> argv;
    auto has = [&](const std::string &opt, const std::string &val) {
      // Writing i + 1 < size keeps the loop out of an empty argv, where size - 1 would wrap round.
      for (size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == opt && argv[i + 1] == val) return true;
      return false;
    };
    // The pid file is written by the stand-in's shell just before it execs
    // the capture program.
    for (long long until = vlink::NowMs() + 3000; vlink::NowMs() < until; usleep(10000))
      if (argv = CmdLine(streaming[0]), has("--root", board_.root())) break;
    EXPECT_TRUE(has("-c", "9999") && has("-e", e) && has("--root", board_.root())) << ::testing::PrintToString(argv);
    EXPECT_EQ(AskWire(CMD_LIVE), Reply(CMD_LIVE, {0x01}));

    mark = board_.CommandLines().size();
    // The 0x01 in this reply is not the new preview state; the query at the end of the case shows
    // 0x00.
    EXPECT_EQ(AskWire(CMD_LIVE, {0x00}), Reply(CMD_LIVE, {0x01}));
    EXPECT_EQ(board_.CommandLinesFrom(mark), (std::vector<std::string>{"killall morlith", "rmmod g_ether"}));
    EXPECT_TRUE(WaitGone(streaming[0], 3000)) << "the streaming capture still runs";
    EXPECT_EQ(AskWire(CMD_LIVE), Reply(CMD_LIVE, {0x00}));
  }
}

TEST_F(Maint, LivePreviewTakesTheStoreBackFromTheHostFirst) {
  EXPECT_EQ(AskWire(AIS_USB, {0x01}), Reply(AIS_USB));
  ASSERT_TRUE(board_.Exists("mnt/.host-owned"));
  ASSERT_FALSE(board_.Exists("mnt/loop"));
  EXPECT_EQ(AskWire(AIS_USB), Reply(AIS_USB, {0x01}));
  // Set after the handover, so that its own mount command is not counted among those of the
  // preview.
  const size_t mark = board_.CommandLines().size();
  LiveOn({0x01}, 1000);
  EXPECT_EQ(board_.CommandLinesFrom(mark),
            (std::vector<std::string>{"/etc/init.d/mount_to_local.sh", "/home/root/setup_net.sh",
                                      "/home/root/morlith -c 9999 -p 1 -e 1000"}));
  EXPECT_TRUE(board_.Exists("mnt/loop"));
  EXPECT_FALSE(board_.Exists("mnt/.host-owned"));
  EXPECT_EQ(AskWire(AIS_USB), Reply(AIS_USB, {0x00}));
  EXPECT_EQ(AskWire(CMD_LIVE), Reply(CMD_LIVE, {0x01}));
  EXPECT_FALSE(Streaming().empty());
}

TEST_F(Maint, UsbHandoverWhileLiveStopsThePreviewFirst) {
  LiveOn({0x01}, 1000);
  std::vector<pid_t> streaming = Streaming();
  ASSERT_FALSE(streaming.empty());
  const size_t mark = board_.CommandLines().size();
  EXPECT_EQ(AskWire(AIS_USB, {0x01}), Reply(AIS_USB));
  // The mirror image of the previous test: the preview is shut down before the host gets the
  // store.
  EXPECT_EQ(board_.CommandLinesFrom(mark),
            (std::vector<std::string>{"killall morlith", "rmmod g_ether", "/etc/init.d/mount_to_host.sh"}));
  for (pid_t pid : streaming) EXPECT_TRUE(WaitGone(pid, 3000)) << "capture " << pid << " still runs";
  EXPECT_TRUE(board_.Exists("mnt/.host-owned"));
  EXPECT_EQ(AskWire(AIS_USB), Reply(AIS_USB, {0x01}));
  EXPECT_EQ(AskWire(CMD_LIVE), Reply(CMD_LIVE, {0x00}));
}

// --- Line speed -------------------------------------------------------------------

TEST_F(Maint, TurboSetsTheDevicePortAndResetLeavesIt) {
  vlink::Port &port = board_.port();
  ASSERT_EQ(DeviceBaud(board_.root()), AUX_BAUD_NORMAL);
  const struct {
    uint8_t value;
    unsigned baud;
  } steps[] = {{0x01, AUX_BAUD_TURBO}, {0x02, AUX_BAUD_NORMAL}, {0x01, AUX_BAUD_TURBO}, {0x00, AUX_BAUD_NORMAL}};
  for (const auto &s : steps) {
    SCOPED_TRACE(int(s.value));
    ASSERT_TRUE(port.Send(kAskSrc, CMD_TURBO, {s.value}));
    ASSERT_TRUE(port.SetBaud(s.baud));
    // The reply is the first traffic at the new speed.
    auto r = port.ReceiveReply(kAskSrc, 3000);
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(Hex(r->wire), Reply(CMD_TURBO, {0x01, 0x00}));
    EXPECT_EQ(DeviceBaud(board_.root()), s.baud);
    EXPECT_EQ(AskWire(CMD_GET_VERSION), Reply(CMD_GET_VERSION, kVersionData));
  }
  // Reset keeps the line speed.
  ASSERT_TRUE(port.Send(kAskSrc, CMD_TURBO, {0x01}));
  ASSERT_TRUE(port.SetBaud(AUX_BAUD_TURBO));
  ASSERT_TRUE(port.ReceiveReply(kAskSrc, 3000));
  EXPECT_EQ(AskWire(AIS_RESET), Reply(AIS_RESET, {0x01, 0x00}));
  EXPECT_EQ(DeviceBaud(board_.root()), AUX_BAUD_TURBO);
  EXPECT_EQ(AskWire(CMD_GET_VERSION), Reply(CMD_GET_VERSION, kVersionData));
}

}  // namespace
}  // namespace e2e
