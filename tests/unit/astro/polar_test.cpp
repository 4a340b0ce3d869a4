// polar_test.cpp - the polar geometry against astropy: a mount whose axis
// is off the pole by a known error is built in the horizon frame by a small
// numpy model of its own (its turns, its tracking in the sense the sky turns
// as astropy gives it, its knobs), each tube direction is taken to ICRS by
// astropy at its time, and the module must find the axis, the errors and,
// after a turn of the knobs, the new axis again from the ICRS places alone.
#include <gtest/gtest.h>

#include <fitsio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "astropy_offline.h"
#include "polar.h"
#include "skydate.h"
#include "support.h"

namespace {

const char *kPython = "/usr/bin/python3";

bool AstropyInstalled() { return std::system("/usr/bin/python3 -c 'import astropy' >/dev/null 2>&1") == 0; }

// One mount: the site, the time of the first frame, the axis error
// (arcminutes), the tube's declination and first hour angle in the mount's
// frame (degrees), the two turns (degrees, positive west) and the gaps
// (seconds), then the knobs' turns (arcminutes) and the gap to the frame
// after them.
struct Case {
  double lat, lon;
  const char *utc;
  double altErr, azErr, dec, ha0, turn1, turn2, gap1, gap2, knobAlt, knobAz, gap3;
};

const Case kCases[] = {
    // Both hemispheres, every quadrant of the error, near the pole and on
    // the equator, turns either way, gaps of seconds to ten minutes.
    {45.0, 7.5, "2026-12-31T20:35:46.125", 12.0, -25.0, 60, -20, 30, 30, 5, 5, -12.0, 25.0, 8},
    {45.0, 7.5, "2026-12-31T20:35:46.125", -300.0, 300.0, 88, 10, -40, -40, 15, 15, 150.0, -150.0, 20},
    {-33.9, 18.4, "2027-03-01T01:00:00", 8.0, 40.0, 20, 30, -25, -25, 3, 4, -8.0, -40.0, 5},
    {-50.0, -70.25, "2026-06-21T04:12:00", -2.0, -3.0, 0, -45, 15, 15, 2, 2, 2.0, 3.0, 2},
    {-50.0, -70.25, "2026-06-21T04:12:00", 250.0, -120.0, 75, 60, 60, 20, 10, 10, -100.0, 60.0, 10},
    {65.0, -147.7, "2031-03-20T23:59:59.999", -45.0, 5.0, 40, 0, 20, 35, 600, 300, 45.0, -5.0, 120},
    {20.0, 155.5, "2019-06-21T03:14:07.5", 30.0, 30.0, 30, -60, 45, 30, 7, 9, -15.0, -15.0, 6},
    {0.5, 0.0, "2026-12-31T20:00:00", -60.0, -80.0, 10, 20, -30, -20, 5, 5, 60.0, 80.0, 5},
};

const char *kAstropyScript = R"(
SIDEREAL = 360.0 / 86164.0905
def vec(alt, az):
    a, z = np.radians(alt), np.radians(az)
    return np.array([np.cos(a) * np.cos(z), np.cos(a) * np.sin(z), np.sin(a)])
def altaz(v):
    v = v / np.linalg.norm(v)
    return np.degrees(np.arcsin(v[2])), np.degrees(np.arctan2(v[1], v[0])) % 360.0
def rot(v, k, deg):
    k = k / np.linalg.norm(k)
    t = np.radians(deg)
    return v * np.cos(t) + np.cross(k, v) * np.sin(t) + k * np.dot(k, v) * (1 - np.cos(t))
def frame(t, lat, lon):
    tt = Time(t, format='unix', scale='utc')
    tt.delta_ut1_utc = 0.0
    return AltAz(obstime=tt, location=EarthLocation.from_geodetic(lon * u.deg, lat * u.deg, 0 * u.m), pressure=0 * u.hPa)
def icrs(v, t, lat, lon):
    alt, az = altaz(v)
    c = SkyCoord(az=az * u.deg, alt=alt * u.deg, frame=frame(t, lat, lon)).transform_to(ICRS())
    return c.ra.deg, c.dec.deg
def errors(axis, lat):
    alt, az = altaz(axis)
    paz = 0.0 if lat >= 0 else 180.0
    pole = vec(abs(lat), paz)
    tot = np.degrees(np.arctan2(np.linalg.norm(np.cross(axis, pole)), np.dot(axis, pole)))
    return (alt - abs(lat)) * 60, ((az - paz + 180) % 360 - 180) * 60, tot * 60
for line in open(sys.argv[1]):
    f = line.split()
    lat, lon = float(f[0]), float(f[1])
    t0 = Time(f[2], format='isot', scale='utc').unix
    altErr, azErr, dec, ha0, turn1, turn2, gap1, gap2, kalt, kaz, gap3 = [float(x) for x in f[3:]]
    pole = vec(abs(lat), 0.0 if lat >= 0 else 180.0)
    axis = vec(abs(lat) + altErr / 60, (0.0 if lat >= 0 else 180.0) + azErr / 60)
    # The sense in which the sky turns about the elevated pole, from astropy:
    # a star's direction now and a minute later.
    s = SkyCoord(ra=10 * u.deg, dec=(60 if lat >= 0 else -60) * u.deg, frame='icrs')
    a1, a2 = s.transform_to(frame(t0, lat, lon)), s.transform_to(frame(t0 + 60, lat, lon))
    w = np.cross(vec(a1.alt.deg, a1.az.deg), vec(a2.alt.deg, a2.az.deg))
    sense = 1.0 if np.dot(w, pole) > 0 else -1.0
    # The tube at hour angle 0: towards the meridian above the axis.
    up = np.array([0.0, 0.0, 1.0])
    e1 = up - axis * np.dot(up, axis)
    e1 /= np.linalg.norm(e1)
    d0 = rot(axis, np.cross(axis, e1), 90.0 - dec)
    times = [t0, t0 + gap1, t0 + gap1 + gap2]
    has = [ha0, ha0 + turn1, ha0 + turn1 + turn2]
    dirs = [rot(d0, axis, sense * (h + SIDEREAL * (t - t0))) for h, t in zip(has, times)]
    out = []
    for d, t in zip(dirs, times):
        out += list(icrs(d, t, lat, lon))
    out += list(errors(axis, lat))
    out.append(turn1 + turn2 + SIDEREAL * (gap1 + gap2))
    # The knobs: the whole mount about the horizontal perpendicular to the
    # axis's azimuth (the sign that raises the axis), then about the vertical
    # (the sign that increases its azimuth).
    az0 = altaz(axis)[1]
    h = vec(0.0, az0 + 90.0)
    if altaz(rot(axis, h, 1.0))[0] < altaz(axis)[0]:
        h = -h
    v = up if ((altaz(rot(axis, up, 1.0))[1] - az0 + 180) % 360 - 180) > 0 else -up
    def knobs(x):
        return rot(rot(x, h, kalt / 60), v, kaz / 60)
    t4 = times[2] + gap3
    d4 = knobs(rot(dirs[2], axis, sense * SIDEREAL * gap3))
    out += list(icrs(d4, t4, lat, lon))
    out += list(errors(knobs(axis), lat))
    print(' '.join('%.12f' % x for x in out))
)";

struct Truth {
  double ra[4], dec[4];
  double altErr, azErr, total, rotation;
  double altErr2, azErr2, total2;
};

TEST(PolarGeometry, AgreesWithAstropyInBothHemispheres) {
  if (!AstropyInstalled()) GTEST_SKIP() << "astropy is not installed for " << kPython << " (python3-astropy)";
  std::ostringstream lines;
  lines.precision(17);
  for (const Case &c : kCases)
    lines << c.lat << ' ' << c.lon << ' ' << c.utc << ' ' << c.altErr << ' ' << c.azErr << ' ' << c.dec << ' ' << c.ha0
          << ' ' << c.turn1 << ' ' << c.turn2 << ' ' << c.gap1 << ' ' << c.gap2 << ' ' << c.knobAlt << ' ' << c.knobAz
          << ' ' << c.gap3 << '\n';
  vtest::TempRoot tmp;
  const std::string input = tmp.write("mounts.txt", lines.str());
  const std::string script = tmp.write("mounts.py", std::string(vtest::kAstropyOffline) + kAstropyScript);
  FILE *p = popen((std::string(kPython) + " " + script + " " + input + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[1024];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ASSERT_EQ(pclose(p), 0) << out;
  std::istringstream in(out);
  double worst = 0;
  for (const Case &c : kCases) {
    Truth t{};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(in >> t.ra[i] >> t.dec[i]) << out;
    ASSERT_TRUE(in >> t.altErr >> t.azErr >> t.total >> t.rotation >> t.ra[3] >> t.dec[3]) << out;
    ASSERT_TRUE(in >> t.altErr2 >> t.azErr2 >> t.total2) << out;
    SCOPED_TRACE(std::string("lat ") + std::to_string(c.lat) + " at " + c.utc + ", error " + std::to_string(c.altErr) +
                 " / " + std::to_string(c.azErr));
    // The signs of the truth are the case's own: the convention is pinned.
    EXPECT_NEAR(t.altErr, c.altErr, 1e-6);
    EXPECT_NEAR(t.azErr, c.azErr, 1e-6);

    double t0 = 0;
    ASSERT_TRUE(astro::ParseIsoUtc(c.utc, &t0));
    const double times[4] = {t0, t0 + c.gap1, t0 + c.gap1 + c.gap2, t0 + c.gap1 + c.gap2 + c.gap3};
    const astro::Site site{c.lat, c.lon, 0};
    astro::Vec3 d[4];
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(astro::DirectionOf(t.ra[i], t.dec[i], times[i], site, {}, &d[i]));
    const astro::AxisFit fit = astro::AxisFromThree(d[0], d[1], d[2], c.lat);
    ASSERT_TRUE(fit.ok) << fit.why;
    const astro::PolarError e = astro::ErrorOf(fit.axis, c.lat);
    EXPECT_NEAR(e.altError, t.altErr, 0.005);
    EXPECT_NEAR(e.azError, t.azErr, 0.005);
    EXPECT_NEAR(e.totalError, t.total, 0.005);
    EXPECT_NEAR(e.poleAz, c.lat >= 0 ? 0 : 180, 0);
    // The rotation from the first to the last frame, positive west, with
    // the tracking in between.
    EXPECT_NEAR(fit.turn13, t.rotation, 0.001);
    worst = std::fmax(worst, std::fmax(std::fabs(e.altError - t.altErr), std::fabs(e.azError - t.azErr)));

    // After the knobs: the refresh from the last frame and the new one.
    const astro::RefreshStep r = astro::RefreshAxis(fit.axis, d[2], times[3] - times[2], d[3], c.lat);
    ASSERT_TRUE(r.ok) << r.why;
    const astro::PolarError e2 = astro::ErrorOf(r.axis, c.lat);
    EXPECT_NEAR(e2.altError, t.altErr2, 0.005);
    EXPECT_NEAR(e2.azError, t.azErr2, 0.005);
    EXPECT_NEAR(e2.totalError, t.total2, 0.005);
    EXPECT_NEAR(r.altTurn, c.knobAlt, 0.005);
    EXPECT_NEAR(r.azTurn, c.knobAz, 0.005);
    EXPECT_LT(r.residualArcmin, 0.01);
    worst = std::fmax(worst, std::fmax(std::fabs(e2.altError - t.altErr2), std::fabs(e2.azError - t.azErr2)));
  }
  std::printf("largest difference from the astropy mount: %.5f arcmin\n", worst);
}

// The convention by hand: north up at 0, east at 90 degrees of azimuth; in
// the south the pole is at azimuth 180, and an axis west of it (azimuth
// above 180) has a positive az_error.
TEST(PolarGeometry, ErrorSignsByHand) {
  struct {
    double lat, axisAlt, axisAz, altErr, azErr;
  } table[] = {
      {40, 40.5, 0.25, 30, 15},
      {40, 39.5, 359.75, -30, -15},
      {-30, 30.2, 180.5, 12, 30},
      {-30, 29.9, 179.0, -6, -60},
  };
  for (const auto &t : table) {
    const astro::PolarError e = astro::ErrorOf(astro::FromAltAz(t.axisAlt, t.axisAz), t.lat);
    EXPECT_NEAR(e.altError, t.altErr, 1e-9) << t.lat;
    EXPECT_NEAR(e.azError, t.azErr, 1e-9) << t.lat;
    EXPECT_GT(e.totalError, std::fabs(t.altErr) - 1e-9);
  }
}

// Frames that do not define the plane, and knob-less movements, are refused.
TEST(PolarGeometry, RefusesSmallTurnsAndMovementsTheKnobsCannotMake) {
  const double lat = 45;
  const astro::Vec3 axis = astro::PoleOf(lat);
  const astro::Vec3 d0 = astro::Rotate(axis, {0, 1, 0}, 50);
  auto turned = [&](double deg) { return astro::Rotate(d0, axis, deg); };
  EXPECT_TRUE(astro::AxisFromThree(d0, turned(10), turned(20), lat).ok);
  // 4 degrees between two of them.
  const astro::AxisFit small = astro::AxisFromThree(d0, turned(4), turned(20), lat);
  EXPECT_FALSE(small.ok);
  EXPECT_NE(small.why.find("at least 5 degrees"), std::string::npos) << small.why;
  // Turned and turned back: the first and last frames coincide.
  EXPECT_FALSE(astro::AxisFromThree(d0, turned(20), turned(0.5), lat).ok);
  // The same direction three times.
  EXPECT_FALSE(astro::AxisFromThree(d0, d0, d0, lat).ok);
  // The RA axis turned by 20 degrees between refreshes: the knobs would
  // have to turn further than they do.
  const astro::RefreshStep r = astro::RefreshAxis(axis, d0, 0, turned(20), lat);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.why.find("polar start"), std::string::npos) << r.why;
  EXPECT_TRUE(astro::RefreshAxis(axis, d0, 0, astro::TurnKnobs(d0, axis, 200, -300), lat).ok);
  // Near the zenith the azimuth knob is hard to see.
  double altSeen = 0, azSeen = 0;
  astro::KnobsSeen(axis, astro::FromAltAz(88, 30), &altSeen, &azSeen);
  EXPECT_LT(azSeen, astro::kHardToSee);
  astro::KnobsSeen(axis, astro::FromAltAz(5, 90), &altSeen, &azSeen);
  EXPECT_LT(altSeen, astro::kHardToSee);
}

TEST(PolarGeometry, SiteText) {
  double lat = 0, lon = 0;
  EXPECT_TRUE(astro::SiteFromText("-33.9,18.4", &lat, &lon));
  EXPECT_EQ(lat, -33.9);
  EXPECT_EQ(lon, 18.4);
  for (const char *bad : {"", "45", "45,", ",7", "95,7", "45,7x", "45;7", "nan,7"})
    EXPECT_FALSE(astro::SiteFromText(bad, &lat, &lon)) << bad;
}

}  // namespace

// The refit from the solver's matches: faint stars whose centroids wander
// by a third of a pixel, bright ones by two hundredths; the weighted fit
// finds the centre, the roll and the scale, keeps the parity, and removes
// the work directory. Too few matches leave the solution as it was.
namespace refit {

std::string WriteCorr(const std::string &dir, const std::vector<double> &x, const std::vector<double> &y,
                      const std::vector<double> &ra, const std::vector<double> &dec, const std::vector<double> &rank) {
  const std::string path = dir + "/plate.corr";
  fitsfile *f = nullptr;
  int status = 0;
  fits_create_file(&f, ("!" + path).c_str(), &status);
  const char *names[] = {"field_x", "field_y", "index_ra", "index_dec", "FLUX"};
  const char *forms[] = {"D", "D", "D", "D", "D"};
  fits_create_tbl(f, BINARY_TBL, 0, 5, const_cast<char **>(names), const_cast<char **>(forms), nullptr, "corr",
                  &status);
  const std::vector<double> *cols[] = {&x, &y, &ra, &dec, &rank};
  for (int c = 0; c < 5; ++c)
    fits_write_col(f, TDOUBLE, c + 1, 1, 1, static_cast<LONGLONG>(x.size()), const_cast<double *>(cols[c]->data()),
                   &status);
  fits_close_file(f, &status);
  return status == 0 ? path : "";
}

astro::Wcs Truth(bool mirrored) {
  astro::Wcs w;
  w.crval[0] = 100.0;
  w.crval[1] = 40.0;
  w.crpix[0] = 640.5;
  w.crpix[1] = 480.5;
  const double s = 20.0 / 3600.0, a = 30.0 * M_PI / 180.0;
  w.cd[0][0] = -s * std::cos(a) * (mirrored ? 1 : -1);
  w.cd[0][1] = s * std::sin(a);
  w.cd[1][0] = s * std::sin(a) * (mirrored ? 1 : -1);
  w.cd[1][1] = s * std::cos(a);
  return w;
}

double SepArcsec(double ra1, double dec1, double ra2, double dec2) {
  return astro::AngleDeg(astro::FromAltAz(dec1, ra1), astro::FromAltAz(dec2, ra2)) * 3600.0;
}

}  // namespace refit

TEST(PolarRefit, BrightStarsWeighMoreAndTheWorkDirectoryGoes) {
  unsigned long long lcg = 12345;
  auto uniform = [&lcg] {
    lcg = lcg * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(lcg >> 11) / 9007199254740992.0;
  };
  // Twenty plates of each parity: the refit's offset from the true centre
  // against that of an unweighted fit (for stars spread evenly about the
  // centre, about the mean of their errors).
  double refitSq = 0, plainSq = 0;
  int plates = 0;
  for (bool mirrored : {false, true}) {
    const astro::Wcs truth = refit::Truth(mirrored);
    const astro::Pointing want = astro::Describe(truth);
    for (int k = 0; k < 20; ++k, ++plates) {
      std::vector<double> x, y, ra, dec, rank;
      const int n = 60;
      double plainX = 0, plainY = 0;
      for (int i = 0; i < n; ++i) {
        const double px = 20 + 1240 * uniform(), py = 20 + 920 * uniform();
        double a = 0, d = 0;
        astro::PixelToSky(truth, px, py, &a, &d);
        // Brightest first: the centroid's wander grows towards the faint end.
        const double f = static_cast<double>(i) / n, sigma = 0.02 + 0.3 * f * f;
        const double g = std::sqrt(-2 * std::log(uniform() + 1e-300)), t = 2 * M_PI * uniform();
        const double ex = sigma * g * std::cos(t), ey = sigma * g * std::sin(t);
        plainX += ex / n;
        plainY += ey / n;
        x.push_back(px + 1 + ex);  // the solver's pixels are 1-based
        y.push_back(py + 1 + ey);
        ra.push_back(a);
        dec.push_back(d);
        rank.push_back(n - i);
      }
      vtest::TempRoot tmp;
      const std::string dir = tmp.path() + "/solve";
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      ASSERT_FALSE(refit::WriteCorr(dir, x, y, ra, dec, rank).empty());
      astro::SolveResult r;
      r.status = astro::SolveStatus::kSolved;
      r.wcs = truth;
      r.wcs.crval[1] += 3.0 / 3600;  // the solver's, a little off
      r.pointing = astro::Describe(r.wcs);
      r.workDir = dir;
      ASSERT_TRUE(astro::RefineSolution(&r));
      EXPECT_TRUE(r.workDir.empty());
      EXPECT_NE(access(dir.c_str(), F_OK), 0) << "the work directory is left";
      const double off = refit::SepArcsec(r.pointing.ra, r.pointing.dec, want.ra, want.dec);
      refitSq += off * off;
      plainSq += (plainX * plainX + plainY * plainY) * 400.0;
      EXPECT_LT(off, 0.6);
      EXPECT_NEAR(r.pointing.roll, want.roll, 0.01);
      EXPECT_NEAR(r.pointing.scale, 20.0, 0.005);
      EXPECT_EQ(r.pointing.mirrored, mirrored);

      if (k > 0) continue;
      // Seven matches: not enough; the solution stays, the directory goes.
      const std::string few = tmp.path() + "/few";
      ASSERT_EQ(mkdir(few.c_str(), 0700), 0);
      x.resize(7), y.resize(7), ra.resize(7), dec.resize(7), rank.resize(7);
      ASSERT_FALSE(refit::WriteCorr(few, x, y, ra, dec, rank).empty());
      astro::SolveResult s = r;
      s.workDir = few;
      EXPECT_FALSE(astro::RefineSolution(&s));
      EXPECT_EQ(s.pointing.ra, r.pointing.ra);
      EXPECT_NE(access(few.c_str(), F_OK), 0);
    }
  }
  const double refitRms = std::sqrt(refitSq / plates), plainRms = std::sqrt(plainSq / plates);
  std::printf("centre off by %.3f\" rms refitted, %.3f\" unweighted\n", refitRms, plainRms);
  EXPECT_LT(refitRms, 0.6 * plainRms);
}
