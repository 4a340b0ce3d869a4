// wcs.cpp - the gnomonic (TAN) projection, pointings from a WCS, and the
// plate's text formats.
#include <cmath>
#include <cstdio>

#include "astro.h"

namespace astro {

namespace {
// Converts between 0-based pixel positions and sky coordinates through a WCS, and formats
// positions and plates as text. Gnomonic projects the sky onto the tangent plane and SkyToPixel
// carries that on to pixels; PixelToSky goes the other way, and Describe calls it twice to get the
// centre and roll. Angles pass between functions in degrees and are turned into radians inside. No
// state is kept between calls.
constexpr double kPi = 3.14159265358979323846;
constexpr double kRad = kPi / 180.0;

// fmod keeps the sign of its argument, so -90 gives -90 and then 270.
double Wrap360(double deg) {
  double v = std::fmod(deg, 360.0);
  if (v < 0) v += 360.0;
  // A tiny negative such as -1e-20 rounds to exactly 360 when 360 is added; this brings it back to
  // 0 and keeps the result below 360.
  if (v >= 360.0) v -= 360.0;
  return v;
}
}  // namespace

// Writes the tangent-plane offsets in degrees: from (0, 0), a point at RA 1, Dec 0 has xi = tan(1
// deg), about 1.0001. On false the outputs are untouched.
bool Gnomonic(double ra0, double dec0, double ra, double dec, double *xi, double *eta) {
  const double d0 = dec0 * kRad, d = dec * kRad, da = (ra - ra0) * kRad;
  // Cosine of the angle between the point and the tangent point. At 90 degrees or more the point
  // has no image on the plane; the negated test also refuses NaN.
  const double cosc = std::sin(d0) * std::sin(d) + std::cos(d0) * std::cos(d) * std::cos(da);
  if (!(cosc > 1e-9)) return false;
  *xi = std::cos(d) * std::sin(da) / cosc / kRad;
  *eta = (std::cos(d0) * std::sin(d) - std::sin(d0) * std::cos(d) * std::cos(da)) / cosc / kRad;
  return true;
}

void PixelToSky(const Wcs &wcs, double x, double y, double *ra, double *dec) {
  // Pixels count from 0 here while crpix counts from 1, hence the added 1; SkyToPixel takes it off
  // again.
  const double dx = x + 1.0 - wcs.crpix[0], dy = y + 1.0 - wcs.crpix[1];
  const double xi = (wcs.cd[0][0] * dx + wcs.cd[0][1] * dy) * kRad;
  const double eta = (wcs.cd[1][0] * dx + wcs.cd[1][1] * dy) * kRad;
  const double a0 = wcs.crval[0] * kRad, d0 = wcs.crval[1] * kRad;
  // Inverse gnomonic projection.
  const double denom = std::cos(d0) - eta * std::sin(d0);
  // atan2 keeps the quadrant when denom turns negative, which happens for a pixel beyond the pole,
  // where the RA swings to the other side.
  const double a = a0 + std::atan2(xi, denom);
  const double d = std::atan2(std::sin(d0) + eta * std::cos(d0), std::sqrt(xi * xi + denom * denom));
  *ra = Wrap360(a / kRad);
  *dec = d / kRad;
}

bool SkyToPixel(const Wcs &wcs, double ra, double dec, double *x, double *y) {
  double xi = 0, eta = 0;
  if (!Gnomonic(wcs.crval[0], wcs.crval[1], ra, dec, &xi, &eta)) return false;
  // The CD matrix is inverted by its determinant; a singular one has no inverse, so the call fails
  // with x and y unwritten.
  const double det = wcs.cd[0][0] * wcs.cd[1][1] - wcs.cd[0][1] * wcs.cd[1][0];
  if (det == 0) return false;
  const double dx = (wcs.cd[1][1] * xi - wcs.cd[0][1] * eta) / det;
  const double dy = (-wcs.cd[1][0] * xi + wcs.cd[0][0] * eta) / det;
  *x = dx + wcs.crpix[0] - 1.0;
  *y = dy + wcs.crpix[1] - 1.0;
  return true;
}

Pointing Describe(const Wcs &wcs) {
  Pointing p;
  // With pixels counted from 0, the middle of 1280 columns is 639.5, between two pixels.
  const double cx = (wcs.imageW - 1) / 2.0, cy = (wcs.imageH - 1) / 2.0;
  PixelToSky(wcs, cx, cy, &p.ra, &p.dec);
  // The roll is the position angle, at the optical axis, of the direction
  // towards row 0: the sky one pixel up, seen from the centre.
  double ra1 = 0, dec1 = 0;
  PixelToSky(wcs, cx, cy - 1.0, &ra1, &dec1);
  // Bearing from the centre to the upper point, from north through east: 0 if north is towards row
  // 0, 90 if east is.
  const double d1 = p.dec * kRad, d2 = dec1 * kRad, da = (ra1 - p.ra) * kRad;
  const double pa =
      std::atan2(std::sin(da) * std::cos(d2), std::cos(d1) * std::sin(d2) - std::sin(d1) * std::cos(d2) * std::cos(da));
  p.roll = Wrap360(pa / kRad);
  const double det = wcs.cd[0][0] * wcs.cd[1][1] - wcs.cd[0][1] * wcs.cd[1][0];
  // The root of the determinant's size is the side of a square with the pixel's area: 1e-6 square
  // degrees gives 0.001 degrees, or 3.6 arcseconds.
  p.scale = std::sqrt(std::fabs(det)) * 3600.0;
  // Rows run downwards: a frame as the sky looks has a positive determinant.
  p.mirrored = det < 0;
  return p;
}

std::string FormatRa(double deg) {
  // Hundredths of a second of time, rounded once, so that 59.995 carries.
  long long cs = std::llround(Wrap360(deg) / 15.0 * 360000.0);
  // Rounding can reach a full day: 359.99999 degrees gives 8640000 hundredths, which must print as
  // 00:00:00.00, not 24:00:00.00.
  if (cs >= 24LL * 360000) cs -= 24LL * 360000;
  char b[32];
  snprintf(b, sizeof b, "%02lld:%02lld:%02lld.%02lld", cs / 360000, cs / 6000 % 60, cs / 100 % 60, cs % 100);
  return b;
}

std::string FormatDec(double deg) {
  // The sign is printed on its own because the degree field can be 0: -0.5 gives "-00:30:00.0".
  const char sign = deg < 0 ? '-' : '+';
  long long ds = std::llround(std::fabs(deg) * 36000.0);  // tenths of an arcsecond
  char b[32];
  snprintf(b, sizeof b, "%c%02lld:%02lld:%02lld.%lld", sign, ds / 36000, ds / 600 % 60, ds / 10 % 60, ds % 10);
  return b;
}

std::string PlateCsv(const std::vector<PlatePoint> &plate) {
  std::string out = "index,x,y\n";
  char line[80];
  for (size_t i = 0; i < plate.size(); i++) {
    // Nine significant digits bring a float back exactly when read, and the longest line still
    // fits the buffer.
    snprintf(line, sizeof line, "%zu,%.9g,%.9g\n", i + 1, plate[i].x, plate[i].y);
    out += line;
  }
  return out;
}

// The separator goes in front of each item but the first, so an empty plate gives a valid empty
// list. No newline is added; RunTool appends it for the file.
std::string PlateJson(const std::vector<PlatePoint> &plate) {
  std::string out = "{\"plate_count\": " + std::to_string(plate.size()) + ", \"plate\": [";
  char item[80];
  for (size_t i = 0; i < plate.size(); i++) {
    snprintf(item, sizeof item, "%s{\"x\": %.9g, \"y\": %.9g}", i == 0 ? "" : ", ", plate[i].x, plate[i].y);
    out += item;
  }
  return out + "]}";
}

}  // namespace astro
