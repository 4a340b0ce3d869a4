// board/sim.h - a simulated board for end-to-end tests: vantrel-sim in a
// fresh temporary directory, the requester's port on its host tty, and the
// board's logs.
//
// Start() returns once the device has answered a first status request, so
// its start-up (which includes one capture) is over; Stop() (also run by the
// destructor) ends the board and removes its directory, unless the test
// failed or VANTREL_KEEP_BOARDS is set. VANTREL_DEVICE_CMD, when set, is the
// command line (split at spaces) that runs the device instead of this
// build's vantrel-accy, e.g. the ARM program under qemu-arm.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <string>
#include <vector>

#include "link/port.h"

namespace board {

struct BoardOptions {
  // Directory holding vantrel-sim, vantrel-accy and morlith. Empty: the
  // environment's VANTREL_BIN_DIR, else the directory of the test program.
  std::string binDir;
  // Board directory below the fresh temporary one; empty: that one itself.
  // Lets a test put the board under an awkward path.
  std::string subdir;
  // Wait for the device to answer (false: only for its port to open).
  bool waitForDevice = true;
  // Time limit for the whole start-up.
  int startTimeoutMs = 30000;
  // More arguments for vantrel-sim (--gpio7 0, --sky FILE, ...).
  std::vector<std::string> simArgs;
};

class SimBoard {
 public:
  SimBoard() = default;
  ~SimBoard();
  SimBoard(const SimBoard &) = delete;
  SimBoard &operator=(const SimBoard &) = delete;

  ::testing::AssertionResult Start(const BoardOptions &opt = BoardOptions());
  // Stops the board; true when it ended cleanly (exit status 0).
  bool Stop();
  // Stops the simulator (it must end cleanly) and starts a new one on the
  // same directory, as a power cycle: the files the device keeps (the
  // configuration file, the images) and the logs stay; the port is opened
  // anew. opt.subdir and opt.binDir are those of Start().
  ::testing::AssertionResult Restart(const BoardOptions &opt = BoardOptions());
  // Kills the simulator outright (SIGKILL), as a crash would: the board's
  // files stay as it left them. Relaunch() then starts a new simulator on
  // the same directory (opt.subdir and opt.binDir as for Restart).
  void KillSim();
  ::testing::AssertionResult Relaunch(const BoardOptions &opt = BoardOptions());
  // Keeps the directory after Stop() (set when a test fails).
  void Keep() { keep_ = true; }

  const std::string &root() const { return root_; }
  std::string HostTty() const { return root_ + "/host-tty"; }
  std::string BinDir() const { return binDir_; }
  pid_t SimPid() const { return simPid_; }
  bool SimRunning();
  // Exit status of a simulator that has ended (-1: running, or killed).
  int SimExitStatus() const;
  vlink::Port &port() { return port_; }

  // Raw bytes and requests through the host tty.
  vlink::Outcome Write(const vlink::Bytes &b) { return port_.Write(b); }
  vlink::Result<vlink::Bytes> Read(size_t n, int timeoutMs = 2000) { return port_.Read(n, timeoutMs); }
  // Whatever arrives until the line is quiet for quietMs.
  vlink::Bytes Drain(int quietMs = 150, int maxMs = 3000);
  vlink::Result<vlink::Packet> Request(uint8_t src, uint8_t cmd, const vlink::Bytes &data = {}, int timeoutMs = 2000) {
    return port_.Request(src, cmd, data, timeoutMs);
  }

  // Files of the board, by path below the root ("console.log").
  std::string ReadFile(const std::string &rel) const;
  bool Exists(const std::string &rel) const;
  std::string Console() const { return ReadFile("console.log"); }
  std::vector<std::string> ConsoleLines() const;
  std::vector<std::string> CommandLines() const;
  // The lines of commands.log from line `from` on (take CommandLines().size()
  // before a request to get the commands it ran).
  std::vector<std::string> CommandLinesFrom(size_t from) const;
  // Waits until the console holds `needle` after byte offset `from`.
  bool WaitForConsole(const std::string &needle, int timeoutMs, size_t from = 0) const;
  // Waits until commands.log has a line equal to `line` after line `from`.
  bool WaitForCommand(const std::string &line, int timeoutMs, size_t from = 0) const;
  // The simulator's own output (notes, the ready line).
  std::string SimLog() const;

  // Runs a program to its end; its standard output (and error, when
  // `withStderr`) is returned in `out`. Returns the exit status, -1 when it
  // could not run or was killed.
  static int Run(const std::vector<std::string> &argv, std::string &out, bool withStderr = false,
                 int timeoutMs = 60000);

 private:
  // Runs vantrel-sim on root_ and waits for the device (Start's second half).
  ::testing::AssertionResult Launch(const BoardOptions &opt, long long t0);

  std::string base_;  // the temporary directory
  std::string root_;  // the board
  std::string binDir_;
  pid_t simPid_ = -1;
  enum class SimEnd { kClean, kUnclean, kKilled };
  // Ends the simulator if one was started: SIGTERM, then SIGKILL and a
  // clean-up of the board after a grace period.
  SimEnd EndSim();
  bool started_ = false;  // a simulator was started and Stop() has not run
  int simStatus_ = 0;
  bool keep_ = false;
  std::string lastSimLog_;  // the simulator's output, kept past Stop()
  vlink::Port port_;
};

// A test with a running board; the board is kept when the test fails and
// its console is shown.
class BoardTest : public ::testing::Test {
 protected:
  virtual BoardOptions Options() { return BoardOptions(); }
  void SetUp() override { ASSERT_TRUE(board_.Start(Options())); }
  void TearDown() override;
  SimBoard board_;
};

}  // namespace board
