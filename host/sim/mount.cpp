// mount.cpp - the simulated equatorial mount; see mount.h.
#include "mount.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "astro.h"
#include "auxdefs.h"

namespace sky {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRad = kPi / 180.0;
// Degrees of hour angle gained per second; multiplied by differences of UTC seconds wherever the
// stored hour angle is brought up to date.
constexpr double kDegPerSecond = 360.0 / kSiderealDay;

using Mat = double[3][3];

double Dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The product is built in a local array first, so `out` may be the same array as `v`.
void MatVec(const Mat m, const double v[3], double out[3]) {
  double t[3];
  for (int i = 0; i < 3; i++) t[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
  for (int i = 0; i < 3; i++) out[i] = t[i];
}

// Built in a local matrix for the same reason: Apply and TurnUpAt pass one matrix as both input
// and output.
void MatMul(const Mat a, const Mat b, Mat out) {
  double t[3][3];
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) t[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
  std::memcpy(out, t, sizeof t);
}

// About the vertical: azimuths grow by deg (x north, y east).
void TurnAboutVertical(double deg, Mat out) {
  // Check with north, (1, 0, 0): turning by 90 degrees gives (0, 1, 0), which is east.
  const double c = std::cos(deg * kRad), s = std::sin(deg * kRad);
  const double m[3][3] = {{c, -s, 0}, {s, c, 0}, {0, 0, 1}};
  std::memcpy(out, m, sizeof m);
}

// About the horizontal axis perpendicular to azimuth azDeg: a direction at
// that azimuth gains deg of altitude.
void TurnUpAt(double azDeg, double deg, Mat out) {
  // The tilt is written for azimuth 0, where north (1, 0, 0) becomes (cos, 0, sin) and so gains
  // deg of altitude.
  const double c = std::cos(deg * kRad), s = std::sin(deg * kRad);
  const double up[3][3] = {{c, 0, -s}, {0, 1, 0}, {s, 0, c}};  // at azimuth 0
  Mat to, from;
  TurnAboutVertical(azDeg, to);
  TurnAboutVertical(-azDeg, from);
  // Read from right to left: azDeg is turned to north, the tilt is applied there, and the result
  // is turned back. Swapping `to` and `from` would tilt about the wrong horizontal axis.
  MatMul(up, from, out);
  MatMul(to, out, out);
}

// Turns the state's orientation by m (applied after it).
void Apply(const Mat m, MountState *st) { MatMul(m, st->r, st->r); }

// Result in -180 (included) to 180 (excluded): 190 becomes -170. fmod keeps the sign of its input,
// so -190 first gives -10, is lifted to 350 and ends as 170.
double WrapPm180(double deg) {
  double d = std::fmod(deg + 180.0, 360.0);
  if (d < 0) d += 360.0;
  return d - 180.0;
}

// The elevated pole is due south for southern sites and due north otherwise; latitude 0 counts as
// north.
double PoleAz(const Config &cfg) { return cfg.mount.siteLat < 0 ? 180.0 : 0.0; }

// The elevated pole, the aligned mount's axis.
void Pole(const Config &cfg, double v[3]) { astro::HorizonToVector({PoleAz(cfg), std::fabs(cfg.mount.siteLat)}, v); }

// The aligned mount's directions for hour angle ha and declination dec:
// the tube, and the tangents towards its north pole and towards east.
void AlignedDirections(const Config &cfg, double ha, double dec, double tube[3], double north[3], double east[3]) {
  // The three base vectors are perpendicular unit vectors in the frame x north, y east, z up. At
  // latitude 40 the first points south at altitude 50, where the equator crosses the meridian.
  const double phi = cfg.mount.siteLat * kRad;
  // The equator on the meridian, the west point, the north celestial pole.
  const double m[3] = {-std::sin(phi), 0, std::cos(phi)};
  const double w[3] = {0, -1, 0};
  const double p[3] = {std::cos(phi), 0, std::sin(phi)};
  const double ch = std::cos(ha * kRad), sh = std::sin(ha * kRad);
  const double cd = std::cos(dec * kRad), sd = std::sin(dec * kRad);
  for (int i = 0; i < 3; i++) {
    // Hour angle 0 lies on the meridian and 90 at the west point. `north` is the change of `tube`
    // with declination, and `east` points against growing hour angle. `east` has no factor of
    // cos(dec), so it stays a unit vector even at the pole.
    tube[i] = cd * ch * m[i] + cd * sh * w[i] + sd * p[i];
    north[i] = -sd * ch * m[i] - sd * sh * w[i] + cd * p[i];
    east[i] = sh * m[i] - ch * w[i];
  }
}

// In degrees, from the cross and dot products. An arc cosine would lose digits for the tiny angles
// of a nearly aligned axis, and this form does not need unit vectors.
double Angle(const double a[3], const double b[3]) {
  const double c[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  return std::atan2(std::sqrt(Dot(c, c)), Dot(a, b)) / kRad;
}

// Seventeen significant digits bring a double back exactly when read, so storing and reloading the
// state adds no drift, and MountSource gives equal text for equal settings.
std::string Num(double v) {
  char b[40];
  snprintf(b, sizeof b, "%.17g", v);
  return b;
}

std::string StatePath(const std::string &root) { return root + "/var/morlith/mount.state"; }

// Makes just these two levels; the board directory itself must exist already, or the first mkdir
// fails.
bool MakeVarDir(const std::string &root, std::string *error) {
  for (const std::string &d : {root + "/var", root + "/var/morlith"}) {
    if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = "cannot create " + d + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// Holds the state's lock for as long as it lives.
class StateLock {
 public:
  // The constructor waits until any other holder is done. Failure shows as held() being false,
  // with the reason in *error, so callers must test held() before touching the state.
  StateLock(const std::string &root, std::string *error) {
    if (!MakeVarDir(root, error)) return;
    // The lock has a file of its own because WriteState replaces mount.state by a rename: a lock
    // on the state file would stay with the replaced one and no longer keep others out.
    const std::string path = root + "/var/morlith/mount.lock";
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      *error = path + ": " + std::strerror(errno);
      return;
    }
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      *error = path + ": " + std::strerror(errno);
      close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~StateLock() {
    // Closing the descriptor releases the lock. The lock file stays on disk for the next user.
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor twice and give up the lock while the other object still
  // relies on it.
  StateLock(const StateLock &) = delete;
  StateLock &operator=(const StateLock &) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// One "key value" line for each item, with the nine matrix elements on the "r" line, row by row.
// ParseState reads this format, so the two must change together.
std::string StateText(const MountState &st) {
  std::string t =
      "source " + st.source + "\nref_utc " + Num(st.refUtc) + "\nha " + Num(st.ha) + "\ndec " + Num(st.dec) + "\nr";
  for (const auto &row : st.r)
    for (double v : row) t += " " + Num(v);
  return t + "\n";
}

// Parses a state file; false when it is damaged.
bool ParseState(const std::string &text, MountState *st) {
  // Fills *st as it goes, so after a false return it may hold a mixture of old and new values;
  // ReadLocked therefore parses into a local state.
  std::istringstream in(text);
  std::string line;
  int seen = 0;
  while (std::getline(in, line)) {
    const size_t sp = line.find(' ');
    // Splits at the first space only, because the source value itself contains spaces.
    const std::string key = line.substr(0, sp), rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    std::istringstream v(rest);
    if (key == "source") {
      st->source = rest;
      seen |= 1;
    } else if (key == "ref_utc" && v >> st->refUtc) {
      seen |= 2;
    } else if (key == "ha" && v >> st->ha) {
      seen |= 4;
    } else if (key == "dec" && v >> st->dec) {
      seen |= 8;
    } else if (key == "r") {
      int n = 0;
      for (auto &row : st->r)
        for (double &x : row) n += (v >> x) ? 1 : 0;
      // A row count short of nine leaves this bit unset, so a matrix line cut off halfway makes
      // the file count as damaged.
      if (n == 9) seen |= 16;
    }
  }
  // Each of the five keys sets one bit, and 1 + 2 + 4 + 8 + 16 = 31 means that all were read.
  // Unknown keys are skipped, and a repeated key takes its last readable value.
  return seen == 31 && std::isfinite(st->refUtc) && std::isfinite(st->ha) && std::isfinite(st->dec);
}

bool WriteState(const std::string &root, const MountState &st, std::string *error) {
  return WriteFileAtomic(StatePath(root), StateText(st), error);
}

// Reads the state under the lock already held, starting it when absent or
// from other mount keys.
bool ReadLocked(const std::string &root, const Config &cfg, double utc, MountState *st, std::string *error) {
  // The caller must hold a StateLock, because this may write a new state as well as read one.
  std::ifstream in(StatePath(root));
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    MountState read;
    // A damaged file is reported and left as it is, not replaced by a fresh mount.
    if (!ParseState(ss.str(), &read)) {
      *error = StatePath(root) + " is damaged: remove it (or restart the board) to start the mount afresh";
      return false;
    }
    // A state made from other mount settings is dropped, along with the turns made since, and the
    // mount starts again. Settings outside MountSource, such as camera_roll and the refraction
    // values, can change without losing it.
    if (read.source == MountSource(cfg)) {
      *st = read;
      return true;
    }
  }
  *st = StartMount(cfg, utc);
  // Stored at once, so that later calls share this start time and the hour angle runs on from it
  // instead of starting again at each call.
  return WriteState(root, *st, error);
}

bool ParseNumber(const std::string &s, double *out) {
  if (s.empty()) return false;
  char *end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  // The whole text must be one finite number: "1.5x", "nan" and a value too large for a double are
  // all refused, and *out is then left alone.
  if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

void MountUsage(FILE *out) {
  fputs(
      "usage: vantrel-sim --root DIR mount rotate DEG\n"
      "       vantrel-sim --root DIR mount knobs ALT AZ\n"
      "       vantrel-sim --root DIR mount status [--json]\n"
      "The simulated mount of the board in DIR (its sky file has mount = 1):\n"
      "  rotate DEG    turns the RA axis by DEG degrees (positive: the hour angle\n"
      "                grows, the tube moves west)\n"
      "  knobs ALT AZ  turns the altitude knob by ALT arcminutes (positive raises the\n"
      "                axis) and the azimuth knob by AZ arcminutes (positive increases\n"
      "                the axis's azimuth)\n"
      "  status        the truth now: the axis errors (arcminutes), the frame centre\n"
      "                (J2000 degrees, as the solver gives it) and the sky's UTC\n",
      out);
}

}  // namespace

// This text is compared as a whole with the stored one, so changing its wording, order or number
// format makes existing states start afresh.
std::string MountSource(const Config &cfg) {
  const Config::Mount &m = cfg.mount;
  return "site_lat=" + Num(m.siteLat) + " site_lon=" + Num(m.siteLon) + " axis_alt_error=" + Num(m.axisAltError) +
         " axis_az_error=" + Num(m.axisAzError) + " mount_ha=" + Num(m.ha) + " mount_dec=" + Num(m.dec) +
         " time_offset=" + Num(m.timeOffset);
}

astro::Site MountSite(const Config &cfg) {
  astro::Site s;
  s.latDeg = cfg.mount.siteLat;
  s.lonDeg = cfg.mount.siteLon;
  return s;
}

astro::Atmosphere MountAtmosphere(const Config &cfg) {
  astro::Atmosphere a;
  a.refraction = cfg.mount.refraction;
  a.pressureHpa = cfg.mount.pressure;
  a.temperatureC = cfg.mount.temperature;
  return a;
}

// Unix seconds with a fraction, shifted by the sky file's time_offset. Both refUtc and the frames
// use this shifted clock, so their differences remain true elapsed seconds.
double SkyNow(const Config &cfg) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) / 1e6 +
         cfg.mount.timeOffset;
}

MountState StartMount(const Config &cfg, double utc) {
  MountState st;
  st.ha = cfg.mount.ha;
  st.dec = cfg.mount.dec;
  st.refUtc = utc;
  st.source = MountSource(cfg);
  Mat m;
  // Errors are in arcminutes, so 30 becomes 0.5 degrees. The altitude tilt comes first, while the
  // axis still lies at the pole's azimuth; the turn about the vertical then leaves that altitude
  // unchanged, and both errors come out as configured.
  TurnUpAt(PoleAz(cfg), cfg.mount.axisAltError / 60.0, m);
  Apply(m, &st);
  TurnAboutVertical(cfg.mount.axisAzError / 60.0, m);
  Apply(m, &st);
  return st;
}

void TurnRaAxis(MountState *st, double deg, double utc) {
  // The turning since refUtc has to be added before refUtc moves to `utc`; otherwise that stretch
  // of tracking would be lost. An hour angle of 350 with 1 degree of tracking and a turn of 20
  // gives 371, stored as 11.
  st->ha = st->ha + kDegPerSecond * (utc - st->refUtc) + deg;
  st->ha = std::fmod(st->ha, 360.0);
  st->refUtc = utc;
}

void TurnKnobs(const Config &cfg, MountState *st, double altArcmin, double azArcmin) {
  double pole[3], axis[3];
  Pole(cfg, pole);
  MatVec(st->r, pole, axis);
  Mat m;
  // Tilts at the azimuth where the axis points now, not at the pole's, so that the altitude
  // changes by exactly the knob's turn even when the azimuth is already off.
  TurnUpAt(astro::VectorToHorizon(axis).azDeg, altArcmin / 60.0, m);
  Apply(m, st);
  TurnAboutVertical(azArcmin / 60.0, m);
  Apply(m, st);
}

MountView ViewMount(const Config &cfg, const MountState &st, const astro::SkyOfDate &sky) {
  MountView v;
  v.utc = sky.unixUtc();
  // Brought up to the sky's time without changing the state, and not wrapped; the status
  // formatters fold it into -180 to 180 when printing.
  v.ha = st.ha + kDegPerSecond * (v.utc - st.refUtc);
  v.dec = st.dec;
  double pole[3];
  Pole(cfg, pole);
  MatVec(st.r, pole, v.axis);
  const astro::Horizon axis = astro::VectorToHorizon(v.axis);
  v.axisAlt = axis.altDeg;
  v.axisAz = axis.azDeg;
  // Measured against the elevated pole, in arcminutes: at latitude -35 an axis at altitude 35.1 is
  // 6 too high.
  v.altError = (axis.altDeg - std::fabs(cfg.mount.siteLat)) * 60.0;
  // The wrap matters near north: an axis at azimuth 359.9 is 6 arcminutes west of the pole, not
  // almost a full circle east.
  v.azError = WrapPm180(axis.azDeg - PoleAz(cfg)) * 60.0;
  // The true angle on the sky. It is not a plain sum of the two errors, since an azimuth error
  // moves a high axis less than a low one.
  v.totalError = Angle(v.axis, pole) * 60.0;

  double tube[3], north[3], east[3];
  // Worked out for a perfectly aligned mount first; multiplying by st.r further down carries tube,
  // up and right over to the misaligned one together.
  AlignedDirections(cfg, v.ha, v.dec, tube, north, east);
  // Up towards the mount's pole at camera_roll 0, turned as the position
  // angle runs; right is up turned a quarter towards west.
  const double s = cfg.mount.siteLat < 0 ? -1.0 : 1.0;
  const double cr = std::cos(cfg.mount.cameraRoll * kRad), sr = std::sin(cfg.mount.cameraRoll * kRad);
  double up[3], right[3];
  for (int i = 0; i < 3; i++) {
    // At camera_roll 0 in the north, up is `north` and right is west. At a southern site both
    // signs flip, which turns the frame by half a circle.
    up[i] = s * (cr * north[i] + sr * east[i]);
    right[i] = s * (sr * north[i] - cr * east[i]);
    // Mirroring reverses left and right alone; the centre and the up direction stay as they are.
    if (cfg.mirror) right[i] = -right[i];
  }
  MatVec(st.r, tube, v.centre);
  MatVec(st.r, up, v.up);
  MatVec(st.r, right, v.right);

  // The frame centre as the solver finds it: the ICRS place of the optical
  // axis, and the position angle of the sky's direction towards row 0 (a
  // central difference over a pixel or so).
  sky.ToIcrs(astro::VectorToHorizon(v.centre), &v.ra, &v.decSky);
  // In radians, about 20 arcseconds to each side of the centre.
  const double eps = 1e-4;
  double above[3], below[3];
  for (int i = 0; i < 3; i++) {
    above[i] = v.centre[i] + eps * v.up[i];
    below[i] = v.centre[i] - eps * v.up[i];
  }
  double ra1 = 0, dec1 = 0, ra2 = 0, dec2 = 0, xi1 = 0, eta1 = 0, xi2 = 0, eta2 = 0;
  sky.ToIcrs(astro::VectorToHorizon(above), &ra1, &dec1);
  sky.ToIcrs(astro::VectorToHorizon(below), &ra2, &dec2);
  astro::Gnomonic(v.ra, v.decSky, ra1, dec1, &xi1, &eta1);
  astro::Gnomonic(v.ra, v.decSky, ra2, dec2, &xi2, &eta2);
  // The position angle of up, counted from north through east. The offsets of the two points are
  // subtracted so that the result is centred on the axis; atan2 gives -180 to 180, and the next
  // line lifts -30 to 330.
  v.roll = std::atan2(xi1 - xi2, eta1 - eta2) / kRad;
  if (v.roll < 0) v.roll += 360.0;
  return v;
}

bool ProjectFromMount(const Config &cfg, const MountView &view, const astro::SkyOfDate &sky, double ra, double dec,
                      double *x, double *y) {
  double w[3];
  astro::HorizonToVector(sky.ToHorizon(ra, dec), w);
  const double along = Dot(w, view.centre);
  // `along` is the cosine of the angle from the optical axis. A direction 90 degrees away or
  // behind has no place on the image plane, and the negated test also refuses a NaN. *x and *y are
  // then left unset.
  if (!(along > 1e-9)) return false;
  // Turns arcseconds per pixel into radians per pixel. Dividing by `along` projects onto the
  // tangent plane. The y term is subtracted because rows count downwards, and the middle of the
  // frame lies at (width - 1) / 2 because pixel centres are whole numbers.
  const double perPixel = cfg.scale / 3600.0 * kRad;
  *x = (static_cast<double>(AIS_FRAME_W) - 1) / 2.0 + Dot(w, view.right) / along / perPixel;
  *y = (static_cast<double>(AIS_FRAME_H) - 1) / 2.0 - Dot(w, view.up) / along / perPixel;
  return true;
}

namespace {
// Errors that are zero to the printed digits print as 0, not -0.
double Tidy(double v, double unit) { return std::fabs(v) < unit / 2 ? 0.0 : v; }
}  // namespace

// Also the truth record that RunCapture stores beside a frame. It has no line end, so callers add
// one. The hour angle is folded for printing: 350 comes out as -10.
std::string MountStatusJson(const MountView &v) {
  char b[512];
  snprintf(b, sizeof b,
           "{\"axis_alt_error\": %.5f, \"axis_az_error\": %.5f, \"total_error\": %.5f, \"ra\": %.9f, \"dec\": %.9f, "
           "\"roll\": %.6f, \"utc\": \"%s\", \"axis_alt\": %.7f, \"axis_az\": %.7f, \"mount_ha\": %.7f, "
           "\"mount_dec\": %.7f}",
           Tidy(v.altError, 1e-5), Tidy(v.azError, 1e-5), Tidy(v.totalError, 1e-5), v.ra, v.decSky, v.roll,
           astro::FormatIsoUtc(v.utc).c_str(), v.axisAlt, v.axisAz,
           std::fmod(std::fmod(v.ha, 360.0) + 540.0, 360.0) - 180.0, v.dec);
  return b;
}

std::string MountStatusText(const MountView &v) {
  char b[512];
  snprintf(b, sizeof b,
           "utc %s\naxis: altitude %.4f deg, azimuth %.4f deg\n"
           "error: altitude %+.3f', azimuth %+.3f', total %.3f'\n"
           "mount: hour angle %.4f deg, declination %.4f deg\n"
           "frame centre: ra %.6f dec %.6f (J2000, %s %s), roll %.3f deg\n",
           astro::FormatIsoUtc(v.utc).c_str(), v.axisAlt, v.axisAz, Tidy(v.altError, 1e-3), Tidy(v.azError, 1e-3),
           Tidy(v.totalError, 1e-3), std::fmod(std::fmod(v.ha, 360.0) + 540.0, 360.0) - 180.0, v.dec, v.ra, v.decSky,
           astro::FormatRa(v.ra).c_str(), astro::FormatDec(v.decSky).c_str(), v.roll);
  return b;
}

// Takes the lock itself, so it must not be called while this process already holds a StateLock for
// the same board: the second one opens its own descriptor and would wait for the first for ever.
bool ReadMount(const std::string &root, const Config &cfg, double utc, MountState *st, std::string *error) {
  StateLock lock(root, error);
  return lock.held() && ReadLocked(root, cfg, utc, st, error);
}

// Writes a fresh state without reading the old one, so it also clears a damaged file that
// ReadMount refuses.
bool ResetMount(const std::string &root, const Config &cfg, double utc, std::string *error) {
  StateLock lock(root, error);
  return lock.held() && WriteState(root, StartMount(cfg, utc), error);
}

// The lock is released again when ReadMount returns, so a turn made during rendering shows in the
// next frame and not in this one.
bool PrepareMountFrame(Config *cfg, const std::string &root, double utc, MountView *view, std::string *error) {
  MountState st;
  if (!ReadMount(root, *cfg, utc, &st, error)) return false;
  // Shared because the projection stored in cfg->project goes on using this sky after the function
  // has returned.
  auto sky = std::make_shared<astro::SkyOfDate>(utc, MountSite(*cfg), MountAtmosphere(*cfg));
  if (!sky->ok()) {
    *error = "the sky's time " + astro::FormatIsoUtc(utc) + " is out of reach (time_offset)";
    return false;
  }
  *view = ViewMount(*cfg, st, *sky);
  // The catalogue about the tube's place.
  cfg->ra = view->ra;
  cfg->dec = view->decSky;
  cfg->roll = view->roll;
  if (!LoadCatalogStars(cfg, root + "/var/morlith/catalog", error)) return false;
  const Config frozen = *cfg;
  const MountView seen = *view;
  cfg->project = [frozen, seen, sky](double ra, double dec, double *x, double *y) {
    return ProjectFromMount(frozen, seen, *sky, ra, dec, x, y);
  };
  return true;
}

// Returns 0 on success, 2 for wrong arguments, an unusable sky file or a refused knob turn, and 1
// when the state or the sky's time cannot be used. The arguments are checked in full before any
// file is read.
int MountMain(const std::string &root, const std::vector<std::string> &args) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    // Help that was asked for goes to standard output with status 0; a missing command gets the
    // same text on standard error with status 2.
    MountUsage(args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  const std::string &what = args[0];
  double a = 0, b = 0;
  bool json = false;
  if (what == "rotate") {
    if (args.size() != 2 || !ParseNumber(args[1], &a) || std::fabs(a) > 360) {
      fprintf(stderr, "vantrel-sim: mount rotate takes one angle in degrees (-360..360)\n");
      return 2;
    }
  } else if (what == "knobs") {
    if (args.size() != 3 || !ParseNumber(args[1], &a) || !ParseNumber(args[2], &b) || std::fabs(a) > 600 ||
        std::fabs(b) > 600) {
      fprintf(stderr, "vantrel-sim: mount knobs takes ALT and AZ in arcminutes (-600..600 each)\n");
      return 2;
    }
  } else if (what == "status") {
    for (size_t i = 1; i < args.size(); i++) {
      if (args[i] != "--json") {
        fprintf(stderr, "vantrel-sim: mount status takes only --json, not %s\n", args[i].c_str());
        return 2;
      }
      json = true;
    }
  } else {
    fprintf(stderr, "vantrel-sim: unknown mount command '%s'\n", what.c_str());
    MountUsage(stderr);
    return 2;
  }

  Config cfg;
  std::string error;
  const std::string skyPath = root + "/home/root/sky.conf";
  if (!LoadConfig(skyPath, &cfg, &error)) {
    fprintf(stderr, "vantrel-sim: bad sky file %s\n", error.c_str());
    return 2;
  }
  if (!cfg.mount.on) {
    fprintf(stderr, "vantrel-sim: the board in %s has no mount (its sky file %s has no 'mount = 1')\n", root.c_str(),
            skyPath.c_str());
    return 2;
  }
  // Held from the read to the write, so that two commands at once cannot both start from the same
  // state and lose one of the turns. This is why ReadLocked is called here and not ReadMount,
  // which would wait for this very lock.
  StateLock lock(root, &error);
  MountState st;
  // Read after the lock is obtained, so time spent waiting for another command does not make it
  // stale.
  const double utc = SkyNow(cfg);
  if (!lock.held() || !ReadLocked(root, cfg, utc, &st, &error)) {
    fprintf(stderr, "vantrel-sim: mount: %s\n", error.c_str());
    return 1;
  }
  if (what == "rotate" || what == "knobs") {
    if (what == "rotate") {
      TurnRaAxis(&st, a, utc);
    } else {
      // The altitude knob changes the axis's altitude by just its turn, up to
      // the zenith, past which the azimuth would turn round: as in the sky
      // file, the axis stays within 89.5 degrees of altitude.
      double pole[3], axis[3];
      Pole(cfg, pole);
      MatVec(st.r, pole, axis);
      // Arcminutes are divided by 60: an axis at altitude 80 with ALT 600 would reach 90 and is
      // refused, while one at 52 goes to 62.
      if (std::fabs(astro::VectorToHorizon(axis).altDeg + a / 60.0) > 89.5) {
        fprintf(stderr, "vantrel-sim: mount knobs: the axis would pass 89.5 degrees of altitude; not turned\n");
        return 2;
      }
      TurnKnobs(cfg, &st, a, b);
    }
    if (!WriteState(root, st, &error)) {
      fprintf(stderr, "vantrel-sim: mount: %s\n", error.c_str());
      return 1;
    }
    // A turn prints nothing and needs no SkyOfDate; that is built below for `status` alone.
    return 0;
  }
  astro::SkyOfDate sky(utc, MountSite(cfg), MountAtmosphere(cfg));
  if (!sky.ok()) {
    fprintf(stderr, "vantrel-sim: mount: the sky's time %s is out of reach (time_offset)\n",
            astro::FormatIsoUtc(utc).c_str());
    return 1;
  }
  const MountView v = ViewMount(cfg, st, sky);
  const std::string out = json ? MountStatusJson(v) + "\n" : MountStatusText(v);
  fputs(out.c_str(), stdout);
  return 0;
}

}  // namespace sky
