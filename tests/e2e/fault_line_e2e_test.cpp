// fault_line_e2e_test.cpp - the device's serial port fails for a while (the
// pseudo-terminal under it goes away, or it is hung up) and then works
// again. The console gets one line when the port fails and one when it works
// again, not one every pass of the main loop, and the device answers again.
#include <sys/stat.h>
#include <csignal>
#include <fstream>

#include "board/soak.h"
#include "e2e_common.h"

namespace e2e {
namespace {

using vlink::Hex;

size_t Count(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class LineFault : public BoardCase {
 protected:
  bool PortLinked() {
    struct stat st;
    return lstat((board_.root() + "/dev/ttyS2").c_str(), &st) == 0;
  }
  // Asks the simulator to make the device's port fail for `ms`; true once
  // the fault is under way.
  bool Break(const std::string &kind, int ms) {
    std::ofstream(board_.root() + "/run/line-fault", std::ios::trunc) << kind << " " << ms << "\n";
    if (kill(board_.SimPid(), SIGUSR1) != 0) return false;
    for (long long until = vlink::NowMs() + 2000; vlink::NowMs() < until; usleep(5000))
      if (!PortLinked()) return true;
    return false;
  }
};

TEST_F(LineFault, PortThatFailsForAWhileIsReopenedWithOneLineEachWay) {
  constexpr int kFaultMs = 2000;
  for (const char *kind : {"eio", "hangup"}) {
    SCOPED_TRACE(kind);
    ExpectExactly(kVersionRequest, kVersionReply);
    const size_t from = board_.Console().size();
    const long long t0 = vlink::NowMs();
    if (!Break(kind, kFaultMs)) {
      const std::string log = board_.SimLog();
      if (std::string(kind) == "hangup" && log.find("cannot hang up") != std::string::npos) {
        // Hanging up a terminal needs CAP_SYS_ADMIN.
        std::cout << "[ skipped ] hang-up: " << log << "\n";
        continue;
      }
      FAIL() << "the line fault did not start\n" << log;
    }
    // While the port is away nothing is answered.
    ASSERT_TRUE(board_.Write(kVersionRequest));
    EXPECT_EQ(Hex(board_.Drain(300, 600)), "");
    // Once it is back the device finds it again by itself, within its retry
    // period of half a second.
    while (!PortLinked() && vlink::NowMs() - t0 < kFaultMs + 3000) usleep(10000);
    ASSERT_TRUE(PortLinked());
    bool answered = false;
    for (long long until = vlink::NowMs() + 5000; !answered && vlink::NowMs() < until;) {
      ASSERT_TRUE(board_.Write(kVersionRequest));
      auto got = board_.Read(kVersionReply.size(), 400);
      answered = got && got.value() == kVersionReply;
      if (!answered) board_.Drain(100, 300);
    }
    EXPECT_TRUE(answered) << board_.Console().substr(from);
    ExpectExactly(kVersionRequest, kVersionReply);
    EXPECT_GE(vlink::NowMs() - t0, kFaultMs);

    // Two seconds of a dead port (some 200 passes of the main loop) leave two
    // lines about it, and the answered requests.
    const std::string console = board_.Console().substr(from);
    EXPECT_EQ(Count(console, "ERR: serial port failed ("), 1u) << console;
    EXPECT_EQ(Count(console, "Serial port works again\n"), 1u) << console;
    EXPECT_EQ(Count(console, "serial port"), 1u) << console;
    EXPECT_LE(Count(console, "\n"), 2u + 2u * Count(console, "CMD_GET_VERSION")) << console;
    const board::ConfigFile cfg = board::ReadConfigFile(board_.root());
    EXPECT_TRUE(cfg.ok) << cfg.why;
  }
}

}  // namespace
}  // namespace e2e
