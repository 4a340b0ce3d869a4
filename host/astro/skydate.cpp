// skydate.cpp - the sky of date through ERFA; see skydate.h.
#include "skydate.h"

#include <erfam.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace astro {
namespace {

// Julian days begin at noon, so a UTC midnight ends in .5.
constexpr double kUnixEpochJd = 2440587.5;  // 1970-01-01T00:00:00 UTC
// The same instant as a modified Julian date (JD - 2400000.5), the form eraCal2jd returns in its
// second output.
constexpr double kUnixEpochMjd = 40587.0;

// Calendar date and time of day of unix seconds (UTC, leap seconds not
// counted, as unix time does).
void UnixToCalendar(double unixUtc, int *year, int *month, int *day, int *hour, int *minute, double *second) {
  // Floor, not truncation, keeps times before 1970 right: -1 s is day -1 with 86399 s gone, so
  // 23:59:59 on 1969-12-31.
  const double days = std::floor(unixUtc / 86400.0);
  double sod = unixUtc - days * 86400.0;
  if (sod < 0) sod = 0;
  // A tiny negative time such as -1e-12 s rounds to a full 86400 s here; without the clamp the
  // hour would come out as 24.
  if (sod >= 86400.0) sod = std::nextafter(86400.0, 0.0);
  double fd = 0;
  // Year 0 marks a refused date; the constructor tests for it.
  if (eraJd2cal(kUnixEpochJd, days, year, month, day, &fd) != 0) *year = *month = *day = 0;
  *hour = static_cast<int>(sod / 3600.0);
  *minute = static_cast<int>((sod - *hour * 3600.0) / 60.0);
  *second = sod - *hour * 3600.0 - *minute * 60.0;
}

// ERFA takes the context by a pointer to non-const although it only reads it
// in the per-star functions.
eraASTROM *Context(const eraASTROM &a) { return const_cast<eraASTROM *>(&a); }

}  // namespace

SkyOfDate::SkyOfDate(double unixUtc, const Site &site, const Atmosphere &atm) : unixUtc_(unixUtc) {
  // Each early return leaves ok_ false and astrom_ zeroed. The conversions do not test ok_, so
  // callers must check ok() first.
  if (!std::isfinite(unixUtc)) return;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  double s = 0;
  UnixToCalendar(unixUtc, &y, &mo, &d, &h, &mi, &s);
  if (y == 0) return;
  double utc1 = 0, utc2 = 0;
  if (eraDtf2d("UTC", y, mo, d, h, mi, s, &utc1, &utc2) < 0) return;
  const double phpa = atm.refraction ? atm.pressureHpa : 0.0;  // 0 hPa: no refraction
  double eo = 0;
  // ERFA takes longitude before latitude, both in radians.
  const int j = eraApco13(utc1, utc2, 0.0, site.lonDeg * ERFA_DD2R, site.latDeg * ERFA_DD2R, site.heightM, 0.0, 0.0,
                          phpa, atm.temperatureC, atm.humidity, atm.wavelengthUm, &astrom_, &eo);
  ok_ = j >= 0;  // +1 is only ERFA's "dubious year" (outside its leap-second table)
}

bool SkyOfDate::ok() const { return ok_; }

double SkyOfDate::unixUtc() const { return unixUtc_; }

Horizon SkyOfDate::ToHorizon(double raDeg, double decDeg) const {
  double ri = 0, di = 0;
  // The four zeros are proper motion in RA and Dec, parallax and radial velocity: the place is
  // taken as fixed in ICRS.
  eraAtciq(raDeg * ERFA_DD2R, decDeg * ERFA_DD2R, 0.0, 0.0, 0.0, 0.0, Context(astrom_), &ri, &di);
  double aob = 0, zob = 0, hob = 0, dob = 0, rob = 0;
  eraAtioq(ri, di, Context(astrom_), &aob, &zob, &hob, &dob, &rob);
  Horizon h;
  h.azDeg = eraAnp(aob) * ERFA_DR2D;
  // ERFA gives the zenith distance: 30 degrees from the zenith is altitude 60, and places below
  // the horizon come out negative.
  h.altDeg = 90.0 - zob * ERFA_DR2D;
  return h;
}

void SkyOfDate::ToIcrs(const Horizon &h, double *raDeg, double *decDeg) const {
  double ri = 0, di = 0;
  // "A" tells ERFA that the pair is azimuth and zenith distance.
  eraAtoiq("A", h.azDeg * ERFA_DD2R, (90.0 - h.altDeg) * ERFA_DD2R, Context(astrom_), &ri, &di);
  double rc = 0, dc = 0;
  eraAticq(ri, di, Context(astrom_), &rc, &dc);
  *raDeg = eraAnp(rc) * ERFA_DR2D;
  *decDeg = dc * ERFA_DR2D;
}

void HorizonToVector(const Horizon &h, double v[3]) {
  const double az = h.azDeg * ERFA_DD2R, alt = h.altDeg * ERFA_DD2R;
  v[0] = std::cos(alt) * std::cos(az);
  v[1] = std::cos(alt) * std::sin(az);
  v[2] = std::sin(alt);
}

// Only ratios of the components count, so v need not have unit length.
Horizon VectorToHorizon(const double v[3]) {
  Horizon h;
  const double r = std::sqrt(v[0] * v[0] + v[1] * v[1]);
  // Azimuth is undefined at the zenith and nadir, so 0 is chosen; elsewhere eraAnp turns atan2's
  // -90 degrees into 270.
  h.azDeg = r > 0 ? eraAnp(std::atan2(v[1], v[0])) * ERFA_DR2D : 0.0;
  h.altDeg = std::atan2(v[2], r) * ERFA_DR2D;
  return h;
}

bool ParseIsoUtc(const std::string &text, double *unixUtc) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, n = 0;
  char sep = 0;
  // sscanf does not count %n, and still returns 6 when the last colon is missing; n then stays 0.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%n", &y, &mo, &d, &sep, &h, &mi, &n) != 6 || n == 0) return false;
  if (sep != 'T' && sep != ' ') return false;
  // The fixed-width fields: exactly "YYYY-MM-DDTHH:MM:".
  if (n != 17) return false;
  // %d also takes blanks and signs, so " 2026-1-02T03:04:" passes the length test and is refused
  // only here.
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15})
    if (text[static_cast<size_t>(i)] < '0' || text[static_cast<size_t>(i)] > '9') return false;
  std::string rest = text.substr(static_cast<size_t>(n));
  if (!rest.empty() && rest.back() == 'Z') rest.pop_back();
  // Seconds: two digits, then an optional fraction of digits.
  if (rest.size() < 2 || rest[0] < '0' || rest[0] > '9' || rest[1] < '0' || rest[1] > '9') return false;
  if (rest.size() > 2) {
    if (rest[2] != '.' || rest.size() == 3) return false;
    for (size_t i = 3; i < rest.size(); i++)
      if (rest[i] < '0' || rest[i] > '9') return false;
  }
  const double s = std::strtod(rest.c_str(), nullptr);
  if (h > 23 || mi > 59 || s >= 60.0) return false;
  double djm0 = 0, djm = 0;
  // Refuses days the calendar lacks, such as 30 February. For 1970-01-02 djm is 40588, one day
  // after the epoch, giving 86400 s.
  if (eraCal2jd(y, mo, d, &djm0, &djm) != 0) return false;
  *unixUtc = (djm - kUnixEpochMjd) * 86400.0 + h * 3600.0 + mi * 60.0 + s;
  return true;
}

std::string FormatIsoUtc(double unixUtc) {
  // Rounded to the millisecond first, so that 59.9996 s becomes the next minute.
  const double ms = std::round(unixUtc * 1000.0);
  const double days = std::floor(ms / 86400000.0);
  const long long msOfDay = static_cast<long long>(ms - days * 86400000.0);
  int y = 0, mo = 0, d = 0;
  double fd = 0;
  if (eraJd2cal(kUnixEpochJd, days, &y, &mo, &d, &fd) != 0) return "";
  char out[40];
  // Whole milliseconds are split by integer division, so no field can round up to 60: 74146125
  // gives 20:35:46.125.
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02lld:%02lld:%02lld.%03lld", y, mo, d, msOfDay / 3600000,
                msOfDay / 60000 % 60, msOfDay / 1000 % 60, msOfDay % 1000);
  return out;
}

}  // namespace astro
