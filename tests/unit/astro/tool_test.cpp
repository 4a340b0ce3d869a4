// tool_test.cpp - the tools' shared run: frame files in both forms, the
// files it writes for a solved real sky, read by astropy, and its options.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "astro.h"
#include "sky.h"
#include "support.h"
#include "tool.h"

namespace {

// Stands before the tests that need a real solution. Both programs must be found and the directory
// must hold at least one index file, so a partial installation counts as none and those tests are
// skipped instead of failing.
bool SolverInstalled() {
  return !astro::FindProgram("solve-field").empty() && !astro::FindProgram("query-starkd").empty() &&
         !astro::FindIndexFiles("/usr/share/astrometry").empty();
}

// The exit status of a trial import is the answer, so a missing interpreter and a missing package
// both give false.
bool AstropyInstalled() { return std::system("/usr/bin/python3 -c 'import astropy' >/dev/null 2>&1") == 0; }

// Runs cmd through the shell and returns what it printed, with stderr merged in so that a Python
// traceback can be shown by the failing check. The redirection is appended to the text, so in a
// compound cmd it binds to the last command. *rc gets the exit code, or -1 if the command did not
// exit normally.
std::string Shell(const std::string &cmd, int *rc) {
  std::string out;
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  char buf[512];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // A failed popen is given the status -1, whose low seven bits are all set; WIFEXITED is false
  // for it, so *rc becomes -1 just as for a command ended by a signal.
  int status = p != nullptr ? pclose(p) : -1;
  *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TEST(AstroTool, OptionsTakeTheirValuesAndRefuseBadOnes) {
  astro::ToolRequest r;
  std::string error;
  // The answer is how many arguments follow the option: 0 for a flag, 1 for an option with a
  // value, and -1 for a name that is not among the shared options.
  EXPECT_EQ(astro::ToolOptionValues("--solve"), 0);
  EXPECT_EQ(astro::ToolOptionValues("--png"), 1);
  EXPECT_EQ(astro::ToolOptionValues("--json"), -1);
  ASSERT_TRUE(astro::SetToolOption(&r, "--png", "a.png", &error));
  // Asking for an output file does not turn solving on, but giving a scale does, as the next
  // option shows.
  EXPECT_FALSE(r.solve);
  ASSERT_TRUE(astro::SetToolOption(&r, "--scale", "19.5", &error));
  EXPECT_TRUE(r.solve);
  EXPECT_DOUBLE_EQ(r.solveOptions.scale, 19.5);
  // The bad values fail in different ways: zero, no number at all, a number with text after it, a
  // number too large to be a scale, and a word that strtod would accept as a number.
  for (const char *bad : {"0", "x", "20px", "1e9", "nan"}) {
    EXPECT_FALSE(astro::SetToolOption(&r, "--scale", bad, &error)) << bad;
    EXPECT_NE(error.find("--scale"), std::string::npos) << error;
  }
  EXPECT_FALSE(astro::SetToolOption(&r, "--solve-time", "0", &error));
  // An empty file name is refused here, because an empty string in the request could not be told
  // from an output that was not asked for.
  EXPECT_FALSE(astro::SetToolOption(&r, "--fits", "", &error));
}

TEST(AstroTool, FramesLoadFromTheRawFormAndFromFits) {
  vtest::TempRoot tmp;
  std::vector<uint16_t> px(1280u * 960u);
  // The cast wraps at 65536: pixel 9362 holds 65534 and pixel 9363 holds 5. Neighbours therefore
  // differ, and values above 32767 occur, which matter because the 16-bit integers of FITS are
  // signed.
  for (size_t i = 0; i < px.size(); i++) px[i] = static_cast<uint16_t>(i * 7u);
  const std::string raw = tmp.write("image_0001.bin", sky::FrameBytes(px));
  astro::Frame f;
  std::string error;
  ASSERT_TRUE(astro::LoadFrame(raw, &f, &error)) << error;
  EXPECT_TRUE(f.pixels == px);
  astro::FrameInfo info;
  info.exposureMs = 800;
  ASSERT_TRUE(astro::WriteFrameFits(tmp.path() + "/f.fits", px, 1280, 960, info, nullptr, &error)) << error;
  ASSERT_TRUE(astro::LoadFrame(tmp.path() + "/f.fits", &f, &error)) << error;
  EXPECT_TRUE(f.pixels == px);
  // EXPTIME is in seconds, yet the exposure must come back as the same whole number of
  // milliseconds, 800.
  EXPECT_EQ(f.info.exposureMs, 800);
  // Not one frame: short, long, or a FITS image of another size.
  EXPECT_FALSE(astro::LoadFrame(tmp.write("short.bin", std::string(100, 'x')), &f, &error));
  // One byte more than a whole frame is enough to be refused; the loader does not cut the file to
  // size.
  EXPECT_FALSE(astro::LoadFrame(tmp.write("long.bin", sky::FrameBytes(px) + "x"), &f, &error));
  std::vector<uint16_t> small(64u * 48u);
  // The writer takes an image of another size, so the refusal tested next comes from the loader,
  // and its message must give the size it found.
  ASSERT_TRUE(astro::WriteFrameFits(tmp.path() + "/small.fits", small, 64, 48, info, nullptr, &error));
  EXPECT_FALSE(astro::LoadFrame(tmp.path() + "/small.fits", &f, &error));
  EXPECT_NE(error.find("64 x 48"), std::string::npos) << error;
  EXPECT_FALSE(astro::LoadFrame(tmp.path() + "/none.bin", &f, &error));
}

TEST(AstroTool, SolvedRealSkyFilesCarryAWcsThatAstropyAgreesWith) {
  if (!SolverInstalled()) GTEST_SKIP() << "astrometry.net or its index files are not installed (scripts/deps)";
  if (!AstropyInstalled()) GTEST_SKIP() << "astropy is not installed for /usr/bin/python3 (python3-astropy)";
  vtest::TempRoot tmp;
  sky::Config cfg;
  std::string error;
  ASSERT_TRUE(sky::ParseConfig("ra = 150\ndec = -40\nroll = 251.3\nscale = 20\n", &cfg, &error)) << error;
  ASSERT_TRUE(sky::LoadCatalogStars(&cfg, tmp.path() + "/catalog", &error)) << error;
  std::vector<sky::Star> truth;
  astro::Frame frame;
  // Render also fills truth with the stars it drew; the same list later gives both the plate and
  // the positions that astropy is checked against.
  frame.pixels = sky::Render(cfg, 0, 1000, &truth);
  frame.w = 1280;
  frame.h = 960;
  frame.info.exposureMs = 1000;
  frame.info.imageIndex = 2;
  // No file is written under this name. RunTool works from the pixels in memory and uses the path
  // to place the WCS file, here image_0002.wcs.
  frame.path = tmp.path() + "/image_0002.bin";
  // A copy is sorted, so that truth keeps its own order for the CSV written further down.
  std::vector<sky::Star> bright = truth;
  // The stable sort keeps stars of equal flux in their drawn order, so the plate is the same on
  // each run.
  std::stable_sort(bright.begin(), bright.end(),
                   [](const sky::Star &a, const sky::Star &b) { return a.flux > b.flux; });
  // Takes the brightest stars first, up to 50, from x 26 to 1254 and y 19 to 958. A star at x = 10
  // is passed over and the next brightest one inside the limits takes its place.
  std::vector<astro::PlatePoint> plate;
  for (const sky::Star &s : bright)
    if (plate.size() < 50 && s.x >= 26 && s.x <= 1254 && s.y >= 19 && s.y <= 958) plate.push_back({s.x, s.y});

  // The request names five output files but leaves wcs empty, so the solution goes to the default
  // place beside the frame.
  astro::ToolRequest r;
  r.solve = true;
  r.solveOptions.scale = 20;
  r.fits = tmp.path() + "/frame.fits";
  r.png = tmp.path() + "/frame.png";
  r.xylist = tmp.path() + "/plate.xyls";
  r.plateCsv = tmp.path() + "/plate.csv";
  r.plateJson = tmp.path() + "/plate.json";
  astro::ToolReport rep = astro::RunTool(r, plate, &frame);
  ASSERT_EQ(rep.status, 0) << rep.error;
  ASSERT_TRUE(rep.solved);
  EXPECT_NE(rep.text.find("WCS: " + tmp.path() + "/image_0002.wcs\n"), std::string::npos) << rep.text;
  EXPECT_NE(rep.text.find("mirrored: no\n"), std::string::npos) << rep.text;
  EXPECT_EQ(tmp.read("plate.csv"), astro::PlateCsv(plate));
  // The JSON file ends in a newline that PlateJson itself does not give; the CSV file is the
  // PlateCsv text unchanged.
  EXPECT_EQ(tmp.read("plate.json"), astro::PlateJson(plate) + "\n");

  // astropy maps every catalogue star of the truth, through the WCS of the
  // FITS frame and of the header file beside the frame, to within 0.25 px
  // of where it was drawn (astropy's pixels are 0-based like the truth's).
  {
    // The block ends the life of the stream, which flushes and closes truth.csv before the script
    // opens it.
    std::ofstream t(tmp.path() + "/truth.csv");
    t << sky::TruthCsv(truth);
  }
  // Rows without a right ascension and stars off the frame are dropped first. For each file the
  // script prints two header values and two truths, not the measured errors, so the output can be
  // compared as exact text. The test for more than 100 stars keeps a nearly empty list from
  // passing.
  const std::string script = tmp.write("check.py", R"(
import sys, csv, warnings
import numpy as np
from astropy.io import fits
from astropy.wcs import WCS
warnings.simplefilter('ignore')
rows = [r for r in csv.DictReader(open(sys.argv[1])) if r['ra']]
rows = [r for r in rows if 0 <= float(r['x']) <= 1279 and 0 <= float(r['y']) <= 959]
for path in sys.argv[2:]:
    with fits.open(path) as h:
        hd = h[0].header
        w = WCS(hd)
        xy = w.all_world2pix([[float(r['ra']), float(r['dec'])] for r in rows], 0)
        err = np.hypot(xy[:, 0] - [float(r['x']) for r in rows], xy[:, 1] - [float(r['y']) for r in rows])
        print(path.split('/')[-1], hd.get('EXPTIME'), hd.get('IMAGEIDX'), len(rows) > 100, bool(err.max() < 0.25))
)");
  int rc = 0;
  std::string out = Shell(
      "/usr/bin/python3 " + script + " " + tmp.path() + "/truth.csv " + r.fits + " " + tmp.path() + "/image_0002.wcs",
      &rc);
  EXPECT_EQ(rc, 0) << out;
  // The frame's header carries the exposure of 1000 ms as 1.0 and the image index 2. The WCS file
  // has neither key, so hd.get gives None for both.
  EXPECT_EQ(out, "frame.fits 1.0 2 True True\nimage_0002.wcs None None True True\n");
}

TEST(AstroTool, AFailedSolveStillWritesTheFilesAndSaysWhy) {
  // The index files are not needed here, since their absence is the failure being tested; the
  // solver program is, so that the run gets as far as looking for them.
  if (astro::FindProgram("solve-field").empty()) GTEST_SKIP() << "solve-field is not installed (scripts/deps)";
  vtest::TempRoot tmp;
  astro::ToolRequest r;
  r.solve = true;
  r.solveOptions.indexDir = tmp.make("no-index/");
  r.xylist = tmp.path() + "/plate.xyls";
  // A plate with no frame is a valid input: the xylist needs nothing but the points.
  astro::ToolReport rep = astro::RunTool(r, {{10, 20}, {30, 40}}, nullptr);
  EXPECT_EQ(rep.status, astro::kExitNotSolved);
  EXPECT_NE(rep.error.find("not solved: no solver index files"), std::string::npos) << rep.error;
  EXPECT_TRUE(tmp.exists("plate.xyls"));
  // A file that cannot be written is an error of its own.
  r.solve = false;
  // The parent directory does not exist, so opening the file fails whatever rights the user has.
  r.xylist = tmp.path() + "/no-dir/plate.xyls";
  rep = astro::RunTool(r, {{10, 20}}, nullptr);
  EXPECT_EQ(rep.status, astro::kExitFileError);
  EXPECT_NE(rep.error.find("no-dir/plate.xyls"), std::string::npos) << rep.error;
}

// Refused: an output that is the input, by any name; taken: anything else.
TEST(AstroTool, AnOutputThatIsTheInputIsRefusedWhateverItsName) {
  vtest::TempRoot tmp;
  // Sixteen bytes do for a frame here, because CheckOutputs is given a path and the content is not
  // a matter for it.
  const std::string frame = tmp.write("image_0001.bin", std::string(16, 'x'));
  const std::string other = tmp.write("other.bin", std::string(16, 'y'));
  // A hard link is a second name for the same file, with no path in common to resolve; comparing
  // path strings, even resolved ones, would miss it.
  ASSERT_EQ(link(frame.c_str(), (tmp.path() + "/hard.fits").c_str()), 0);
  ASSERT_EQ(symlink(frame.c_str(), (tmp.path() + "/soft.png").c_str()), 0);
  struct Case {
    const char *option;
    std::string path;
    bool refused;
  } cases[] = {
      {"--fits", frame, true},
      {"--png", tmp.path() + "/./image_0001.bin", true},
      {"--xylist", tmp.path() + "/hard.fits", true},
      {"--plate-csv", tmp.path() + "/soft.png", true},
      {"--plate-json", frame, true},
      {"--wcs", frame, true},
      {"--fits", other, false},
      {"--png", tmp.path() + "/new.png", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.path);
    astro::ToolRequest r;
    std::string error;
    // Setting the option succeeds even for a path that will be refused: the input is not known at
    // that point, so the check has to run after the options are read and before anything is
    // written.
    ASSERT_TRUE(astro::SetToolOption(&r, c.option, c.path, &error)) << error;
    EXPECT_EQ(astro::CheckOutputs(r, frame, &error), !c.refused);
    if (c.refused) {
      EXPECT_NE(error.find("is the input frame"), std::string::npos) << error;
    }
  }
  // The WCS beside a frame named .wcs would be the frame itself.
  const std::string wcsFrame = tmp.write("odd.wcs", std::string(16, 'z'));
  // No output is named. Solving alone implies a WCS file at the frame's path with the extension
  // .wcs: for odd.wcs that is the frame itself, for image_0001.bin it is image_0001.wcs, which is
  // accepted.
  astro::ToolRequest solve;
  solve.solve = true;
  std::string error;
  EXPECT_FALSE(astro::CheckOutputs(solve, wcsFrame, &error));
  EXPECT_TRUE(astro::CheckOutputs(solve, frame, &error)) << error;
}

// A WCS file beside the frame from before the frame was captured again is
// removed (and said); one written after the frame stays.
TEST(AstroTool, AWcsFileOlderThanItsFrameIsRemoved) {
  vtest::TempRoot tmp;
  std::vector<uint16_t> px(1280u * 960u, 100);
  const std::string raw = sky::FrameBytes(px);
  const std::string wcs = tmp.write("image_0004.wcs", "old solution");
  const std::string frame = tmp.write("image_0004.bin", raw);
  // The first entry leaves the access time alone, the second sets the modification time to 1000
  // seconds after the epoch. Two files written moments apart could otherwise carry times too close
  // to order.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, wcs.c_str(), times, 0), 0);  // long before the frame
  astro::Frame f;
  // The path is all this frame has. The run asks for the plate CSV alone and does not solve, which
  // shows that the stale WCS file goes even when no new one will replace it.
  f.path = frame;
  astro::ToolRequest r;
  r.plateCsv = tmp.path() + "/plate.csv";
  astro::ToolReport rep = astro::RunTool(r, {{1, 2}}, &f);
  EXPECT_EQ(rep.status, 0) << rep.error;
  EXPECT_FALSE(tmp.exists("image_0004.wcs"));
  ASSERT_EQ(rep.warnings.size(), 1u);
  EXPECT_NE(rep.warnings[0].find("removed " + wcs), std::string::npos) << rep.warnings[0];
  // Written after the frame: the frame's own solution, kept.
  tmp.write("image_0004.wcs", "this frame's solution");
  // The frame has not changed between the runs; the later time of the WCS file is what now saves
  // it.
  rep = astro::RunTool(r, {{1, 2}}, &f);
  EXPECT_TRUE(tmp.exists("image_0004.wcs"));
  EXPECT_TRUE(rep.warnings.empty());
}

// A solution stands when its WCS file cannot be written: beside the frame
// (not asked for by name) a warning, with --wcs a file error (2); the
// solution is given and the other files are written either way.
TEST(AstroTool, ASolutionIsKeptWhenItsWcsFileCannotBeWritten) {
  if (!SolverInstalled()) GTEST_SKIP() << "astrometry.net or its index files are not installed (scripts/deps)";
  vtest::TempRoot tmp;
  sky::Config cfg;
  std::string error;
  ASSERT_TRUE(sky::ParseConfig("ra = 201.3\ndec = 41.2\nroll = 117.25\nscale = 20\n", &cfg, &error)) << error;
  ASSERT_TRUE(sky::LoadCatalogStars(&cfg, tmp.path() + "/catalog", &error)) << error;
  std::vector<sky::Star> truth;
  astro::Frame frame;
  frame.pixels = sky::Render(cfg, 0, 1000, &truth);
  frame.w = 1280;
  frame.h = 960;
  frame.path = tmp.write("ro/image_0002.bin", sky::FrameBytes(frame.pixels));
  // Here truth itself may be reordered, since nothing after the choice of the plate uses it.
  std::stable_sort(truth.begin(), truth.end(), [](const sky::Star &a, const sky::Star &b) { return a.flux > b.flux; });
  std::vector<astro::PlatePoint> plate;
  for (const sky::Star &s : truth)
    if (plate.size() < 50 && s.x >= 26 && s.x <= 1254 && s.y >= 19 && s.y <= 958) plate.push_back({s.x, s.y});
  // Nothing can be written where a directory stands, not even by root.
  std::filesystem::create_directories(tmp.path() + "/ro/image_0002.wcs");
  astro::ToolRequest r;
  r.solve = true;
  r.solveOptions.scale = 20;
  r.fits = tmp.path() + "/frame.fits";
  r.png = tmp.path() + "/frame.png";
  astro::ToolReport rep = astro::RunTool(r, plate, &frame);
  EXPECT_EQ(rep.status, 0) << rep.error;
  ASSERT_TRUE(rep.solved) << rep.error;
  // The count is asserted, not just expected, because the next line reads the first element.
  ASSERT_EQ(rep.warnings.size(), 1u);
  EXPECT_NE(rep.warnings[0].find("image_0002.wcs"), std::string::npos) << rep.warnings[0];
  EXPECT_NE(rep.text.find("centre: RA "), std::string::npos) << rep.text;
  EXPECT_NE(rep.text.find("FITS: " + r.fits + " (with the WCS)"), std::string::npos) << rep.text;
  EXPECT_TRUE(tmp.exists("frame.png"));

  // With the path now given by name, the same kind of failure must turn from a warning into an
  // error status.
  r.wcs = tmp.path() + "/no-dir/x.wcs";
  // Removing the file from the first run makes its presence at the end proof that the second run
  // wrote it in spite of the error.
  std::filesystem::remove(r.fits);
  rep = astro::RunTool(r, plate, &frame);
  EXPECT_EQ(rep.status, astro::kExitFileError);
  EXPECT_NE(rep.error.find("no-dir/x.wcs"), std::string::npos) << rep.error;
  EXPECT_NE(rep.text.find("centre: RA "), std::string::npos) << rep.text;
  EXPECT_TRUE(tmp.exists("frame.fits"));
}

}  // namespace
