// sky_file.cpp - the sky file: its keys, their values and ranges, and the
// checks of the values against each other.
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sky.h"
#include "sky_internal.h"

namespace sky {

namespace internal {

// Reads a whole decimal number with both bounds included. SetKey uses it for counts and flags.
// *out is written on success alone, so a refused text leaves the caller's value as it was.
bool ParseInt(const std::string &s, long lo, long hi, long *out) {
  // strtol on an empty text gives 0 with end at the terminator, which would pass the test below as
  // a valid 0.
  if (s.empty()) return false;
  char *end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an error left by an earlier
  // call would otherwise look like a bad number here.
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  // The end test refuses trailing text: "12x" stops at 'x' and "3.5" at the dot. errno catches a
  // number too large for a long, which strtol would return as the nearest limit.
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace internal

namespace {

using internal::ParseInt;

// --- Sky file ----------------------------------------------------------------

std::string Trim(const std::string &s) {
  // '\r' is among the blanks because std::getline removes just the '\n': a file with CRLF line
  // ends would otherwise leave a '\r' on each value and make the number parsers refuse it.
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// The floating-point twin of ParseInt, without a range. strtod also accepts "nan" and "inf";
// isfinite refuses them, so the range tests in SetKey and CheckConfig, which a NaN could slip
// through, see finite values from the file.
bool ParseDouble(const std::string &s, double *out) {
  if (s.empty()) return false;
  char *end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// "H:M[:S]" or "[+-]D:M[:S]": the whole part, then minutes and seconds of
// it (each below 60, seconds with an optional fraction). Returns the value
// in the whole part's unit, the sign taken from the text (so "-00:30" is
// -0.5); false when the text is not of that form.
bool ParseSexagesimal(const std::string &s, bool allowSign, double *out) {
  size_t at = 0;
  bool negative = false;
  // The sign is taken off before the parts are split. Where it is not allowed (ra), a leading '-'
  // or '+' stays in the first part and fails the digits test below.
  if (allowSign && !s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    at = 1;
  }
  std::vector<std::string> parts;
  // Cuts at each colon; the push after the loop adds what follows the last one. "5:35:" therefore
  // gives a third part that is empty, and is refused as such.
  for (size_t colon; (colon = s.find(':', at)) != std::string::npos; at = colon + 1)
    parts.push_back(s.substr(at, colon - at));
  parts.push_back(s.substr(at));
  if (parts.size() < 2 || parts.size() > 3) return false;
  double value = 0, unit = 1;
  for (size_t i = 0; i < parts.size(); i++) {
    const std::string &p = parts[i];
    const bool last = i + 1 == parts.size();
    // Digits only, a fraction only in the last part.
    size_t dot = p.find('.');
    // strtod alone would take forms such as "1e3" or "0x1F", so the characters are checked first.
    // The dot needs a digit on both sides: "17.25" passes as the last part, "17." and ".5" do not.
    if (p.empty() || p.find_first_not_of("0123456789.") != std::string::npos ||
        (dot != std::string::npos &&
         (!last || p.find('.', dot + 1) != std::string::npos || dot == 0 || dot + 1 == p.size())))
      return false;
    double v = std::strtod(p.c_str(), nullptr);
    // The whole part has no limit here. ParseRa and ParseDec set their own bounds on the finished
    // value, so "90:30" gets through as 90.5 and is then refused by ParseDec.
    if (i > 0 && v >= 60) return false;
    // unit grows 1, 60, 3600 with the parts. "05:35:17" adds 5 + 35/60 + 17/3600 = 5.588056. The
    // sign is applied to the finished sum, so that minutes and seconds move away from zero with
    // the degrees.
    value += v / unit;
    unit *= 60;
  }
  *out = negative ? -value : value;
  return true;
}

// Splits on runs of white space, so columns may be lined up with several blanks or tabs. A text of
// blanks alone gives an empty list, which is why ParseDrift tests for that before it reads w[0].
std::vector<std::string> Words(const std::string &s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  std::string word;
  while (in >> word) w.push_back(word);
  return w;
}

// --- The keys ------------------------------------------------------------------
// Every key is one row: how its value is read, the range a value is refused
// outside of while the file is read, what it sets, and its documentation
// (SkyFileHelp, vantrel-sim --help-sky and the comment in sky.h come from
// these rows). Ranges that depend on other keys, and those checked once the
// whole file is read, are CheckConfig's.

enum class Type {
  kNumber,  // a decimal number; refused outside lo..hi when `range` is given
  kCount,   // a whole number within lo..hi
  kFlag,    // 0 or 1
  kText,    // read by the row's own `parse`
  kLine,    // not a key: a line form of its own, documented here only
};

// A row is read by SetKey and printed by SkyFileHelp. A kText row needs `parse`, a number, count
// or flag row needs `set`; SetKey calls them without a null check. The order of the rows does not
// matter for reading, but it is the order of the documentation, where the text of "ra" runs on
// into that of "dec".
struct SkyKey {
  const char *name;
  const char *shown;  // the value as the documentation shows it
  Type type;
  // Used for a kCount row in any case, but for a kNumber row just when `range` is set. A kFlag row
  // is held to 0 or 1 by SetKey itself.
  double lo, hi;
  const char *range;                     // kNumber: why a value outside lo..hi is refused
  // A plain function pointer: the lambdas in the table can stand here because they capture
  // nothing. It has no way to refuse a value, so the checks must come before the call.
  void (*set)(Config *c, double value);  // kNumber, kCount, kFlag
  bool (*parse)(Config *c, const std::string &value, std::string *why);  // kText
  // SkyFileHelp looks for the '\n' of each line and uses the result unchecked, so the last line
  // must end with one too.
  const char *doc;                                                       // lines, each ended by '\n'
  const char *heading = nullptr;  // a line of its own before the row's, in the documentation
};

// ParseDouble with a reason for the message, shared by SetKey's number rows and the plain-degree
// forms of ra and dec.
bool Number(const std::string &value, double *d, std::string *why) {
  if (ParseDouble(value, d)) return true;
  *why = "'" + value + "' is not a number";
  return false;
}

// The seed has a parser of its own because a kCount value passes through a double, which holds
// whole numbers exactly up to 2^53 and would round larger 64-bit seeds.
bool ParseSeed(Config *c, const std::string &value, std::string *why) {
  char *end = nullptr;
  errno = 0;
  // Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is octal, 8.
  unsigned long long v = std::strtoull(value.c_str(), &end, 0);
  // strtoull accepts a minus sign and wraps the value round, so "-1" would quietly become the
  // largest 64-bit number; the sign is refused by hand.
  if (value.empty() || value[0] == '-' || errno != 0 || *end != '\0') {
    *why = "seed must be an unsigned integer";
    return false;
  }
  c->seed = v;
  return true;
}

// The match is exact and in lower case. beta may be given with either psf, since CheckConfig looks
// at its range for moffat alone.
bool ParsePsf(Config *c, const std::string &value, std::string *why) {
  if (value == "gaussian") {
    c->psf = Psf::kGaussian;
  } else if (value == "moffat") {
    c->psf = Psf::kMoffat;
  } else {
    *why = "psf is gaussian or moffat";
    return false;
  }
  return true;
}

bool ParseDrift(Config *c, const std::string &value, std::string *why) {
  std::vector<std::string> w = Words(value);
  // Both parts are read into locals and stored together at the end, so a bad second number does
  // not leave half a drift behind. With one number dy stays 0, even if an earlier drift line had
  // set it.
  double dx = 0, dy = 0;
  if (w.empty() || w.size() > 2 || !ParseDouble(w[0], &dx) || (w.size() == 2 && !ParseDouble(w[1], &dy))) {
    *why = "drift is DX or DX DY";
    return false;
  }
  c->driftX = dx;
  c->driftY = dy;
  return true;
}

// ra: hours:minutes[:seconds] (sexagesimal, below 24 h) or degrees.
bool ParseRa(Config *c, const std::string &value, std::string *why) {
  double d = 0;
  // The colon alone picks the unit: "5:35" is hours and minutes, while "5.58" is degrees.
  if (value.find(':') != std::string::npos) {
    if (!ParseSexagesimal(value, false, &d) || d >= 24) {
      *why = "ra '" + value + "' is not hours:minutes[:seconds] below 24h";
      return false;
    }
    // An hour of right ascension is 15 degrees: 05:35:17 is 5.588056 h, hence 83.820833 degrees.
    // As the hours are below 24, the result is below 360 and needs no folding.
    c->ra = d * 15.0;
  } else {
    if (!Number(value, &d, why)) return false;
    if (d < -360 || d > 720) {
      *why = "ra must lie in 0..360 degrees";
      return false;
    }
    // fmod keeps the sign of its argument, so 720 is added first to make it positive over the
    // whole accepted range. -10 becomes 710 and then 350; 360 becomes 1080 and then 0.
    c->ra = std::fmod(d + 720.0, 360.0);
  }
  // Lets ParseConfig tell ra = 0, a valid pointing, from no ra at all. ParseDec does the same with
  // decGiven.
  c->raGiven = true;
  return true;
}

// dec: [+-]degrees:arcminutes[:arcseconds] or degrees.
bool ParseDec(Config *c, const std::string &value, std::string *why) {
  double d = 0;
  if (value.find(':') != std::string::npos) {
    // The bound is on the whole value and not on the degrees part: "90:00" is accepted, "90:00:01"
    // is not.
    if (!ParseSexagesimal(value, true, &d) || d < -90 || d > 90) {
      *why = "dec '" + value + "' is not [+-]degrees:arcminutes[:arcseconds] within 90";
      return false;
    }
  } else {
    if (!Number(value, &d, why)) return false;
    if (d < -90 || d > 90) {
      *why = "dec must lie in -90..90 degrees";
      return false;
    }
  }
  c->dec = d;
  c->decGiven = true;
  return true;
}

// Takes the path as it stands. Whether it can be read is asked later by CheckCatalog, so a sky
// file can be parsed on a host without the catalogue.
bool ParseCatalog(Config *c, const std::string &value, std::string *why) {
  if (value.empty()) {
    *why = "catalog needs a path";
    return false;
  }
  c->catalog = value;
  return true;
}

// It stands for "no range" and not for a range of 0..0: in the rows that use it SetKey does not
// look at lo and hi.
constexpr double kAny = 0;  // lo and hi of a row without a range

const SkyKey kSkyKeys[] = {
    {"seed", "1", Type::kText, kAny, kAny, nullptr, nullptr, ParseSeed, "field and noise seed (unsigned 64-bit)\n"},
    {"stars", "400", Type::kCount, 0, 100000, nullptr,
     [](Config *c, double v) {
       // SetKey has already held the count to 0..100000, so the conversion to int cannot overflow.
       c->stars = static_cast<int>(v);
       // Set even for "stars = 0" or a number equal to the default. ParseConfig reads it to decide
       // whether star lines or a real sky turn the random field off.
       c->starsGiven = true;
     },
     nullptr, "random field stars (default 0 once a star line is given)\n"},
    {"mag_min", "3.5", Type::kNumber, kAny, kAny, nullptr, [](Config *c, double v) { c->magMin = v; }, nullptr,
     "brightest field magnitude\n"},
    {"mag_max", "12", Type::kNumber, kAny, kAny, nullptr, [](Config *c, double v) { c->magMax = v; }, nullptr,
     "faintest field magnitude\n"},
    {"zero_point", "17", Type::kNumber, kAny, kAny, nullptr, [](Config *c, double v) { c->zeroPoint = v; }, nullptr,
     "magnitude that gives 1 ADU per second\n"},
    {"count_slope", "0.3", Type::kNumber, kAny, kAny, nullptr, [](Config *c, double v) { c->countSlope = v; }, nullptr,
     "field counts grow as 10^(count_slope * mag)\n"},
    {"fwhm", "2.5", Type::kNumber, kAny, kAny, nullptr, [](Config *c, double v) { c->fwhm = v; }, nullptr,
     "full width at half maximum, pixels\n"},
    {"psf", "gaussian", Type::kText, kAny, kAny, nullptr, nullptr, ParsePsf, "gaussian or moffat\n"},
    {"beta", "3", Type::kNumber, kAny, kAny, nullptr, [](Config *c, double v) { c->beta = v; }, nullptr,
     "Moffat exponent (above 1)\n"},
    {"sky", "300", Type::kNumber, kAny, kAny, nullptr, [](Config *c, double v) { c->sky = v; }, nullptr,
     "sky level, ADU per second per pixel\n"},
    {"gradient", "0.15", Type::kNumber, kAny, kAny, nullptr, [](Config *c, double v) { c->gradient = v; }, nullptr,
     "right edge minus left edge, as a fraction of the sky\n"},
    {"gradient_y", "0", Type::kNumber, kAny, kAny, nullptr, [](Config *c, double v) { c->gradientY = v; }, nullptr,
     "bottom edge minus top edge, likewise\n"},
    {"bias", "100", Type::kNumber, kAny, kAny, nullptr, [](Config *c, double v) { c->bias = v; }, nullptr,
     "ADU added to every pixel\n"},
    {"read_noise", "4.5", Type::kNumber, kAny, kAny, nullptr, [](Config *c, double v) { c->readNoise = v; }, nullptr,
     "ADU rms\n"},
    {"gain", "1", Type::kNumber, kAny, kAny, nullptr, [](Config *c, double v) { c->gain = v; }, nullptr,
     "electrons per ADU (shot noise is counted in electrons)\n"},
    {"drift", "0 0", Type::kText, kAny, kAny, nullptr, nullptr, ParseDrift, "pixels per capture, x [y]\n"},
    {"hot_pixels", "16", Type::kCount, 0, 100000, nullptr,
     [](Config *c, double v) { c->hotPixels = static_cast<int>(v); }, nullptr, "pixels with a high dark current\n"},
    {"realtime", "0", Type::kFlag, kAny, kAny, nullptr, [](Config *c, double v) { c->realtime = v != 0; }, nullptr,
     "1: a single capture takes at least its exposure\n"},
    {"stream_frames", "0", Type::kFlag, kAny, kAny, nullptr, [](Config *c, double v) { c->streamFrames = v != 0; },
     nullptr,
     "1: the streaming form writes each frame to\n"
     "ROOT/var/morlith/stream/latest.bin\n"},
    {"star", "X Y FLUX", Type::kLine, kAny, kAny, nullptr, nullptr, nullptr,
     "an explicit star: frame column and row (a pixel's\n"
     "centre has integer coordinates), ADU per second\n"},
    {"ra", "83.8", Type::kText, kAny, kAny, nullptr, nullptr, ParseRa,
     "a real sky: where the optical axis (the frame\n"},
    {"dec", "-5.4", Type::kText, kAny, kAny, nullptr, nullptr, ParseDec,
     "centre, 639.5 479.5) points, degrees; both or none\n"},
    {"roll", "0", Type::kNumber, -360, 720, "roll must lie in 0..360 degrees",
     [](Config *c, double v) { c->roll = std::fmod(v + 720.0, 360.0); }, nullptr,
     "position angle of the frame's up direction (row 0),\n"
     "north through east, degrees\n"},
    {"scale", "20", Type::kNumber, 0.5, 600, "scale must lie in 0.5..600 arcseconds per pixel",
     [](Config *c, double v) { c->scale = v; }, nullptr, "arcseconds per pixel\n"},
    {"catalog", "PATH", Type::kText, kAny, kAny, nullptr, nullptr, ParseCatalog,
     "index file, or a directory of them (the one with\n"
     "the most stars is used); default the installed\n"
     "Tycho-2 index 4107, else 4110\n"},
    {"mirror", "0", Type::kFlag, kAny, kAny, nullptr, [](Config *c, double v) { c->mirror = v != 0; }, nullptr,
     "1: the frame is mirrored left to right\n"},
    {"mount", "1", Type::kFlag, kAny, kAny, nullptr, [](Config *c, double v) { c->mount.on = v != 0; }, nullptr,
     "the camera rides a German equatorial mount that\n"
     "tracks at the sidereal rate; the pointing comes from\n"
     "the mount, so ra, dec and roll are not given\n",
     "A mount sky (see mount.h for the mount itself and its commands):\n"},
    {"site_lat", "45", Type::kNumber, -89, 89, "site_lat must lie in -89..89 degrees",
     [](Config *c, double v) {
       c->mount.siteLat = v;
       // Latitude 0 is a real site, so the value cannot show whether the key was there.
       // CheckConfig needs this flag to insist on the site when the mount is on.
       c->mount.latGiven = true;
     },
     nullptr,
     "site latitude, degrees, north positive (-89..89;\n"
     "required with mount = 1)\n"},
    {"site_lon", "7.5", Type::kNumber, -180, 360, "site_lon must lie in -180..360 degrees",
     [](Config *c, double v) {
       c->mount.siteLon = v;
       c->mount.lonGiven = true;
     },
     nullptr,
     "site longitude, degrees, east positive (-180..360;\n"
     "required with mount = 1)\n"},
    {"axis_alt_error", "0", Type::kNumber, -600, 600, "axis_alt_error must lie in -600..600 arcminutes",
     [](Config *c, double v) { c->mount.axisAltError = v; }, nullptr,
     "axis altitude minus the pole's, arcminutes (-600..600)\n"},
    {"axis_az_error", "0", Type::kNumber, -600, 600, "axis_az_error must lie in -600..600 arcminutes",
     [](Config *c, double v) { c->mount.axisAzError = v; }, nullptr,
     "axis azimuth minus the pole's, arcminutes of\n"
     "azimuth (-600..600)\n"},
    {"mount_ha", "0", Type::kNumber, -360, 360, "mount_ha must lie in -360..360 degrees",
     [](Config *c, double v) { c->mount.ha = v; }, nullptr,
     "hour angle about the mount's axis at the board's\n"
     "start, degrees, positive west (-360..360)\n"},
    {"mount_dec", "0", Type::kNumber, -90, 90, "mount_dec must lie in -90..90 degrees",
     [](Config *c, double v) { c->mount.dec = v; }, nullptr, "declination in the mount's frame, degrees (-90..90)\n"},
    {"camera_roll", "0", Type::kNumber, -360, 720, "camera_roll must lie in 0..360 degrees",
     [](Config *c, double v) { c->mount.cameraRoll = v; }, nullptr,
     "the camera's turn about its optical axis, degrees\n"
     "(at 0 the frame's up points towards the mount's\n"
     "pole; positive turns it as the position angle runs,\n"
     "north through east)\n"},
    {"refraction", "0", Type::kFlag, kAny, kAny, nullptr, [](Config *c, double v) { c->mount.refraction = v != 0; },
     nullptr, "1: stars are drawn at their refracted place\n"},
    {"pressure", "1010", Type::kNumber, 0, 1200, "pressure must lie in 0..1200 hPa",
     [](Config *c, double v) { c->mount.pressure = v; }, nullptr, "hPa (0..1200), with refraction\n"},
    {"temperature", "10", Type::kNumber, -100, 100, "temperature must lie in -100..100 degrees C",
     [](Config *c, double v) { c->mount.temperature = v; }, nullptr, "degrees C (-100..100), with refraction\n"},
    {"time_offset", "0", Type::kNumber, -3.2e9, 3.2e9, "time_offset must lie within +-3.2e9 seconds",
     [](Config *c, double v) { c->mount.timeOffset = v; }, nullptr,
     "seconds added to the host's UTC to give the sky's\n"
     "time (within +-3.2e9)\n"},
};

// The sky file's notes beside the keys (in the documentation after them).
const char kSkyFileNotes[] =
    "The mount keys other than mount itself need mount = 1. A bad value, a key\n"
    "that does not go with the others, or a catalogue that cannot be read is\n"
    "refused with the line at fault.\n"
    "ra and dec may also be written sexagesimally: ra as hours:minutes[:seconds]\n"
    "(05:35:17 or 05:35:17.25) and dec as degrees:arcminutes[:arcseconds]\n"
    "(-05:23:28); a plain number is degrees for both.\n"
    "A real sky takes its stars from the catalogue (query-starkd, once per\n"
    "pointing, cached in ROOT/var/morlith/catalog/), projects them with a\n"
    "gnomonic projection (not mirrored: at roll 0 north is up and east to the\n"
    "left, as the sky looks from below) and draws them with the flux of their\n"
    "MAG_VT magnitude through zero_point; random field stars are then off\n"
    "unless \"stars\" is given.\n"
    "Field stars are placed from the seed over the whole frame and wrap round\n"
    "its edges as they drift; explicit stars drift without wrapping and are\n"
    "left out (of frame and truth) once wholly outside.\n";

// Finds the row by name and applies the value. A value that is refused does not reach `set`, so
// the field keeps its former content. A key given twice is set twice and the later line wins.
bool SetKey(Config *cfg, const std::string &key, const std::string &value, std::string *why) {
  for (const SkyKey &k : kSkyKeys) {
    // A star line is handled by ParseConfig before it gets here. What still arrives under that
    // name, such as "star=3" written without blanks, skips its row and ends as an unknown key.
    if (key != k.name || k.type == Type::kLine) continue;
    double d = 0;
    long n = 0;
    switch (k.type) {
      case Type::kNumber:
        if (!Number(value, &d, why)) return false;
        // A row without `range` takes any finite number here. Its limits, if it has some, are in
        // CheckConfig, which runs after the last line and can compare it with other keys.
        if (k.range != nullptr && (d < k.lo || d > k.hi)) {
          *why = k.range;
          return false;
        }
        break;
      case Type::kCount:
        if (!ParseInt(value, static_cast<long>(k.lo), static_cast<long>(k.hi), &n)) {
          *why = "expected a count from " + std::to_string(static_cast<long>(k.lo)) + " to " +
                 std::to_string(static_cast<long>(k.hi));
          return false;
        }
        // `set` has one signature for numbers, counts and flags, so whole numbers travel as
        // doubles. Up to 100000, the largest count in the table, that is exact.
        d = static_cast<double>(n);
        break;
      case Type::kFlag:
        if (!ParseInt(value, 0, 1, &n)) {
          *why = "expected 0 or 1";
          return false;
        }
        d = static_cast<double>(n);
        break;
      case Type::kText:
        // A text row stores its own result and gives its own reason, so it returns here and does
        // not go through `set`.
        return k.parse(cfg, value, why);
      case Type::kLine:
        break;
    }
    k.set(cfg, d);
    return true;
  }
  *why = "unknown key '" + key + "'";
  return false;
}

// "line N: " for the line a key was given on, "" when it was not given.
std::string LineOf(const Config &c, const char *key) {
  // find is used because operator[] would add the key, which a const map does not allow and which
  // would make an absent key look given.
  auto it = c.keyLines.find(key);
  return it == c.keyLines.end() ? "" : "line " + std::to_string(it->second) + ": ";
}

// The checks of values against each other, each with the line of the key
// at fault where it was given.
std::string CheckConfig(const Config &c) {
  // Returns the first fault found, or "" when there is none; the order of the tests decides which
  // one the user sees. Values left at their defaults are checked as well, and their messages then
  // carry no line number.
  if (!(c.fwhm > 0.1 && c.fwhm <= 50)) return LineOf(c, "fwhm") + "fwhm must lie in 0.1..50";
  if (c.psf == Psf::kMoffat && !(c.beta > 1.0 && c.beta <= 50))
    return LineOf(c, "beta") + "beta must lie above 1 (and at most 50)";
  if (c.magMin > c.magMax) return LineOf(c, "mag_min") + "mag_min is above mag_max";
  // With mag_min at or below mag_max from the test before, one bound on each is enough to hold
  // both within -10..40.
  if (c.magMin < -10) return LineOf(c, "mag_min") + "magnitudes must lie in -10..40";
  if (c.magMax > 40) return LineOf(c, "mag_max") + "magnitudes must lie in -10..40";
  if (std::fabs(c.countSlope) > 2) return LineOf(c, "count_slope") + "count_slope must lie in -2..2";
  if (c.sky < 0) return LineOf(c, "sky") + "sky must not be negative";
  if (c.bias < 0 || c.bias > kMaxAdu) return LineOf(c, "bias") + "bias must lie in 0..4095";
  if (c.readNoise < 0 || c.readNoise > 1000) return LineOf(c, "read_noise") + "read_noise must lie in 0..1000";
  if (!(c.gain > 0.001 && c.gain <= 1000)) return LineOf(c, "gain") + "gain must lie in 0.001..1000";
  if (std::fabs(c.gradient) > 2) return LineOf(c, "gradient") + "gradients must lie in -2..2";
  if (std::fabs(c.gradientY) > 2) return LineOf(c, "gradient_y") + "gradients must lie in -2..2";
  if (std::fabs(c.driftX) > 1000 || std::fabs(c.driftY) > 1000)
    return LineOf(c, "drift") + "drift must lie in -1000..1000";
  static const char *const kMountKeys[] = {"site_lat", "site_lon",    "axis_alt_error", "axis_az_error",
                                           "mount_ha", "mount_dec",   "camera_roll",    "refraction",
                                           "pressure", "temperature", "time_offset"};
  // The keys are looked up in keyLines and not by value, so a mount key is refused even when it
  // repeats its default. "mount = 0" counts as no mount.
  if (!c.mount.on) {
    // Mount keys would be ignored without a mount: a mistake in the file.
    for (const char *k : kMountKeys)
      if (c.keyLines.count(k) != 0) return LineOf(c, k) + k + " needs mount = 1";
    return "";
  }
  // Checked by presence too: "roll = 0" is refused although it changes nothing. scale, mirror and
  // catalog stay allowed, since they describe the camera and the star source and not the pointing.
  for (const char *k : {"ra", "dec", "roll"})
    if (c.keyLines.count(k) != 0)
      return LineOf(c, k) + k + " is not given with mount = 1 (the mount points the camera)";
  if (!c.mount.latGiven || !c.mount.lonGiven)
    return LineOf(c, "mount") + "mount = 1 needs the site: site_lat and site_lon";
  // The axis stays below the zenith, where its azimuth keeps a meaning.
  const double axisAlt = std::fabs(c.mount.siteLat) + c.mount.axisAltError / 60.0;
  // The absolute latitude is the altitude of the pole that is above the horizon, north or south.
  // Latitude 89 with an error of 30 arcminutes gives 89.5 and passes; 31 gives 89.517 and is
  // refused. site_lat alone stops at 89, so it takes a positive axis_alt_error to get here.
  if (axisAlt > 89.5)
    return LineOf(c, "axis_alt_error") + "the axis would stand at " + std::to_string(axisAlt) +
           " degrees of altitude: keep |site_lat| + axis_alt_error within 89.5 degrees";
  return "";
}

}  // namespace

// Walks the table once and puts the notes after it. Changing a row's texts, or the order of the
// rows, changes this output, and the comment in sky.h has to follow.
std::string SkyFileHelp() {
  std::string text =
      "Sky file (ROOT/home/root/sky.conf; every line optional, '#' starts a\n"
      "comment):\n";
  // The column where the descriptions start. The key part is padded to the same width, so "  seed
  // = 1", 10 characters, gets 15 blanks.
  const std::string indent(25, ' ');
  for (const SkyKey &k : kSkyKeys) {
    if (k.heading != nullptr) text += k.heading;
    std::string left = std::string("  ") + k.name + (k.type == Type::kLine ? " " : " = ") + k.shown;
    // resize also cuts: a key and its shown value that together need more than 25 characters would
    // lose their end, so a new row must fit.
    left.resize(indent.size(), ' ');
    // Copies the text line by line, each with its '\n'. The first line gets the key in front, the
    // following ones the blank indent.
    for (const char *line = k.doc; *line != '\0';) {
      const char *end = std::strchr(line, '\n');
      text += (line == k.doc ? left : indent) + std::string(line, end + 1);
      line = end + 1;
    }
  }
  return text + kSkyFileNotes;
}

// --- Sky file ----------------------------------------------------------------

bool ParseConfig(const std::string &text, Config *cfg, std::string *error) {
  std::istringstream in(text);
  std::string raw;
  int lineNo = 0;
  bool sawStarLine = false;
  while (std::getline(in, raw)) {
    lineNo++;
    // '#' cuts the line wherever it stands, so a value, even a catalogue path, cannot contain one.
    // Without a '#', find gives npos and substr keeps the whole line.
    std::string line = Trim(raw.substr(0, raw.find('#')));
    if (line.empty()) continue;
    std::string why;
    std::vector<std::string> w = Words(line);
    if (w[0] == "star") {
      Star s;
      // The word count is tested first, so w[1] to w[3] exist when they are read. The position may
      // lie well outside the frame, as a drift can bring the star in later.
      if (w.size() != 4 || !ParseDouble(w[1], &s.x) || !ParseDouble(w[2], &s.y) || !ParseDouble(w[3], &s.flux) ||
          s.flux < 0 || std::fabs(s.x) > 1e6 || std::fabs(s.y) > 1e6) {
        *error = "line " + std::to_string(lineNo) + ": expected 'star X Y FLUX' with FLUX >= 0";
        return false;
      }
      // Star lines add up, unlike keys, where the last one counts. They are also added to stars
      // already in *cfg.
      cfg->explicitStars.push_back(s);
      sawStarLine = true;
      continue;
    }
    // The first '=' splits the line, so a catalogue path may hold further ones. Blanks round it
    // are optional.
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      *error = "line " + std::to_string(lineNo) + ": expected 'key = value' or 'star X Y FLUX'";
      return false;
    }
    std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    // Stops at the first bad line. What earlier lines set stays in *cfg, so after a failure the
    // caller should not use it as a whole configuration.
    if (!SetKey(cfg, key, value, &why)) {
      *error = "line " + std::to_string(lineNo) + ": " + why;
      return false;
    }
    // Noted after the key was accepted. A repeated key moves to its later line, the one whose
    // value holds, and the messages of CheckConfig point there.
    cfg->keyLines[key] = lineNo;
  }
  // A file that lists its stars means those stars, unless it asks for a
  // random field as well.
  if (sawStarLine && !cfg->starsGiven) cfg->stars = 0;
  // With a mount this test is left out, because there neither key may be given and CheckConfig
  // names the line of the one that was.
  if (!cfg->mount.on && cfg->raGiven != cfg->decGiven) {
    *error = "ra and dec go together: give both for a real sky, or neither";
    return false;
  }
  // A mount sky is a real sky whose pointing comes from the mount.
  cfg->realSky = (cfg->raGiven && cfg->decGiven) || cfg->mount.on;
  // A real sky is the catalogue's, unless random stars are asked for too.
  if (cfg->realSky && !cfg->starsGiven) cfg->stars = 0;
  // Runs after the last line, so the order of the keys in the file is free: site_lat may come
  // before mount = 1.
  std::string bad = CheckConfig(*cfg);
  if (!bad.empty()) {
    *error = bad;
    return false;
  }
  return true;
}

// The lenient reader: a missing file is a success and leaves *cfg as the caller passed it.
// CheckSkyFile is the strict one, and looks at the catalogue as well.
bool LoadConfig(const std::string &path, Config *cfg, std::string *error) {
  struct stat st;
  // Just ENOENT counts as missing. Another failure, such as a directory that may not be searched,
  // goes on to the open below and is reported there.
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return true;  // no sky file: the default field
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  std::stringstream ss;
  // For an empty file this sets the fail bit of ss, as nothing was inserted, but str() still gives
  // an empty text, which parses as the defaults.
  ss << in.rdbuf();
  if (!ParseConfig(ss.str(), cfg, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

// Needs realSky, so it is meant to follow ParseConfig. It tests that a readable regular file is
// there and does not look inside; the stars are read by LoadCatalogStars.
bool CheckCatalog(const Config &cfg, std::string *error) {
  if (!cfg.realSky) return true;
  const std::string catalog = CatalogPath(cfg);
  struct stat st;
  // CatalogPath has already turned a directory into one of its index files, or into "" when it
  // holds none, so an empty path is tested before the calls that need a name.
  if (!catalog.empty() && access(catalog.c_str(), R_OK) == 0 && stat(catalog.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    return true;
  // Two cases with different remedies: no catalog key, so the installed default is missing, or a
  // path from the file, where LineOf can point at its line.
  if (cfg.catalog.empty()) {
    *error = "no star catalogue for a real sky: " + catalog +
             " is not installed (astrometry-data-tycho2-07-littleendian or -10-19; scripts/deps host)";
  } else {
    *error = LineOf(cfg, "catalog") + "no star catalogue: " +
             (catalog.empty() ? cfg.catalog + " holds no index file" : catalog + " cannot be read");
  }
  return false;
}

bool CheckSkyFile(const std::string &path, Config *cfg, std::string *error) {
  struct stat st;
  // Unlike LoadConfig, a missing file is an error here, reported with the system's own reason.
  if (stat(path.c_str(), &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  // An empty text parses as all defaults, so a path that is not a regular file is refused by its
  // kind and not left to what reading it might give.
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot read it";
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string why;
  // The order matters: ParseConfig sets realSky and keyLines, which CheckCatalog reads, and a
  // parse failure skips the catalogue. Both write to why, which gets the path in front once.
  if (!ParseConfig(ss.str(), cfg, &why) || !CheckCatalog(*cfg, &why)) {
    *error = path + ": " + why;
    return false;
  }
  return true;
}

}  // namespace sky
