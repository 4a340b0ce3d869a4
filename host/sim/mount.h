// mount.h - the simulated board's equatorial mount: where it points the
// camera at any moment, the commands that stand in for the user's hands,
// and the truth they are checked against.
//
// The horizon frame is x north, y east, z up (azimuth from north through
// east). The pole is the celestial pole of date as seen from the site, polar
// motion neglected, geometric: altitude |site_lat|, azimuth 0 in the north and
// 180 degrees in the south (site_lat < 0). The mount is a rigid body: a
// perfectly aligned mount turned as a whole, first about the horizontal axis
// perpendicular to its axis's azimuth (axis_alt_error raises the axis), then
// about the vertical (axis_az_error increases its azimuth). Its own frame is
// that of the aligned mount turned with it: the hour angle (positive west)
// about its axis and the declination from its equator. The hour angle grows
// at the sidereal rate (360 degrees per 86164.0905 s): the mount tracks.
//
// The camera looks along the tube (mount_ha, mount_dec). At camera_roll 0 the
// frame's up (row 0) points towards the mount's pole (the one its axis points
// to: south in the south); a positive camera_roll turns it as the position
// angle runs (north through east). Right is up turned a quarter towards west,
// as for a real sky (mirror = 1 mirrors it). Each catalogue star is drawn at
// its observed horizon place of the moment (astro::SkyOfDate: precession,
// nutation, aberration, and refraction with refraction = 1), projected
// gnomonically about the tube.
//
// State: ROOT/var/morlith/mount.state (replaced atomically, changed under a
// lock on ROOT/var/morlith/mount.lock). The board writes it afresh when it
// starts; a capture or a command that finds none, or one started from other
// mount keys than the sky file's now, starts the mount from the sky file at
// that moment. The sky's time is the host's UTC plus time_offset.
//
// Commands (vantrel-sim --root ROOT mount ...):
//   rotate DEG      turns the RA axis by DEG degrees (positive: the hour angle
//                   grows, the tube moves west)
//   knobs ALT AZ    the altitude knob by ALT arcminutes (positive raises the
//                   axis), then the azimuth knob by AZ arcminutes (positive
//                   increases the axis's azimuth); both turn the whole mount
//   status [--json] the truth now: axis_alt_error, axis_az_error, total_error
//                   (arcminutes), ra, dec, roll of the frame centre (J2000
//                   degrees, as the solver reports them: the ICRS place whose
//                   observed place is the optical axis, and the position
//                   angle of the frame's up direction), utc (the sky's time)
// Every capture of a mount sky also leaves that truth for its own moment in
// ROOT/var/morlith/mount_NNNN.json beside its truth file.
#pragma once

#include <string>
#include <vector>

#include "sky.h"
#include "skydate.h"

namespace sky {

constexpr double kSiderealDay = 86164.0905;  // seconds

struct MountState {
  // The turn of the whole mount from a perfectly aligned one, in the horizon
  // frame: a direction of the aligned mount d becomes r * d.
  double r[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  double ha = 0;       // hour angle about the axis at refUtc, degrees
  double dec = 0;      // declination in the mount's frame, degrees
  double refUtc = 0;   // sky time, unix seconds
  std::string source;  // the sky file's mount keys it was started from
};

// The mount at one moment.
struct MountView {
  double utc = 0;  // sky time, unix seconds
  // Horizon-frame unit vectors: the axis, the optical axis, and the frame's
  // up (towards row 0) and right (towards the last column) at its centre.
  double axis[3] = {0, 0, 1}, centre[3] = {0, 0, 1}, up[3] = {1, 0, 0}, right[3] = {0, -1, 0};
  double axisAlt = 0, axisAz = 0;                    // degrees
  double altError = 0, azError = 0, totalError = 0;  // arcminutes
  double ha = 0, dec = 0;                            // the mount's own axes, degrees
  double ra = 0, decSky = 0, roll = 0;               // the frame centre, J2000, and its roll
};

// The mount keys of a sky file, as one line.
std::string MountSource(const Config &cfg);
astro::Site MountSite(const Config &cfg);
astro::Atmosphere MountAtmosphere(const Config &cfg);
// The host's UTC plus the sky file's time_offset, unix seconds.
double SkyNow(const Config &cfg);

// The mount as the sky file sets it up, at sky time utc.
MountState StartMount(const Config &cfg, double utc);
// The RA axis turned by deg degrees at sky time utc.
void TurnRaAxis(MountState *st, double deg, double utc);
// The altitude knob by altArcmin, then the azimuth knob by azArcmin.
void TurnKnobs(const Config &cfg, MountState *st, double altArcmin, double azArcmin);
// Where the mount points at sky time sky.unixUtc().
MountView ViewMount(const Config &cfg, const MountState &st, const astro::SkyOfDate &sky);
// Frame position of a catalogue star in that view; false behind the frame.
bool ProjectFromMount(const Config &cfg, const MountView &view, const astro::SkyOfDate &sky, double ra, double dec,
                      double *x, double *y);
std::string MountStatusJson(const MountView &v);
std::string MountStatusText(const MountView &v);

// The state file: read (starting the mount from the sky file when there is
// none, or one of other mount keys), replaced afresh, or changed.
bool ReadMount(const std::string &root, const Config &cfg, double utc, MountState *st, std::string *error);
bool ResetMount(const std::string &root, const Config &cfg, double utc, std::string *error);
// Sets cfg up for a frame at sky time utc: loads the catalogue about the
// tube's place and points cfg->project at the view of that moment.
bool PrepareMountFrame(Config *cfg, const std::string &root, double utc, MountView *view, std::string *error);

// vantrel-sim --root ROOT mount ARGS...: the process's exit status (0 done,
// 2 usage or a sky without a mount, 1 failure).
int MountMain(const std::string &root, const std::vector<std::string> &args);

}  // namespace sky
