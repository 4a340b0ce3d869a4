// polar.h - the polar axis of a mount from solved frames: pure vector maths
// in the horizon frame of the site (x north, y east, z up, the frame of
// skydate.h's HorizonToVector).
//
// The measurement: three directions of the optical axis, taken while the
// mount turns about its RA axis, lie on a circle about that axis; the axis
// is the normal of their plane, taken towards the elevated pole. The pole is
// the celestial pole of date seen from the site, geometric: altitude |lat|,
// azimuth 0 in the north and 180 degrees in the south.
//
// The errors (arcminutes): alt_error = axis altitude - pole altitude;
// az_error = axis azimuth - pole azimuth wrapped to +-180 degrees, in
// arcminutes of azimuth (not multiplied by cos alt); total_error = the angle
// on the sky between axis and pole.
//
// The refresh: the knobs turn the whole mount (axis and tube). The altitude
// knob turns it about the horizontal axis perpendicular to the axis's
// azimuth (positive raises the axis), the azimuth knob about the vertical
// (positive increases the axis's azimuth). How the tube's direction moved
// from the last measured frame (tracked on about the measured axis to the
// new frame's time) gives the two turns; the same turns move the axis.
#pragma once

#include <array>
#include <string>

#include "astro.h"
#include "skydate.h"

namespace astro {

using Vec3 = std::array<double, 3>;

// 360 degrees per sidereal day: the rate at which a mount tracks about its axis.
constexpr double kSiderealDegPerS = 360.0 / 86164.0905;

double Dot(const Vec3 &a, const Vec3 &b);
Vec3 Cross(const Vec3 &a, const Vec3 &b);
Vec3 Unit(const Vec3 &a);
// The angle between two directions, degrees.
double AngleDeg(const Vec3 &a, const Vec3 &b);
// Turns v about the unit vector k by angleDeg, in the sense that takes
// north (x) towards east (y) for k = z (up): the azimuth grows.
Vec3 Rotate(const Vec3 &v, const Vec3 &k, double angleDeg);

// Altitude and azimuth (0..360, north through east) of a direction, degrees.
void AltAz(const Vec3 &v, double *altDeg, double *azDeg);
Vec3 FromAltAz(double altDeg, double azDeg);

// The celestial pole above the horizon at latitude latDeg (the north pole
// for latDeg >= 0).
Vec3 PoleOf(double latDeg);

struct PolarError {
  double altError = 0, azError = 0, totalError = 0;  // arcminutes
  double axisAlt = 0, axisAz = 0;                    // degrees
  double poleAlt = 0, poleAz = 0;                    // degrees
};
PolarError ErrorOf(const Vec3 &axis, double latDeg);

// The turn from a to b about the axis (projected on its plane), degrees,
// positive where the hour angle grows (the tube moving west).
double TurnAbout(const Vec3 &axis, const Vec3 &a, const Vec3 &b, double latDeg);

// The direction d after dtS seconds of sidereal tracking about axis (which
// points towards the elevated pole at latDeg).
Vec3 Track(const Vec3 &d, const Vec3 &axis, double latDeg, double dtS);

// The knobs' turns applied to v, for a mount whose axis is `axis`: the
// altitude turn (arcminutes, positive raises the axis) about the horizontal
// perpendicular to the axis's azimuth, and the azimuth turn (arcminutes,
// positive increases it) about the vertical. The order does not matter: the
// altitude knob's own axis turns with the azimuth knob.
Vec3 TurnKnobs(const Vec3 &v, const Vec3 &axis, double altArcmin, double azArcmin);

struct AxisFit {
  bool ok = false;
  std::string why;                            // when not ok
  Vec3 axis{{0, 0, 1}};                       // towards the elevated pole
  double turn12 = 0, turn23 = 0, turn13 = 0;  // degrees, as TurnAbout gives them
};
// Turns of less than this between any two of the three frames are refused:
// the plane is then poorly defined.
constexpr double kMinTurnDeg = 5.0;
// The axis from three directions of the optical axis taken in turn while the
// mount turns about its RA axis.
AxisFit AxisFromThree(const Vec3 &d1, const Vec3 &d2, const Vec3 &d3, double latDeg);

struct RefreshStep {
  bool ok = false;
  std::string why;
  double altTurn = 0, azTurn = 0;  // arcminutes: the knobs' turns seen
  Vec3 axis{{0, 0, 1}};            // the axis after them
  double residualArcmin = 0;       // what the fitted turns leave unexplained
  // How far the field moves per unit turn of each knob at the new frame
  // (1: as far as the turn, 0: not at all). Near the zenith the azimuth
  // knob hardly moves the field, near the horizon east or west the altitude
  // knob does not.
  double altSeen = 1, azSeen = 1;
};
// Movements the knobs cannot explain above this, or that would need turns
// of more than kMaxKnobArcmin (the RA axis was turned, the camera moved),
// are refused.
constexpr double kMaxResidualArcmin = 2.0;
constexpr double kMaxKnobArcmin = 720.0;
// `last` is the direction of the last measured frame, `now` the new one,
// dtS seconds later; `axis` the measured axis at the last frame.
RefreshStep RefreshAxis(const Vec3 &axis, const Vec3 &last, double dtS, const Vec3 &now, double latDeg);

// The direction of a solved frame's centre (ICRS/J2000 degrees) at a UTC:
// its place of date seen from the site, refracted when atm asks for it.
// False when ERFA refused the date.
bool DirectionOf(double raDeg, double decDeg, double unixUtc, const Site &site, const Atmosphere &atm, Vec3 *v);

// The solution refitted from the solver's own matches (plate.corr in its
// work directory: SolvePlate with keepWorkDir), each weighted by the square
// of its plate rank (the brightest star N of N, the faintest 1), and the
// work directory removed. The centroid of a faint star wanders by a
// fraction of a pixel, that of a bright one by a few hundredths, and the
// solver weighs them alike: the weighted fit finds the frame centre about
// twice as close (the axis from turns of 15 degrees amplifies a centre's
// error some 30 times). A TAN fit
// about the centre pixel (CD matrix and centre), three rounds, matches off
// by more than three times the weighted rms left out after the first.
// False (the solution left as it was) with fewer than 8 matches.
bool RefineSolution(SolveResult *r);

// The host's UTC now, unix seconds.
double HostUtcNow();

// "LAT,LON" (degrees, north and east positive), as VANTREL_SITE gives it.
bool SiteFromText(const std::string &text, double *latDeg, double *lonDeg);

// How far the field at `dir` moves per unit turn of each knob of a mount
// whose axis is `axis` (see RefreshStep).
void KnobsSeen(const Vec3 &axis, const Vec3 &dir, double *altSeen, double *azSeen);

// A knob whose turn moves the field less than this (sine of the angle
// between the field and that knob's axis) is hard to see: the tools warn.
constexpr double kHardToSee = 0.17;  // about 10 degrees

}  // namespace astro
