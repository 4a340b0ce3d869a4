// tool_e2e_test.cpp - the vantrel tool against a simulated board.
#include <sys/stat.h>
#include <fstream>

#include "e2e_common.h"

namespace e2e {
namespace {

// Runs the vantrel program as a separate process for each command, so whatever lasts from one
// command to the next is held by the device or by the tool's state directory. In these tests exit
// status 1 means the device could not be reached, 2 a usage error and 3 a request refused because
// of the device's state.
class Tool : public BoardCase {
 protected:
  void SetUp() override {
    BoardCase::SetUp();
    // The tool opens the line itself; the fixture's port stays quiet.
    board_.port().Close();
  }
  // Runs vantrel with the board's port; stdout in out, stderr in err.
  int Vantrel(std::vector<std::string> args, std::string &out, std::string &err) {
    std::string errFile = board_.root() + "/tool.err";
    // The shell is there only to send standard error into a file. The word after the script
    // becomes $0, the program, and the rest become "$@", so no argument is split or expanded
    // again. With exec the tool replaces the shell, and the exit status is its own.
    std::vector<std::string> argv{
        "/bin/sh",       "-c", "exec \"$0\" \"$@\" 2>\"$VANTREL_ERR\"", board_.BinDir() + "/vantrel", "--port",
        board_.HostTty()};
    // The caller's words follow --port, so they may start with global options such as --json or
    // --baud.
    argv.insert(argv.end(), args.begin(), args.end());
    // Set in the test process itself, since the child inherits its environment; it has to happen
    // before Run().
    setenv("VANTREL_ERR", errFile.c_str(), 1);
    // What the tool remembers about ports stays with this board.
    std::string state = board_.root() + "/tool-state";
    // From the second call on, the directory exists and mkdir() fails, which does no harm: the
    // state is meant to last for the whole test.
    mkdir(state.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", state.c_str(), 1);
    int rc = board::SimBoard::Run(argv, out, false, 60000);
    // Read once the tool has ended. The shell truncates the file on each run, so `err` never holds
    // messages of an earlier command.
    std::ifstream in(errFile);
    err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return rc;
  }
};

TEST_F(Tool, IdentityAndStatus) {
  std::string out, err;
  ASSERT_EQ(Vantrel({"version"}, out, err), 0) << err;
  EXPECT_EQ(out, "version " + VersionWords() + "\n");
  ASSERT_EQ(Vantrel({"--json", "version"}, out, err), 0) << err;
  EXPECT_EQ(out, "{\"command\":\"version\",\"ok\":true,\"major\":" + std::to_string(VANTREL_VERSION_MAJOR) +
                     ",\"minor\":" + std::to_string(VANTREL_VERSION_MINOR) +
                     ",\"build\":" + std::to_string(VANTREL_VERSION_BUILD) + "}\n");
  ASSERT_EQ(Vantrel({"model"}, out, err), 0) << err;
  EXPECT_EQ(out, "model 1\n");
  ASSERT_EQ(Vantrel({"--json", "status"}, out, err), 0) << err;
  // The status byte 1 is spelled out as the one flag READY, and no plate has been found yet.
  EXPECT_EQ(out, "{\"command\":\"status\",\"ok\":true,\"status\":1,\"flags\":[\"READY\"],\"plate_count\":0}\n");
  ASSERT_EQ(Vantrel({"--src", "0x42", "progress"}, out, err), 0) << err;
  EXPECT_NE(out.find("0xFF"), std::string::npos) << out;
}

TEST_F(Tool, SendShowsTheReplyBytes) {
  std::string out, err;
  ASSERT_EQ(Vantrel({"send", "0xFA"}, out, err), 0) << err;
  // Only the first line is compared. The reply's checksum: 04 + B4 + 20 + FA + FF = 2D1, and D1 +
  // 2F = 100.
  EXPECT_EQ(out.substr(0, out.find('\n')), "reply: 3B 04 B4 20 FA FF 2F");
  ASSERT_EQ(Vantrel({"--src", "13", "--json", "send", "0x91"}, out, err), 0) << err;
  // The decimal 13 given as --src comes back as the address 0D, to which the device replies.
  EXPECT_NE(out.find("\"wire\":\"3B 05 B4 0D 91 01 00 A8\""), std::string::npos) << out;
  // A subframe of 2 x 1 pixels: the reply, then a bulk packet of 4 bytes.
  ASSERT_EQ(Vantrel({"--json", "send", "0x97", "0", "0", "0", "0", "2", "0", "1", "0", "--bulk"}, out, err), 0) << err;
  // The eight argument bytes are four 16-bit numbers, low byte first: x 0, y 0, width 2, height 1.
  // At two bytes per pixel that makes 2 x 1 x 2 = 4.
  EXPECT_NE(out.find("\"bulk\":{\"length\":4,"), std::string::npos) << out;
}

TEST_F(Tool, FailuresExitNonZeroWithAMessage) {
  std::string out, err;
  // The other line speed: the device hears nothing, the tool times out.
  EXPECT_EQ(Vantrel({"--baud", "230400", "--timeout", "300", "version"}, out, err), 1);
  EXPECT_NE(err.find("no reply within 300 ms"), std::string::npos) << err;
  EXPECT_EQ(Vantrel({"--json", "--baud", "230400", "--timeout", "300", "status"}, out, err), 1);
  // With --json a failure is reported on standard output too, so a script has one place to read.
  EXPECT_NE(out.find("\"ok\":false"), std::string::npos) << out;
  EXPECT_NE(out.find("\"kind\":\"timeout\""), std::string::npos) << out;
  // Nothing captured: processing is refused without asking the device to run.
  EXPECT_EQ(Vantrel({"process"}, out, err), 3);
  EXPECT_NE(err.find("capture first"), std::string::npos) << err;
  EXPECT_EQ(Vantrel({"plate"}, out, err), 3);
  EXPECT_NE(err.find("no valid plate"), std::string::npos) << err;
  // Usage errors.
  EXPECT_EQ(Vantrel({"frobnicate"}, out, err), 2);
  EXPECT_EQ(Vantrel({"capture", "-e", "70000"}, out, err), 2);
  EXPECT_EQ(Vantrel({"centerref", "get", "3"}, out, err), 2);
  // Unlike debug, usb and live, which answer with their state when given no argument, turbo needs
  // on or off.
  EXPECT_EQ(Vantrel({"turbo"}, out, err), 2);
}

TEST_F(Tool, AbsentDeviceIsReported) {
  std::string out, err;
  // The command is built by hand because Vantrel() passes the board's real line as the port.
  std::vector<std::string> argv{board_.BinDir() + "/vantrel", "--port", board_.root() + "/no-such-tty", "version"};
  EXPECT_EQ(board::SimBoard::Run(argv, out, true), 1);
  EXPECT_NE(out.find("cannot open"), std::string::npos) << out;
}

TEST_F(Tool, TurboOnAndOff) {
  std::string out, err;
  ASSERT_EQ(Vantrel({"turbo", "on"}, out, err), 0) << err;
  EXPECT_NE(out.find("230400"), std::string::npos);
  // Silence at the old speed shows that the device itself has switched, not just that the tool
  // said so.
  EXPECT_EQ(Vantrel({"--baud", "19200", "--timeout", "300", "version"}, out, err), 1) << "heard at the old speed";
  ASSERT_EQ(Vantrel({"--baud", "230400", "version"}, out, err), 0) << err;
  // The command to leave the fast speed must itself be sent at that speed, the only one the device
  // hears now.
  ASSERT_EQ(Vantrel({"--baud", "230400", "turbo", "off"}, out, err), 0) << err;
  ASSERT_EQ(Vantrel({"version"}, out, err), 0) << err;
}

TEST_F(Tool, CentreReferences) {
  std::string out, err;
  ASSERT_EQ(Vantrel({"centerref", "get", "1"}, out, err), 0) << err;
  EXPECT_EQ(out, "centre reference 1: x 640, y 480\n");
  // The order is x, y, index. The values try a negative number, which must not be taken for an
  // option, and one too large for 16 bits.
  ASSERT_EQ(Vantrel({"centerref", "set", "-1", "1234567", "2"}, out, err), 0) << err;
  EXPECT_NE(out.find(": stored"), std::string::npos) << out;
  ASSERT_EQ(Vantrel({"--json", "centerref", "get", "2"}, out, err), 0) << err;
  EXPECT_EQ(out, "{\"command\":\"centerref\",\"ok\":true,\"index\":2,\"x\":-1,\"y\":1234567}\n");
  // The same values again: the device does not write them.
  ASSERT_EQ(Vantrel({"centerref", "set", "-1", "1234567", "2"}, out, err), 0) << err;
  EXPECT_NE(out.find("unchanged"), std::string::npos) << out;
}

TEST_F(Tool, ModesQueryAndSwitch) {
  std::string out, err;
  ASSERT_EQ(Vantrel({"debug"}, out, err), 0) << err;
  EXPECT_EQ(out, "debug: off\n");
  ASSERT_EQ(Vantrel({"usb", "on"}, out, err), 0) << err;
  ASSERT_EQ(Vantrel({"usb"}, out, err), 0) << err;
  EXPECT_EQ(out, "usb: on\n");
  // The marker exists while the host owns the image store. The reset below must give the store
  // back to the board, so the marker goes and the loop directory returns.
  EXPECT_TRUE(board_.Exists("mnt/.host-owned"));
  ASSERT_EQ(Vantrel({"reset"}, out, err), 0) << err;
  ASSERT_EQ(Vantrel({"usb"}, out, err), 0) << err;
  EXPECT_EQ(out, "usb: off\n");
  EXPECT_TRUE(board_.Exists("mnt/loop"));
  EXPECT_FALSE(board_.Exists("mnt/.host-owned"));
}

TEST_F(Tool, CaptureAndSubframe) {
  std::string out, err;
  ASSERT_EQ(Vantrel({"capture", "-e", "30", "-n", "0"}, out, err), 0) << err;
  // Only the start is compared, as the time taken differs from run to run.
  EXPECT_EQ(out.rfind("captured image 0 with 30 ms exposure in ", 0), 0u) << out;
  // No waiting time is allowed: when the tool reports the capture, the command must already be in
  // the log.
  EXPECT_TRUE(board_.WaitForCommand("/home/root/morlith -c 1 -p 1 -w 1 -n 0 -e 30", 0))
      << board_.ReadFile("commands.log");
  std::string file = board_.root() + "/sub.bin";
  ASSERT_EQ(Vantrel({"subframe", "10", "20", "3", "2", "-o", file}, out, err), 0) << err;
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses keep this from being read as a function declaration.
  Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 3 x 2 pixels of two bytes each.
  ASSERT_EQ(got.size(), 12u);
  Bytes frame;
  {
    std::ifstream f(board_.root() + "/mnt/loop/image_0000.bin", std::ios::binary);
    frame.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // The pixels are compared only when a full frame file is there to compare with.
  if (frame.size() == AIS_FRAME_BYTES) {
    Bytes want;
    // Rows are 1280 pixels long, so the first byte wanted is at (20 * 1280 + 10) * 2 = 51220 and
    // the second row starts 2560 bytes later, at 53780.
    for (int y = 20; y < 22; ++y)
      for (int x = 10; x < 13; ++x)
        for (int b = 0; b < 2; ++b) want.push_back(frame[static_cast<size_t>((y * 1280 + x) * 2 + b)]);
    EXPECT_EQ(vlink::Hex(got), vlink::Hex(want));
  }
}

// The numbers behind every `"key":` in a JSON text, in order.
std::vector<double> JsonNumbers(const std::string &json, const std::string &key) {
  std::vector<double> out;
  // The quotes and colon belong to the search text, so the key x does not match inside "index":.
  const std::string k = "\"" + key + "\":";
  for (size_t at = json.find(k); at != std::string::npos; at = json.find(k, at + 1))
    out.push_back(strtod(json.c_str() + at + k.size(), nullptr));
  return out;
}

TEST_F(Tool, AlignReportsThePlateTheDeviceSends) {
  std::string out, err;
  ASSERT_EQ(Vantrel({"--json", "align", "-e", "500"}, out, err), 0) << err << out;
  const std::vector<double> count = JsonNumbers(out, "plate_count"), xs = JsonNumbers(out, "x"),
                            ys = JsonNumbers(out, "y");
  ASSERT_EQ(count.size(), 1u) << out;
  ASSERT_GT(count[0], 0) << out;
  // The lists are paired by position later on, so both must have exactly as many entries as the
  // plate has stars.
  ASSERT_EQ(xs.size(), static_cast<size_t>(count[0]));
  ASSERT_EQ(ys.size(), xs.size());
  EXPECT_NE(out.find("\"step\":\"capture\""), std::string::npos);
  EXPECT_NE(out.find("\"step\":\"process\""), std::string::npos);
  EXPECT_NE(out.find("\"step\":\"plate\""), std::string::npos);

  // The same plate straight off the line: the tool's numbers are the
  // device's floats, exactly.
  auto port = vlink::Port::Open(board_.HostTty(), AUX_BAUD_NORMAL);
  // The tool has exited and the fixture's port was closed in SetUp(), so this port has the line to
  // itself.
  ASSERT_TRUE(port) << port.message();
  auto r = port->Request(kAskSrc, AIS_GETPLATELIST, {}, 3000);
  ASSERT_TRUE(r) << r.message();
  // The reply carries a status byte and the star count; the stars themselves follow as a bulk
  // block, which has to be read from the same port.
  ASSERT_EQ(r->data.size(), 2u);
  EXPECT_EQ(r->data[0] & AIS_STATUS_PLATEVALID, AIS_STATUS_PLATEVALID);
  ASSERT_EQ(r->data[1], static_cast<uint8_t>(count[0]));
  auto block = port->ReceiveBulk(3000);
  ASSERT_TRUE(block) << block.message();
  // The size is settled before decoding, because the loop below indexes the decoded plate by the
  // tool's count.
  ASSERT_EQ(block->size(), xs.size() * AIS_PLATE_ENTRY_BYTES);
  const std::vector<PlateStar> plate = DecodePlate(block.value());
  for (size_t i = 0; i < xs.size(); ++i) {
    const PlateStar &v = plate[i];
    // The equality is exact on purpose: the JSON text must carry enough digits for each number to
    // turn back into the same float.
    EXPECT_EQ(static_cast<float>(xs[i]), v.x) << "star " << i;
    EXPECT_EQ(static_cast<float>(ys[i]), v.y) << "star " << i;
    EXPECT_TRUE(v.x >= 0 && v.x < AIS_FRAME_W && v.y >= 0 && v.y < AIS_FRAME_H) << v.x << "," << v.y;
  }
  // Processed once per capture: a second run is refused by the tool.
  EXPECT_EQ(Vantrel({"process"}, out, err), 3) << out;
}

TEST_F(Tool, LivePreviewRunsTheStreamingCaptureUntilSwitchedOff) {
  std::string out, err;
  ASSERT_EQ(Vantrel({"live", "on", "-e", "500"}, out, err), 0) << err;
  EXPECT_TRUE(board_.WaitForCommand("/home/root/setup_net.sh", 0)) << board_.ReadFile("commands.log");
  EXPECT_TRUE(board_.WaitForCommand("/home/root/morlith -c 9999 -p 1 -e 500", 2000)) << board_.ReadFile("commands.log");
  ASSERT_EQ(Vantrel({"live"}, out, err), 0) << err;
  EXPECT_EQ(out, "live: on\n");
  std::vector<pid_t> streaming;
  // The capture process may show up a little after its command is logged, so its process IDs are
  // polled for up to two seconds.
  for (long long until = vlink::NowMs() + 2000; streaming.empty() && vlink::NowMs() < until; usleep(10000))
    streaming = PidFiles(board_.root(), "morlith");
  // With an empty list the check that every capture has gone would pass without testing anything.
  ASSERT_FALSE(streaming.empty()) << "no streaming capture runs";
  // Marks the end of the log, so that only the commands caused by switching off are compared.
  const size_t mark = board_.CommandLines().size();
  ASSERT_EQ(Vantrel({"live", "off"}, out, err), 0) << err;
  std::vector<std::string> cmds = board_.CommandLines();
  std::vector<std::string> tail(cmds.begin() + static_cast<long>(mark), cmds.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"killall morlith", "rmmod g_ether"}));
  // The logged killall shows only that the command was given; this waits for the processes to be
  // gone.
  for (pid_t pid : streaming) EXPECT_TRUE(WaitGone(pid, 3000)) << "capture " << pid << " still runs";
  ASSERT_EQ(Vantrel({"live"}, out, err), 0) << err;
  EXPECT_EQ(out, "live: off\n");
}

TEST_F(Tool, DebugOnCleansHouseTwice) {
  std::string out, err;
  const size_t mark = board_.CommandLines().size();
  ASSERT_EQ(Vantrel({"debug", "on"}, out, err), 0) << err;
  std::vector<std::string> cmds = board_.CommandLines();
  std::vector<std::string> tail(cmds.begin() + static_cast<long>(mark), cmds.end());
  // The store is with the host while rm runs, so the pattern matches nothing.
  const std::vector<std::string> once{"/etc/init.d/mount_to_host.sh", "rm /mnt/loop/*",
                                      "/etc/init.d/mount_to_local.sh"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  // The whole tail is compared, so an extra, missing or reordered command fails the test.
  EXPECT_EQ(tail, twice);
  EXPECT_TRUE(board_.Exists("mnt/loop"));
  ASSERT_EQ(Vantrel({"debug"}, out, err), 0) << err;
  EXPECT_EQ(out, "debug: on\n");
}

}  // namespace
}  // namespace e2e
