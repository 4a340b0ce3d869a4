// polar.cpp - the polar axis from three directions, its errors against the
// pole, and the refresh update from the knobs' turns (see polar.h).
#include "polar.h"

#include "astro_internal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace astro {

namespace {

constexpr double kRad = M_PI / 180.0;

Vec3 Scaled(const Vec3 &a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
Vec3 Minus(const Vec3 &a, const Vec3 &b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double Norm(const Vec3 &a) { return std::sqrt(Dot(a, a)); }

// +-180 degrees.
double Wrap180(double deg) {
  double w = std::fmod(deg + 180.0, 360.0);
  if (w < 0) w += 360.0;
  return w - 180.0;
}

// The sense of a growing hour angle about an axis towards the elevated
// pole: the coordinate sense of Rotate about the north pole, the opposite
// about the south pole.
double HourAngleSense(double latDeg) { return latDeg >= 0 ? 1.0 : -1.0; }

// The altitude knob's axis: horizontal, perpendicular to the azimuth of
// `axis`, oriented so that a positive turn raises the axis.
Vec3 AltKnobAxis(const Vec3 &axis) {
  double alt = 0, az = 0;
  AltAz(axis, &alt, &az);
  return {std::sin(az * kRad), -std::cos(az * kRad), 0.0};
}

}  // namespace

double Dot(const Vec3 &a, const Vec3 &b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vec3 Cross(const Vec3 &a, const Vec3 &b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

Vec3 Unit(const Vec3 &a) {
  const double n = Norm(a);
  return n > 0 ? Scaled(a, 1.0 / n) : a;
}

double AngleDeg(const Vec3 &a, const Vec3 &b) { return std::atan2(Norm(Cross(a, b)), Dot(a, b)) / kRad; }

Vec3 Rotate(const Vec3 &v, const Vec3 &k, double angleDeg) {
  // Rodrigues: v cos t + (k x v) sin t + k (k . v)(1 - cos t).
  const double c = std::cos(angleDeg * kRad), s = std::sin(angleDeg * kRad);
  const Vec3 kv = Cross(k, v);
  const double kd = Dot(k, v) * (1.0 - c);
  return {v[0] * c + kv[0] * s + k[0] * kd, v[1] * c + kv[1] * s + k[1] * kd, v[2] * c + kv[2] * s + k[2] * kd};
}

void AltAz(const Vec3 &v, double *altDeg, double *azDeg) {
  const Vec3 u = Unit(v);
  *altDeg = std::atan2(u[2], std::hypot(u[0], u[1])) / kRad;
  double az = std::atan2(u[1], u[0]) / kRad;
  if (az < 0) az += 360.0;
  if (az >= 360.0) az -= 360.0;
  *azDeg = az;
}

Vec3 FromAltAz(double altDeg, double azDeg) {
  const double ca = std::cos(altDeg * kRad);
  return {ca * std::cos(azDeg * kRad), ca * std::sin(azDeg * kRad), std::sin(altDeg * kRad)};
}

Vec3 PoleOf(double latDeg) { return FromAltAz(std::fabs(latDeg), latDeg >= 0 ? 0.0 : 180.0); }

PolarError ErrorOf(const Vec3 &axis, double latDeg) {
  PolarError e;
  AltAz(axis, &e.axisAlt, &e.axisAz);
  e.poleAlt = std::fabs(latDeg);
  e.poleAz = latDeg >= 0 ? 0.0 : 180.0;
  e.altError = (e.axisAlt - e.poleAlt) * 60.0;
  e.azError = Wrap180(e.axisAz - e.poleAz) * 60.0;
  e.totalError = AngleDeg(axis, PoleOf(latDeg)) * 60.0;
  return e;
}

double TurnAbout(const Vec3 &axis, const Vec3 &a, const Vec3 &b, double latDeg) {
  const Vec3 pa = Minus(a, Scaled(axis, Dot(a, axis)));
  const Vec3 pb = Minus(b, Scaled(axis, Dot(b, axis)));
  return HourAngleSense(latDeg) * std::atan2(Dot(Cross(pa, pb), axis), Dot(pa, pb)) / kRad;
}

Vec3 Track(const Vec3 &d, const Vec3 &axis, double latDeg, double dtS) {
  return Rotate(d, axis, HourAngleSense(latDeg) * kSiderealDegPerS * dtS);
}

Vec3 TurnKnobs(const Vec3 &v, const Vec3 &axis, double altArcmin, double azArcmin) {
  const Vec3 raised = Rotate(v, AltKnobAxis(axis), altArcmin / 60.0);
  return Rotate(raised, {0.0, 0.0, 1.0}, azArcmin / 60.0);
}

AxisFit AxisFromThree(const Vec3 &d1, const Vec3 &d2, const Vec3 &d3, double latDeg) {
  AxisFit f;
  const Vec3 n = Cross(Minus(d2, d1), Minus(d3, d1));
  // Three directions a few degrees apart span a plane; nearly the same
  // direction (no turn, or turned back) does not.
  if (Norm(n) < 1e-9) {
    f.why =
        "the three frames point the same way or lie on one line: the mount was not turned about its RA axis; "
        "turn it by at least 5 degrees each time, the same way";
    return f;
  }
  f.axis = Unit(n);
  if (Dot(f.axis, PoleOf(latDeg)) < 0) f.axis = Scaled(f.axis, -1.0);
  f.turn12 = TurnAbout(f.axis, d1, d2, latDeg);
  f.turn23 = TurnAbout(f.axis, d2, d3, latDeg);
  f.turn13 = TurnAbout(f.axis, d1, d3, latDeg);
  const double least = std::fmin(std::fabs(f.turn12), std::fmin(std::fabs(f.turn23), std::fabs(f.turn13)));
  if (least < kMinTurnDeg) {
    char why[200];
    std::snprintf(why, sizeof why,
                  "the mount turned %.1f and %.1f degrees between the frames (%.1f from the first to the last): "
                  "turn it by at least %.0f degrees each time, the same way",
                  f.turn12, f.turn23, f.turn13, kMinTurnDeg);
    f.why = why;
    return f;
  }
  f.ok = true;
  return f;
}

RefreshStep RefreshAxis(const Vec3 &axis, const Vec3 &last, double dtS, const Vec3 &now, double latDeg) {
  RefreshStep r;
  const Vec3 tracked = Track(last, axis, latDeg, dtS);
  // Gauss-Newton on the two turns: TurnKnobs(tracked, a, t) = now, three
  // equations in two unknowns; the Jacobian by central differences (the
  // turns are at most some degrees, the map smooth).
  double t[2] = {0, 0};
  const double h = 0.5;  // arcminutes
  for (int it = 0; it < 12; ++it) {
    const Vec3 f = Minus(TurnKnobs(tracked, axis, t[0], t[1]), now);
    Vec3 j[2];
    for (int k = 0; k < 2; ++k) {
      double tp[2] = {t[0], t[1]}, tm[2] = {t[0], t[1]};
      tp[k] += h;
      tm[k] -= h;
      j[k] =
          Scaled(Minus(TurnKnobs(tracked, axis, tp[0], tp[1]), TurnKnobs(tracked, axis, tm[0], tm[1])), 1.0 / (2 * h));
    }
    // Normal equations (J^T J) dt = -J^T f.
    const double a = Dot(j[0], j[0]), b = Dot(j[0], j[1]), c = Dot(j[1], j[1]);
    const double g0 = -Dot(j[0], f), g1 = -Dot(j[1], f);
    const double det = a * c - b * b;
    if (!(std::fabs(det) > 1e-30)) {
      r.why = "the field does not move with the knobs here (at the zenith, or on the altitude knob's axis)";
      return r;
    }
    const double d0 = (c * g0 - b * g1) / det, d1 = (a * g1 - b * g0) / det;
    t[0] += d0;
    t[1] += d1;
    if (std::fabs(d0) < 1e-9 && std::fabs(d1) < 1e-9) break;
  }
  r.altTurn = t[0];
  r.azTurn = t[1];
  r.axis = Unit(TurnKnobs(axis, axis, t[0], t[1]));
  r.residualArcmin = AngleDeg(TurnKnobs(tracked, axis, t[0], t[1]), now) * 60.0;
  KnobsSeen(axis, now, &r.altSeen, &r.azSeen);
  if (r.residualArcmin > kMaxResidualArcmin || std::fabs(t[0]) > kMaxKnobArcmin || std::fabs(t[1]) > kMaxKnobArcmin) {
    char why[240];
    std::snprintf(why, sizeof why,
                  "the field moved as knob turns of %.0f' and %.0f' would move it: more than the knobs turn (was the "
                  "RA axis turned, or the camera?); measure again with `polar start`",
                  t[0], t[1]);
    r.why = why;
    return r;
  }
  r.ok = true;
  return r;
}

void KnobsSeen(const Vec3 &axis, const Vec3 &dir, double *altSeen, double *azSeen) {
  // Per unit turn the field moves by the sine of its angle from the knob's axis.
  *altSeen = Norm(Cross(AltKnobAxis(axis), dir));
  *azSeen = Norm(Cross(Vec3{0.0, 0.0, 1.0}, dir));
}

bool RefineSolution(SolveResult *r) {
  std::vector<std::vector<double>> c;
  std::string error;
  const bool read =
      !r->workDir.empty() &&
      ReadColumns(r->workDir + "/plate.corr", {"field_x", "field_y", "index_ra", "index_dec", "FLUX"}, &c, &error);
  if (!r->workDir.empty()) RemoveTempDir(r->workDir);
  r->workDir.clear();
  if (!read || c[0].size() < 8) return false;
  const size_t n = c[0].size();
  double top = 0;
  for (double f : c[4]) top = std::fmax(top, f);
  if (!(top > 0)) return false;
  std::vector<double> w(n);
  for (size_t i = 0; i < n; ++i) w[i] = std::pow(std::fmax(c[4][i], 0.0) / top, 2);
  Wcs wcs = r->wcs;
  wcs.crpix[0] = (wcs.imageW - 1) / 2.0 + 1.0;
  wcs.crpix[1] = (wcs.imageH - 1) / 2.0 + 1.0;
  wcs.crval[0] = r->pointing.ra;
  wcs.crval[1] = r->pointing.dec;
  for (int round = 0; round < 3; ++round) {
    // Weighted least squares of xi and eta (standard coordinates about
    // crval) on (dx, dy, 1), through the 3 x 3 normal equations.
    double m[3][3] = {}, bx[3] = {}, by[3] = {};
    std::vector<double> xi(n), eta(n);
    for (size_t i = 0; i < n; ++i) {
      if (w[i] <= 0 || !Gnomonic(wcs.crval[0], wcs.crval[1], c[2][i], c[3][i], &xi[i], &eta[i])) {
        w[i] = 0;
        continue;
      }
      const double v[3] = {c[0][i] - wcs.crpix[0], c[1][i] - wcs.crpix[1], 1.0};
      for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) m[a][b] += w[i] * v[a] * v[b];
        bx[a] += w[i] * v[a] * xi[i];
        by[a] += w[i] * v[a] * eta[i];
      }
    }
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    if (!(std::fabs(det) > 0)) return false;
    // Cramer's rule, column by column.
    auto solve = [&](const double rhs[3], double out[3]) {
      for (int k = 0; k < 3; ++k) {
        double t[3][3];
        for (int a = 0; a < 3; ++a)
          for (int b = 0; b < 3; ++b) t[a][b] = b == k ? rhs[a] : m[a][b];
        out[k] =
            (t[0][0] * (t[1][1] * t[2][2] - t[1][2] * t[2][1]) - t[0][1] * (t[1][0] * t[2][2] - t[1][2] * t[2][0]) +
             t[0][2] * (t[1][0] * t[2][1] - t[1][1] * t[2][0])) /
            det;
      }
    };
    double px[3], py[3];
    solve(bx, px);
    solve(by, py);
    // The weighted rms, and the matches far off it left out once.
    double sw = 0, sr = 0;
    std::vector<double> res(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
      if (w[i] <= 0) continue;
      const double dx = c[0][i] - wcs.crpix[0], dy = c[1][i] - wcs.crpix[1];
      res[i] = std::hypot(px[0] * dx + px[1] * dy + px[2] - xi[i], py[0] * dx + py[1] * dy + py[2] - eta[i]);
      sw += w[i];
      sr += w[i] * res[i] * res[i];
    }
    if (round == 0) {
      const double rms = std::sqrt(sr / sw);
      for (size_t i = 0; i < n; ++i)
        if (res[i] > 3 * rms) w[i] = 0;
    }
    // The centre pixel lies at (px[2], py[2]) about crval: the new crval.
    Wcs about;
    about.crval[0] = wcs.crval[0];
    about.crval[1] = wcs.crval[1];
    about.crpix[0] = about.crpix[1] = 1.0;
    about.cd[0][0] = about.cd[1][1] = 1.0;
    PixelToSky(about, px[2], py[2], &wcs.crval[0], &wcs.crval[1]);
    wcs.cd[0][0] = px[0];
    wcs.cd[0][1] = px[1];
    wcs.cd[1][0] = py[0];
    wcs.cd[1][1] = py[1];
  }
  r->wcs = wcs;
  r->pointing = Describe(wcs);
  return true;
}

double HostUtcNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool SiteFromText(const std::string &text, double *latDeg, double *lonDeg) {
  const char *p = text.c_str();
  char *end = nullptr;
  const double lat = std::strtod(p, &end);
  if (end == p || *end != ',') return false;
  p = end + 1;
  const double lon = std::strtod(p, &end);
  if (end == p || *end != '\0' || !std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 90 || lon < -180 ||
      lon > 360)
    return false;
  *latDeg = lat;
  *lonDeg = lon;
  return true;
}

bool DirectionOf(double raDeg, double decDeg, double unixUtc, const Site &site, const Atmosphere &atm, Vec3 *v) {
  const SkyOfDate sky(unixUtc, site, atm);
  if (!sky.ok()) return false;
  double d[3];
  HorizonToVector(sky.ToHorizon(raDeg, decDeg), d);
  *v = {d[0], d[1], d[2]};
  return true;
}

}  // namespace astro
