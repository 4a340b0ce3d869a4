// tool_user_test.cpp - the vantrel tool used the way people use it: Ctrl-C
// and time-outs, two tools at once, `turbo on`, absent devices, bad sky
// files, mistyped commands, scripts reading its JSON, and the simulated
// board stopped from another shell or killed outright.
#include <fcntl.h>
#include <sys/stat.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include "e2e_common.h"
#include "pty_pair.h"

namespace e2e {
namespace {

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t Count(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A tool run: exit status, standard output and error, and how long it took.
struct Ran {
  int rc = -1;
  std::string out, err;
  long long ms = 0;
};

// Starts `argv` with standard input from /dev/null and standard output and
// error to `outPath` and `errPath` (files, or a terminal, which does not
// become the controlling one); the process is left running.
pid_t SpawnTo(const std::vector<std::string> &argv, const std::string &outPath, const std::string &errPath) {
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(out, 1);
    dup2(err, 2);
    dup2(in, 0);
    std::vector<char *> av;
    for (const std::string &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    execv(av[0], av.data());
    _exit(127);
  }
  return pid;
}

// The same with standard output and error in files under `dir`; Finish()
// waits for it.
pid_t Spawn(const std::vector<std::string> &argv, const std::string &dir, const std::string &tag) {
  return SpawnTo(argv, dir + "/" + tag + ".out", dir + "/" + tag + ".err");
}

Ran Finish(pid_t pid, const std::string &dir, const std::string &tag, long long t0, int timeoutMs = 60000) {
  Ran r;
  int st = 0;
  for (long long until = vlink::NowMs() + timeoutMs;;) {
    pid_t p = waitpid(pid, &st, WNOHANG);
    if (p == pid) break;
    if (vlink::NowMs() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      break;
    }
    usleep(5000);
  }
  r.ms = vlink::NowMs() - t0;
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : (WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1);
  r.out = Slurp(dir + "/" + tag + ".out");
  r.err = Slurp(dir + "/" + tag + ".err");
  return r;
}

class ToolUser : public BoardCase {
 protected:
  void SetUp() override {
    BoardCase::SetUp();
    board_.port().Close();
    state_ = board_.root() + "/tool-state";
    mkdir(state_.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", state_.c_str(), 1);
  }

  std::vector<std::string> Argv(const std::vector<std::string> &args, const std::string &port = "") {
    std::vector<std::string> argv{board_.BinDir() + "/vantrel", "--port", port.empty() ? board_.HostTty() : port};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  pid_t Start(const std::vector<std::string> &args, const std::string &tag = "bg") {
    return Spawn(Argv(args), board_.root(), tag);
  }
  Ran Tool(const std::vector<std::string> &args, const std::string &port = "") {
    long long t0 = vlink::NowMs();
    return Finish(Spawn(Argv(args, port), board_.root(), "fg"), board_.root(), "fg", t0);
  }
  // Runs the tool with its standard error on a terminal (standard output
  // to /dev/null): `err` is what the terminal received.
  Ran OnTerminal(const std::vector<std::string> &args, int timeoutMs = 60000) {
    vtest::PtyPair term;
    const std::vector<std::string> argv = Argv(args);
    long long t0 = vlink::NowMs();
    pid_t pid = SpawnTo(argv, "/dev/null", term.devicePath());
    Ran r;
    int st = 0;
    for (long long until = vlink::NowMs() + timeoutMs; vlink::NowMs() < until;) {
      Bytes got = term.drain(20);
      r.err.append(got.begin(), got.end());
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        break;
      }
    }
    Bytes rest = term.drain(50);
    r.err.append(rest.begin(), rest.end());
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
    }
    r.ms = vlink::NowMs() - t0;
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : (WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1);
    return r;
  }
  // Waits until the console has `needle` more often than `before` times.
  bool WaitConsoleCount(const std::string &needle, size_t before, int timeoutMs) {
    for (long long until = vlink::NowMs() + timeoutMs; vlink::NowMs() < until; usleep(5000))
      if (Count(board_.Console(), needle) > before) return true;
    return false;
  }
  // A sky in which a capture takes its whole exposure.
  std::string SlowSky() {
    std::string path = board_.root() + "/slow-sky.conf";
    std::ofstream(path) << "realtime = 1\n";
    return path;
  }

  std::string state_;
};

// 1. A capture interrupted by Ctrl-C, or one whose reply came too late,
// leaves its reply on the line; the next two commands must take their own.
TEST_F(ToolUser, LateRepliesDoNotAnswerTheNextCommands) {
  ASSERT_TRUE(board_.Restart([&] {
    board::BoardOptions o = BuildBoard();
    o.simArgs = {"--sky", SlowSky()};
    return o;
  }()));
  board_.port().Close();
  const std::string capture = "AIS_STARTCAPTURE";
  for (const bool interrupt : {true, false}) {
    SCOPED_TRACE(interrupt ? "Ctrl-C" : "time-out");
    size_t before = Count(board_.Console(), capture);
    long long t0 = vlink::NowMs();
    pid_t pid = Start(interrupt ? std::vector<std::string>{"capture", "-e", "1000"}
                                : std::vector<std::string>{"--timeout", "150", "capture", "-e", "1000"});
    ASSERT_TRUE(WaitConsoleCount(capture, before, 10000)) << board_.Console();
    if (interrupt) kill(pid, SIGINT);
    Ran first = Finish(pid, board_.root(), "bg", t0);
    if (interrupt) {
      EXPECT_EQ(first.rc, 128 + SIGINT) << first.err;
    } else {
      EXPECT_EQ(first.rc, 1) << first.err;
      EXPECT_NE(first.err.find("may still be working on the request"), std::string::npos) << first.err;
    }
    // The device still works on the capture: its reply comes after the
    // status request below was sent, and must be skipped.
    Ran status = Tool({"--verbose", "status"});
    EXPECT_EQ(status.rc, 0) << status.err;
    EXPECT_TRUE(status.err.find("skipped a packet from B4 to 20 with command 90") != std::string::npos ||
                status.err.find("dropped") != std::string::npos)
        << status.err;
    EXPECT_EQ(status.out.rfind("status 0x03 (READY CAPTURED)", 0), 0u) << status.out;
    Ran version = Tool({"version"});
    EXPECT_EQ(version.rc, 0) << version.err;
    EXPECT_EQ(version.out, "version " + VersionWords() + "\n");
    Ran again = Tool({"--json", "status"});
    EXPECT_EQ(again.rc, 0) << again.err;
    EXPECT_NE(again.out.find("\"status\":3"), std::string::npos) << again.out;
  }
  // Interrupted, then a long command: its first request meets a busy device.
  size_t before = Count(board_.Console(), capture);
  long long t0 = vlink::NowMs();
  pid_t pid = Start({"capture", "-e", "1000", "-n", "1"});
  ASSERT_TRUE(WaitConsoleCount(capture, before, 10000)) << board_.Console();
  kill(pid, SIGINT);
  Finish(pid, board_.root(), "bg", t0);
  Ran next = Tool({"capture", "-e", "50", "-n", "2"});
  EXPECT_EQ(next.rc, 0) << next.err;
  EXPECT_EQ(next.out.rfind("captured image 2 with 50 ms exposure", 0), 0u) << next.out;
}

// 2. A port another tool holds is busy: nothing is sent.
TEST_F(ToolUser, ASecondToolFindsThePortBusy) {
  auto holder = vlink::Port::Open(board_.HostTty(), AUX_BAUD_NORMAL, true);
  ASSERT_TRUE(holder) << holder.message();
  const std::string console = board_.Console();
  Ran r = Tool({"align"});
  EXPECT_EQ(r.rc, 1) << r.err;
  EXPECT_NE(r.err.find("busy"), std::string::npos) << r.err;
  EXPECT_LT(r.ms, 2000) << "it must not wait for the port";
  usleep(300000);
  EXPECT_EQ(board_.Console(), console) << "the device heard a request";
  holder->Close();

  // Two tools started together: one runs, the other is refused at once.
  ASSERT_TRUE(board_.Restart([&] {
    board::BoardOptions o = BuildBoard();
    o.simArgs = {"--sky", SlowSky()};
    return o;
  }()));
  board_.port().Close();
  long long t0 = vlink::NowMs();
  pid_t first = Start({"capture", "-e", "800"}, "one");
  ASSERT_TRUE(WaitConsoleCount("AIS_STARTCAPTURE", Count(board_.Console(), "AIS_STARTCAPTURE"), 10000));
  Ran second = Tool({"capture", "-e", "800"});
  Ran one = Finish(first, board_.root(), "one", t0);
  EXPECT_EQ(one.rc, 0) << one.err;
  EXPECT_EQ(second.rc, 1) << second.err;
  EXPECT_NE(second.err.find("busy"), std::string::npos) << second.err;
}

// 3. After `turbo on` plain commands work: the speed is remembered, and
// found again when the memory is gone. --baud still decides.
TEST_F(ToolUser, TurboOnDoesNotStrandTheUser) {
  Ran on = Tool({"turbo", "on"});
  ASSERT_EQ(on.rc, 0) << on.err;
  for (const char *cmd : {"status", "version", "model"}) {
    Ran r = Tool({cmd});
    EXPECT_EQ(r.rc, 0) << cmd << ": " << r.err;
  }
  Ran forced = Tool({"--baud", "19200", "--timeout", "300", "version"});
  EXPECT_EQ(forced.rc, 1);
  EXPECT_NE(forced.err.find("line speed may differ"), std::string::npos) << forced.err;
  // Without the remembered speed the tool tries the other one.
  std::filesystem::remove_all(state_ + "/vantrel");
  Ran found = Tool({"--verbose", "version"});
  EXPECT_EQ(found.rc, 0) << found.err;
  EXPECT_NE(found.err.find("answers at 230400"), std::string::npos) << found.err;
  Ran cap = Tool({"capture", "-e", "30"});
  EXPECT_EQ(cap.rc, 0) << cap.err;
  Ran off = Tool({"turbo", "off"});
  ASSERT_EQ(off.rc, 0) << off.err;
  Ran plain = Tool({"version"});
  EXPECT_EQ(plain.rc, 0) << plain.err;
  Ran old = Tool({"--baud", "230400", "--timeout", "300", "version"});
  EXPECT_EQ(old.rc, 1) << "the device talks at 19200 again";
}

// 4. A port with nothing behind it fails fast, for long commands too; a
// plate request with --bulk and no plate does not wait for a bulk packet.
TEST_F(ToolUser, AnAbsentDeviceFailsFast) {
  vtest::PtyPair nobody;
  for (const std::vector<std::string> &args : {std::vector<std::string>{"capture"},
                                               {"align", "-e", "500"},
                                               {"process"},
                                               {"version"},
                                               {"send", "0x90", "0", "100"}}) {
    Ran r = Tool(args, nobody.devicePath());
    EXPECT_EQ(r.rc, 1) << args[0] << ": " << r.err;
    EXPECT_LT(r.ms, 6000) << args[0] << " took " << r.ms << " ms (about 2 s expected)";
    EXPECT_TRUE(r.err.find("no answer") != std::string::npos || r.err.find("no reply") != std::string::npos) << r.err;
  }
  Ran bulk = Tool({"send", "0x92", "--bulk"});
  EXPECT_EQ(bulk.rc, 0) << bulk.err;
  EXPECT_EQ(bulk.out.rfind("reply: 3B 05 B4 20 92 01 00", 0), 0u) << bulk.out;
  EXPECT_NE(bulk.out.find("bulk: none follows"), std::string::npos) << bulk.out;
  EXPECT_LT(bulk.ms, 6000);
}

// 5. A device that answers a capture but holds no captured image: the tool
// says so instead of reporting success.
TEST_F(ToolUser, ACaptureTheDeviceDoesNotHoldIsAFailure) {
  vtest::PtyPair line;
  std::atomic<bool> done{false};
  std::thread device([&] {
    Bytes rx;
    while (!done) {
      Bytes got = line.drain(20);
      rx.insert(rx.end(), got.begin(), got.end());
      for (;;) {
        vlink::Packet p;
        size_t used = 0;
        vlink::Scan s = vlink::ScanPacket(rx.data(), rx.size(), used, p);
        rx.erase(rx.begin(), rx.begin() + static_cast<long>(used));
        if (s == vlink::Scan::NeedMore) break;
        if (s != vlink::Scan::Packet) continue;
        // Status 0x01 (READY): the capture bit stays clear.
        Bytes data = p.cmd == AIS_STARTCAPTURE ? Bytes{} : Bytes{0x01, 0x00};
        line.send(vlink::EncodePacket(AUX_ADDR_VANTREL, p.src, p.cmd, data));
      }
    }
  });
  Ran r = Tool({"capture", "-e", "30"}, line.devicePath());
  done = true;
  device.join();
  EXPECT_EQ(r.rc, 3) << r.err;
  EXPECT_NE(r.err.find("holds no captured image"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// 5. A bad sky file is refused when the board starts, with the line at
// fault, whether it comes with --sky or is already in place.
TEST_F(ToolUser, TheBoardRefusesABadSkyFile) {
  std::string bad = board_.root() + "/bad-sky.conf";
  std::ofstream(bad) << "stars = 20\nfwhm = wide\n";
  std::string root = board_.root() + "/other-board";
  std::string out;
  int rc = board::SimBoard::Run({board_.BinDir() + "/vantrel-sim", "--root", root, "--sky", bad}, out, true, 20000);
  EXPECT_EQ(rc, 2) << out;
  EXPECT_NE(out.find("line 2"), std::string::npos) << out;
  EXPECT_FALSE(board_.Exists("other-board/host-tty"));
  std::filesystem::create_directories(root + "/home/root");
  std::filesystem::copy_file(bad, root + "/home/root/sky.conf");
  rc = board::SimBoard::Run({board_.BinDir() + "/vantrel-sim", "--root", root}, out, true, 20000);
  EXPECT_EQ(rc, 2) << out;
  EXPECT_NE(out.find("line 2"), std::string::npos) << out;
}

// 6. What help says is what happens; limited values are warned about;
// extra words and unwritable output files stop the tool before it sends.
TEST_F(ToolUser, HelpAndBehaviourAgree) {
  const std::string console = board_.Console();
  struct Case {
    std::vector<std::string> args;
    const char *stderrHas;
  } refused[] = {
      {{"reset", "now"}, "unexpected word 'now'"},
      {{"version", "1"}, "unexpected word '1'"},
      {{"status", "--frobnicate"}, "unknown option --frobnicate"},
      {{"turbo", "on", "please"}, "unexpected word 'please'"},
      {{"subframe", "0", "0", "2", "2", "-o", "/nonexistent/f"}, "no directory /nonexistent"},
      {{"--baud", "12345", "status"}, "--baud takes 19200 or 230400"},
      {{"--baud", "9600", "status"}, "--baud takes 19200 or 230400"},
      {{"subframe", "10", "10", "0", "0"}, "W and H are 1 or more"},
      {{"--frobnicate", "status"}, "unknown option --frobnicate"},
      {{"capture", "-e", "10", "-e", "20"}, "-e given twice"},
      {{"--timeout", "100", "status", "--timeout=200"}, "--timeout given twice"},
      {{"--port", "/dev/null", "status"}, "--port given twice"},
      {{"--json=1", "status"}, "--json takes no value"},
      {{"plate", "--csv=yes"}, "--csv takes no value"},
  };
  for (const Case &c : refused) {
    Ran r = Tool(c.args);
    EXPECT_EQ(r.rc, 2) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
    // The error comes first, in a line or two, not after pages of help.
    EXPECT_EQ(r.err.rfind("vantrel: ", 0), 0u) << r.err;
    EXPECT_LE(Count(r.err, "\n"), 2u) << r.err;
  }
  usleep(200000);
  EXPECT_EQ(board_.Console(), console) << "a refused command reached the device";

  struct Warned {
    std::vector<std::string> args;
    const char *stderrHas;
  } warned[] = {
      {{"capture", "-e", "0"}, "captures with 22 ms"},
      {{"capture", "-e", "5000"}, "captures with 1000 ms"},
      {{"subframe", "0", "0", "100", "2"}, "100 x 2 becomes 61 x 2"},
      {{"subframe", "1275", "0", "10", "1"}, "reaches past the 1280 x 960 frame"},
      {{"centerref", "set", "70000", "1"}, "x 70000 lies outside the 1280 x 960 frame"},
  };
  for (const Warned &w : warned) {
    Ran r = Tool(w.args);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find(w.stderrHas), std::string::npos) << r.err;
  }
  // A file that cannot be written once the pixels are in is a local file
  // error (exit 2), as one found before sending is.
  Ran full = Tool({"subframe", "0", "0", "2", "2", "-o", "/dev/full"});
  EXPECT_EQ(full.rc, 2) << full.err;
  EXPECT_NE(full.err.find("cannot write /dev/full"), std::string::npos) << full.err;
}

// 7. Command-line conventions.
TEST_F(ToolUser, CommandLineConventions) {
  Ran h1 = Tool({"help", "capture"}), h2 = Tool({"capture", "--help"});
  EXPECT_EQ(h1.rc, 0);
  EXPECT_EQ(h1.out, h2.out);
  EXPECT_EQ(h1.out.rfind("usage: vantrel [OPTIONS] capture [-e MS] [-n INDEX]", 0), 0u) << h1.out;
  Ran v = Tool({"--version"});
  EXPECT_EQ(v.rc, 0);
  EXPECT_EQ(v.out.rfind("vantrel ", 0), 0u) << v.out;
  Ran helpHelp = Tool({"help", "help"});
  EXPECT_EQ(helpHelp.rc, 0) << helpHelp.err;
  EXPECT_EQ(helpHelp.out.rfind("usage: vantrel help [COMMAND]", 0), 0u) << helpHelp.out;
  Ran general = Tool({"--help"});
  EXPECT_NE(general.out.find("4 not solved"), std::string::npos) << general.out;
  // The focus results are what the extractor's help says they are.
  Ran result = Tool({"help", "result"});
  EXPECT_NE(result.out.find("ratios times ten"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("tenths of a pixel"), std::string::npos) << result.out;
  EXPECT_EQ(general.out.find("tenths of a pixel"), std::string::npos) << general.out;
  Ran typo = Tool({"staus"});
  EXPECT_EQ(typo.rc, 2);
  EXPECT_NE(typo.err.find("did you mean status?"), std::string::npos) << typo.err;
  // Options after the command, and --opt=value.
  std::vector<std::string> argv{board_.BinDir() + "/vantrel", "status", "--json", "--port=" + board_.HostTty(),
                                "--timeout=1500"};
  long long t0 = vlink::NowMs();
  Ran after = Finish(Spawn(argv, board_.root(), "after"), board_.root(), "after", t0);
  EXPECT_EQ(after.rc, 0) << after.err;
  EXPECT_EQ(after.out.rfind("{\"command\":\"status\",\"ok\":true", 0), 0u) << after.out;
}

// 7. vantrel-sim --stop ends a running board as SIGTERM does.
TEST_F(ToolUser, TheBoardStopsFromAnotherShell) {
  const pid_t device = static_cast<pid_t>(std::stol(board_.ReadFile("run/device.pid")));
  std::string out;
  int rc =
      board::SimBoard::Run({board_.BinDir() + "/vantrel-sim", "--root", board_.root(), "--stop"}, out, true, 30000);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("stopping the board"), std::string::npos) << out;
  for (long long until = vlink::NowMs() + 5000; board_.SimRunning() && vlink::NowMs() < until;) usleep(10000);
  EXPECT_FALSE(board_.SimRunning());
  EXPECT_EQ(board_.SimExitStatus(), 0) << board_.SimLog();
  EXPECT_NE(board_.SimLog().find("stopping the board"), std::string::npos) << board_.SimLog();
  EXPECT_EQ(board_.SimLog().find("killing it"), std::string::npos) << "the device was killed: " << board_.SimLog();
  EXPECT_FALSE(Alive(device));
  EXPECT_FALSE(board_.Exists("host-tty"));
  EXPECT_FALSE(board_.Exists("sim.pid"));
}

// 7. A board whose simulator was killed leaves its host-tty and pid file;
// the next start clears them and comes up.
TEST_F(ToolUser, ANewStartClearsWhatAKilledBoardLeft) {
  board_.KillSim();
  EXPECT_TRUE(board_.Exists("host-tty"));
  EXPECT_TRUE(board_.Exists("sim.pid"));
  ASSERT_TRUE(board_.Relaunch(BuildBoard()));
  board_.port().Close();
  Ran r = Tool({"status"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(board_.SimLog().find("clearing what an earlier simulator"), std::string::npos) << board_.SimLog();
}

// 8. While a capture holds the bus, a terminal on standard error shows what
// the tool waits for, on one rewritten line; a file gets nothing.
TEST_F(ToolUser, FeedbackWhileWaitingOnlyOnATerminal) {
  ASSERT_TRUE(board_.Restart([&] {
    board::BoardOptions o = BuildBoard();
    o.simArgs = {"--sky", SlowSky()};
    return o;
  }()));
  board_.port().Close();
  Ran quiet = Tool({"capture", "-e", "1000"});
  EXPECT_EQ(quiet.rc, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "") << "a file on standard error gets no feedback";

  Ran onTerm = OnTerminal({"capture", "-e", "1000"});
  const std::string &seen = onTerm.err;
  EXPECT_EQ(onTerm.rc, 0) << seen;
  EXPECT_NE(seen.find("\rvantrel: waiting for the capture: "), std::string::npos) << seen;
  EXPECT_EQ(seen.find('\n'), std::string::npos) << "one rewritten line, no new lines: " << seen;
  EXPECT_EQ(seen.substr(seen.size() >= 4 ? seen.size() - 4 : 0), "\r\033[K") << "the line is erased at the end";
}

// 9. JSON from the tool is one document with the extractor's key names.
TEST_F(ToolUser, JsonIsOneDocumentWithTheSharedKeys) {
  Ran align = Tool({"--json", "align", "-e", "300"});
  ASSERT_EQ(align.rc, 0) << align.err;
  Ran plate = Tool({"plate", "--json"});
  ASSERT_EQ(plate.rc, 0) << plate.err;
  Ran failed = Tool({"--json", "process"});
  EXPECT_EQ(failed.rc, 3);
  std::string check = board_.root() + "/check.py";
  std::ofstream(check) << "import json, sys\n"
                          "for name in sys.argv[1:]:\n"
                          "    doc = json.loads(open(name).read())\n"
                          "    if 'plate' in doc:\n"
                          "        assert doc['plate_count'] == len(doc['plate']), name\n"
                          "        assert all(set(s) == {'x', 'y'} for s in doc['plate']), name\n"
                          "        assert all(0 <= s['x'] < 1280 and 0 <= s['y'] < 960 for s in doc['plate']), name\n"
                          "    print(name, doc['ok'], doc.get('plate_count'))\n";
  std::string a = board_.root() + "/align.json", p = board_.root() + "/plate.json", f = board_.root() + "/f.json";
  std::ofstream(a) << align.out;
  std::ofstream(p) << plate.out;
  std::ofstream(f) << failed.out;
  std::string out;
  int rc = board::SimBoard::Run({"/usr/bin/python3", check, a, p, f}, out, true);
  ASSERT_EQ(rc, 0) << out << "\n" << align.out << "\n" << plate.out << "\n" << failed.out;
  EXPECT_NE(out.find(a + " True "), std::string::npos) << out;
  EXPECT_NE(out.find(f + " False None"), std::string::npos) << out;
  // The text table and the CSV number the stars from 1.
  Ran csv = Tool({"plate", "--csv"});
  EXPECT_EQ(csv.out.rfind("index,x,y\n1,", 0), 0u) << csv.out;
}

// 10. A capture program that hangs: the device ends it at its exposure plus
// 30 s and answers. The tool waits for that answer and reports the failure
// there (exit 3), not a silent link.
TEST_F(ToolUser, AHungCaptureIsTheDevicesFailureNotALinkFailure) {
  const std::string fault = board_.root() + "/home/root/morlith.fault";
  std::ofstream(fault) << "hang\n";
  Ran r = Tool({"capture", "-e", "1000"});
  unlink(fault.c_str());
  EXPECT_EQ(r.rc, 3) << r.err;
  EXPECT_NE(r.err.find("holds no captured image"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("no reply"), std::string::npos) << r.err;
  EXPECT_NE(board_.Console().find("ERR: capture failed: still running after 31000 ms"), std::string::npos)
      << board_.Console();
  // The device's bound (31 s) and the time the tool needs besides, generously.
  EXPECT_LT(r.ms, 31000 + 10000);
}

// 11. After an interrupted capture the device stays busy until the capture
// ends: each command waits for it the same way, with the waiting line, and
// does not try the other line speed meanwhile.
TEST_F(ToolUser, EveryCommandWaitsOutAnInterruptedCapture) {
  // The hung capture runs 1 s + 4 s, longer than any quick request waits.
  setenv("VANTREL_CAPTURE_GRACE_MS", "4000", 1);
  ASSERT_TRUE(board_.Restart(BuildBoard()));
  unsetenv("VANTREL_CAPTURE_GRACE_MS");
  board_.port().Close();
  const std::string fault = board_.root() + "/home/root/morlith.fault";
  for (const std::vector<std::string> &next :
       {std::vector<std::string>{"--verbose", "status"}, {"--verbose", "capture", "-e", "50", "-n", "2"}}) {
    SCOPED_TRACE(next[1]);
    std::ofstream(fault) << "hang\n";
    size_t before = Count(board_.Console(), "AIS_STARTCAPTURE");
    long long t0 = vlink::NowMs();
    pid_t pid = Start({"capture", "-e", "1000"});
    ASSERT_TRUE(WaitConsoleCount("AIS_STARTCAPTURE", before, 10000)) << board_.Console();
    usleep(300000);
    kill(pid, SIGINT);
    EXPECT_EQ(Finish(pid, board_.root(), "bg", t0).rc, 128 + SIGINT);
    Ran r = OnTerminal(next);
    unlink(fault.c_str());
    EXPECT_NE(r.rc, 1) << r.err;
    if (next[1] == "status") {
      EXPECT_EQ(r.rc, 0) << r.err;
    }
    EXPECT_NE(r.err.find("waiting for the device to finish an earlier request"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("trying 230400"), std::string::npos) << r.err;
  }
}

// 12. `process` without -n takes the image this tool last captured on the
// port, and says which.
TEST_F(ToolUser, ProcessTakesTheLastCaptureOnThePort) {
  Ran help = Tool({"help", "process"});
  EXPECT_NE(help.out.find("the last capture"), std::string::npos) << help.out;
  for (const char *index : {"3", "0"}) {
    SCOPED_TRACE(index);
    ASSERT_EQ(Tool({"capture", "-e", "100", "-n", index}).rc, 0);
    size_t mark = board_.Console().size();
    Ran proc = Tool({"process"});
    EXPECT_EQ(proc.rc, 0) << proc.err;
    EXPECT_TRUE(board_.WaitForConsole(std::string(">    Processing image ") + index + "\n", 2000, mark))
        << board_.Console().substr(mark);
    EXPECT_EQ(proc.out.rfind(std::string("processed image ") + index + " (the last capture on this port)", 0), 0u)
        << proc.out;
  }
  // -n still decides.
  ASSERT_EQ(Tool({"capture", "-e", "100", "-n", "4"}).rc, 0);
  size_t mark = board_.Console().size();
  Ran proc = Tool({"process", "-n", "4"});
  EXPECT_EQ(proc.rc, 0) << proc.err;
  EXPECT_TRUE(board_.WaitForConsole(">    Processing image 4\n", 2000, mark));
  EXPECT_EQ(proc.out.rfind("processed image 4: ", 0), 0u) << proc.out;
}

// 13. Tools that wait for a busy port (--wait SECONDS, VANTREL_WAIT) take it
// in turn; without waiting, or once the wait is over, the port is busy.
TEST_F(ToolUser, ToolsWaitingForThePortTakeItInTurn) {
  std::vector<pid_t> pids;
  long long t0 = vlink::NowMs();
  for (int i = 0; i < 10; ++i) pids.push_back(Start({"status", "--wait", "30"}, "w" + std::to_string(i)));
  for (int i = 0; i < 10; ++i) {
    Ran r = Finish(pids[static_cast<size_t>(i)], board_.root(), "w" + std::to_string(i), t0);
    EXPECT_EQ(r.rc, 0) << i << ": " << r.err;
    EXPECT_EQ(r.out.rfind("status 0x01 (READY)", 0), 0u) << r.out;
  }
  auto holder = vlink::Port::Open(board_.HostTty(), AUX_BAUD_NORMAL, true);
  ASSERT_TRUE(holder) << holder.message();
  setenv("VANTREL_WAIT", "1", 1);
  Ran timedOut = Tool({"status"});
  EXPECT_EQ(timedOut.rc, 1) << timedOut.err;
  EXPECT_NE(timedOut.err.find("busy"), std::string::npos) << timedOut.err;
  EXPECT_GE(timedOut.ms, 1000);
  setenv("VANTREL_WAIT", "20", 1);
  Ran onTerm = OnTerminal({"--wait", "0.5", "status"});  // the option goes before the variable
  unsetenv("VANTREL_WAIT");
  EXPECT_EQ(onTerm.rc, 1) << onTerm.err;
  EXPECT_NE(onTerm.err.find("vantrel: waiting for the port "), std::string::npos) << onTerm.err;
  EXPECT_LT(onTerm.ms, 10000) << "--wait 0.5 waits half a second, not 20 s";
  // Released while a tool waits without a limit: it takes the port.
  t0 = vlink::NowMs();
  pid_t waiting = Start({"--wait", "status"});
  usleep(500000);
  holder->Close();
  Ran got = Finish(waiting, board_.root(), "bg", t0);
  EXPECT_EQ(got.rc, 0) << got.err;
  EXPECT_GE(got.ms, 500);
}

// 14. A failed processing run leaves the device's earlier plate count in
// its status; the tool does not show it as the current plate.
TEST_F(ToolUser, StatusAfterAFailedRunShowsNoPlate) {
  ASSERT_EQ(Tool({"align", "-e", "300"}).rc, 0);
  Ran valid = Tool({"--json", "status"});
  EXPECT_EQ(valid.out.find("\"plate_count\":0"), std::string::npos) << valid.out;
  ASSERT_EQ(Tool({"capture", "-e", "100"}).rc, 0);
  // The frame goes away before the run: it cannot be loaded.
  ASSERT_EQ(unlink((board_.root() + "/mnt/loop/image_0000.bin").c_str()), 0);
  EXPECT_EQ(Tool({"process"}).rc, 3);
  Ran text = Tool({"status"});
  EXPECT_EQ(text.rc, 0) << text.err;
  EXPECT_EQ(text.out.rfind("status 0x01 (READY), no valid plate", 0), 0u) << text.out;
  Ran json = Tool({"--json", "status"});
  EXPECT_NE(json.out.find("\"plate_count\":0,\"earlier_plate_count\":"), std::string::npos) << json.out;
}

// 15. The remembered line speed belongs to the port's device node: a node
// made anew under the same name (a reused pseudo-terminal) starts afresh.
TEST_F(ToolUser, TheRememberedSpeedBelongsToTheNode) {
  ASSERT_EQ(Tool({"turbo", "on"}).rc, 0);
  Ran remembered = Tool({"--verbose", "version"});
  EXPECT_EQ(remembered.rc, 0) << remembered.err;
  EXPECT_NE(remembered.err.find("using 230400 bit/s"), std::string::npos) << remembered.err;
  // The same name, the same node number, but not the node the speed was
  // learnt on: its change time differs, as a new pseudo-terminal's does.
  char *real = realpath(board_.HostTty().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  struct stat st;
  ASSERT_EQ(stat(real, &st), 0);
  usleep(20000);
  ASSERT_EQ(chmod(real, st.st_mode & 07777), 0);
  free(real);
  Ran fresh = Tool({"--verbose", "version"});
  EXPECT_EQ(fresh.rc, 0) << fresh.err;
  EXPECT_EQ(fresh.err.find("using 230400 bit/s"), std::string::npos) << fresh.err;
  EXPECT_NE(fresh.err.find("trying 230400"), std::string::npos) << fresh.err;
  ASSERT_EQ(Tool({"turbo", "off"}).rc, 0);
}

}  // namespace
}  // namespace e2e
