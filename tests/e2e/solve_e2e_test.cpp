// solve_e2e_test.cpp - from the sky to a pointing: the stand-in camera draws
// the real sky at a known pointing, the device captures, processes and
// returns the plate, and `vantrel solve` finds the pointing again.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "e2e_common.h"

namespace e2e {
namespace {

struct Pointing {
  const char *name;
  double ra, dec, roll;
  bool mirror;
  bool viaAlign;  // one run of the whole chain through `align --solve`
};

void PrintTo(const Pointing &p, std::ostream *os) { *os << p.name; }

// Near the pole, across 0 h, in the Milky Way, far from it, two rolls, and
// a mirrored frame.
const Pointing kPointings[] = {
    {"NearThePole", 37.95, 88.5, 0, false, false},   {"AcrossRa0h", 0.6, 25.0, 0, false, false},
    {"InTheMilkyWay", 305.0, 40.0, 0, false, false}, {"FarFromTheMilkyWay", 192.9, 27.1, 0, false, false},
    {"Rolled", 83.8, -5.4, 37.5, false, false},      {"RolledFarSouth", 150.0, -40.0, 251.3, false, true},
    {"Mirrored", 120.0, 10.0, 75.0, true, false},
};

bool SolverInstalled() {
  for (const char *p : {"/usr/bin/solve-field", "/usr/bin/query-starkd"})
    if (access(p, X_OK) != 0) return false;
  return access("/usr/share/astrometry/index-tycho2-10.littleendian.fits", R_OK) == 0;
}

// The number after "key": in a one-line JSON object; NaN when absent.
double JsonNumber(const std::string &json, const std::string &key) {
  size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return NAN;
  at += key.size() + 3;
  return std::strtod(json.c_str() + at, nullptr);
}

std::string JsonWord(const std::string &json, const std::string &key) {
  size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  at += key.size() + 3;
  while (at < json.size() && json[at] == ' ') at++;
  size_t end = json.find_first_of(",}", at);
  return json.substr(at, end - at);
}

double ArcMin(double ra1, double dec1, double ra2, double dec2) {
  const double r = M_PI / 180.0;
  double c =
      std::sin(dec1 * r) * std::sin(dec2 * r) + std::cos(dec1 * r) * std::cos(dec2 * r) * std::cos((ra1 - ra2) * r);
  return std::acos(c > 1 ? 1 : c) / r * 60.0;
}

double AngleDiff(double a, double b) { return std::fabs(std::fmod(a - b + 540.0, 360.0) - 180.0); }

class SolveBoard : public BoardCase {
 protected:
  void SetUp() override {
    if (!SolverInstalled())
      GTEST_SKIP() << "astrometry.net or its Tycho-2 index files are not installed (scripts/deps)";
    BoardCase::SetUp();
    board_.port().Close();  // the tool opens the line itself
  }
  int Vantrel(std::vector<std::string> args, std::string &out, std::string &err) {
    std::string errFile = board_.root() + "/tool.err";
    std::vector<std::string> argv{
        "/bin/sh",       "-c", "exec \"$0\" \"$@\" 2>\"$VANTREL_ERR\"", board_.BinDir() + "/vantrel", "--port",
        board_.HostTty()};
    argv.insert(argv.end(), args.begin(), args.end());
    setenv("VANTREL_ERR", errFile.c_str(), 1);
    int rc = board::SimBoard::Run(argv, out, false, 120000);
    std::ifstream in(errFile);
    err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return rc;
  }
};

class Solve : public SolveBoard, public ::testing::WithParamInterface<Pointing> {};

TEST_P(Solve, RecoversThePointingFromTheDevicesPlate) {
  const Pointing &p = GetParam();
  std::ostringstream sky;
  sky.precision(10);
  sky << "ra = " << p.ra << "\ndec = " << p.dec << "\nroll = " << p.roll
      << "\nscale = 20\nmirror = " << (p.mirror ? 1 : 0) << "\n";
  std::ofstream(board_.root() + "/home/root/sky.conf", std::ios::trunc) << sky.str();

  std::string out, err, solved;
  const std::string frame = board_.root() + "/mnt/loop/image_0001.bin";
  if (p.viaAlign) {
    ASSERT_EQ(Vantrel({"--json", "align", "-e", "1000", "-n", "1", "--solve", "--scale", "20", "--frame", frame,
                       "--png", board_.root() + "/align.png"},
                      out, err),
              0)
        << err << out;
    EXPECT_GE(JsonNumber(out, "plate_count"), 15) << out;
    solved = out;
  } else {
    ASSERT_EQ(Vantrel({"capture", "-e", "1000", "-n", "1"}, out, err), 0) << err;
    ASSERT_EQ(Vantrel({"process", "-n", "1"}, out, err), 0) << err;
    ASSERT_EQ(Vantrel({"--json", "plate"}, out, err), 0) << err;
    EXPECT_GE(JsonNumber(out, "plate_count"), 15) << out;
    ASSERT_EQ(Vantrel({"--json", "solve", "--scale", "20", "--frame", frame}, solved, err), 0) << err << solved;
  }
  const double ra = JsonNumber(solved, "ra"), dec = JsonNumber(solved, "dec");
  EXPECT_LT(ArcMin(ra, dec, p.ra, p.dec), 0.1) << solved;
  EXPECT_LT(std::fabs(JsonNumber(solved, "scale") / 20.0 - 1.0), 0.001) << solved;
  EXPECT_LT(AngleDiff(JsonNumber(solved, "roll"), p.roll), 0.05) << solved;
  EXPECT_EQ(JsonWord(solved, "mirrored"), p.mirror ? "true" : "false") << solved;
  EXPECT_GE(JsonNumber(solved, "matched"), 10) << solved;
  // The solution is kept beside the frame as a WCS header.
  EXPECT_TRUE(board_.Exists("mnt/loop/image_0001.wcs"));
  if (p.viaAlign) {
    EXPECT_TRUE(board_.Exists("align.png"));
  }
}

// The other files of the tool: plate files, the frame as FITS and PNG, a
// subframe enlarged, and what it says when solving cannot work; read back by
// the standard tools.
TEST_F(SolveBoard, WritesPlateFilesPicturesAndSaysWhenItCannotSolve) {
  std::ofstream(board_.root() + "/home/root/sky.conf", std::ios::trunc) << "ra = 201.3\ndec = 41.2\nroll = 10\n";
  std::string out, err;
  const std::string dir = board_.root();
  ASSERT_EQ(Vantrel({"align", "-e", "500", "-n", "2"}, out, err), 0) << err;
  ASSERT_EQ(Vantrel({"plate", "--xylist", dir + "/plate.xyls", "--plate-json", dir + "/plate.json", "--frame",
                     dir + "/mnt/loop/image_0002.bin", "--fits", dir + "/frame.fits", "--png", dir + "/frame.png"},
                    out, err),
            0)
      << err;
  ASSERT_EQ(Vantrel({"subframe", "600", "400", "40", "30", "--png", dir + "/sub.png", "--zoom", "4"}, out, err), 0)
      << err;
  // The xylist holds the plate + 1, brightest first.
  const std::string script = dir + "/check.py";
  std::ofstream(script) << R"(
import sys, json
from astropy.io import fits
from PIL import Image
d = sys.argv[1]
plate = json.load(open(d + '/plate.json'))['plate']
with fits.open(d + '/plate.xyls') as h:
    t = h[1].data
    ok = all(abs(t['X'][i] - plate[i]['x'] - 1) < 1e-4 and abs(t['Y'][i] - plate[i]['y'] - 1) < 1e-4
             for i in range(len(plate)))
    print(len(t) == len(plate), ok, list(t['FLUX'][:2]) == [len(plate), len(plate) - 1])
with fits.open(d + '/frame.fits') as h:
    print(h[0].data.shape, h[0].header['IMAGEIDX'])
for f in ('frame.png', 'sub.png'):
    im = Image.open(d + '/' + f)
    im.load()
    print(im.size)
)";
  ASSERT_EQ(board::SimBoard::Run({"/usr/bin/python3", script, dir}, out, true), 0) << out;
  EXPECT_EQ(out, "True True True\n(960, 1280) 2\n(1280, 960)\n(160, 120)\n");

  // No index files: said, and status 4.
  const std::string empty = dir + "/no-index";
  std::filesystem::create_directories(empty);
  EXPECT_EQ(Vantrel({"solve", "--index-dir", empty}, out, err), 4);
  EXPECT_NE(err.find("no solver index files"), std::string::npos) << err;
}

// A solve that fails keeps what the command fetched: `align --solve` prints
// its plate, in text and in the JSON document, with the failure (status 4).
// A solution whose WCS file beside the frame cannot be written is printed,
// with a warning. Outputs that are the frame are refused before anything
// is sent.
TEST_F(SolveBoard, AFailedSolveKeepsThePlateAndAnUnwritableWcsKeepsTheSolution) {
  std::ofstream(board_.root() + "/home/root/sky.conf", std::ios::trunc) << "ra = 83.8\ndec = -5.4\nroll = 10\n";
  const std::string dir = board_.root(), frame = dir + "/mnt/loop/image_0001.bin";
  const std::string empty = dir + "/no-index";
  std::filesystem::create_directories(empty);
  std::string out, err;
  EXPECT_EQ(Vantrel({"align", "-e", "1000", "-n", "1", "--solve", "--index-dir", empty}, out, err), 4) << err;
  EXPECT_NE(out.find("    #           x           y\n    1  "), std::string::npos) << out;
  EXPECT_NE(err.find("vantrel: align: not solved: no solver index files"), std::string::npos) << err;
  EXPECT_EQ(Vantrel({"--json", "align", "-e", "1000", "-n", "1", "--solve", "--index-dir", empty}, out, err), 4);
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one JSON document: " << out;
  EXPECT_NE(out.find("\"ok\":false,\"kind\":\"not-solved\""), std::string::npos) << out;
  EXPECT_GE(JsonNumber(out, "plate_count"), 15) << out;
  EXPECT_NE(out.find("\"plate\":[{\"x\":"), std::string::npos) << out;
  EXPECT_NE(out.find("\"steps\":["), std::string::npos) << out;

  // Nothing can be written where a directory stands, not even by root.
  std::filesystem::create_directories(dir + "/mnt/loop/image_0001.wcs");
  ASSERT_EQ(Vantrel({"--json", "solve", "--scale", "20", "--frame", frame, "--png", dir + "/solved.png"}, out, err), 0)
      << err << out;
  EXPECT_LT(ArcMin(JsonNumber(out, "ra"), JsonNumber(out, "dec"), 83.8, -5.4), 0.1) << out;
  EXPECT_NE(err.find("warning: " + dir + "/mnt/loop/image_0001.wcs"), std::string::npos) << err;
  EXPECT_TRUE(board_.Exists("solved.png"));

  // The frame as an output, by its name or through a link: refused, status
  // 2, before the port is even opened.
  const std::string link = dir + "/frame-link.bin";
  std::filesystem::create_symlink(frame, link);
  const std::uintmax_t size = std::filesystem::file_size(frame);
  for (const std::vector<std::string> &args : {std::vector<std::string>{"plate", "--frame", frame, "--fits", frame},
                                               std::vector<std::string>{"align", "--frame", frame, "--png", link},
                                               std::vector<std::string>{"solve", "--frame", link, "--xylist", frame}}) {
    std::vector<std::string> withPort = {"--port", dir + "/no-such-port"};
    withPort.insert(withPort.end(), args.begin(), args.end());
    std::vector<std::string> argv{board_.BinDir() + "/vantrel"};
    argv.insert(argv.end(), withPort.begin(), withPort.end());
    EXPECT_EQ(board::SimBoard::Run(argv, out, true), 2) << args[0] << ": " << out;
    EXPECT_NE(out.find("is the input frame"), std::string::npos) << out;
  }
  EXPECT_EQ(std::filesystem::file_size(frame), size);
}

// The offline extractor on a frame of the real sky, from its raw form and
// from a FITS file written by another program: the same plate, solved.
TEST(StxExtractSolve, ReadsFitsFramesAndSolvesThem) {
  if (!SolverInstalled()) GTEST_SKIP() << "astrometry.net or its Tycho-2 index files are not installed (scripts/deps)";
  char tmpl[] = "/tmp/vantrel-stx-solve-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, bin = VANTREL_BIN_DIR;
  std::filesystem::create_directories(dir + "/mnt/loop");
  std::filesystem::create_directories(dir + "/home/root");
  std::ofstream(dir + "/home/root/sky.conf") << "ra = 266.4\ndec = -29.0\nroll = 123.4\nscale = 20\n";
  std::string out, err;
  ASSERT_EQ(board::SimBoard::Run({bin + "/morlith", "--root", dir, "-c", "1", "-n", "3", "-e", "800"}, out, true), 0)
      << out;
  const std::string raw = dir + "/mnt/loop/image_0003.bin";
  // A FITS copy as astropy writes unsigned 16-bit data: BZERO 32768.
  std::ofstream(dir + "/tofits.py") << R"(
import sys, numpy as np
from astropy.io import fits
a = np.fromfile(sys.argv[1], dtype='<u2').reshape(960, 1280)
fits.PrimaryHDU(a).writeto(sys.argv[2])
)";
  ASSERT_EQ(board::SimBoard::Run({"/usr/bin/python3", dir + "/tofits.py", raw, dir + "/frame.fits"}, out, true), 0)
      << out;

  std::string fromRaw, fromFits;
  ASSERT_EQ(board::SimBoard::Run({bin + "/stx-extract", "--json", raw}, fromRaw), 0);
  ASSERT_EQ(
      board::SimBoard::Run({bin + "/stx-extract", "--json", "--solve", "--scale", "20", "--png", dir + "/frame.png",
                            "--fits", dir + "/solved.fits", "--xylist", dir + "/plate.xyls", dir + "/frame.fits"},
                           fromFits),
      0)
      << fromFits;
  // One JSON document each; the FITS frame gives the very same plate.
  const std::string plateRaw = fromRaw.substr(fromRaw.find("\"plate\""));
  const std::string plateFits = fromFits.substr(fromFits.find("\"plate\""));
  EXPECT_EQ(plateFits.substr(0, plateFits.find(']')), plateRaw.substr(0, plateRaw.find(']')));
  EXPECT_GE(JsonNumber(fromFits, "plate_count"), 15);
  EXPECT_LT(ArcMin(JsonNumber(fromFits, "ra"), JsonNumber(fromFits, "dec"), 266.4, -29.0), 0.1) << fromFits;
  EXPECT_LT(AngleDiff(JsonNumber(fromFits, "roll"), 123.4), 0.05) << fromFits;
  EXPECT_LT(std::fabs(JsonNumber(fromFits, "scale") / 20.0 - 1.0), 0.001) << fromFits;
  EXPECT_EQ(JsonWord(fromFits, "mirrored"), "false") << fromFits;
  for (const char *f : {"frame.wcs", "frame.png", "solved.fits", "plate.xyls"})
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + f)) << f;

  // Text output: the solution's lines after the plate; the WCS goes beside
  // the raw frame too.
  ASSERT_EQ(board::SimBoard::Run({bin + "/stx-extract", "--solve", raw}, out), 0) << out;
  EXPECT_TRUE(std::filesystem::exists(dir + "/mnt/loop/image_0003.wcs"));
  EXPECT_NE(out.find("\nmirrored: no\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\ncentre: RA "), std::string::npos) << out;
  // A frame that does not solve: said, status 4.
  EXPECT_EQ(board::SimBoard::Run({bin + "/stx-extract", "--solve", "--index-dir", dir + "/home", raw}, out, true), 4);
  EXPECT_NE(out.find("no solver index files"), std::string::npos) << out;
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(RealSky, Solve, ::testing::ValuesIn(kPointings),
                         [](const ::testing::TestParamInfo<Pointing> &pi) { return std::string(pi.param.name); });

}  // namespace
}  // namespace e2e
