// skydate.h - the sky of one moment at one site: ICRS (J2000) places to the
// observed horizon place and back, through ERFA (time scales, precession,
// nutation, aberration, refraction). UT1 is taken as UTC and polar motion is
// neglected, so a site needs only its latitude, longitude and height.
#pragma once

#include <erfa.h>

#include <string>

namespace astro {

struct Site {
  double latDeg = 0, lonDeg = 0, heightM = 0;  // north and east positive
};

// With refraction off the horizon place is the geometric one (no refraction
// at all); with it on, the refracted (observed) place for the air given.
struct Atmosphere {
  bool refraction = false;
  double pressureHpa = 1010, temperatureC = 10, humidity = 0.5, wavelengthUm = 0.55;
};

struct Horizon {
  double azDeg = 0, altDeg = 0;  // azimuth from north through east, 0..360
};

// The sky of one moment at one site: ICRS/J2000 <-> observed horizon place
// (precession, nutation, aberration, and refraction when asked), set up once
// (eraApco13) so that many stars are cheap (eraAtciq + eraAtioq, eraAtoiq +
// eraAticq). dut1 = 0, no polar motion.
class SkyOfDate {
 public:
  SkyOfDate(double unixUtc, const Site &site, const Atmosphere &atm);
  bool ok() const;  // false when ERFA refused the date
  Horizon ToHorizon(double raDeg, double decDeg) const;
  void ToIcrs(const Horizon &h, double *raDeg, double *decDeg) const;
  double unixUtc() const;

 private:
  eraASTROM astrom_{};
  double unixUtc_ = 0;
  bool ok_ = false;
};

// Unit vector of a horizon place: x north, y east, z up (azimuth N through E).
void HorizonToVector(const Horizon &h, double v[3]);
Horizon VectorToHorizon(const double v[3]);

// ISO 8601 UTC ("2026-12-31T20:35:46.125", a trailing "Z" accepted) <-> unix
// seconds. The date and the time are both required, the seconds may carry a
// fraction, and a space may stand for the "T". Leap seconds (":60") are
// refused: unix seconds have no place for them.
bool ParseIsoUtc(const std::string &text, double *unixUtc);
std::string FormatIsoUtc(double unixUtc);  // millisecond precision, no "Z"

}  // namespace astro
