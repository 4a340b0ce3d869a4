// capture_e2e_test.cpp - capture, processing, plate list and subframes over
// the bus: the capture program's command lines, the status bits that chain
// the requests, and a plate held against the truth of the synthetic sky.
#include <sys/stat.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "e2e_common.h"

namespace e2e {
namespace {

using vlink::EncodeBulk;
using vlink::EncodePacket;
using vlink::Hex;
using vlink::Packet;

std::string Digits4(unsigned n) {
  // Pads to at least four digits: 7 gives "0007", and 255 gives "0255".
  char b[16];
  snprintf(b, sizeof b, "%04u", n);
  return b;
}

// These paths are relative to the board's root. Exists and ReadFile of the board take them as they
// are; direct file calls need board_.root() and a slash in front.
std::string FrameRel(unsigned index) { return "mnt/loop/image_" + Digits4(index) + ".bin"; }
std::string TruthRel(unsigned index) { return "var/morlith/truth_" + Digits4(index) + ".csv"; }

std::string CaptureLine(unsigned index, unsigned exposure, bool debug = false) {
  // The index is not padded here, unlike in the file names: index 7 at 100 ms gives
  // "/home/root/morlith -c 1 -p 1 -w 1 -n 7 -e 100". With debug, the "-w 1 " part drops out and
  // the rest stays the same.
  return "/home/root/morlith -c 1 -p 1 " + std::string(debug ? "" : "-w 1 ") + "-n " + std::to_string(index) + " -e " +
         std::to_string(exposure);
}

// Used for both truth stars and plate entries. The flux is filled from the truth file only; Plate
// leaves it at 0, so plate brightness can be judged only by the order of the entries.
struct Pos {
  double x = 0, y = 0, flux = 0;
};

// Index of the truth star nearest to p, and its distance.
size_t Nearest(const std::vector<Pos> &truth, const Pos &p, double &dist) {
  // With an empty list the result is index 0 and an infinite distance, so callers have to check
  // the distance before they trust the index. On a tie the earlier star wins.
  size_t best = 0;
  dist = INFINITY;
  for (size_t i = 0; i < truth.size(); ++i) {
    const double d = std::hypot(truth[i].x - p.x, truth[i].y - p.y);
    if (d < dist) {
      dist = d;
      best = i;
    }
  }
  return best;
}

// The usual path is WriteSky, Shoot, Process and then Plate, with Truth giving the positions to
// compare against. The order matters: the sky has to be written before the capture that uses it,
// and a capture has to precede the processing.
class Capture : public BoardCase {
 protected:
  // AIS_STARTCAPTURE with image index and exposure; the reply has no data.
  void Shoot(unsigned index, unsigned exposureMs) {
    // The exposure goes high byte first, then the index: 100 ms into image 7 is 00 64 07. The
    // casts keep only the low eight bits, so an index above 255 would wrap.
    Packet p = Ask(AIS_STARTCAPTURE, {uint8_t(exposureMs >> 8), uint8_t(exposureMs), uint8_t(index)}, kRunMs);
    EXPECT_EQ(p.len, 3) << Hex(p.wire);
  }
  Packet Process(const Bytes &data) { return Ask(AIS_PROCESSIMAGE, data, kRunMs); }

  void WriteSky(const std::string &text) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next request goes out. Earlier settings are replaced, not added to.
    std::ofstream(board_.root() + "/home/root/sky.conf", std::ios::trunc) << text;
  }
  Bytes ReadBytes(const std::string &rel) {
    std::string s = board_.ReadFile(rel);
    return Bytes(s.begin(), s.end());
  }
  // The truth file: header "x,y,flux", one star a line.
  std::vector<Pos> Truth(unsigned index) {
    std::istringstream in(board_.ReadFile(TruthRel(index)));
    std::string line;
    std::vector<Pos> out;
    if (!std::getline(in, line) || line != "x,y,flux") {
      // ADD_FAILURE stands in for an ASSERT, which cannot be used in a function that returns a
      // value. The test goes on with an empty list, so callers check the size.
      ADD_FAILURE() << "truth file " << TruthRel(index) << " has no header";
      return out;
    }
    while (std::getline(in, line)) {
      Pos p;
      // A line that does not give three numbers is left out without a failure.
      if (sscanf(line.c_str(), "%lf,%lf,%lf", &p.x, &p.y, &p.flux) == 3) out.push_back(p);
    }
    return out;
  }
  // The plate list as the device sends it: header reply, then the bulk packet.
  std::vector<Pos> Plate(uint8_t wantStatus, uint8_t wantCount) {
    // The order is fixed: the reply must be taken off the line before ReceiveBulk can read the
    // packet behind it. Both expected values go into the comparison of the whole reply, so
    // addresses and checksum are checked too.
    Packet p = Ask(AIS_GETPLATELIST);
    EXPECT_EQ(Hex(p.wire), Hex(EncodePacket(AUX_ADDR_VANTREL, kAskSrc, AIS_GETPLATELIST, {wantStatus, wantCount})));
    auto block = board_.port().ReceiveBulk(5000);
    EXPECT_TRUE(block) << block.message();
    EXPECT_EQ(block->size(), size_t{wantCount} * AIS_PLATE_ENTRY_BYTES);
    std::vector<Pos> out;
    for (const PlateStar &e : DecodePlate(block.value())) out.push_back({e.x, e.y, 0});
    return out;
  }
  bool HasLiveCapture() { return !PidFiles(board_.root(), "morlith").empty(); }
};

// --- Capture ----------------------------------------------------------------

TEST_F(Capture, WireBytesAndTheReplyComeAfterTheCaptureProgramHasExited) {
  // A capture that takes its exposure, and a stale frame of the same index.
  WriteSky("realtime = 1\n");
  { std::ofstream(board_.root() + "/" + FrameRel(7)) << "stale"; }
  // Marks the end of the log so far, so that start-up commands do not count in the comparison
  // below.
  const size_t mark = board_.CommandLines().size();
  const long long t0 = vlink::NowMs();
  // Spelled out byte by byte so that the test does not lean on the encoder. The length 06 covers
  // the two addresses, the command and three data bytes. The bytes from 06 to 07 add up to 1D5
  // hex, and the checksum 2B brings the low byte to zero.
  ASSERT_TRUE(board_.Write({0x3B, 0x06, 0x20, 0xB4, 0x90, 0x00, 0x64, 0x07, 0x2B}));
  auto got = board_.Read(6, kRunMs);
  const long long took = vlink::NowMs() - t0;
  // What holds the moment the reply is in.
  struct stat st;
  // These three looks are taken before anything else waits. The Drain below takes up to 150 ms, in
  // which a capture program still running could finish and pass unnoticed.
  const bool frame = stat((board_.root() + "/" + FrameRel(7)).c_str(), &st) == 0;
  const bool truth = board_.Exists(TruthRel(7));
  const bool running = HasLiveCapture();
  EXPECT_EQ(Hex(got.value()), "3B 03 B4 20 90 99") << got.message();
  EXPECT_EQ(Hex(board_.Drain(150)), "") << "bytes behind the reply";
  EXPECT_GE(took, 100) << "answered before the 100 ms exposure was over";
  ASSERT_TRUE(frame);
  EXPECT_EQ(st.st_size, static_cast<off_t>(AIS_FRAME_BYTES)) << "the stale frame was left";
  EXPECT_TRUE(truth);
  EXPECT_FALSE(running) << "a capture program still ran when the reply came";
  EXPECT_EQ(board_.CommandLinesFrom(mark),
            (std::vector<std::string>{"rm /mnt/loop/image_0007.bin", CaptureLine(7, 100)}));
  // The reply must leave the captured bit set, since that is what lets a later processing request
  // do its work.
  EXPECT_EQ(Status(), AIS_STATUS_READY | AIS_STATUS_CAPTURED);
}

TEST_F(Capture, ExposureIsHeldBetween22And1000MsAndTheIndexDefaultsToZero) {
  // An empty sky will do, as nothing here looks at the pixels.
  WriteSky("stars = 0\nhot_pixels = 0\n");
  // Cases lie on and beside both limits: 00 15 is 21 and is raised to 22, 00 16 and 00 17 stay at
  // 22 and 23, 03 E7 stays at 999, and 03 E9 is 1001 and is cut to 1000. FF FF must give 1000 as
  // well; read as a signed number it would be -1 and end at 22.
  const struct {
    Bytes data;
    unsigned index, exposure;
  } cases[] = {
      {{0x00, 0x05, 10}, 10, 22}, {{0x03, 0xE8, 11}, 11, 1000}, {{0x27, 0x10, 12}, 12, 1000},
      {{0x00, 0x16, 13}, 13, 22}, {{0x03, 0xE9, 14}, 14, 1000}, {{0x00, 0x15, 15}, 15, 22},
      {{0x00, 0x17, 16}, 16, 23}, {{0x03, 0xE7, 17}, 17, 999},  {{0xFF, 0xFF, 255}, 255, 1000},
      {{0x00, 0x00, 18}, 18, 22}, {{0x00, 0x64}, 0, 100},  // two data bytes: image index 0
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(Hex(c.data));
    const size_t mark = board_.CommandLines().size();
    const size_t from = board_.Console().size();
    Packet p = Ask(AIS_STARTCAPTURE, c.data, kRunMs);
    EXPECT_EQ(Hex(p.wire), Hex(EncodePacket(AUX_ADDR_VANTREL, kAskSrc, AIS_STARTCAPTURE)));
    // The whole list is compared, so the removal has to come before the capture and no further
    // command may run.
    EXPECT_EQ(board_.CommandLinesFrom(mark),
              (std::vector<std::string>{"rm /mnt/loop/image_" + Digits4(c.index) + ".bin",
                                        CaptureLine(c.index, c.exposure)}));
    const std::string console = board_.Console().substr(from);
    // The line end in the pattern matters: without it, an exposure of 100 would also match 1000.
    EXPECT_NE(console.find("     Exposure (ms): " + std::to_string(c.exposure) + "\n"), std::string::npos) << console;
    EXPECT_NE(console.find("     Idx = " + std::to_string(c.index) + "\n"), std::string::npos) << console;
    EXPECT_TRUE(board_.Exists(FrameRel(c.index)));
  }
}

TEST_F(Capture, DebugModeKeepsEarlierFramesAndLeavesOutTheWOption) {
  WriteSky("stars = 0\nhot_pixels = 0\n");
  EXPECT_EQ(Hex(Ask(CMD_DBG, {0x01}).wire), Hex(EncodePacket(AUX_ADDR_VANTREL, kAskSrc, CMD_DBG)));
  size_t mark = board_.CommandLines().size();
  size_t from = board_.Console().size();
  Shoot(3, 100);
  // One line only: in debug mode no rm goes out before the capture.
  EXPECT_EQ(board_.CommandLinesFrom(mark), std::vector<std::string>{CaptureLine(3, 100, true)});
  std::string console = board_.Console().substr(from);
  EXPECT_EQ(console.find("Removing previous image..."), std::string::npos) << console;
  EXPECT_NE(console.find("     Idx = 3\n"), std::string::npos) << console;
  EXPECT_TRUE(board_.Exists(FrameRel(3)));
  EXPECT_EQ(Status(), AIS_STATUS_READY | AIS_STATUS_CAPTURED);

  // Debug mode off: the removal and "-w 1" are back.
  EXPECT_EQ(Hex(Ask(CMD_DBG, {0x00}).wire), Hex(EncodePacket(AUX_ADDR_VANTREL, kAskSrc, CMD_DBG)));
  mark = board_.CommandLines().size();
  from = board_.Console().size();
  // The same index again, so that the frame left by the debug capture is there to be removed.
  Shoot(3, 100);
  EXPECT_EQ(board_.CommandLinesFrom(mark),
            (std::vector<std::string>{"rm /mnt/loop/image_0003.bin", CaptureLine(3, 100)}));
  console = board_.Console().substr(from);
  // The removal message ends without a line break, so the index follows on the same line.
  EXPECT_NE(console.find("   Removing previous image...     Idx = 3\n"), std::string::npos) << console;
}

// --- Processing ---------------------------------------------------------------

TEST_F(Capture, AnImageIsProcessedAtMostOncePerCapture) {
  // The start-up capture does not count as one.
  size_t from = board_.Console().size();
  // No capture has been requested yet, so the answer is the ready bit and a count of 0, and the
  // console must show that no file was even opened.
  Packet p = Process({0x06});
  EXPECT_EQ(Hex(p.wire), Hex(EncodePacket(AUX_ADDR_VANTREL, kAskSrc, AIS_PROCESSIMAGE, {0x01, 0x00})));
  std::string console = board_.Console().substr(from);
  EXPECT_NE(console.find(">  AuxIn_DoCmd: AIS_PROCESSIMAGE\n"), std::string::npos) << console;
  EXPECT_EQ(console.find("Processing image"), std::string::npos) << console;
  EXPECT_EQ(console.find("opening file"), std::string::npos) << console;

  Shoot(0, 500);
  Packet first = Process({0x00});
  ASSERT_EQ(first.data.size(), 2u);
  // The captured bit is gone from the status after processing. That is why the second request
  // below finds nothing to do.
  EXPECT_EQ(first.data[0], AIS_STATUS_READY | AIS_STATUS_PLATEVALID);
  EXPECT_GT(first.data[1], 0);

  from = board_.Console().size();
  Packet second = Process({0x00});
  // The second answer repeats the status and count of the first, although no processing took
  // place.
  EXPECT_EQ(Hex(second.wire), Hex(EncodePacket(AUX_ADDR_VANTREL, kAskSrc, AIS_PROCESSIMAGE, first.data)));
  console = board_.Console().substr(from);
  EXPECT_EQ(console.find("Processing image"), std::string::npos) << console;
}

// Twelve stars well apart, each about 1.25 times brighter than the next, no
// hot pixels: the plate is these stars, brightest first.
const char kTwelveStars[] =
    "hot_pixels = 0\n"
    "star 640.25 480.75 24000\n"
    "star 100.3 80.7 19500\n"
    "star 1150.6 90.2 15800\n"
    "star 300.8 700.1 12800\n"
    "star 900.4 250.6 10400\n"
    "star 200.5 400.5 8400\n"
    "star 1000.1 800.9 6800\n"
    "star 500.7 150.3 5500\n"
    "star 780.2 620.4 4500\n"
    "star 60.9 880.6 3600\n"
    "star 1200.35 500.15 2900\n"
    "star 420.6 880.2 2400\n";

TEST_F(Capture, PlateOfAKnownSkyMatchesItsTruthBrightestFirst) {
  WriteSky(kTwelveStars);
  Shoot(2, 1000);
  ASSERT_EQ(Status(), AIS_STATUS_READY | AIS_STATUS_CAPTURED);
  std::vector<Pos> truth = Truth(2);
  ASSERT_EQ(truth.size(), 12u);
  // After the sort a star's index is its rank in brightness, which is what lets the loop below
  // compare it directly with the position in the plate.
  std::stable_sort(truth.begin(), truth.end(), [](const Pos &a, const Pos &b) { return a.flux > b.flux; });

  const size_t from = board_.Console().size();
  Packet p = Process({0x02});
  // 0x09 is ready plus a valid plate, and 0x0C is the twelve stars.
  EXPECT_EQ(Hex(p.wire), Hex(EncodePacket(AUX_ADDR_VANTREL, kAskSrc, AIS_PROCESSIMAGE, {0x09, 0x0C})));
  const std::string console = board_.Console().substr(from);
  EXPECT_NE(console.find(">    Processing image 2\n"), std::string::npos) << console;
  EXPECT_NE(console.find(">      Found 12 stars; Result 10\n> 1\n"), std::string::npos) << console;

  std::vector<Pos> plate = Plate(0x09, 0x0C);
  ASSERT_EQ(plate.size(), 12u);
  for (size_t i = 0; i < plate.size(); ++i) {
    double d = 0;
    const size_t near = Nearest(truth, plate[i], d);
    // Position first: the nearest star says something about the order only if it really is the one
    // this entry stands for, within half a pixel.
    EXPECT_LT(d, 0.5) << "entry " << i << " at " << plate[i].x << "," << plate[i].y;
    EXPECT_EQ(near, i) << "entry " << i << " is truth star " << near << " in order of brightness";
  }
  // The plate survives being read: asked again, the same bytes.
  std::vector<Pos> again = Plate(0x09, 0x0C);
  ASSERT_EQ(again.size(), plate.size());
  // Exact comparison of doubles is right here, because the same bytes decode to the same values.
  for (size_t i = 0; i < plate.size(); ++i) EXPECT_TRUE(again[i].x == plate[i].x && again[i].y == plate[i].y);
}

TEST_F(Capture, PlateOfTheDefaultFieldFindsItsBrightStars) {
  // The board's own sky: 400 field stars, hot pixels, a gradient.
  Shoot(4, 1000);
  std::vector<Pos> truth = Truth(4);
  // Enough stars for the rank check below to mean something: being among the first 20 of a short
  // list would prove little.
  ASSERT_GT(truth.size(), 100u);
  std::stable_sort(truth.begin(), truth.end(), [](const Pos &a, const Pos &b) { return a.flux > b.flux; });
  Packet p = Process({0x04});
  ASSERT_EQ(p.data.size(), 2u);
  ASSERT_EQ(p.data[0], AIS_STATUS_READY | AIS_STATUS_PLATEVALID);
  // The loop below reads ten entries, so a smaller count has to end the test here.
  ASSERT_GE(p.data[1], 10);
  EXPECT_LE(p.data[1], AIS_PLATE_MAX);
  std::vector<Pos> plate = Plate(p.data[0], p.data[1]);
  ASSERT_GE(plate.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    double d = 0;
    const size_t near = Nearest(truth, plate[i], d);
    EXPECT_LT(d, 0.5) << "entry " << i << " at " << plate[i].x << "," << plate[i].y;
    // Brightest first: the first entries are among the brightest stars.
    if (i < 5) {
      // Looser than for the twelve known stars: the first five entries need only be among the 20
      // brightest, and the other five are held to their position alone.
      EXPECT_LT(near, 20u) << "entry " << i << " is only the " << near << "th brightest star";
    }
  }
}

TEST_F(Capture, AMissingFrameClearsThePlateAndKeepsTheEarlierCount) {
  Shoot(0, 500);
  Packet good = Process({0x00});
  ASSERT_EQ(good.data.size(), 2u);
  ASSERT_EQ(good.data[0], AIS_STATUS_READY | AIS_STATUS_PLATEVALID);
  // Kept for the comparisons below: a failed run must still report this count, although its plate
  // is no longer valid.
  const uint8_t count = good.data[1];
  ASSERT_GT(count, 0);

  const struct {
    const char *what;
    unsigned captured, processed;
    bool remove;
  } cases[] = {
      {"an index never captured", 1, 5, false},
      {"the captured frame removed", 1, 1, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture is needed in both cases, since without the captured bit the device would
    // answer without trying to open the file.
    Shoot(c.captured, 100);
    if (c.remove) {
      ASSERT_EQ(unlink((board_.root() + "/" + FrameRel(c.captured)).c_str()), 0);
    }
    ASSERT_FALSE(board_.Exists(FrameRel(c.processed)));
    const size_t from = board_.Console().size();
    Packet p = Process({uint8_t(c.processed)});
    // Status 0x01 means that both the captured and the plate-valid bits are cleared, while the
    // count stays as it was.
    EXPECT_EQ(Hex(p.wire), Hex(EncodePacket(AUX_ADDR_VANTREL, kAskSrc, AIS_PROCESSIMAGE, {0x01, count})));
    const std::string console = board_.Console().substr(from);
    EXPECT_NE(console.find("Error opening test image file.\n"), std::string::npos) << console;
    EXPECT_NE(console.find(">      Found " + std::to_string(count) + " stars; Result 9\n> 3\n"), std::string::npos)
        << console;
    // No valid plate: the header alone, no bulk packet.
    ExpectExactly(EncodePacket(kAskSrc, AUX_ADDR_VANTREL, AIS_GETPLATELIST),
                  EncodePacket(AUX_ADDR_VANTREL, kAskSrc, AIS_GETPLATELIST, {0x01, count}));
  }
}

// Reads the "Peak=%1.1f R1=%1.1f R2=%1.1f N=%d" line of the focus test.
bool FocusLine(const std::string &console, double &r1, double &r2) {
  // The last such line is taken, and the leading line end keeps a "Peak=" in the middle of a line
  // from matching. The test for npos has to come before the pointer is formed. Only when all four
  // figures parse are r1 and r2 to be used.
  const size_t at = console.rfind("\nPeak=");
  double peak = 0;
  int n = 0;
  return at != std::string::npos &&
         sscanf(console.c_str() + at, "\nPeak=%lf R1=%lf R2=%lf N=%d", &peak, &r1, &r2, &n) == 4;
}

// The low byte of a figure times ten, truncated, given the figure printed to
// one decimal: either the printed tenths or one below.
bool TenthsMatch(uint8_t got, double printed) {
  // A printed 1.3 may stand for 1.26, sent as 12, or for 1.34, sent as 13, so both pass. lround is
  // used because the product can fall just below a whole number. The casts follow the wire in
  // keeping the low byte: 30.0 gives 300, which is sent as 44.
  const long tenths = std::lround(printed * 10.0);
  return got == uint8_t(tenths) || got == uint8_t(tenths - 1);
}

TEST_F(Capture, QaFormAndOtherLengthsProcessImageZero) {
  const struct {
    Bytes data;
    bool qa;
  } cases[] = {
      // Box 5, radius 0.5, R1 > 1.0, R2 >= 1.0, N 0 to 25500, T up to 25500.
      {{0x05, 0x05, 0x0A, 0x0A, 0x00, 0xFF, 0xFF}, true},
      {{0x05, 0x00}, false},  // two data bytes: also image 0, not image 5
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(Hex(c.data));
    Shoot(0, 500);
    // With no frame 5 in the store, a device that took the first data byte as an index would fail
    // to open its file and could not report Result 10.
    ASSERT_FALSE(board_.Exists(FrameRel(5)));
    const size_t from = board_.Console().size();
    Packet p = Process(c.data);
    ASSERT_EQ(p.data.size(), 2u);
    EXPECT_EQ(p.data[0], AIS_STATUS_READY | AIS_STATUS_PLATEVALID);
    const std::string console = board_.Console().substr(from);
    // One check for both cases: the QA line must be there for the seven-byte form and absent for
    // the two-byte form.
    EXPECT_EQ(console.find("    QA TEST!\n>    Processing image 0\n") != std::string::npos, c.qa) << console;
    EXPECT_NE(console.find(">    Processing image 0\n"), std::string::npos) << console;
    EXPECT_NE(console.find("; Result 10\n"), std::string::npos) << console;

    // Nothing is in progress once a request is answered.
    EXPECT_EQ(Hex(Ask(AIS_PROCESSIMAGEPRGS).wire),
              Hex(EncodePacket(AUX_ADDR_VANTREL, kAskSrc, AIS_PROCESSIMAGEPRGS, {p.data[0], 0xFF})));
    if (c.qa) {
      EXPECT_NE(console.find("Box=5, Readius=5\n"), std::string::npos) << console;
      // The factors show in the request: 0A is 10 tenths, or 1.0, for both ratios, and FF is 255
      // times 100, or 25500, for the upper limits.
      EXPECT_NE(console.find("TMin=3000.0, TMax=5000.0, R1=1.0, R2=1.0, NMin=0, NMax=25500, TMax=25500\n"),
                std::string::npos)
          << console;
      double r1 = 0, r2 = 0;
      ASSERT_TRUE(FocusLine(console, r1, r2)) << console;
      // The two ratios are asked for separately; the length 5 is the two addresses, the command
      // and one byte for each ratio.
      Packet res = Ask(AIS_PROCESSIMAGERESULT);
      ASSERT_EQ(res.len, 5);
      ASSERT_EQ(res.data.size(), 2u);
      EXPECT_TRUE(TenthsMatch(res.data[0], r1)) << "R1 " << r1 << " sent as " << int(res.data[0]);
      EXPECT_TRUE(TenthsMatch(res.data[1], r2)) << "R2 " << r2 << " sent as " << int(res.data[1]);
      EXPECT_GT(r1, 1.0) << "a star's centre is brighter than its box";
    }
  }
}

TEST_F(Capture, SubframeOfACapturedFrame) {
  Shoot(0, 500);
  const Bytes frame = ReadBytes(FrameRel(0));
  ASSERT_EQ(frame.size(), AIS_FRAME_BYTES);
  // Column 640, row 480, width 100 (held to 61), height 2; little-endian words.
  const Bytes req{0x80, 0x02, 0xE0, 0x01, 100, 0x00, 0x02, 0x00};
  // The words in the request are low byte first, the opposite of the exposure in a capture
  // request: 80 02 is 640 and E0 01 is 480.
  Packet p = Ask(AIS_CCDSUBFRAME, req);
  EXPECT_EQ(Hex(p.wire), Hex(EncodePacket(AUX_ADDR_VANTREL, kAskSrc, AIS_CCDSUBFRAME, {0x03, 0x00})));
  auto block = board_.port().ReceiveBulk(5000);
  ASSERT_TRUE(block) << block.message();
  // 61 columns by 2 rows by 2 bytes. The width of 100 is cut, not refused.
  ASSERT_EQ(block->size(), 244u);
  Bytes want;
  for (unsigned y = 480; y < 482; ++y)
    for (unsigned x = 640; x < 640 + AIS_SUBFRAME_MAX; ++x)
      for (unsigned b = 0; b < 2; ++b) want.push_back(frame[(y * AIS_FRAME_W + x) * 2 + b]);
  EXPECT_EQ(Hex(block.value()), Hex(want));
  // Width 0: an empty bulk packet, 3C and a zero length and checksum.
  ExpectExactly(EncodePacket(kAskSrc, AUX_ADDR_VANTREL, AIS_CCDSUBFRAME, {0x80, 0x02, 0xE0, 0x01, 0, 0, 2, 0}),
                Cat({EncodePacket(AUX_ADDR_VANTREL, kAskSrc, AIS_CCDSUBFRAME, {0x03, 0x00}), EncodeBulk({})}));
  // Ties the encoder used in the expectation above to literal bytes.
  EXPECT_EQ(Hex(EncodeBulk({})), "3C 00 00 00 00 00");
}

// --- The image store with the USB host ---------------------------------------

TEST_F(Capture, ProcessingFailsCleanlyWhileTheHostHoldsTheStore) {
  Shoot(0, 500);
  EXPECT_EQ(Hex(Ask(AIS_USB, {0x01}).wire), Hex(EncodePacket(AUX_ADDR_VANTREL, kAskSrc, AIS_USB)));
  ASSERT_TRUE(board_.Exists("mnt/.host-owned"));
  // The frame is not deleted but out of the device's reach while the host has the store.
  ASSERT_FALSE(board_.Exists(FrameRel(0)));

  size_t from = board_.Console().size();
  Packet p = Process({0x00});
  // The count is 0 because no run on this board has found stars yet; after an earlier good run it
  // would keep that run's count.
  EXPECT_EQ(Hex(p.wire), Hex(EncodePacket(AUX_ADDR_VANTREL, kAskSrc, AIS_PROCESSIMAGE, {0x01, 0x00})));
  std::string console = board_.Console().substr(from);
  EXPECT_NE(console.find("Result 9\n"), std::string::npos) << console;
  // The device goes on answering.
  ExpectExactly(kVersionRequest, kVersionReply);

  // Taken back: capturing and processing work again.
  EXPECT_EQ(Hex(Ask(AIS_USB, {0x00}).wire), Hex(EncodePacket(AUX_ADDR_VANTREL, kAskSrc, AIS_USB)));
  EXPECT_FALSE(board_.Exists("mnt/.host-owned"));
  // The failed attempt used up the captured bit, so the old frame coming back is not enough: a new
  // capture is needed before processing does anything.
  Shoot(0, 500);
  from = board_.Console().size();
  p = Process({0x00});
  ASSERT_EQ(p.data.size(), 2u);
  EXPECT_EQ(p.data[0], AIS_STATUS_READY | AIS_STATUS_PLATEVALID);
  EXPECT_GT(p.data[1], 0);
  console = board_.Console().substr(from);
  // The full line is matched here, so the run has to end with Result 10 and not the 9 of the
  // failed open.
  EXPECT_NE(console.find("; Result 10\n> 1\n"), std::string::npos) << console;
}

}  // namespace
}  // namespace e2e
