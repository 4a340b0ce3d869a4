// solve_test.cpp - the solver run on plates of a known sky: the stand-in
// camera's catalogue stars, placed exactly, are solved back to the pointing;
// and what the user is told when solving cannot work.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "astro.h"
#include "sky.h"
#include "support.h"

namespace {

// Both programs and at least one index file are required. If any is missing, the tests that depend
// on this skip instead of failing.
bool SolverInstalled() {
  return !astro::FindProgram("solve-field").empty() && !astro::FindProgram("query-starkd").empty() &&
         !astro::FindIndexFiles("/usr/share/astrometry").empty();
}

// The difference is taken the short way round the circle. For 359.98 and 0.01 the sum is 899.97,
// its remainder 179.97, and the result 0.03. The 540 keeps the argument of fmod positive for any
// two angles within 0..360.
double AngleDiff(double a, double b) {
  double d = std::fmod(a - b + 540.0, 360.0) - 180.0;
  return std::fabs(d);
}

// Arc between two sky positions, arcminutes.
double ArcMin(double ra1, double dec1, double ra2, double dec2) {
  const double r = M_PI / 180.0;
  double c =
      std::sin(dec1 * r) * std::sin(dec2 * r) + std::cos(dec1 * r) * std::cos(dec2 * r) * std::cos((ra1 - ra2) * r);
  // For nearly equal positions rounding can push the cosine just above 1, where acos returns NaN
  // and the comparison in the test would fail on a perfect solution.
  c = c > 1 ? 1 : c;
  return std::acos(c) / r * 60.0;
}

// The two vectors run in parallel: plate[i] is the position of stars[i]. Sorting and cutting must
// therefore be finished before the plate is filled.
struct Field {
  std::vector<sky::Star> stars;          // drawn stars, brightest first
  std::vector<astro::PlatePoint> plate;  // their positions, as the device bounds them
};

Field Catalogue(const vtest::TempRoot &tmp, double ra, double dec, double roll, bool mirror) {
  sky::Config cfg;
  std::string error;
  char text[256];
  snprintf(text, sizeof text, "ra = %.6f\ndec = %.6f\nroll = %.3f\nscale = 20\nmirror = %d\n", ra, dec, roll,
           mirror ? 1 : 0);
  // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
  // function that returns a Field. A failure is recorded and the function carries on.
  EXPECT_TRUE(sky::ParseConfig(text, &cfg, &error)) << error;
  EXPECT_TRUE(sky::LoadCatalogStars(&cfg, tmp.path() + "/catalog", &error)) << error;
  sky::Field f = sky::MakeField(cfg);
  Field out;
  for (const sky::Star &s : f.stars)
    if (s.celestial && s.x >= 26 && s.x <= 1254 && s.y >= 19 && s.y <= 958) out.stars.push_back(s);
  // Brightest first is the order a plate has, and it makes the cut to 60 below drop the faintest
  // stars. The stable sort keeps stars of equal flux in field order, so the plate is the same on
  // each run.
  std::stable_sort(out.stars.begin(), out.stars.end(),
                   [](const sky::Star &a, const sky::Star &b) { return a.flux > b.flux; });
  if (out.stars.size() > 60) out.stars.resize(60);
  // The plate holds single-precision positions.
  for (const sky::Star &s : out.stars) out.plate.push_back({static_cast<float>(s.x), static_cast<float>(s.y)});
  return out;
}

TEST(AstroSolve, RecoversThePointingAndPutsTheStarsWhereTheyWereDrawn) {
  if (!SolverInstalled()) GTEST_SKIP() << "astrometry.net or its index files are not installed (scripts/deps)";
  vtest::TempRoot tmp;
  struct Case {
    double ra, dec, roll;
    bool mirror;
  } cases[] = {{83.8, -5.4, 0, false}, {201.3, 41.2, 117.25, false}, {350.0, 20.0, 300.0, true}};
  for (const Case &c : cases) {
    Field f = Catalogue(tmp, c.ra, c.dec, c.roll, c.mirror);
    ASSERT_GE(f.plate.size(), 30u) << c.ra;
    astro::SolveOptions opts;
    opts.scale = 20;
    astro::SolveResult r = astro::SolvePlate(f.plate, 1280, 960, opts);
    ASSERT_EQ(r.status, astro::SolveStatus::kSolved) << c.ra << ": " << r.message;
    // The limit of 0.1 arcminutes is 6", or 0.3 pixels at this scale.
    EXPECT_LT(ArcMin(r.pointing.ra, r.pointing.dec, c.ra, c.dec), 0.1) << c.ra;
    EXPECT_NEAR(r.pointing.scale, 20.0, 0.02) << c.ra;
    // One case has roll 0, which a good solution may report as 359.99. AngleDiff accepts that,
    // where a plain difference would not.
    EXPECT_LT(AngleDiff(r.pointing.roll, c.roll), 0.05) << c.ra;
    EXPECT_EQ(r.pointing.mirrored, c.mirror) << c.ra;
    EXPECT_GE(r.matched, 15) << c.ra;
    // Every drawn star, through the solved WCS, lands where it was drawn.
    double worst = 0;
    // The pointing checks cover only the centre, scale and turn. Taking the largest error over the
    // stars also catches a WCS that is right in the middle but off towards the edges.
    for (const sky::Star &s : f.stars) {
      double x = 0, y = 0;
      ASSERT_TRUE(astro::SkyToPixel(r.wcs, s.ra, s.dec, &x, &y));
      worst = std::max(worst, std::hypot(x - s.x, y - s.y));
    }
    EXPECT_LT(worst, 0.25) << c.ra;
    const std::string json = astro::SolutionJson(r);
    EXPECT_NE(json.find(c.mirror ? "\"mirrored\": true" : "\"mirrored\": false"), std::string::npos) << json;
  }
}

TEST(AstroSolve, WithoutAScaleTheWideSearchFindsItToo) {
  if (!SolverInstalled()) GTEST_SKIP() << "astrometry.net or its index files are not installed (scripts/deps)";
  vtest::TempRoot tmp;
  // One degree from the pole, a full degree of right ascension spans only about one arcminute of
  // sky. The result is therefore judged by ArcMin and not by comparing ra on its own.
  Field f = Catalogue(tmp, 10.0, 89.0, 45.0, false);
  astro::SolveResult r = astro::SolvePlate(f.plate, 1280, 960, astro::SolveOptions());
  ASSERT_EQ(r.status, astro::SolveStatus::kSolved) << r.message;
  EXPECT_LT(ArcMin(r.pointing.ra, r.pointing.dec, 10.0, 89.0), 0.1);
  EXPECT_LT(AngleDiff(r.pointing.roll, 45.0), 0.05);
}

TEST(AstroSolve, IndexFilesAreChosenByTheFieldWidth) {
  std::vector<astro::IndexFile> all = astro::FindIndexFiles("/usr/share/astrometry");
  if (all.empty()) GTEST_SKIP() << "no index files installed (scripts/deps)";
  std::vector<int> ids;
  // The field is 1280 * 20" = 25600", about 7.1 degrees wide. The expected list is built from the
  // files actually installed, so a partial set passes too, but the order must match that of
  // FindIndexFiles. A scale of 0 means unknown and keeps every file.
  for (const astro::IndexFile &f : astro::SelectIndexFiles(all, 20.0, 1280)) ids.push_back(f.id);
  std::vector<int> want;
  for (const astro::IndexFile &f : all)
    if (f.id >= 4110 && f.id <= 4115) want.push_back(f.id);
  EXPECT_EQ(ids, want);
  EXPECT_EQ(astro::SelectIndexFiles(all, 0, 1280).size(), all.size());
}

TEST(AstroSolve, SaysWhyItCannotSolve) {
  vtest::TempRoot tmp;
  std::vector<astro::PlatePoint> plate = {{100, 100}, {500, 300}, {900, 800}};
  astro::SolveOptions opts;
  // This case needs nothing installed and so stands before the first skip. Each later case starts
  // from fresh options, or the solver path set here would carry over and give kNoSolver again.
  opts.solver = tmp.path() + "/no-such-solver";
  astro::SolveResult r = astro::SolvePlate(plate, 1280, 960, opts);
  EXPECT_EQ(r.status, astro::SolveStatus::kNoSolver);
  EXPECT_NE(r.message.find("not installed"), std::string::npos) << r.message;

  if (astro::FindProgram("solve-field").empty()) GTEST_SKIP() << "solve-field is not installed (scripts/deps)";
  opts = astro::SolveOptions();
  opts.indexDir = tmp.make("empty/");
  r = astro::SolvePlate(plate, 1280, 960, opts);
  EXPECT_EQ(r.status, astro::SolveStatus::kNoIndex);
  EXPECT_NE(r.message.find("no solver index files"), std::string::npos) << r.message;

  if (astro::FindIndexFiles("/usr/share/astrometry").empty()) GTEST_SKIP() << "no index files (scripts/deps)";
  // An index file whose name would add lines to the solver's configuration
  // is not used.
  const std::string odd = tmp.make("odd/") + "x\nindex y.fits";
  ASSERT_EQ(symlink("/usr/share/astrometry/index-tycho2-15.littleendian.fits", odd.c_str()), 0);
  // The listing does include the oddly named file. This check proves that the kNoIndex below comes
  // from SolvePlate turning down the name, and not from an empty directory.
  ASSERT_EQ(astro::FindIndexFiles(tmp.path() + "/odd").size(), 1u);
  opts = astro::SolveOptions();
  opts.indexDir = tmp.path() + "/odd";
  r = astro::SolvePlate(plate, 1280, 960, opts);
  EXPECT_EQ(r.status, astro::SolveStatus::kNoIndex) << r.message;

  opts = astro::SolveOptions();
  opts.scale = 20;
  // Three arbitrary points match no sky, so the search could run long. The limit keeps the test
  // short.
  opts.timeLimitS = 5;
  r = astro::SolvePlate(plate, 1280, 960, opts);
  EXPECT_EQ(r.status, astro::SolveStatus::kNoSolution);
  EXPECT_NE(r.message.find("no solution"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("fewer than about 10 stars often fail"), std::string::npos) << r.message;
}

}  // namespace
