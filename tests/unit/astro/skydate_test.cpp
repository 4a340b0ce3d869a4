// skydate_test.cpp - the sky of date against astropy (ICRS <-> AltAz for
// places of several latitudes, heights and dates, with and without
// refraction, UT1 = UTC and no polar motion on both sides), and the ISO 8601
// times of the tools.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "astropy_offline.h"
#include "skydate.h"
#include "support.h"

namespace {

const char *kPython = "/usr/bin/python3";

bool AstropyInstalled() { return std::system("/usr/bin/python3 -c 'import astropy' >/dev/null 2>&1") == 0; }

// Angle between two places on a sphere (longitude, latitude in degrees), in
// milliarcseconds.
double SepMas(double lon1, double lat1, double lon2, double lat2) {
  const double r = M_PI / 180.0;
  double a[3] = {std::cos(lat1 * r) * std::cos(lon1 * r), std::cos(lat1 * r) * std::sin(lon1 * r), std::sin(lat1 * r)};
  double b[3] = {std::cos(lat2 * r) * std::cos(lon2 * r), std::cos(lat2 * r) * std::sin(lon2 * r), std::sin(lat2 * r)};
  double c[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  double s = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
  double d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  return std::atan2(s, d) / r * 3600.0e3;
}

struct Case {
  const char *utc;
  astro::Site site;
  bool refraction;
  double pressureHpa, temperatureC;
};

// astropy, offline: the bundled IERS table is used where it reaches, and
// UT1 - UTC and the polar motion are forced to zero as the module assumes.
const char *kAstropyScript = R"(
groups = {}
order = []
for line in open(sys.argv[1]):
    f = line.split()
    key = tuple(f[:7])
    if key not in groups:
        groups[key] = []
        order.append(key)
    groups[key].append([float(x) for x in f[7:]])
out = []
for key in order:
    lat, lon, hm, refr, p, tc = [float(x) for x in key[1:]]
    pts = np.array(groups[key])
    # The time as text: astropy's unix seconds are stretched on a day with a
    # leap second, and POSIX ones are not.
    t = Time(key[0], format='isot', scale='utc')
    t.delta_ut1_utc = 0.0
    loc = EarthLocation.from_geodetic(lon * u.deg, lat * u.deg, hm * u.m)
    frame = AltAz(obstime=t, location=loc, pressure=(p if refr else 0.0) * u.hPa,
                  temperature=tc * u.deg_C, relative_humidity=0.5, obswl=0.55 * u.micron)
    back = SkyCoord(az=pts[:, 0] * u.deg, alt=pts[:, 1] * u.deg, frame=frame).transform_to(ICRS())
    fwd = SkyCoord(ra=pts[:, 2] * u.deg, dec=pts[:, 3] * u.deg, frame='icrs').transform_to(frame)
    for i in range(len(pts)):
        print('%.12f %.12f %.12f %.12f' % (back.ra.deg[i], back.dec.deg[i], fwd.az.deg[i], fwd.alt.deg[i]))
)";

TEST(SkyOfDate, AgreesWithAstropyBothWays) {
  const std::vector<Case> cases = {
      {"2026-12-31T20:35:46.125", {45.0, 7.5, 300}, false, 1010, 10},
      {"2026-12-31T20:35:46.125", {45.0, 7.5, 300}, true, 1010, 10},
      {"2000-01-01T12:00:00", {-50.0, -70.25, 0}, true, 1013.25, 15},
      {"2019-06-21T03:14:07.5", {20.0, 155.5, 4200}, true, 615, -2},
      {"2031-03-20T23:59:59.999", {65.0, -147.7, 130}, false, 1010, 10},
      {"2031-03-20T23:59:59.999", {-33.9, 18.4, 10}, true, 990, 25},
      // A day with a leap second at its end.
      {"2012-06-30T12:00:00", {0.0, 0.0, 0}, true, 1010, 10},
  };
  // Horizon places on a grid, taken to ICRS here; astropy takes them back the
  // same way, and takes these ICRS places forward to the horizon.
  struct Point {
    double az, alt, ra, dec;  // a grid place, and its ICRS place here
    astro::Horizon fwd;       // that ICRS place taken forward here
  };
  std::vector<std::vector<Point>> points(cases.size());
  std::ostringstream lines;
  lines.precision(17);
  for (size_t c = 0; c < cases.size(); c++) {
    const Case &k = cases[c];
    double unix = 0;
    ASSERT_TRUE(astro::ParseIsoUtc(k.utc, &unix)) << k.utc;
    astro::Atmosphere atm;
    atm.refraction = k.refraction;
    atm.pressureHpa = k.pressureHpa;
    atm.temperatureC = k.temperatureC;
    astro::SkyOfDate sky(unix, k.site, atm);
    ASSERT_TRUE(sky.ok()) << k.utc;
    EXPECT_EQ(sky.unixUtc(), unix);
    for (double alt : {8.0, 25.0, 50.0, 75.0, 89.5})
      for (double az = 10; az < 360; az += 55) {
        Point p{az, alt, 0, 0, {}};
        sky.ToIcrs({az, alt}, &p.ra, &p.dec);
        // Forward again here: the two directions undo each other, to what
        // ERFA's refraction gives (its forward refraction is one Newton step
        // of the inverse: some 50 mas at 8 degrees, under 1 mas above 25).
        p.fwd = sky.ToHorizon(p.ra, p.dec);
        const double tol = !k.refraction ? 0.05 : alt < 20 ? 100.0 : 1.0;
        EXPECT_LT(SepMas(p.fwd.azDeg, p.fwd.altDeg, az, alt), tol) << k.utc << " az " << az << " alt " << alt;
        points[c].push_back(p);
        lines << astro::FormatIsoUtc(unix) << ' ' << k.site.latDeg << ' ' << k.site.lonDeg << ' ' << k.site.heightM
              << ' ' << (k.refraction ? 1 : 0) << ' ' << k.pressureHpa << ' ' << k.temperatureC << ' ' << p.az << ' '
              << p.alt << ' ' << p.ra << ' ' << p.dec << '\n';
      }
  }
  if (!AstropyInstalled()) GTEST_SKIP() << "astropy is not installed for " << kPython << " (python3-astropy)";
  vtest::TempRoot tmp;
  const std::string input = tmp.write("points.txt", lines.str());
  const std::string script = tmp.write("check.py", std::string(vtest::kAstropyOffline) + kAstropyScript);
  FILE *p = popen((std::string(kPython) + " " + script + " " + input + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ASSERT_EQ(pclose(p), 0) << out;
  std::istringstream in(out);
  double worstBack = 0, worstFwd = 0;
  for (size_t c = 0; c < cases.size(); c++)
    for (const Point &pt : points[c]) {
      double ra = 0, dec = 0, az = 0, alt = 0;
      ASSERT_TRUE(in >> ra >> dec >> az >> alt) << out;
      const double back = SepMas(ra, dec, pt.ra, pt.dec), fwd = SepMas(az, alt, pt.fwd.azDeg, pt.fwd.altDeg);
      EXPECT_LT(back, 3.0) << cases[c].utc << " lat " << cases[c].site.latDeg << " az " << pt.az << " alt " << pt.alt;
      EXPECT_LT(fwd, 3.0) << cases[c].utc << " lat " << cases[c].site.latDeg << " az " << pt.az << " alt " << pt.alt;
      worstBack = std::fmax(worstBack, back);
      worstFwd = std::fmax(worstFwd, fwd);
    }
  std::printf("largest difference from astropy: %.3f mas (horizon to ICRS), %.3f mas (ICRS to horizon)\n", worstBack,
              worstFwd);
}

TEST(SkyOfDate, RefractionRaisesStarsAndOffIsGeometric) {
  double unix = 0;
  ASSERT_TRUE(astro::ParseIsoUtc("2026-12-31T20:35:46", &unix));
  astro::Site site{45, 7.5, 300};
  astro::Atmosphere off, on;
  on.refraction = true;
  astro::SkyOfDate geo(unix, site, off), refr(unix, site, on);
  ASSERT_TRUE(geo.ok() && refr.ok());
  double ra = 0, dec = 0;
  geo.ToIcrs({120, 30}, &ra, &dec);
  astro::Horizon h = refr.ToHorizon(ra, dec);
  // About one arcminute near 30 degrees of altitude at sea-level air,
  // upwards, and no turn in azimuth.
  EXPECT_GT((h.altDeg - 30) * 60, 1.4);
  EXPECT_LT((h.altDeg - 30) * 60, 1.8);
  EXPECT_NEAR(h.azDeg, 120, 1e-9);
}

TEST(SkyOfDate, RefusedDates) {
  astro::SkyOfDate nan(std::nan(""), {}, {});
  EXPECT_FALSE(nan.ok());
  // Before the year -4799 ERFA has no calendar.
  astro::SkyOfDate ancient(-3.0e11, {}, {});
  EXPECT_FALSE(ancient.ok());
  astro::SkyOfDate now(1.8e9, {}, {});
  EXPECT_TRUE(now.ok());
}

TEST(SkyOfDate, HorizonVectors) {
  struct {
    astro::Horizon h;
    double v[3];
  } table[] = {
      {{0, 0}, {1, 0, 0}},
      {{90, 0}, {0, 1, 0}},
      {{180, 0}, {-1, 0, 0}},
      {{270, 45}, {0, -M_SQRT1_2, M_SQRT1_2}},
  };
  for (const auto &t : table) {
    double v[3];
    astro::HorizonToVector(t.h, v);
    for (int i = 0; i < 3; i++) EXPECT_NEAR(v[i], t.v[i], 1e-15) << t.h.azDeg;
    astro::Horizon back = astro::VectorToHorizon(v);
    EXPECT_NEAR(back.azDeg, t.h.azDeg, 1e-12);
    EXPECT_NEAR(back.altDeg, t.h.altDeg, 1e-12);
  }
  const double up[3] = {0, 0, 2};
  EXPECT_DOUBLE_EQ(astro::VectorToHorizon(up).altDeg, 90);
}

TEST(IsoUtc, ParsedAndFormatted) {
  struct {
    const char *text;
    double unix;
    const char *formatted;
  } good[] = {
      {"1970-01-01T00:00:00", 0, "1970-01-01T00:00:00.000"},
      {"2000-01-01T12:00:00Z", 946728000, "2000-01-01T12:00:00.000"},
      {"2026-12-31T20:35:46.125", 1798749346.125, "2026-12-31T20:35:46.125"},
      {"2024-02-29 23:59:59.9996", 1709251199.9996, "2024-03-01T00:00:00.000"},
      {"1969-12-31T23:59:59.5", -0.5, "1969-12-31T23:59:59.500"},
  };
  for (const auto &g : good) {
    double unix = -1;
    ASSERT_TRUE(astro::ParseIsoUtc(g.text, &unix)) << g.text;
    EXPECT_NEAR(unix, g.unix, 1e-6) << g.text;
    EXPECT_EQ(astro::FormatIsoUtc(unix), g.formatted) << g.text;
  }
  for (const char *bad :
       {"", "2026-12-31", "2026-12-31T20:35", "2026-13-01T00:00:00", "2026-02-30T00:00:00", "2026-12-31T24:00:00",
        "2026-12-31T20:60:00", "2026-12-31T20:35:60", "2026-12-31X20:35:46", "2026-12-31T20:35:46.",
        "2026-12-31T20:35:46.1x", "2026-12-31T20:35:46ZZ", "26-12-31T20:35:46", "2026-12-31T20:35:4"}) {
    double unix = 0;
    EXPECT_FALSE(astro::ParseIsoUtc(bad, &unix)) << bad;
  }
}

}  // namespace
