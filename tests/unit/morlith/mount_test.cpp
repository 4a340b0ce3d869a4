// mount_test.cpp - the simulated mount: its sky-file keys, the commands that
// turn it and their sign conventions in both hemispheres, tracking, the
// refraction of the drawn stars, and its truth against a solved frame.
#include <gtest/gtest.h>

#include <erfa.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "astro.h"
#include "mount.h"
#include "sky.h"
#include "skydate.h"
#include "support.h"

namespace {

constexpr double kRad = M_PI / 180.0;
const char *kSolving = "/usr/share/astrometry/index-tycho2-10.littleendian.fits";

sky::Config Parse(const std::string &text) {
  sky::Config cfg;
  std::string error;
  EXPECT_TRUE(sky::ParseConfig(text, &cfg, &error)) << error;
  return cfg;
}

// A number of a one-line JSON object by its key (NaN when absent).
double JsonNumber(const std::string &json, const std::string &key) {
  const size_t at = json.find("\"" + key + "\": ");
  if (at == std::string::npos) return std::nan("");
  return std::strtod(json.c_str() + at + key.size() + 4, nullptr);
}

double ArcMin(double ra1, double dec1, double ra2, double dec2) {
  const double c = std::sin(dec1 * kRad) * std::sin(dec2 * kRad) +
                   std::cos(dec1 * kRad) * std::cos(dec2 * kRad) * std::cos((ra1 - ra2) * kRad);
  return std::acos(std::min(1.0, c)) / kRad * 60.0;
}

double AngleDiff(double a, double b) { return std::fabs(std::fmod(a - b + 540.0, 360.0) - 180.0); }

bool Readable(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

bool SolverInstalled() {
  return !astro::FindProgram("solve-field").empty() && !astro::FindProgram("query-starkd").empty() &&
         !astro::FindIndexFiles("/usr/share/astrometry").empty();
}

// A mount sky file: the site, the axis errors (arcminutes), the mount's
// axes and the camera's roll (degrees), and more keys.
std::string MountSky(double lat, double lon, double altErr, double azErr, double ha, double dec, double roll,
                     const std::string &more = "") {
  char b[512];
  snprintf(b, sizeof b,
           "mount = 1\nsite_lat = %.6f\nsite_lon = %.6f\naxis_alt_error = %.4f\naxis_az_error = %.4f\n"
           "mount_ha = %.6f\nmount_dec = %.6f\ncamera_roll = %.6f\nscale = 20\n",
           lat, lon, altErr, azErr, ha, dec, roll);
  return b + more;
}

// 2026-12-31T21:00:00 UTC.
constexpr double kT0 = 1798750800.0;

int Mount(const vtest::TempRoot &tmp, std::vector<std::string> args, std::string *out = nullptr) {
  int rc = -1;
  std::string printed = vtest::CaptureStdout([&] { rc = sky::MountMain(tmp.path(), args); });
  if (out != nullptr) *out = printed;
  return rc;
}

std::string Status(const vtest::TempRoot &tmp) {
  std::string out;
  EXPECT_EQ(Mount(tmp, {"status", "--json"}, &out), 0);
  return out;
}

// The true hour angle of a horizon direction at latitude lat (degrees,
// positive west), from the site's own equatorial frame.
double HourAngle(const double v[3], double lat) {
  const double phi = lat * kRad;
  const double m = -std::sin(phi) * v[0] + std::cos(phi) * v[2];  // towards the meridian's equator
  const double w = -v[1];                                         // towards west
  return std::atan2(w, m) / kRad;
}

// --- Sky file -------------------------------------------------------------------

TEST(MountSky, ReadsItsKeysAndSexagesimalPlaces) {
  sky::Config c = Parse(
      "mount = 1\nsite_lat = -33.9\nsite_lon = 18.4\naxis_alt_error = -12.5\naxis_az_error = 600\n"
      "mount_ha = -15\nmount_dec = -60\ncamera_roll = 30\nrefraction = 1\npressure = 900\ntemperature = -5\n"
      "time_offset = -3600.5\nscale = 18\n");
  EXPECT_TRUE(c.mount.on);
  EXPECT_TRUE(c.realSky);
  EXPECT_EQ(c.stars, 0);
  EXPECT_DOUBLE_EQ(c.mount.siteLat, -33.9);
  EXPECT_DOUBLE_EQ(c.mount.siteLon, 18.4);
  EXPECT_DOUBLE_EQ(c.mount.axisAltError, -12.5);
  EXPECT_DOUBLE_EQ(c.mount.axisAzError, 600);
  EXPECT_DOUBLE_EQ(c.mount.ha, -15);
  EXPECT_DOUBLE_EQ(c.mount.dec, -60);
  EXPECT_DOUBLE_EQ(c.mount.cameraRoll, 30);
  EXPECT_TRUE(c.mount.refraction);
  EXPECT_DOUBLE_EQ(c.mount.pressure, 900);
  EXPECT_DOUBLE_EQ(c.mount.temperature, -5);
  EXPECT_DOUBLE_EQ(c.mount.timeOffset, -3600.5);
  EXPECT_DOUBLE_EQ(c.scale, 18);

  // ra as hours:minutes[:seconds], dec as degrees:arcminutes[:arcseconds].
  struct {
    const char *ra, *dec;
    double raDeg, decDeg;
  } places[] = {
      {"05:35:17", "-05:23:28", (5 + 35 / 60.0 + 17 / 3600.0) * 15, -(5 + 23 / 60.0 + 28 / 3600.0)},
      {"23:59:59.5", "+89:59:59.9", (23 + 59 / 60.0 + 59.5 / 3600.0) * 15, 89 + 59 / 60.0 + 59.9 / 3600.0},
      {"00:30", "-00:30", 7.5, -0.5},
      {"12:00:00", "90:00:00", 180, 90},
      {"83.8", "-5.4", 83.8, -5.4},
  };
  for (const auto &p : places) {
    sky::Config s = Parse(std::string("ra = ") + p.ra + "\ndec = " + p.dec + "\n");
    EXPECT_NEAR(s.ra, p.raDeg, 1e-9) << p.ra;
    EXPECT_NEAR(s.dec, p.decDeg, 1e-9) << p.dec;
  }
}

TEST(MountSky, RefusesBadAndClashingKeysWithTheirLine) {
  const std::string site = "site_lat = 45\nsite_lon = 7\n";
  struct {
    std::string text;
    const char *why;
  } cases[] = {
      {"mount = 1\n" + site + "ra = 10\n", "line 4: ra is not given with mount = 1"},
      {"mount = 1\n" + site + "\nroll = 10\n", "line 5: roll is not given"},
      {"dec = 10\nmount = 1\n" + site, "line 1: dec is not given"},
      {"mount = 1\nsite_lat = 45\n", "line 1: mount = 1 needs the site"},
      {"mount = 2\n", "line 1"},
      {"site_lat = 45\n", "line 1: site_lat needs mount = 1"},
      {"ra = 1\ndec = 2\n\nrefraction = 1\n", "line 4: refraction needs mount = 1"},
      {"mount = 1\n" + site + "axis_alt_error = 600.5\n", "line 4: axis_alt_error must lie in -600..600"},
      {"mount = 1\n" + site + "axis_az_error = -601\n", "line 4: axis_az_error must lie in -600..600"},
      {"mount = 1\nsite_lat = 89.5\nsite_lon = 0\n", "line 2: site_lat must lie in -89..89"},
      {"mount = 1\nsite_lat = 10\nsite_lon = 400\n", "line 3: site_lon"},
      {"mount = 1\n" + site + "mount_dec = 91\n", "line 4: mount_dec"},
      {"mount = 1\n" + site + "mount_ha = west\n", "line 4: 'west' is not a number"},
      {"mount = 1\n" + site + "pressure = 2000\n", "line 4: pressure"},
      {"mount = 1\n" + site + "temperature = -300\n", "line 4: temperature"},
      {"mount = 1\n" + site + "time_offset = 1e10\n", "line 4: time_offset"},
      {"mount = 1\nsite_lat = -80\nsite_lon = 0\naxis_alt_error = 600\n", "line 4: the axis would stand at"},
      {"ra = 24:00:00\ndec = 0\n", "line 1: ra '24:00:00'"},
      {"ra = -01:00:00\ndec = 0\n", "line 1"},
      {"ra = 01:60:00\ndec = 0\n", "line 1"},
      {"ra = 1\ndec = 90:00:01\n", "line 2"},
      {"ra = 1\ndec = 10:20:30:40\n", "line 2"},
      {"ra = 1\ndec = 10::30\n", "line 2"},
      {"ra = 1\ndec = 10:2x\n", "line 2"},
      {"ra = 1\ndec = 10:20.5:30\n", "line 2"},
      {"ra = 1\ndec = -\n", "line 2"},
      {"fwhm = 3\n\nfwhm = 0\n", "line 3: fwhm must lie"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    sky::Config cfg;
    std::string error;
    EXPECT_FALSE(sky::ParseConfig(c.text, &cfg, &error));
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
}

// The board's whole check of a sky file, on a fresh configuration.
bool Check(const std::string &path, std::string *error) {
  sky::Config cfg;
  return sky::CheckSkyFile(path, &cfg, error);
}

TEST(MountSky, TheBoardsCheckRefusesAMissingCatalogueWithItsLine) {
  vtest::TempRoot tmp;
  const std::string path =
      tmp.write("sky.conf", "ra = 05:35:17\ndec = -05:23:28\ncatalog = " + tmp.path() + "/none.fits\nscale = 20\n");
  std::string error;
  EXPECT_FALSE(Check(path, &error));
  EXPECT_NE(error.find(path + ": line 3: no star catalogue: " + tmp.path() + "/none.fits cannot be read"),
            std::string::npos)
      << error;
  // A directory without index files.
  tmp.make("empty/");
  tmp.write("sky.conf", "mount = 1\nsite_lat = 45\nsite_lon = 7\n\ncatalog = " + tmp.path() + "/empty\n");
  EXPECT_FALSE(Check(path, &error));
  EXPECT_NE(error.find(path + ": line 5: no star catalogue: " + tmp.path() + "/empty holds no index file"),
            std::string::npos)
      << error;
  // The mount's keys are checked there too, with the file and the line.
  tmp.write("sky.conf", "mount = 1\nsite_lat = 45\nsite_lon = 7\ndec = 10\n");
  EXPECT_FALSE(Check(path, &error));
  EXPECT_NE(error.find(path + ": line 4: dec is not given with mount = 1"), std::string::npos) << error;
  tmp.write("sky.conf", "mount = 1\nsite_lat = 45\nsite_lon = 7\naxis_az_error = 720\n");
  EXPECT_FALSE(Check(path, &error));
  EXPECT_NE(error.find(path + ": line 4: axis_az_error must lie in -600..600"), std::string::npos) << error;
  // Not there at all, or not a file.
  EXPECT_FALSE(Check(tmp.path() + "/nothing.conf", &error));
  EXPECT_NE(error.find("nothing.conf: No such file"), std::string::npos) << error;
  EXPECT_FALSE(Check(tmp.path() + "/empty", &error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  // A synthetic sky needs no catalogue; a bad line is still found.
  tmp.write("sky.conf", "stars = 20\ncatalog = /none\n");
  EXPECT_TRUE(Check(path, &error)) << error;
  tmp.write("sky.conf", "stars = 20\nfwhm = wide\n");
  EXPECT_FALSE(Check(path, &error));
  EXPECT_NE(error.find(path + ": line 2: 'wide' is not a number"), std::string::npos) << error;
  if (!Readable(kSolving)) return;
  tmp.write("sky.conf", std::string("ra = 05:35:17\ndec = -05:23:28\ncatalog = ") + kSolving + "\n");
  EXPECT_TRUE(Check(path, &error)) << error;
}

// --- The mount's geometry and commands ----------------------------------------------

struct MountCase {
  double lat, lon, altErr, azErr, ha, dec, roll;
};
// Both hemispheres, near and away from the pole, errors of both signs.
const MountCase kMountCases[] = {
    {45, 7.5, 20, -35, -30, 40, 0},
    {-35, 150, -40, 60, 20, -50, 75},
    {-50, -70, 300, -450, -60, -85, 200},
    {65, -150, -5, 2, 80, 10, 330},
};

TEST(MountCommands, KnobsAndRotateFollowTheConvention) {
  for (const MountCase &k : kMountCases) {
    SCOPED_TRACE("site_lat " + std::to_string(k.lat));
    vtest::TempRoot tmp;
    tmp.write("home/root/sky.conf", MountSky(k.lat, k.lon, k.altErr, k.azErr, k.ha, k.dec, k.roll));
    std::string s = Status(tmp);
    EXPECT_NEAR(JsonNumber(s, "axis_alt_error"), k.altErr, 1e-4) << s;
    EXPECT_NEAR(JsonNumber(s, "axis_az_error"), k.azErr, 1e-4) << s;
    EXPECT_NE(s.find("\"utc\": \"20"), std::string::npos) << s;
    // The total error is the angle between the axis and the pole.
    const double poleAz = k.lat < 0 ? 180 : 0;
    double axis[3], pole[3];
    astro::HorizonToVector({poleAz + k.azErr / 60, std::fabs(k.lat) + k.altErr / 60}, axis);
    astro::HorizonToVector({poleAz, std::fabs(k.lat)}, pole);
    const double total = std::acos(std::min(1.0, axis[0] * pole[0] + axis[1] * pole[1] + axis[2] * pole[2])) / kRad;
    EXPECT_NEAR(JsonNumber(s, "total_error"), total * 60, 1e-3) << s;

    // +ALT raises the axis by ALT and leaves its azimuth; +AZ turns it by AZ.
    ASSERT_EQ(Mount(tmp, {"knobs", "12.5", "0"}), 0);
    s = Status(tmp);
    EXPECT_NEAR(JsonNumber(s, "axis_alt_error"), k.altErr + 12.5, 1e-4) << s;
    EXPECT_NEAR(JsonNumber(s, "axis_az_error"), k.azErr, 1e-4) << s;
    ASSERT_EQ(Mount(tmp, {"knobs", "0", "-7.25"}), 0);
    s = Status(tmp);
    EXPECT_NEAR(JsonNumber(s, "axis_alt_error"), k.altErr + 12.5, 1e-4) << s;
    EXPECT_NEAR(JsonNumber(s, "axis_az_error"), k.azErr - 7.25, 1e-4) << s;
    // The negated errors in one turn of both knobs align it.
    const double alt = JsonNumber(s, "axis_alt_error"), az = JsonNumber(s, "axis_az_error");
    ASSERT_EQ(Mount(tmp, {"knobs", std::to_string(-alt), std::to_string(-az)}), 0);
    s = Status(tmp);
    EXPECT_LT(JsonNumber(s, "total_error"), 1e-4) << s;

    // +D turns the tube west: its hour angle grows by D, on the aligned
    // mount exactly (both views at one moment).
    sky::Config cfg = Parse(tmp.read("home/root/sky.conf"));
    const double t = sky::SkyNow(cfg);
    astro::SkyOfDate date(t, sky::MountSite(cfg), sky::MountAtmosphere(cfg));
    sky::MountState before, after;
    std::string error;
    ASSERT_TRUE(sky::ReadMount(tmp.path(), cfg, t, &before, &error)) << error;
    const double raBefore = JsonNumber(Status(tmp), "ra");
    ASSERT_EQ(Mount(tmp, {"rotate", "25"}), 0);
    const double raAfter = JsonNumber(Status(tmp), "ra");
    ASSERT_TRUE(sky::ReadMount(tmp.path(), cfg, t, &after, &error)) << error;
    const sky::MountView v0 = sky::ViewMount(cfg, before, date), v1 = sky::ViewMount(cfg, after, date);
    EXPECT_NEAR(std::fmod(HourAngle(v1.centre, k.lat) - HourAngle(v0.centre, k.lat) + 540, 360) - 180, 25, 1e-6);
    EXPECT_NEAR(v1.ha - v0.ha, 25, 1e-9);
    // Seen in J2000 the tube's right ascension falls by about as much (the
    // pole of date is not J2000's, which shows most near the pole).
    if (std::fabs(k.dec) < 70) {
      EXPECT_NEAR(std::fmod(raAfter - raBefore + 540, 360) - 180, -25, 0.5);
    }
    // The knobs turn the axis, not the hour angle about it.
    ASSERT_EQ(Mount(tmp, {"knobs", "30", "-30"}), 0);
    sky::MountState knobbed;
    ASSERT_TRUE(sky::ReadMount(tmp.path(), cfg, t, &knobbed, &error)) << error;
    EXPECT_NEAR(sky::ViewMount(cfg, knobbed, date).ha, v1.ha, 1e-9);
  }
}

TEST(MountCommands, RefuseWhatTheyCannotDo) {
  vtest::TempRoot tmp;
  tmp.write("home/root/sky.conf", MountSky(45, 7, 0, 0, 0, 45, 0));
  std::string out;
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{{},
                                                                            {"turn", "5"},
                                                                            {"rotate"},
                                                                            {"rotate", "x"},
                                                                            {"rotate", "400"},
                                                                            {"knobs", "1"},
                                                                            {"knobs", "1", "700"},
                                                                            {"status", "--yaml"}})
    EXPECT_EQ(Mount(tmp, bad), 2) << (bad.empty() ? "" : bad[0]);
  EXPECT_FALSE(tmp.exists("var/morlith/mount.state"));
  // Not past the zenith: from 45 degrees the axis rises to 85, then stops.
  for (int i = 0; i < 4; i++) EXPECT_EQ(Mount(tmp, {"knobs", "600", "0"}), 0);
  EXPECT_EQ(Mount(tmp, {"knobs", "600", "0"}), 2);
  EXPECT_NEAR(JsonNumber(Status(tmp), "axis_alt_error"), 2400, 1e-4);
  ASSERT_EQ(unlink((tmp.path() + "/var/morlith/mount.state").c_str()), 0);
  // No mount in the sky file.
  tmp.write("home/root/sky.conf", "stars = 10\n");
  EXPECT_EQ(Mount(tmp, {"status"}), 2);
  // A damaged state is reported, not silently replaced.
  tmp.write("home/root/sky.conf", MountSky(45, 7, 0, 0, 0, 45, 0));
  tmp.write("var/morlith/mount.state",
            "source " + sky::MountSource(Parse(MountSky(45, 7, 0, 0, 0, 45, 0))) + "\nha x\n");
  EXPECT_EQ(Mount(tmp, {"status", "--json"}), 1);
  // A changed sky file starts the mount afresh from its keys.
  ASSERT_EQ(unlink((tmp.path() + "/var/morlith/mount.state").c_str()), 0);
  ASSERT_EQ(Mount(tmp, {"knobs", "5", "5"}), 0);
  std::string s = Status(tmp);
  EXPECT_NEAR(JsonNumber(s, "axis_alt_error"), 5, 1e-4) << s;
  tmp.write("home/root/sky.conf", MountSky(45, 7, 15, 0, 0, 45, 0));
  s = Status(tmp);
  EXPECT_NEAR(JsonNumber(s, "axis_alt_error"), 15, 1e-4) << s;
  EXPECT_NEAR(JsonNumber(s, "axis_az_error"), 0, 1e-4) << s;
}

// Frame positions of a few stars about the frame centre at sky time t.
std::vector<std::pair<double, double>> Drawn(const sky::Config &cfg, const sky::MountState &st, double t,
                                             const std::vector<std::pair<double, double>> &stars) {
  astro::SkyOfDate date(t, sky::MountSite(cfg), sky::MountAtmosphere(cfg));
  const sky::MountView v = sky::ViewMount(cfg, st, date);
  std::vector<std::pair<double, double>> out;
  for (const auto &s : stars) {
    double x = 0, y = 0;
    EXPECT_TRUE(sky::ProjectFromMount(cfg, v, date, s.first, s.second, &x, &y));
    out.push_back({x, y});
  }
  return out;
}

// Stars at the centre and towards the corners of the view at t.
std::vector<std::pair<double, double>> StarsInView(const sky::Config &cfg, const sky::MountState &st, double t) {
  astro::SkyOfDate date(t, sky::MountSite(cfg), sky::MountAtmosphere(cfg));
  const sky::MountView v = sky::ViewMount(cfg, st, date);
  std::vector<std::pair<double, double>> stars;
  for (double a : {0.0, 0.03})
    for (double b : {-0.02, 0.02}) {
      double d[3];
      for (int i = 0; i < 3; i++) d[i] = v.centre[i] + a * v.right[i] + b * v.up[i];
      double ra = 0, dec = 0;
      date.ToIcrs(astro::VectorToHorizon(d), &ra, &dec);
      stars.push_back({ra, dec});
    }
  return stars;
}

TEST(MountTracking, APerfectAxisHoldsTheFieldStillAndAWrongOneDoesNot) {
  for (const MountCase &k : kMountCases) {
    for (double altErr : {0.0, 60.0}) {
      SCOPED_TRACE("site_lat " + std::to_string(k.lat) + ", axis_alt_error " + std::to_string(altErr));
      sky::Config cfg = Parse(MountSky(k.lat, k.lon, altErr, 0, k.ha, k.dec, k.roll));
      const sky::MountState st = sky::StartMount(cfg, kT0);
      const auto stars = StarsInView(cfg, st, kT0);
      const auto a = Drawn(cfg, st, kT0, stars), b = Drawn(cfg, st, kT0 + 600, stars);
      double worst = 0;
      for (size_t i = 0; i < a.size(); i++)
        worst = std::max(worst, std::hypot(a[i].first - b[i].first, a[i].second - b[i].second));
      // Ten minutes of tracking: still to a small fraction of a pixel on the
      // pole; a degree off it, the field turns about the wrong axis.
      if (altErr == 0)
        EXPECT_LT(worst, 0.02);
      else
        EXPECT_GT(worst, 2.0);
    }
  }
}

TEST(MountRefraction, LiftsTheStarsByErfasRefraction) {
  // Tube altitudes from about 20 to 60 degrees.
  const MountCase setups[] = {
      {20, 0, 0, 0, 60, 10, 0}, {45, 0, 10, -10, -50, 20, 120}, {45, 0, 0, 0, 20, 50, 0}, {-30, 0, 0, 0, -70, -10, 45}};
  for (const MountCase &k : setups) {
    SCOPED_TRACE("site_lat " + std::to_string(k.lat) + ", mount_ha " + std::to_string(k.ha));
    const std::string text = MountSky(k.lat, k.lon, k.altErr, k.azErr, k.ha, k.dec, k.roll);
    sky::Config geo = Parse(text), refr = Parse(text + "refraction = 1\npressure = 980\ntemperature = 5\n");
    const sky::MountState st = sky::StartMount(geo, kT0);
    // Stars near the centre, where the projection's own scale is 1.
    astro::SkyOfDate date(kT0, sky::MountSite(geo), sky::MountAtmosphere(geo));
    const sky::MountView v = sky::ViewMount(geo, st, date);
    std::vector<std::pair<double, double>> stars;
    for (double a : {-0.001, 0.0, 0.001}) {
      double d[3];
      for (int i = 0; i < 3; i++) d[i] = v.centre[i] + a * v.right[i] - a * v.up[i];
      double ra = 0, dec = 0;
      date.ToIcrs(astro::VectorToHorizon(d), &ra, &dec);
      stars.push_back({ra, dec});
    }
    const auto g = Drawn(geo, st, kT0, stars), r = Drawn(refr, st, kT0, stars);
    // ERFA's refraction constants: zenith distance in vacuo minus observed
    // is A tan z + B tan^3 z of the observed one.
    double refa = 0, refb = 0;
    eraRefco(980, 5, 0.5, 0.55, &refa, &refb);
    // The zenith's direction in the frame (x right, y down).
    const double zx = v.right[2], zy = -v.up[2];
    const double zn = std::hypot(zx, zy);
    for (size_t i = 0; i < stars.size(); i++) {
      const double zGeo = (90 - date.ToHorizon(stars[i].first, stars[i].second).altDeg) * kRad;
      double zObs = zGeo;
      for (int it = 0; it < 10; it++) zObs = zGeo - (refa * std::tan(zObs) + refb * std::pow(std::tan(zObs), 3));
      const double want = (zGeo - zObs) / kRad * 3600 / 20;  // pixels
      const double dx = r[i].first - g[i].first, dy = r[i].second - g[i].second;
      EXPECT_GT(want, 0.5);
      EXPECT_NEAR(std::hypot(dx, dy), want, 0.002 * want);
      // Towards the zenith.
      EXPECT_GT((dx * zx + dy * zy) / (std::hypot(dx, dy) * zn), std::cos(0.5 * kRad));
    }
  }
}

// --- The truth against a solved frame ----------------------------------------------

TEST(MountTruth, ASolvedFrameFindsTheStatusPointing) {
  if (!SolverInstalled()) GTEST_SKIP() << "astrometry.net or its index files are not installed (scripts/deps)";
  const struct {
    MountCase k;
    const char *more;
  } cases[] = {
      {{45, 7.5, 30, -20, -30, 40, 0}, ""},
      {{-35, 150, -120, 200, 40, -60, 75}, ""},
      {{20, -60, 0, 0, 60, 10, 200}, "refraction = 1\n"},
      {{-50, 20, 400, -300, -20, -80, 300}, "mirror = 1\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("site_lat " + std::to_string(c.k.lat));
    vtest::TempRoot tmp;
    tmp.make("mnt/loop/");
    tmp.write("home/root/sky.conf",
              MountSky(c.k.lat, c.k.lon, c.k.altErr, c.k.azErr, c.k.ha, c.k.dec, c.k.roll, c.more));
    sky::Options opts;
    opts.index = 2;
    opts.exposureMs = 500;
    ASSERT_EQ(sky::RunCapture(opts, tmp.path()), 0);
    const std::string status = Status(tmp);
    const std::string frameTruth = tmp.read("var/morlith/mount_0002.json");
    // The brightest catalogue stars drawn inside the frame make the plate.
    struct Drawn {
      double x, y, flux;
    };
    std::vector<Drawn> drawn;
    const std::string csv = tmp.read("var/morlith/truth_0002.csv");
    for (size_t at = csv.find('\n') + 1; at < csv.size(); at = csv.find('\n', at) + 1) {
      Drawn d{0, 0, 0};
      if (sscanf(csv.c_str() + at, "%lf,%lf,%lf", &d.x, &d.y, &d.flux) == 3 && d.x >= 26 && d.x <= 1254 && d.y >= 19 &&
          d.y <= 958)
        drawn.push_back(d);
    }
    std::stable_sort(drawn.begin(), drawn.end(), [](const Drawn &a, const Drawn &b) { return a.flux > b.flux; });
    if (drawn.size() > 60) drawn.resize(60);
    ASSERT_GE(drawn.size(), 30u);
    std::vector<astro::PlatePoint> plate;
    for (const Drawn &d : drawn) plate.push_back({static_cast<float>(d.x), static_cast<float>(d.y)});
    astro::SolveOptions so;
    so.scale = 20;
    astro::SolveResult r = astro::SolvePlate(plate, 1280, 960, so);
    ASSERT_EQ(r.status, astro::SolveStatus::kSolved) << r.message;
    for (const std::string *truth : {&status, &frameTruth}) {
      EXPECT_LT(ArcMin(r.pointing.ra, r.pointing.dec, JsonNumber(*truth, "ra"), JsonNumber(*truth, "dec")), 0.1)
          << *truth << "\nsolved " << astro::SolutionJson(r);
      EXPECT_LT(AngleDiff(r.pointing.roll, JsonNumber(*truth, "roll")), 0.1) << *truth;
    }
    EXPECT_EQ(r.pointing.mirrored, std::string(c.more).find("mirror") != std::string::npos);
  }
}

}  // namespace
