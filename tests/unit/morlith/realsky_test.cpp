// realsky_test.cpp - the stand-in camera's real sky: projection conventions,
// the catalogue query and its cache, the truth's sky columns.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <cmath>
#include <string>
#include <vector>

#include "astro.h"
#include "sky.h"
#include "support.h"

namespace {

// Checks the sky drawn from a star catalogue: first the keys, the projection and the step from
// magnitude to flux, which need no catalogue file, then captures and star counts that query a real
// index. Pointing builds its configuration through ParseConfig, so its angles are read as those of
// a sky file are. The two tests that query skip themselves when query-starkd or their index is not
// installed. They keep their cache below a temporary root, and Files lists it to show how many
// queries were stored.
const char *kDeep = "/usr/share/astrometry/index-tycho2-07.littleendian.fits";
const char *kSolving = "/usr/share/astrometry/index-tycho2-10.littleendian.fits";

// Asks stat only, so it tells that the path exists without opening it.
bool Readable(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// A directory that cannot be opened gives an empty list, which then fails the caller's size check.
// The order is readdir's and means nothing.
std::vector<std::string> Files(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') out.push_back(e->d_name);
  closedir(d);
  return out;
}

// The scale is fixed at 20 arc seconds a pixel, on which the pixel offsets in the tests rest. A
// parse failure is reported by EXPECT, as ASSERT cannot return from a function that has a value to
// give.
sky::Config Pointing(double ra, double dec, double roll, bool mirror) {
  sky::Config cfg;
  std::string error;
  char text[200];
  snprintf(text, sizeof text, "ra = %.6f\ndec = %.6f\nroll = %.6f\nscale = 20\nmirror = %d\n", ra, dec, roll,
           mirror ? 1 : 0);
  EXPECT_TRUE(sky::ParseConfig(text, &cfg, &error)) << error;
  return cfg;
}

TEST(RealSky, ReadsItsKeysAndLeavesOutTheRandomField) {
  sky::Config cfg;
  std::string error;
  ASSERT_TRUE(
      sky::ParseConfig("ra = -10\ndec = 89.5\nroll = 370\nscale = 7.5\ncatalog = /x/y\nmirror = 1\n", &cfg, &error))
      << error;
  EXPECT_TRUE(cfg.realSky);
  // Right ascension and roll wrap into one turn: -10 becomes 350, and 370 becomes 10.
  EXPECT_DOUBLE_EQ(cfg.ra, 350);
  EXPECT_DOUBLE_EQ(cfg.dec, 89.5);
  EXPECT_DOUBLE_EQ(cfg.roll, 10);
  EXPECT_DOUBLE_EQ(cfg.scale, 7.5);
  EXPECT_EQ(cfg.catalog, "/x/y");
  EXPECT_TRUE(cfg.mirror);
  // A pointing switches the random field off; `both` below shows that a stars line brings it back.
  EXPECT_EQ(cfg.stars, 0);
  sky::Config both;
  ASSERT_TRUE(sky::ParseConfig("ra = 1\ndec = 2\nstars = 30\n", &both, &error)) << error;
  EXPECT_EQ(both.stars, 30);
  // Roll alone is no pointing, so the sky stays synthetic.
  sky::Config none;
  ASSERT_TRUE(sky::ParseConfig("roll = 30\n", &none, &error)) << error;
  EXPECT_FALSE(none.realSky);
}

TEST(RealSky, ProjectionFollowsTheFrameConventions) {
  // 0.1 degree is 18 pixels at 20"/px. Offsets are small enough that the
  // gnomonic projection's growth stays below 1e-3 px.
  const double d = 0.1, px = 18.0, cx = 639.5, cy = 479.5;
  // At roll 0 north is up, towards smaller y, and east is left. Roll turns the picture clockwise,
  // so at 90 north points right and east up. The mirror flips x after the roll: north at roll 90
  // moves from cx + 18 to cx - 18.
  struct Case {
    double roll;
    bool mirror;
    double northX, northY, eastX, eastY;  // where a star north / east of the axis lands
  } cases[] = {
      {0, false, cx, cy - px, cx - px, cy},   {90, false, cx + px, cy, cx, cy - px},
      {180, false, cx, cy + px, cx + px, cy}, {270, false, cx - px, cy, cx, cy + px},
      {0, true, cx, cy - px, cx + px, cy},    {90, true, cx - px, cy, cx, cy - px},
  };
  for (const Case &c : cases) {
    // The axis lies on the equator, where a step in right ascension is a full step on the sky;
    // elsewhere it would shrink with the cosine of the declination.
    sky::Config cfg = Pointing(30.0, 0.0, c.roll, c.mirror);
    double x = 0, y = 0;
    ASSERT_TRUE(sky::ProjectStar(cfg, 30.0, d, &x, &y));
    EXPECT_NEAR(x, c.northX, 1e-3) << c.roll << " " << c.mirror;
    EXPECT_NEAR(y, c.northY, 1e-3) << c.roll << " " << c.mirror;
    ASSERT_TRUE(sky::ProjectStar(cfg, 30.0 + d, 0.0, &x, &y));
    EXPECT_NEAR(x, c.eastX, 1e-3) << c.roll << " " << c.mirror;
    EXPECT_NEAR(y, c.eastY, 1e-3) << c.roll << " " << c.mirror;
  }
  // The axis itself is the frame centre; the far side of the sky is not drawn.
  sky::Config cfg = Pointing(359.9, -30, 10, false);
  double x = 0, y = 0;
  ASSERT_TRUE(sky::ProjectStar(cfg, 359.9, -30, &x, &y));
  EXPECT_NEAR(x, cx, 1e-9);
  EXPECT_NEAR(y, cy, 1e-9);
  // This is the point exactly opposite the axis. The bare gnomonic formula would put it on the
  // frame centre, so it has to be refused.
  EXPECT_FALSE(sky::ProjectStar(cfg, 179.9, 30, &x, &y));
}

TEST(RealSky, CatalogueStarsAreDrawnWithFluxFromTheirMagnitude) {
  sky::Config cfg = Pointing(100.0, 20.0, 0, false);
  std::string error;
  ASSERT_TRUE(
      sky::ParseConfig("ra = 100\ndec = 20\nzero_point = 15\nsky = 0\nread_noise = 0\nbias = 0\n"
                       "hot_pixels = 0\ngradient = 0\nstar 100 100 500\n",
                       &cfg, &error))
      << error;
  // Set by hand as right ascension, declination and magnitude, so no index is queried. The third
  // star is the brightest but lies opposite the axis, and must not appear.
  cfg.catalogStars = {{100.0, 20.0, 10.0}, {100.0, 20.1, 12.5}, {280.0, -20.0, 1.0}};
  std::vector<sky::Star> truth;
  sky::Render(cfg, 0, 500, &truth);
  ASSERT_EQ(truth.size(), 3u);  // the explicit star, then the two on this side
  EXPECT_FALSE(truth[0].celestial);
  EXPECT_TRUE(truth[1].celestial);
  EXPECT_NEAR(truth[1].flux, 100.0 * 0.5, 1e-9);  // 10^(0.4 * 5) ADU/s for 0.5 s
  // 2.5 magnitudes fainter is ten times less light: 10^(0.4 * 2.5) = 10 ADU/s.
  EXPECT_NEAR(truth[2].flux, 10.0 * 0.5, 1e-9);
  EXPECT_NEAR(truth[2].y, 479.5 - 18.0, 1e-3);
  std::string csv = sky::TruthCsv(truth);
  EXPECT_EQ(csv.substr(0, csv.find('\n')), "x,y,flux,ra,dec,mag");
  // With catalogue stars present the rows have six columns; a star given in pixels leaves the last
  // three empty.
  EXPECT_NE(csv.find("\n100.0000,100.0000,250.000,,,\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\n639.5000,479.5000,50.000,100.00000000,20.00000000,10.000\n"), std::string::npos) << csv;
}

TEST(RealSky, CaptureQueriesTheCatalogueOncePerPointing) {
  if (astro::FindProgram("query-starkd").empty() || !Readable(kSolving))
    GTEST_SKIP() << "astrometry.net or its Tycho-2 index files are not installed (scripts/deps)";
  vtest::TempRoot tmp;
  tmp.make("mnt/loop/");
  tmp.write("home/root/sky.conf", std::string("ra = 83.8\ndec = -5.4\nroll = 20\ncatalog = ") + kSolving + "\n");
  sky::Options opts;
  opts.index = 3;
  opts.exposureMs = 500;
  ASSERT_EQ(sky::RunCapture(opts, tmp.path()), 0);
  const std::string cache = tmp.path() + "/var/morlith/catalog";
  std::vector<std::string> files = Files(cache);
  ASSERT_EQ(files.size(), 1u);
  struct stat first;
  ASSERT_EQ(stat((cache + "/" + files[0]).c_str(), &first), 0);
  const std::string truth = tmp.read("var/morlith/truth_0003.csv");
  EXPECT_EQ(truth.substr(0, truth.find('\n')), "x,y,flux,ra,dec,mag");
  // Every truth line is a catalogue star inside or near the frame.
  size_t lines = 0;
  // Starts at the end of the header and counts a newline for each row after it; the final newline
  // has nothing behind it and ends the loop.
  for (size_t at = truth.find('\n'); at + 1 < truth.size(); at = truth.find('\n', at + 1)) lines++;
  EXPECT_GT(lines, 100u);

  // The same pointing again: the cached query serves it.
  ASSERT_EQ(sky::RunCapture(opts, tmp.path()), 0);
  struct stat again;
  ASSERT_EQ(stat((cache + "/" + files[0]).c_str(), &again), 0);
  // A file put in place by a rename would have a new inode, so the same number shows that the
  // cached one was kept.
  EXPECT_EQ(again.st_ino, first.st_ino);
  EXPECT_EQ(Files(cache).size(), 1u);
  // Another pointing: one query more.
  tmp.write("home/root/sky.conf", std::string("ra = 84.8\ndec = -5.4\ncatalog = ") + kSolving + "\n");
  ASSERT_EQ(sky::RunCapture(opts, tmp.path()), 0);
  // The entry of the first pointing stays beside the new one.
  EXPECT_EQ(Files(cache).size(), 2u);
  // A catalogue that is not there is a bad sky.
  tmp.write("home/root/sky.conf", "ra = 84.8\ndec = -5.4\ncatalog = " + tmp.path() + "/none.fits\n");
  EXPECT_EQ(sky::RunCapture(opts, tmp.path()), 2);
}

TEST(RealSky, TheDeepCatalogueIsDenserInTheMilkyWay) {
  if (astro::FindProgram("query-starkd").empty() || !Readable(kDeep))
    GTEST_SKIP() << "the deep Tycho-2 index (astrometry-data-tycho2-07-littleendian) is not installed";
  vtest::TempRoot tmp;
  // Counts the catalogue stars inside the frame, which at this scale covers about 7.1 by 5.3
  // degrees.
  auto count = [&](double ra, double dec) {
    sky::Config cfg = Pointing(ra, dec, 0, false);
    std::string error;
    // Pointing names no catalogue, so this pins the default.
    EXPECT_EQ(sky::CatalogPath(cfg), kDeep);
    EXPECT_TRUE(sky::LoadCatalogStars(&cfg, tmp.path(), &error)) << error;
    size_t in = 0;
    // The field may also hold stars beyond the frame's edges, which must not count.
    for (const sky::Star &s : sky::MakeField(cfg).stars)
      if (s.x >= 0 && s.x < 1280 && s.y >= 0 && s.y < 960) in++;
    return in;
  };
  const size_t cygnus = count(305.0, 40.0), galacticPole = count(192.9, 27.1);
  EXPECT_GT(cygnus, 3 * galacticPole) << cygnus << " against " << galacticPole;
  // Guards the ratio above, which an empty field at the pole would pass.
  EXPECT_GT(galacticPole, 30u);
}

}  // namespace
