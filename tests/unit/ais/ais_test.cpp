// ais_test.cpp - frame loading, the buffers of a run, subframes, start-up.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Bsp/board_ops.h"
#include "Bsp/bsp.h"
#include "ais.h"
#include "ais_frames.h"
#include "aisstx.h"
#include "auxdefs.h"
#include "faultfs.h"
#include "served_files.h"
#include "support.h"

namespace {

using vtest::AisCount;

// Every test runs under a root far longer than the 32 characters in which
// the system path is built, with a blank in it, so that a cut or unquoted
// path shows.
class AisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.make("a board root whose name is much longer than thirty-two characters");
    mkdir(root_.c_str(), 0755);
    setenv("VANTREL_ROOT", root_.c_str(), 1);
    Bsp_RootReload();
    mkdir((root_ + "/mnt").c_str(), 0755);
    mkdir((root_ + "/mnt/loop").c_str(), 0755);
  }
  void TearDown() override { Board_OpsInstall(nullptr); }

  std::string FramePath(const std::string &digits) const { return root_ + "/mnt/loop/image_" + digits + ".bin"; }
  void WriteFile(const std::string &path, const std::string &bytes) const {
    FILE *f = fopen(path.c_str(), "wb");
    // A fatal assertion in a helper leaves only the helper; the calling test goes on without the
    // file.
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
  }
  void WriteFrame(uint32_t index, const std::string &bytes) const {
    char digits[16];
    // Four digits are a minimum: 6 becomes 0006, while 12345 keeps all five.
    snprintf(digits, sizeof digits, "%04u", index);
    WriteFile(FramePath(digits), bytes);
  }

  vtest::TempRoot tmp_;
  std::string root_;
};

// A buffer of one frame with a guard area behind it, prefilled so that
// both what the loader wrote and what it left are visible.
struct GuardedBuffer {
  // 4096 words show an overrun of up to 8 KB behind the frame.
  static constexpr size_t kGuardWords = 4096;
  std::vector<uint16_t> words = std::vector<uint16_t>(AIS_FRAME_BYTES / 2 + kGuardWords, 0xA5A5);
  uint16_t *frame() { return words.data(); }
  // Looks only at the words behind the frame; a stray write of 0xA5A5 itself would not show.
  bool GuardIntact() const {
    for (size_t i = AIS_FRAME_BYTES / 2; i < words.size(); i++)
      if (words[i] != 0xA5A5) return false;
    return true;
  }
  // Leaves the guard out, so the copy can be compared directly with a frame vector.
  std::vector<uint16_t> FrameCopy() const {
    return std::vector<uint16_t>(words.begin(), words.begin() + AIS_FRAME_BYTES / 2);
  }
};

// --- Paths --------------------------------------------------------------------

struct IndexCase {
  // The digits are spelled out instead of computed, so that the test does not share a formatting
  // mistake with the loader.
  uint32_t index;
  const char *digits;
};

TEST_F(AisTest, FileNameCarriesAtLeastFourDigitsUnderTheRoot) {
  const IndexCase cases[] = {{6, "0006"}, {123, "0123"}, {0, "0000"}, {255, "0255"}, {12345, "12345"}};
  for (const IndexCase &c : cases) {
    SCOPED_TRACE(c.index);
    // Two bytes, one pixel, are enough here, since the name is what is tested. The explicit length
    // applies to binary strings throughout, as they may hold zero bytes.
    WriteFile(FramePath(c.digits), std::string("\x01\x02", 2));
    GuardedBuffer buf;
    int rc = 0;
    std::string out = vtest::Capture([&] { rc = Ais_ImageFileLoad(c.index, buf.frame()); });
    EXPECT_EQ(rc, 1);
    const std::string line = "opening file: " + FramePath(c.digits) + "\n";
    // rfind with position 0 can match only at the very start, so a result of 0 means the output
    // begins with this line.
    EXPECT_EQ(out.rfind(line, 0), 0u) << out;   // the first line
    EXPECT_EQ(AisCount(out, line), 2u) << out;  // load and read-back check
    // Bytes 01 02 form 0x0201, as the low byte comes first.
    EXPECT_EQ(buf.words[0], 0x0201);
  }
}

TEST_F(AisTest, WithoutRootTheSystemPathIsUsed) {
  unsetenv("VANTREL_ROOT");
  Bsp_RootReload();
  GuardedBuffer buf;
  // The result is ignored, because it depends on whether the host has such a file; only the path
  // printed first matters.
  std::string out = vtest::Capture([&] { Ais_ImageFileLoad(201, buf.frame()); });
  EXPECT_EQ(out.rfind("opening file: /mnt/loop/image_0201.bin\n", 0), 0u) << out;
}

TEST_F(AisTest, LoadPathUsesThePathAsGiven) {
  // Lies outside root_ and does not follow the image_NNNN.bin pattern, so a root or name added by
  // the loader would make the open fail.
  std::string path = tmp_.path() + "/elsewhere.raw";
  std::vector<uint16_t> frame = vtest::AisPatternFrame();
  WriteFile(path, vtest::AisFrameBytes(frame));
  GuardedBuffer buf;
  int rc = 0;
  std::string out = vtest::Capture([&] { rc = Ais_ImageFileLoadPath(path.c_str(), buf.frame()); });
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(AisCount(out, "opening file: " + path + "\n"), 2u) << out;
  EXPECT_EQ(out.find("Read error"), std::string::npos);
  // Compared inside EXPECT_TRUE so that a failure does not try to print over a million pixels.
  EXPECT_TRUE(buf.FrameCopy() == frame);
}

// --- Loader ---------------------------------------------------------------------

TEST_F(AisTest, MissingFileFailsTheRunWithoutThePipeline) {
  uint32_t rc = 0;
  std::string out = vtest::Capture([&] { rc = Ais_Sx(3); });
  EXPECT_EQ(rc, static_cast<uint32_t>(AIS_RSLT_NOIMAGE));
  // Comparing the whole output also shows that the pipeline printed nothing.
  EXPECT_EQ(out, "opening file: " + FramePath("0003") + "\nError opening test image file.\n");
  EXPECT_EQ(AisImgInPUW, nullptr);
}

TEST_F(AisTest, MissingFileLoadReturnsZero) {
  GuardedBuffer buf;
  // Starts at 1, so the expected 0 must come from the call.
  int rc = 1;
  std::string out = vtest::Capture([&] { rc = Ais_ImageFileLoad(44, buf.frame()); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(AisCount(out, "Error opening test image file.\n"), 1u);
}

// Files of various lengths: what the console reports and what the buffer
// holds afterwards. Pixels the file does not cover are 0.
struct LengthCase {
  const char *name;
  std::string bytes;
  std::string expectMinMax;
  // Set for odd lengths, where the last byte is only half a pixel.
  bool expectNotAll;
};

TEST_F(AisTest, ShortEmptyAndOddFiles) {
  // The range covers whole pixels only. The five-byte file holds 0x0201 = 513 and 0x0403 = 1027,
  // and its last byte does not count. With no whole pixel, as for zero or one byte, the range
  // stays at its starting values 65535 and 0.
  const LengthCase cases[] = {
      {"empty", std::string(), "Min: 65535  Max: 0\n", false},
      {"five pixels", std::string("\x10\x00\x05\x00\xFF\x7F\x00\x01\x20\x00", 10), "Min: 5  Max: 32767\n", false},
      {"odd length", std::string("\x01\x02\x03\x04\x05", 5), "Min: 513  Max: 1027\n", true},
      {"one byte", std::string("\x07", 1), "Min: 65535  Max: 0\n", true},
  };
  for (const LengthCase &c : cases) {
    SCOPED_TRACE(c.name);
    WriteFrame(9, c.bytes);
    GuardedBuffer buf;
    int rc = 0;
    std::string out = vtest::Capture([&] { rc = Ais_ImageFileLoad(9, buf.frame()); });
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find(c.expectMinMax), std::string::npos) << out;
    EXPECT_EQ(out.find("Read error"), std::string::npos) << out;
    EXPECT_EQ(out.find(" Read Error!"), std::string::npos) << out;
    size_t notAll = out.find("not all bytes were read...\n");
    if (c.expectNotAll) {
      ASSERT_NE(notAll, std::string::npos) << out;
      EXPECT_GT(notAll, out.find(c.expectMinMax)) << "reported after the check";
    } else {
      EXPECT_EQ(notAll, std::string::npos) << out;
    }
    if (!c.bytes.empty())
      EXPECT_NE(out.find("Read " + std::to_string(c.bytes.size()) + " to buffer\n"), std::string::npos) << out;
    else
      EXPECT_EQ(out.find(" to buffer"), std::string::npos) << out;

    // What the file holds, low byte first; an odd last byte is a low byte.
    std::vector<uint16_t> expect(AIS_FRAME_BYTES / 2, 0);
    // Byte i belongs to pixel i / 2, shifted by 8 when i is odd: 01 02 03 04 05 gives 0x0201,
    // 0x0403, 0x0005, and the rest stays 0.
    for (size_t i = 0; i < c.bytes.size(); i++)
      expect[i / 2] = static_cast<uint16_t>(expect[i / 2] | (static_cast<unsigned char>(c.bytes[i]) << (8 * (i % 2))));
    EXPECT_TRUE(buf.FrameCopy() == expect);
    EXPECT_TRUE(buf.GuardIntact());
  }
}

TEST_F(AisTest, LastPixelSetReportsItsRangeWithoutReadErrors) {
  std::vector<uint16_t> frame = vtest::AisBlankFrame();
  // Index 1228799, the last pixel of the frame; its value 0x1234 is the 4660 expected as maximum.
  frame[959 * 1280 + 1279] = 0x1234;
  WriteFrame(6, vtest::AisFrameBytes(frame));
  GuardedBuffer buf;
  int rc = 0;
  std::string out = vtest::Capture([&] { rc = Ais_ImageFileLoad(6, buf.frame()); });
  EXPECT_EQ(rc, 1);
  const std::string path = FramePath("0006");
  // An exact match, so a read error or a "not all bytes" line would fail the test.
  EXPECT_EQ(out, "opening file: " + path + "\nRead 2457600 to buffer\nopening file: " + path + "\nMin: 0  Max: 4660\n");
  EXPECT_TRUE(buf.FrameCopy() == frame);
}

// The range is taken over every pixel, in blocks of reads and in the lanes
// of the host's vectors: extremes at the first and last pixel, at both ends
// of a block, and at the ends of the 16-bit range. The board tests eight
// pixels at a time while the greatest value lies below 0x7FFF and the least
// at most 0x8000: values on both sides of those bounds, and extremes that
// differ from the rest only in the top bit.
TEST_F(AisTest, RangeTakesEveryPixelIntoAccount) {
  // A frame filled with one value except for two pixels, which are meant to be the least and the
  // greatest.
  struct RangeCase {
    uint16_t fill;
    size_t lowAt;
    uint16_t low;
    size_t highAt;
    uint16_t high;
  };
  const size_t last = AIS_FRAME_BYTES / 2 - 1;
  // Pixels 16383 and 16384 lie on either side of a 32 KB boundary. In the row with 0x8000 + 500 =
  // 33268, a signed comparison would see -32268 and report the greatest value as the least.
  const RangeCase cases[] = {
      {500, 0, 0, last, 65535},
      {500, last, 1, 0, 65534},
      {500, 16383, 2, 16384, 40000},
      {500, 16384, 0, 16383, 65535},
      {500, 1000001, 3, 1000031, 999},
      {500, last - 1, 499, last - 2, 501},
      {500, 700001, 499, 700002, 0x7FFE},
      {500, 700003, 498, 700004, 0x7FFF},
      {500, 700005, 497, 700006, 0x8000},
      {500, 700007, 496, 700008, 0x8000 + 500},
      {0x8000, 700009, 0x7FFF, 700010, 0x8001},
      {0x8001, 700011, 0x8000, 700012, 0x8002},
      {0x8000, 700013, 0x8000 - 0x7FFF, 700014, 0x8000},
      {0x7FFE, 700015, 0x7FFD, 700016, 0xFFFE},
  };
  for (const RangeCase &c : cases) {
    SCOPED_TRACE(c.lowAt);
    std::vector<uint16_t> frame(AIS_FRAME_BYTES / 2, c.fill);
    frame[c.lowAt] = c.low;
    frame[c.highAt] = c.high;
    WriteFrame(4, vtest::AisFrameBytes(frame));
    GuardedBuffer buf;
    const std::string out = vtest::Capture([&] { Ais_ImageFileLoad(4, buf.frame()); });
    // The line ends on both sides make the match exact: a maximum of 999 is not found in 9990.
    const std::string want = "\nMin: " + std::to_string(c.low) + "  Max: " + std::to_string(c.high) + "\n";
    EXPECT_NE(out.find(want), std::string::npos) << out;
    EXPECT_EQ(out.find("Read error"), std::string::npos);
  }
}

// The read-back check reads the file a second time; here the second open
// yields other contents. Every pixel that differs is reported, in file
// order, also at the first and last pixel of the check's blocks of reads
// (at 4 KB and 32 KB), and the range is that of the buffer.
std::string gSecondRead;
int gOpens = 0;
int SecondReadDiffers(const std::string &, BoardFileMode, std::string *content) {
  if (gOpens++ == 0) return vhost::ServedFiles::kPassOn;
  *content = gSecondRead;
  return BOARD_OK;
}

TEST_F(AisTest, ReadBackReportsEveryDifferingPixel) {
  std::vector<uint16_t> frame = vtest::AisBlankFrame();
  frame[100] = 7;
  frame[200] = 0x4321;
  WriteFrame(5, vtest::AisFrameBytes(frame));
  std::vector<uint16_t> other = frame;
  const size_t last = AIS_FRAME_BYTES / 2 - 1;
  const size_t changed[] = {0, 2047, 2048, 16383, 16384, 16385, 32767, 32768, last};
  for (size_t i : changed) other[i] = uint16_t(0xBEEF ^ i);
  gSecondRead = vtest::AisFrameBytes(other);
  gOpens = 0;
  GuardedBuffer buf;
  int rc = 0;
  std::string out;
  {
    vhost::ServedFiles served(SecondReadDiffers);
    out = vtest::Capture([&] { rc = Ais_ImageFileLoad(5, buf.frame()); });
  }
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(gOpens, 2);
  const std::string path = FramePath("0005");
  std::string want = "opening file: " + path + "\nRead 2457600 to buffer\nopening file: " + path + "\n";
  for (size_t i : changed) {
    char line[64];
    snprintf(line, sizeof line, "Read error: %08X: %04X != %04X\n", unsigned(2 * i), unsigned(frame[i]),
             unsigned(other[i]));
    want += line;
  }
  want += "Min: 0  Max: 17185\n";
  EXPECT_EQ(out, want);
  EXPECT_TRUE(buf.FrameCopy() == frame);
}

TEST_F(AisTest, LongFileLoadsOnlyTheFirstFrame) {
  std::vector<uint16_t> frame = vtest::AisPatternFrame();
  // 2457600 + 3001 gives the 2460601 bytes expected in the message; the excess is odd, yet must
  // not bring up the "not all bytes" line.
  std::string bytes = vtest::AisFrameBytes(frame) + std::string(3001, '\x5A');
  WriteFrame(12, bytes);
  GuardedBuffer buf;
  int rc = 0;
  std::string out = vtest::Capture([&] { rc = Ais_ImageFileLoad(12, buf.frame()); });
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(buf.GuardIntact());
  EXPECT_TRUE(buf.FrameCopy() == frame);
  EXPECT_NE(out.find("   File holds 2460601 bytes, more than one frame: reading the first 2457600\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Read 2457600 to buffer\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Read error"), std::string::npos);
  EXPECT_EQ(out.find("not all bytes were read"), std::string::npos);
}

TEST_F(AisTest, ReadErrorEndsTheLoad) {
  // A directory opens for reading but yields no bytes: a read error, not a
  // short file. The load must end, report, and fail.
  mkdir(FramePath("0007").c_str(), 0755);
  GuardedBuffer buf;
  int rc = 1;
  std::string out = vtest::Capture([&] { rc = Ais_ImageFileLoad(7, buf.frame()); });
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find(" Read Error!\n"), std::string::npos) << out;
  // No range may be printed for a frame that was not read.
  EXPECT_EQ(out.find("Min:"), std::string::npos) << out;
  EXPECT_TRUE(buf.GuardIntact());
  uint32_t sx = 0;
  // A run must treat the read error like a missing image and stop before the pipeline.
  vtest::Capture([&] { sx = Ais_Sx(7); });
  EXPECT_EQ(sx, static_cast<uint32_t>(AIS_RSLT_NOIMAGE));
}

// --- Buffers of a run -----------------------------------------------------------

struct AllocLog {
  // Holds every request, also one that fails, so its length is the index of the next allocation;
  // given holds only the successful ones.
  std::vector<size_t> sizes;
  std::vector<void *> given;
  std::vector<void *> released;
  int failAt = -1;  // index of the allocation that fails, -1 for none
};

void *LoggedAlloc(void *ctx, size_t bytes) {
  auto *log = static_cast<AllocLog *>(ctx);
  int n = static_cast<int>(log->sizes.size());
  log->sizes.push_back(bytes);
  void *p = n == log->failAt ? nullptr : std::malloc(bytes);
  if (p != nullptr) {
    memset(p, 0xCD, bytes);  // no reliance on fresh memory being zero
    log->given.push_back(p);
  }
  return p;
}
void LoggedFree(void *ctx, void *p) {
  static_cast<AllocLog *>(ctx)->released.push_back(p);
  std::free(p);
}

// Installs a board table whose frame buffers come from `log`.
void InstallLoggedAllocator(AllocLog *log) {
  BoardOps ops = {};
  ops.ctx = log;
  ops.alloc = LoggedAlloc;
  ops.release = LoggedFree;
  Board_OpsInstall(&ops);
}

TEST_F(AisTest, RunAllocatesThreeBuffersInOrderAndReleasesThem) {
  std::vector<uint16_t> frame = vtest::AisBlankFrame();
  for (unsigned i = 0; i < 40; i++) frame[(100 + 17 * i) * 1280 + 200 + 25 * i] = static_cast<uint16_t>(900 + i);
  WriteFrame(2, vtest::AisFrameBytes(frame));

  AllocLog log;
  InstallLoggedAllocator(&log);
  uint32_t rc = 0;
  std::string out = vtest::Capture([&] { rc = Ais_Sx(2); });
  Board_OpsInstall(nullptr);

  EXPECT_EQ(log.sizes, (std::vector<size_t>{AIS_FRAME_BYTES, AIS_HIST_BYTES, AIS_FRAME_BYTES}));
  EXPECT_EQ(log.released, log.given);
  EXPECT_EQ(AisImgInPUW, nullptr);
  EXPECT_EQ(AisImgHistPSD, nullptr);
  EXPECT_EQ(AisImgOutPUW, nullptr);
  EXPECT_NE(out.find("Min: 0  Max: 939\n"), std::string::npos) << out.substr(0, 400);

  // The run's result is the pipeline's own on this frame.
  std::vector<uint16_t> in = frame, outFrame(frame.size());
  std::vector<int32_t> hist(AIS_HIST_BYTES / 4);
  uint32_t direct = 0;
  vtest::Capture([&] { direct = Stx_StarXtract(in.data(), hist.data(), outFrame.data()); });
  EXPECT_EQ(rc, direct);
  EXPECT_NE(rc, static_cast<uint32_t>(AIS_RSLT_NOIMAGE));
}

TEST_F(AisTest, FailedAllocationKeepsThePipelineFromRunning) {
  WriteFrame(0, vtest::AisFrameBytes(vtest::AisBlankFrame()));
  for (int failAt = 0; failAt < 3; failAt++) {
    SCOPED_TRACE(failAt);
    AllocLog log;
    log.failAt = failAt;
    InstallLoggedAllocator(&log);
    uint32_t rc = 0;
    std::string out = vtest::Capture([&] { rc = Ais_Sx(0); });
    Board_OpsInstall(nullptr);
    EXPECT_EQ(rc, static_cast<uint32_t>(AIS_RSLT_NOIMAGE));
    EXPECT_EQ(out, "ERR: Ais_Sx: no memory for the frame buffers\n");  // no load, no pipeline
    EXPECT_EQ(log.released, log.given);
    EXPECT_EQ(AisImgInPUW, nullptr);
  }
}

// --- Faults of the medium under the loader ----------------------------------

// A read that fails with a megabyte in the buffer: the load reports it and
// fails, the rest of the frame is 0, the handle is closed, and a run on that
// frame ends with its no-image result.
TEST_F(AisTest, ReadFailingHalfWayEndsTheLoadWithTheRestZero) {
  const std::vector<uint16_t> frame = vtest::AisPatternFrame();
  WriteFrame(8, vtest::AisFrameBytes(frame));
  const size_t chunk = 1 << 20;
  GuardedBuffer buf;
  int rc = 1;
  std::string out;
  {
    vtest::FaultFs fs;
    fs.ReadChunk(chunk);
    fs.CutPowerAt(4);  // open, size, the first read; the second fails
    out = vtest::Capture([&] { rc = Ais_ImageFileLoad(8, buf.frame()); });
    using Op = vtest::FaultOp;
    EXPECT_EQ(fs.trace(), (std::vector<Op>{Op::Open, Op::Size, Op::Read, Op::Read, Op::Close}));
  }
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "opening file: " + FramePath("0008") +
                     "\nRead 1048576 to buffer\n Read Error!\nnot all bytes were read:\n FileSize 2457600\n CntUL "
                     "1409024\n");
  std::vector<uint16_t> want(frame.begin(), frame.begin() + chunk / 2);
  want.resize(frame.size(), 0);
  EXPECT_TRUE(buf.FrameCopy() == want);
  EXPECT_TRUE(buf.GuardIntact());

  vtest::FaultFs fs;
  fs.ReadChunk(chunk);
  fs.FailAlways(vtest::FaultOp::Read);
  uint32_t sx = 0;
  out = vtest::Capture([&] { sx = Ais_Sx(8); });
  EXPECT_EQ(sx, static_cast<uint32_t>(AIS_RSLT_NOIMAGE));
  EXPECT_NE(out.find(" Read Error!\n"), std::string::npos) << out;
  EXPECT_EQ(AisImgInPUW, nullptr);
}

// A power cut at every call one run makes to the medium: a cut in the load
// fails the run with its no-image result and leaves the pipeline alone; a
// cut at the load's close or in the read-back check (the frame is in the
// buffer by then) is reported and the run gives the pipeline's own result. Every buffer is
// released each time: the buffers come from the table beneath the shim.
TEST_F(AisTest, PowerCutAtEveryCallOfARunLeavesASaneOutcome) {
  std::vector<uint16_t> frame = vtest::AisBlankFrame();
  for (unsigned i = 0; i < 40; i++) frame[(100 + 17 * i) * 1280 + 200 + 25 * i] = static_cast<uint16_t>(900 + i);
  WriteFrame(2, vtest::AisFrameBytes(frame));
  const size_t chunk = 1 << 20;  // the load in three reads; the check reads its own blocks

  std::vector<vtest::FaultOp> calls;
  uint32_t whole = 0;
  {
    vtest::FaultFs fs;
    fs.ReadChunk(chunk);
    vtest::Capture([&] { whole = Ais_Sx(2); });
    calls = fs.trace();
  }
  ASSERT_NE(whole, static_cast<uint32_t>(AIS_RSLT_NOIMAGE));
  // The load's calls up to its close (a cut there fails the load), then the
  // load's close and the check's calls.
  const size_t loadCalls =
      static_cast<size_t>(std::find(calls.begin(), calls.end(), vtest::FaultOp::Close) - calls.begin());
  ASSERT_EQ(loadCalls, 5u);      // open, size, three reads
  ASSERT_GT(calls.size(), 80u);  // the close, the check's open, a read per block, its close

  for (size_t cut = 1; cut <= calls.size(); cut++) {
    SCOPED_TRACE(::testing::Message() << "power cut at call " << cut << " (" << vtest::FaultOpName(calls[cut - 1])
                                      << ")");
    AllocLog log;
    InstallLoggedAllocator(&log);
    uint32_t rc = 0;
    std::string out;
    {
      vtest::FaultFs fs;
      fs.ReadChunk(chunk);
      fs.CutPowerAt(static_cast<int>(cut));
      out = vtest::Capture([&] { rc = Ais_Sx(2); });
      EXPECT_TRUE(fs.powerCut());
    }
    Board_OpsInstall(nullptr);
    EXPECT_EQ(log.sizes.size(), 3u);
    EXPECT_EQ(log.released, log.given);
    EXPECT_EQ(AisImgInPUW, nullptr);
    // Which of the loader's lines a cut there must give.
    const bool noOpen = cut == 1 || cut == loadCalls + 1 || cut == loadCalls + 2;
    const bool loadFails = cut >= 2 && cut <= loadCalls;
    const bool checkShort = cut > loadCalls + 2 && cut < calls.size();
    EXPECT_EQ(rc, cut <= loadCalls ? static_cast<uint32_t>(AIS_RSLT_NOIMAGE) : whole);
    EXPECT_EQ(out.find("Error opening test image file.\n") != std::string::npos, noOpen) << out.substr(0, 400);
    EXPECT_EQ(out.find(" Read Error!\n") != std::string::npos, loadFails) << out.substr(0, 400);
    EXPECT_EQ(out.find("not all bytes were read...\n") != std::string::npos, checkShort) << out.substr(0, 400);
    EXPECT_EQ(out.find("Min:") != std::string::npos, cut > loadCalls + 2) << out.substr(0, 400);
    if (::testing::Test::HasFailure()) break;
  }
}

// --- Subframes ------------------------------------------------------------------

struct SubCase {
  uint16_t x, y, w, h;
  // Two bytes per pixel after width and height are each held to 61.
  uint32_t expectBytes;
  bool expectEdgeLine;
};

TEST_F(AisTest, SubframeCopiesThePixelsLowByteFirst) {
  WriteFrame(0, vtest::AisFrameBytes(vtest::AisPatternFrame()));
  // The largest block is 61 * 61 * 2 = 7442 bytes, and 1219 + 61 = 1280 and 899 + 61 = 960 just
  // reach the edges. A width of 100 is held to 61, giving 61 * 2 * 2 = 244. At 1278,958 only two
  // columns and two rows lie inside the frame; the other pixels of the 4 x 3 block are 0.
  const SubCase cases[] = {
      {10, 20, 2, 2, 8, false},          // the four pixels (10,20) (11,20) (10,21) (11,21)
      {0, 0, 61, 61, 7442, false},       // the largest
      {1219, 899, 61, 61, 7442, false},  // touching the right and bottom edges
      {0, 0, 0, 5, 0, false},            // width 0
      {7, 7, 5, 0, 0, false},            // height 0
      {0, 0, 100, 2, 244, false},        // width held to the largest subframe
      {1278, 958, 4, 3, 24, true},       // reaching past both edges
      {1280, 5, 3, 3, 18, true},         // wholly right of the frame
      {65535, 65535, 61, 61, 7442, true},
  };
  for (const SubCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
    // The subframe is requested through these variables, so all four must be set before the call.
    AisSubXvUW = c.x;
    AisSubYvUW = c.y;
    AisSubWvUW = c.w;
    AisSubHvUW = c.h;
    // Twice the largest block, so that an overrun stays inside the vector and shows against the
    // 0xEE fill.
    std::vector<uint8_t> reply(14884, 0xEE);
    uint32_t n = 0;
    std::string out = vtest::Capture([&] { n = Ais_ImageFileLoad2(0, reply.data()); });
    EXPECT_EQ(n, c.expectBytes);
    char line[96];
    // The console shows the size as requested, 100 and not 61 in the held case.
    snprintf(line, sizeof line, "   CCD Subframe: %d,%d, %d,%d\n", c.x, c.y, c.w, c.h);
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_NE(out.find("Subframe returned " + std::to_string(c.expectBytes) + " bytes\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Subframe reaches past the frame edge") != std::string::npos, c.expectEdgeLine) << out;

    unsigned w = c.w < 61 ? c.w : 61, h = c.h < 61 ? c.h : 61;
    ASSERT_EQ(w * h * 2, n);
    size_t k = 0;
    for (unsigned i = 0; i < h; i++) {
      for (unsigned j = 0; j < w; j++, k += 2) {
        // Computed in unsigned, wider than the 16-bit fields: 65535 + 1 is 65536 and lies outside,
        // where a 16-bit sum would wrap to column 0 and expect a real pixel.
        unsigned x = c.x + j, y = c.y + i;
        uint16_t v = (x < 1280 && y < 960) ? vtest::AisPatternPixel(x, y) : 0;
        ASSERT_EQ(reply[k], v & 0xFF) << "pixel " << x << "," << y;
        ASSERT_EQ(reply[k + 1], v >> 8) << "pixel " << x << "," << y;
      }
    }
    // For an empty subframe n is 0, so this checks that the reply was not touched at all.
    EXPECT_EQ(reply[n], 0xEE) << "nothing written behind the block";
    EXPECT_EQ(AisImgInPUW, nullptr);
  }
}

TEST_F(AisTest, SubframeOfAnUnloadableFrameIsZeros) {
  AisSubXvUW = 10;
  AisSubYvUW = 20;
  AisSubWvUW = 3;
  AisSubHvUW = 2;
  for (bool noMemory : {false, true}) {
    SCOPED_TRACE(noMemory ? "no memory" : "no frame file");
    AllocLog log;
    log.failAt = noMemory ? 0 : -1;
    InstallLoggedAllocator(&log);
    std::vector<uint8_t> reply(64, 0xEE);
    uint32_t n = 0;
    std::string out = vtest::Capture([&] { n = Ais_ImageFileLoad2(0, reply.data()); });
    Board_OpsInstall(nullptr);
    EXPECT_EQ(n, 12u);
    for (unsigned i = 0; i < 12; i++) EXPECT_EQ(reply[i], 0) << i;
    EXPECT_EQ(reply[12], 0xEE);
    EXPECT_EQ(log.released, log.given);
    EXPECT_NE(out.find(noMemory ? "ERR: Ais_ImageFileLoad2: no memory" : "Error opening test image file."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Subframe returned 12 bytes\n"), std::string::npos) << out;
  }
}

// --- Start-up -------------------------------------------------------------------

TEST_F(AisTest, InitMountsTheStoreThenTakesTheFirstCapture) {
  const std::string log = root_ + "/calls.log";
  // Each script appends its own path and arguments as one line. The log path is in single quotes
  // because the root's name contains blanks.
  const std::string script = "#!/bin/sh\nprintf '%s' \"$0\" >> '" + log +
                             "'\nfor a in \"$@\"; do printf ' %s' \"$a\" >> '" + log + "'; done\necho >> '" + log +
                             "'\n";
  // write() takes a path relative to tmp_, so the front part of root_ is cut off, leaving the
  // slash that follows it.
  tmp_.write(root_.substr(tmp_.path().size()) + "/etc/init.d/mount_to_local.sh", script, true);
  tmp_.write(root_.substr(tmp_.path().size()) + "/home/root/morlith", script, true);
  vtest::Capture([] { Ais_Init(); });
  // The exact text fixes the order, the arguments and that each script ran once; a path cut at a
  // blank would have started neither.
  EXPECT_EQ(tmp_.read(root_.substr(tmp_.path().size()) + "/calls.log"),
            root_ + "/etc/init.d/mount_to_local.sh\n" + root_ + "/home/root/morlith -c 1 -p 1 -w 1 -n 6 -e 1000\n");
}

}  // namespace
