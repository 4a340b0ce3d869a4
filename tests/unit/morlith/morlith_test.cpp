// morlith_test.cpp - the capture stand-in: options, the image store, the
// files it leaves, the capture counter and the streaming form.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ais_frames.h"
#include "auxdefs.h"
#include "sky.h"
#include "support.h"

namespace {

// Runs the capture program's entry point inside the test process, against a throwaway board root,
// and checks its exit code, its messages and the files it leaves. Main turns a list of words into
// an argv and calls sky::MorlithMain; the fixture makes the image store first, because a capture
// without one fails. State passes between runs through the VANTREL_ROOT environment variable and
// the files below the root, above all the capture counter, so the order of runs within a test
// matters. The stream that only a signal ends runs in a forked child.
std::vector<char *> Argv(std::vector<std::string> &words) {
  std::vector<char *> argv;
  // The pointers aim into the caller's strings, so `words` must outlive the argv and stay
  // unchanged while it is in use.
  for (std::string &w : words) argv.push_back(&w[0]);
  // The closing null is C's argv[argc]; it is not counted, so callers take argc from the word
  // list.
  argv.push_back(nullptr);
  return argv;
}

// Takes the words by value: this copy lives until MorlithMain returns, which keeps the pointers
// from Argv valid.
int Main(std::vector<std::string> words) {
  std::vector<char *> argv = Argv(words);
  return sky::MorlithMain(static_cast<int>(words.size()), argv.data());
}

// Each test gets a new fixture and so a root of its own, in which no capture has been counted yet.
class MorlithTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    tmp_.make("mnt/loop/");
  }
  // Gives a path relative to the root, with the index already padded to four digits: -n 6 is
  // looked up as "0006".
  std::string Frame(const char *digits) const { return "mnt/loop/image_" + std::string(digits) + ".bin"; }

  vtest::TempRoot tmp_;  // sets VANTREL_ROOT to its directory
  std::string root_;
};

TEST(MorlithOptions, TakesTheDeviceCommandLines) {
  struct Case {
    std::vector<std::string> words;
    int count, index, exposure;
  } cases[] = {
      {{"morlith", "-c", "1", "-p", "1", "-w", "1", "-n", "6", "-e", "1000"}, 1, 6, 1000},
      {{"morlith", "-c", "1", "-p", "1", "-n", "255", "-e", "22"}, 1, 255, 22},
      {{"morlith", "-c", "9999", "-p", "1", "-e", "300"}, 9999, 0, 300},
      {{"morlith", "--root", "/x", "-c", "1"}, 1, 0, 1000},
  };
  for (Case &c : cases) {
    std::vector<char *> argv = Argv(c.words);
    sky::Options o;
    std::string error;
    ASSERT_TRUE(sky::ParseOptions(static_cast<int>(c.words.size()), argv.data(), &o, &error)) << error;
    EXPECT_EQ(o.count, c.count);
    EXPECT_EQ(o.index, c.index);
    EXPECT_EQ(o.exposureMs, c.exposure);
  }
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{{"morlith", "-c", "0"},
                                                                            {"morlith", "-e", "-5"},
                                                                            {"morlith", "-n", "x"},
                                                                            {"morlith", "-q", "1"},
                                                                            {"morlith", "-e"}}) {
    std::vector<char *> argv = Argv(bad);
    sky::Options o;
    std::string error;
    EXPECT_FALSE(sky::ParseOptions(static_cast<int>(bad.size()), argv.data(), &o, &error)) << bad[1];
    EXPECT_FALSE(error.empty());
  }
}

TEST_F(MorlithTest, SingleCaptureLeavesFrameTruthAndCounter) {
  tmp_.write("home/root/sky.conf", "star 300.5 200.25 8000\nstar 900 700 3000\nstars = 5\n");
  ASSERT_EQ(Main({root_ + "/home/root/morlith", "-c", "1", "-p", "1", "-w", "1", "-n", "6", "-e", "250"}), 0);
  std::vector<uint16_t> frame = vtest::AisReadFrameFile(root_ + "/" + Frame("0006"));
  ASSERT_EQ(frame.size() * 2, AIS_FRAME_BYTES);

  // The frame is the renderer's for capture 0 of this sky, bit for bit.
  sky::Config cfg;
  std::string error;
  // Read from the same sky file as the capture, so that Render below gets the same seed and stars.
  ASSERT_TRUE(sky::LoadConfig(root_ + "/home/root/sky.conf", &cfg, &error)) << error;
  std::vector<sky::Star> truth;
  EXPECT_TRUE(frame == sky::Render(cfg, 0, 250, &truth));
  std::string csv = tmp_.read("var/morlith/truth_0006.csv");
  EXPECT_EQ(csv, sky::TruthCsv(truth));
  // Star lines give light per second, the truth gives it for the exposure: 8000 * 0.25 s = 2000
  // and 3000 * 0.25 s = 750.
  EXPECT_NE(csv.find("\n300.5000,200.2500,2000.000\n900.0000,700.0000,750.000\n"), std::string::npos) << csv;
  // The state file holds the number of the next capture: the first run used 0 and left 1.
  EXPECT_EQ(tmp_.read("var/morlith/state"), "1\n");

  // The next capture counts on; no temporary file is left behind.
  ASSERT_EQ(Main({"morlith", "-c", "1", "-n", "123", "-e", "250"}), 0);
  EXPECT_TRUE(tmp_.exists(Frame("0123")));
  EXPECT_EQ(tmp_.read("var/morlith/state"), "2\n");
  // The index 123 only names the file; the noise follows the capture number, which is 1 by now.
  EXPECT_TRUE(vtest::AisReadFrameFile(root_ + "/" + Frame("0123")) == sky::Render(cfg, 1, 250, nullptr));
  // -A lists hidden names too, so a temporary file with a leading dot would show. The listing goes
  // outside the store, or it would list itself.
  EXPECT_EQ(std::system(("ls -A '" + root_ + "/mnt/loop' > '" + root_ + "/ls.txt'").c_str()), 0);
  EXPECT_EQ(tmp_.read("ls.txt"), "image_0006.bin\nimage_0123.bin\n");
}

TEST_F(MorlithTest, RootComesFromTheOptionBeforeTheEnvironment) {
  vtest::TempRoot other;  // now VANTREL_ROOT names `other`
  other.make("mnt/loop/");
  ASSERT_EQ(Main({"morlith", "--root", root_, "-c", "1", "-n", "1", "-e", "30"}), 0);
  EXPECT_TRUE(tmp_.exists(Frame("0001")));
  EXPECT_FALSE(other.exists(Frame("0001")));
  ASSERT_EQ(Main({"morlith", "-c", "1", "-n", "2", "-e", "30"}), 0);
  EXPECT_TRUE(other.exists(Frame("0002")));
}

// A refused capture must leave no trace: no frame, no truth and no step of the counter.
TEST_F(MorlithTest, UnavailableStoreGetsNothing) {
  struct Case {
    const char *name;
    void (*prepare)(const vtest::TempRoot &);
    const char *why;
  } cases[] = {
      {"held by the host", [](const vtest::TempRoot &r) { r.write("mnt/.host-owned", ""); }, "USB host"},
      {"store missing", [](const vtest::TempRoot &r) { rmdir((r.path() + "/mnt/loop").c_str()); }, "not there"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vtest::TempRoot board;
    board.make("mnt/loop/");
    // Must follow make(): rmdir needs the store to be there, and empty.
    c.prepare(board);
    testing::internal::CaptureStderr();
    int rc = Main({"morlith", "-c", "1", "-p", "1", "-w", "1", "-n", "4", "-e", "100"});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(rc, 0);
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
    EXPECT_FALSE(board.exists(Frame("0004")));
    EXPECT_FALSE(board.exists("var/morlith/truth_0004.csv"));
    EXPECT_FALSE(board.exists("var/morlith/state"));
  }
}

TEST_F(MorlithTest, BadSkyFileOrNoRootIsRefused) {
  tmp_.write("home/root/sky.conf", "fwhm = 2\nbrightness = 9\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(Main({"morlith", "-c", "1", "-n", "3", "-e", "100"}), 2);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("sky.conf: line 2: unknown key 'brightness'"), std::string::npos) << err;
  EXPECT_FALSE(tmp_.exists(Frame("0003")));

  unsetenv("VANTREL_ROOT");
  testing::internal::CaptureStderr();
  EXPECT_EQ(Main({"morlith", "-c", "1", "-n", "3", "-e", "100"}), 2);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("no board root"), std::string::npos) << err;
}

TEST_F(MorlithTest, RealtimeCaptureTakesItsExposure) {
  tmp_.write("home/root/sky.conf", "realtime = 1\n");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(Main({"morlith", "-c", "1", "-n", "0", "-e", "400"}), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // Only a lower bound, since a busy machine may take longer.
  EXPECT_GE(ms, 400);
}

// The streaming form in a child process, as the device starts it: it runs
// until a signal ends it and then leaves cleanly.
TEST_F(MorlithTest, StreamRunsUntilSignalled) {
  // Makes the stream keep its latest frame in latest.bin, which is read at the end of each round.
  tmp_.write("home/root/sky.conf", "stream_frames = 1\n");
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // The previous round's frame count must not end this round's wait
    // before the new stream has started (and set up its signal handling).
    std::remove((root_ + "/var/morlith/stream/frames").c_str());
    // The child inherits unflushed stdio buffers and could print their text a second time.
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit ends the child with Main's code; it never returns into the test runner or runs the
    // exit handlers it inherited.
    if (child == 0) _exit(Main({"morlith", "-c", "9999", "-p", "1", "-e", "30"}));
    // Wait for a few frames; the child keeps running meanwhile.
    std::string frames;
    // Gives up after 500 * 10 ms, about 5 s. Empty text counts as 0 frames.
    for (int i = 0; i < 500 && std::atoi(frames.c_str()) < 3; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      frames = tmp_.read("var/morlith/stream/frames");
    }
    EXPECT_GE(std::atoi(frames.c_str()), 3);
    EXPECT_EQ(tmp_.read("var/morlith/stream.pid"), std::to_string(child) + "\n");
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "still running";
    kill(child, sig);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // False if the signal itself killed the child, so this shows that the signal was handled.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(tmp_.exists("var/morlith/stream.pid"));
    EXPECT_EQ(vtest::AisReadFrameFile(root_ + "/var/morlith/stream/latest.bin").size() * 2, AIS_FRAME_BYTES);
  }
  // Streaming leaves the image store alone.
  EXPECT_EQ(std::system(("ls -A '" + root_ + "/mnt/loop' > '" + root_ + "/ls.txt'").c_str()), 0);
  EXPECT_EQ(tmp_.read("ls.txt"), "");
}

TEST_F(MorlithTest, StreamWithACountEndsByItself) {
  std::atomic<bool> stop{false};
  sky::Options o;
  o.count = 3;
  o.exposureMs = 20;
  EXPECT_EQ(sky::RunStream(o, root_, &stop), 0);
  EXPECT_EQ(tmp_.read("var/morlith/stream/frames"), "3\n");
  EXPECT_FALSE(tmp_.exists("var/morlith/stream/latest.bin"));  // frames only when asked for
}

// The faults are taken by the program's main(), so these run the built
// program (not under emulation: an emulated test cannot start another
// emulated program).
#ifdef MORLITH_BIN
// Runs one capture of image 5 in a child and returns its wait status.
int RunCapture(const std::string &root, const char *fault) {
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    setenv("VANTREL_ROOT", root.c_str(), 1);
    if (fault != nullptr)
      setenv("MORLITH_FAULT", fault, 1);
    else
      unsetenv("MORLITH_FAULT");
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    execl(MORLITH_BIN, "morlith", "-c", "1", "-n", "5", "-e", "30", static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = -1;
  waitpid(child, &status, 0);
  return status;
}

// A fault fails one capture: the next one, with the fault file removed by
// the failed one or the variable still set, is a normal capture.
TEST_F(MorlithTest, FaultFailsOneCaptureOnly) {
  struct Case {
    const char *what;
    const char *fileLine;  // written to home/root/morlith.fault, or nullptr
    const char *env;       // MORLITH_FAULT for every capture, or nullptr
    size_t failedBytes;    // what the failed capture leaves of the frame
  } cases[] = {
      {"fault file: crash", "crash", nullptr, 0},
      {"fault file: partial", "partial 4096", nullptr, 4096},
      {"MORLITH_FAULT: crash", nullptr, "crash", 0},
      {"MORLITH_FAULT: partial", nullptr, "partial 1000", 1000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    vtest::TempRoot board;
    board.make("mnt/loop/");
    if (c.fileLine != nullptr) board.write("home/root/morlith.fault", std::string(c.fileLine) + "\n");
    int status = RunCapture(board.path(), c.env);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    struct stat st;
    const std::string frame = board.path() + "/mnt/loop/image_0005.bin";
    if (c.failedBytes == 0) {
      EXPECT_NE(stat(frame.c_str(), &st), 0);
    } else {
      ASSERT_EQ(stat(frame.c_str(), &st), 0);
      EXPECT_EQ(static_cast<size_t>(st.st_size), c.failedBytes);
    }
    EXPECT_FALSE(board.exists("home/root/morlith.fault"));

    for (int next = 0; next < 2; next++) {
      status = RunCapture(board.path(), c.env);
      ASSERT_TRUE(WIFEXITED(status)) << "capture " << next + 2 << ": " << status;
      EXPECT_EQ(WEXITSTATUS(status), 0);
      ASSERT_EQ(stat(frame.c_str(), &st), 0);
      EXPECT_EQ(static_cast<size_t>(st.st_size), AIS_FRAME_BYTES);
    }
    // Removing the marker arms the variable again.
    if (c.env != nullptr) {
      ASSERT_EQ(unlink((board.path() + "/var/morlith/env-fault.taken").c_str()), 0);
      EXPECT_TRUE(WIFSIGNALED(RunCapture(board.path(), c.env)));
    }
  }
}
#endif

TEST_F(MorlithTest, AtomicWriteReplacesWholeFiles) {
  std::string path = root_ + "/mnt/loop/f.bin";
  std::string error;
  ASSERT_TRUE(sky::WriteFileAtomic(path, std::string(1000, 'a'), &error)) << error;
  // Shorter than the first text: writing over it in place without truncating would leave 998 old
  // bytes behind.
  ASSERT_TRUE(sky::WriteFileAtomic(path, "bb", &error)) << error;
  EXPECT_EQ(tmp_.read("mnt/loop/f.bin"), "bb");
  EXPECT_FALSE(sky::WriteFileAtomic(root_ + "/no/such/dir/f.bin", "x", &error));
  EXPECT_NE(error.find("no/such/dir"), std::string::npos) << error;
}

}  // namespace
