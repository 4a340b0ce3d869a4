// fault_capture_e2e_test.cpp - the capture program fails on the board: it
// never returns, crashes, or leaves a partial frame. The device ends a hung
// capture by its process group (and nothing else), reports every failed
// capture by leaving AIS_STATUS_CAPTURED clear, never processes an older
// frame as if it were new, and answers the next request.
#include <sys/stat.h>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include "board/soak.h"
#include "e2e_common.h"

namespace e2e {
namespace {

using vlink::EncodePacket;
using vlink::Hex;
using vlink::Packet;

// The bound of a capture under test: exposure plus this (30 s on the board).
constexpr int kGraceMs = 1500;

std::string FrameRel(unsigned index) {
  char b[64];
  snprintf(b, sizeof b, "mnt/loop/image_%04u.bin", index);
  return b;
}

// Sets an environment variable for the boards this test starts.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const std::string &value) : name_(name) {
    const char *old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char *name_;
  bool had_ = false;
  std::string old_;
};

class CaptureFault : public BoardCase {
 protected:
  void SetUp() override {
    grace_ = std::make_unique<ScopedEnv>("VANTREL_CAPTURE_GRACE_MS", std::to_string(kGraceMs));
    BoardCase::SetUp();
  }
  void TearDown() override {
    BoardCase::TearDown();
    grace_.reset();
  }

  // How the next single capture fails ("" for not at all).
  void Fault(const std::string &faultLine) {
    const std::string path = board_.root() + "/home/root/morlith.fault";
    if (faultLine.empty())
      unlink(path.c_str());
    else
      std::ofstream(path, std::ios::trunc) << faultLine << "\n";
  }
  void Shoot(unsigned index, unsigned exposureMs, int timeoutMs = kRunMs) {
    Packet p = Ask(AIS_STARTCAPTURE, {uint8_t(exposureMs >> 8), uint8_t(exposureMs), uint8_t(index)}, timeoutMs);
    EXPECT_EQ(Hex(p.wire), Hex(EncodePacket(AUX_ADDR_VANTREL, kAskSrc, AIS_STARTCAPTURE)));
  }
  // A good capture and run on frame 0: returns the plate count.
  uint8_t GoodPlate() {
    Shoot(0, 500);
    EXPECT_EQ(Status(), AIS_STATUS_READY | AIS_STATUS_CAPTURED);
    Packet p = Ask(AIS_PROCESSIMAGE, {0x00}, kRunMs);
    EXPECT_EQ(p.data.size(), 2u);
    if (p.data.size() != 2) return 0;
    EXPECT_EQ(p.data[0], AIS_STATUS_READY | AIS_STATUS_PLATEVALID);
    EXPECT_GT(p.data[1], 0);
    return p.data[1];
  }
  // After a failed capture: nothing to process, no plate, and the device
  // goes on answering exactly.
  void ExpectNothingToProcess(uint8_t count) {
    EXPECT_EQ(Status(), AIS_STATUS_READY);
    const size_t from = board_.Console().size();
    ExpectExactly(EncodePacket(kAskSrc, AUX_ADDR_VANTREL, AIS_PROCESSIMAGE, {0x00}),
                  EncodePacket(AUX_ADDR_VANTREL, kAskSrc, AIS_PROCESSIMAGE, {AIS_STATUS_READY, count}), kRunMs);
    const std::string console = board_.Console().substr(from);
    EXPECT_EQ(console.find("Processing image"), std::string::npos) << console;
    ExpectExactly(EncodePacket(kAskSrc, AUX_ADDR_VANTREL, AIS_GETPLATELIST),
                  EncodePacket(AUX_ADDR_VANTREL, kAskSrc, AIS_GETPLATELIST, {AIS_STATUS_READY, count}));
    ExpectExactly(kVersionRequest, kVersionReply);
    const board::ConfigFile cfg = board::ReadConfigFile(board_.root());
    EXPECT_TRUE(cfg.ok) << cfg.why;
  }
  std::vector<pid_t> Captures() { return PidFiles(board_.root(), "morlith"); }

  std::unique_ptr<ScopedEnv> grace_;
};

TEST_F(CaptureFault, HungCaptureIsEndedByItsOwnGroupAfterExposurePlusGrace) {
  const uint8_t count = GoodPlate();
  // A streaming capture runs beside it under the same name: it is not the
  // request's, and must outlive the hung one.
  Ask(CMD_LIVE, {0x01});
  std::vector<pid_t> stream;
  for (long long until = vlink::NowMs() + 3000; vlink::NowMs() < until && stream.empty(); usleep(10000))
    stream = Captures();
  ASSERT_EQ(stream.size(), 1u);

  // One that ends on SIGTERM, and one that ignores it and needs SIGKILL.
  for (const char *hang : {"hang", "hang-stubborn"}) {
    SCOPED_TRACE(hang);
    Fault(hang);
    const size_t from = board_.Console().size();
    const long long t0 = vlink::NowMs();
    Shoot(0, 100);
    const long long took = vlink::NowMs() - t0;
    EXPECT_GE(took, 100 + kGraceMs) << "answered before the bound";
    EXPECT_LT(took, 100 + kGraceMs + 1000 + 5000) << "the bound did not hold";
    const std::string console = board_.Console().substr(from);
    EXPECT_NE(console.find("ERR: capture failed: still running after 1600 ms, capture program ended\n"),
              std::string::npos)
        << console;
    // Only the stream is left: the hung capture and its shell are gone.
    for (long long until = vlink::NowMs() + 2000; Captures() != stream && vlink::NowMs() < until;) usleep(10000);
    EXPECT_EQ(Captures(), stream);
    Fault("");
    ExpectNothingToProcess(count);
  }

  // The next capture works as ever.
  EXPECT_GT(GoodPlate(), 0);
  EXPECT_EQ(Captures(), stream);
  Ask(CMD_LIVE, {0x00});
}

TEST_F(CaptureFault, CrashedOrPartialCaptureNeverPassesAnOlderFrameOn) {
  const struct {
    const char *what;
    const char *fault;
    bool debug;  // debug mode leaves the earlier frame in place
    const char *line;
  } cases[] = {
      {"crash", "crash", false, "ERR: capture failed: no new frame in "},
      {"crash in debug mode", "crash", true, "ERR: capture failed: no new frame in "},
      {"partial frame", "partial 1000000", false, " holds 1000000 of 2457600 bytes\n"},
      {"partial frame in debug mode", "partial 4096", true, " holds 4096 of 2457600 bytes\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.debug) {
      EXPECT_EQ(Hex(Ask(CMD_DBG, {0x01}).wire), Hex(EncodePacket(AUX_ADDR_VANTREL, kAskSrc, CMD_DBG)));
    }
    const uint8_t count = GoodPlate();
    ASSERT_TRUE(board_.Exists(FrameRel(0)));
    Fault(c.fault);
    const size_t from = board_.Console().size();
    Shoot(0, 100);
    const std::string console = board_.Console().substr(from);
    EXPECT_NE(console.find(c.line), std::string::npos) << console;
    Fault("");
    ExpectNothingToProcess(count);
    if (c.debug) {
      EXPECT_EQ(Hex(Ask(CMD_DBG, {0x00}).wire), Hex(EncodePacket(AUX_ADDR_VANTREL, kAskSrc, CMD_DBG)));
    }
  }
  EXPECT_GT(GoodPlate(), 0);
}

TEST(CaptureFaultAtStartUp, HungFirstCaptureDoesNotKeepTheDeviceOffTheBus) {
  ScopedEnv grace("VANTREL_CAPTURE_GRACE_MS", std::to_string(kGraceMs));
  ScopedEnv fault("MORLITH_FAULT", "hang");
  board::SimBoard board;
  const long long t0 = vlink::NowMs();
  ASSERT_TRUE(board.Start(BuildBoard()));
  EXPECT_GE(vlink::NowMs() - t0, 1000 + kGraceMs);
  const std::string console = board.Console();
  EXPECT_NE(console.find("ERR: capture failed: still running after 2500 ms, capture program ended\n"),
            std::string::npos)
      << console;
  // Start-up went on to the configuration store and the main loop.
  EXPECT_NE(console.find("EEPROM Initializing...\n"), std::string::npos) << console;
  EXPECT_TRUE(PidFiles(board.root(), "morlith").empty());
  ASSERT_TRUE(board.Write(kVersionRequest));
  auto got = board.Read(kVersionReply.size(), 3000);
  EXPECT_EQ(Hex(got.value()), Hex(kVersionReply)) << got.message();
  if (HasFailure()) board.Keep();
}

}  // namespace
}  // namespace e2e
