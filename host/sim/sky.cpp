// sky.cpp - synthetic sky frames and the stand-in capture program's workings.
#include "sky.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "astro.h"
#include "auxdefs.h"
#include "auxwire.h"
#include "mount.h"

namespace sky {

namespace {

// The frame size is held as signed int because star windows and wrapped positions go below zero
// and are compared with it; an unsigned size would turn -3 into a huge number.
constexpr int kW = static_cast<int>(AIS_FRAME_W);
constexpr int kH = static_cast<int>(AIS_FRAME_H);
constexpr double kPi = 3.14159265358979323846;

// --- Random numbers: splitmix64 to seed, xoshiro256** to draw ---------------

uint64_t SplitMix(uint64_t *state) {
  // The state only steps by a constant, and the mixing works on a copy, so distinct states give
  // distinct results and the caller's state can be stepped again for the next word.
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Draws come in a fixed sequence from the four state words, so an extra draw anywhere shifts all
// later values of that stream, but leaves the other streams alone.
class Rng {
 public:
  // One independent stream per (seed, purpose, number).
  Rng(uint64_t seed, uint64_t purpose, uint64_t number) {
    // The seed is mixed once by itself, and the small purpose and number values are multiplied by
    // large odd constants to spread them over the 64 bits, so neighbouring seeds or captures do
    // not give related streams.
    uint64_t sm = seed;
    uint64_t mix = SplitMix(&sm) ^ (purpose * 0xD1B54A32D192ED03ull) ^ (number * 0xABC98388FB8FAC03ull);
    // The generator would stay at zero for ever from an all-zero state. SplitMix turns four
    // distinct states into four distinct words here, so at most one of them can be zero.
    for (uint64_t &w : s_) w = SplitMix(&mix);
  }
  uint64_t Next() {
    // The result is taken from the state before it is stepped, and t must be saved before s_[1]
    // changes below. The order of the XORs is part of the algorithm; swapping two gives another
    // sequence.
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, 1).
  double Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
  // Standard normal, Box-Muller; both values of a pair are used.
  double Normal() {
    // The spare outlives the call, so the shot noise and the read noise of neighbouring pixels may
    // share one pair. Dropping it would change every later value of the stream.
    if (haveSpare_) {
      haveSpare_ = false;
      return spare_;
    }
    double u1 = 1.0 - Uniform();  // (0, 1]: the logarithm stays finite
    double u2 = Uniform();
    double r = std::sqrt(-2.0 * std::log(u1));
    spare_ = r * std::sin(2.0 * kPi * u2);
    haveSpare_ = true;
    return r * std::cos(2.0 * kPi * u2);
  }
  // Poisson counts of mean lambda: exact (Knuth's product of uniforms) for
  // small means, where the distribution is skewed; the normal approximation
  // with a continuity correction above, where its skew (1/sqrt(lambda)) is
  // small against the read noise that follows.
  double Poisson(double lambda) {
    // The negated test also turns a NaN mean into 0. No number is drawn in this case.
    if (!(lambda > 0)) return 0;
    if (lambda < 30.0) {
      // Example for lambda 2: the limit is 0.135, and uniforms 0.6, 0.5, 0.4 give products 0.6,
      // 0.3, 0.12, so the count is 2. Below 30 the limit stays above 9e-14, far from underflow.
      const double limit = std::exp(-lambda);
      double prod = Uniform();
      int k = 0;
      while (prod > limit) {
        k++;
        prod *= Uniform();
      }
      return k;
    }
    // Example: lambda 100 with a normal draw of 1.23 gives floor(100 + 12.3 + 0.5) = 112. A far
    // negative draw could fall below zero, which no count can, hence the clamp.
    double v = std::floor(lambda + std::sqrt(lambda) * Normal() + 0.5);
    return v < 0 ? 0 : v;
  }
  // The shift leaves 31 bits, so the remainder fits an int. n must be positive, as 0 would divide
  // by zero.
  int Below(int n) { return static_cast<int>((Next() >> 33) % static_cast<uint64_t>(n)); }

 private:
  // k must lie in 1..63: at 0 the right shift would be by 64 bits, which is undefined.
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
  double spare_ = 0;
  bool haveSpare_ = false;
};

// These numbers go into the seeding, so changing one changes what a given seed draws. Live frames
// have their own number so that live frame 5 does not carry the noise of capture 5.
enum : uint64_t { kStreamField = 1, kStreamHot = 2, kStreamNoise = 3, kStreamLive = 4 };

// --- Sky file ----------------------------------------------------------------

std::string Trim(const std::string &s) {
  // The carriage return is in the set so that files with CRLF line ends parse; a line of blanks
  // alone comes back empty.
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// The whole text must be a finite number: "12abc" leaves *end on a letter, and "inf" or "nan",
// which strtod accepts, fail isfinite. *out is written only on success.
bool ParseDouble(const std::string &s, double *out) {
  if (s.empty()) return false;
  char *end = nullptr;
  // strtod reports a range error only through errno and does not clear it on success, so an old
  // value must be wiped first.
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// Base 10 is fixed, so "010" is ten and "0x10" is refused. As in ParseDouble, *out keeps its value
// on failure.
bool ParseInt(const std::string &s, long lo, long hi, long *out) {
  if (s.empty()) return false;
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// "H:M[:S]" or "[+-]D:M[:S]": the whole part, then minutes and seconds of
// it (each below 60, seconds with an optional fraction). Returns the value
// in the whole part's unit, the sign taken from the text (so "-00:30" is
// -0.5); false when the text is not of that form.
bool ParseSexagesimal(const std::string &s, bool allowSign, double *out) {
  // Example: "-12:30:36" splits into 12, 30 and 36, sums to 12 + 30/60 + 36/3600 = 12.51, and the
  // sign is put on last, giving -12.51.
  size_t at = 0;
  bool negative = false;
  if (allowSign && !s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    at = 1;
  }
  std::vector<std::string> parts;
  // After the loop, at stands past the last colon, so the push below takes the rest. A trailing
  // colon, as in "5:", yields an empty part, which is refused further down.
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
    if (p.empty() || p.find_first_not_of("0123456789.") != std::string::npos ||
        (dot != std::string::npos &&
         (!last || p.find('.', dot + 1) != std::string::npos || dot == 0 || dot + 1 == p.size())))
      return false;
    double v = std::strtod(p.c_str(), nullptr);
    // The first part has no upper limit here; the caller checks the range of the whole value.
    if (i > 0 && v >= 60) return false;
    value += v / unit;
    unit *= 60;
  }
  *out = negative ? -value : value;
  return true;
}

std::vector<std::string> Words(const std::string &s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  std::string word;
  while (in >> word) w.push_back(word);
  return w;
}

// Applies one key and checks its value by itself; rules that join several values wait for
// CheckConfig, since keys may come in any order. The text in *why has no line number, as
// ParseConfig puts it in front. A key given twice keeps the later value.
bool SetKey(Config *cfg, const std::string &key, const std::string &value, std::string *why) {
  double d = 0;
  long n = 0;
  auto number = [&](double *field) {
    if (!ParseDouble(value, &d)) {
      *why = "'" + value + "' is not a number";
      return false;
    }
    *field = d;
    return true;
  };
  auto flag = [&](bool *field) {
    if (!ParseInt(value, 0, 1, &n)) {
      *why = "expected 0 or 1";
      return false;
    }
    *field = n == 1;
    return true;
  };
  if (key == "seed") {
    char *end = nullptr;
    errno = 0;
    // Base 0 lets the seed be written in hexadecimal with 0x; a leading 0 makes it octal.
    unsigned long long v = std::strtoull(value.c_str(), &end, 0);
    // strtoull accepts "-1" and wraps it to the largest value without an error, so the minus sign
    // has to be refused by hand.
    if (value.empty() || value[0] == '-' || errno != 0 || *end != '\0') {
      *why = "seed must be an unsigned integer";
      return false;
    }
    cfg->seed = v;
    return true;
  }
  if (key == "stars" || key == "hot_pixels") {
    if (!ParseInt(value, 0, 100000, &n)) {
      *why = "expected a count from 0 to 100000";
      return false;
    }
    if (key == "stars") {
      cfg->stars = static_cast<int>(n);
      // ParseConfig sets the count to 0 for listed stars or a real sky, unless this flag shows
      // that random stars were asked for.
      cfg->starsGiven = true;
    } else {
      cfg->hotPixels = static_cast<int>(n);
    }
    return true;
  }
  if (key == "psf") {
    if (value == "gaussian") {
      cfg->psf = Psf::kGaussian;
    } else if (value == "moffat") {
      cfg->psf = Psf::kMoffat;
    } else {
      *why = "psf is gaussian or moffat";
      return false;
    }
    return true;
  }
  if (key == "drift") {
    std::vector<std::string> w = Words(value);
    // With one number dy stays 0 and the drift runs along x only.
    double dx = 0, dy = 0;
    if (w.empty() || w.size() > 2 || !ParseDouble(w[0], &dx) || (w.size() == 2 && !ParseDouble(w[1], &dy))) {
      *why = "drift is DX or DX DY";
      return false;
    }
    cfg->driftX = dx;
    cfg->driftY = dy;
    return true;
  }
  // This has to come before the plain-number branch for the same keys, because ParseDouble refuses
  // a colon.
  if ((key == "ra" || key == "dec") && value.find(':') != std::string::npos) {
    // Sexagesimal: ra in hours, dec in degrees.
    if (key == "ra") {
      if (!ParseSexagesimal(value, false, &d) || d >= 24) {
        *why = "ra '" + value + "' is not hours:minutes[:seconds] below 24h";
        return false;
      }
      // One hour of right ascension is 15 degrees: "6:30" parses to 6.5 and is stored as 97.5.
      cfg->ra = d * 15.0;
      cfg->raGiven = true;
    } else {
      if (!ParseSexagesimal(value, true, &d) || d < -90 || d > 90) {
        *why = "dec '" + value + "' is not [+-]degrees:arcminutes[:arcseconds] within 90";
        return false;
      }
      cfg->dec = d;
      cfg->decGiven = true;
    }
    return true;
  }
  if (key == "ra" || key == "dec" || key == "roll" || key == "scale") {
    // Passing &d makes the helper store d into itself, so the value is parsed but no field is
    // touched until its range is checked.
    if (!number(&d)) return false;
    if (key == "ra") {
      if (d < -360 || d > 720) {
        *why = "ra must lie in 0..360 degrees";
        return false;
      }
      // fmod keeps the sign of its argument, so 720 is added first to make it positive: -30
      // becomes 690 and then 330.
      cfg->ra = std::fmod(d + 720.0, 360.0);
      cfg->raGiven = true;
    } else if (key == "dec") {
      if (d < -90 || d > 90) {
        *why = "dec must lie in -90..90 degrees";
        return false;
      }
      cfg->dec = d;
      cfg->decGiven = true;
    } else if (key == "roll") {
      if (d < -360 || d > 720) {
        *why = "roll must lie in 0..360 degrees";
        return false;
      }
      cfg->roll = std::fmod(d + 720.0, 360.0);
    } else {
      // ProjectStar divides by the scale, so zero must never get through.
      if (!(d >= 0.5 && d <= 600)) {
        *why = "scale must lie in 0.5..600 arcseconds per pixel";
        return false;
      }
      cfg->scale = d;
    }
    return true;
  }
  if (key == "catalog") {
    if (value.empty()) {
      *why = "catalog needs a path";
      return false;
    }
    cfg->catalog = value;
    return true;
  }
  if (key == "mirror") return flag(&cfg->mirror);
  if (key == "mount") return flag(&cfg->mount.on);
  if (key == "refraction") return flag(&cfg->mount.refraction);
  // The mount's numbers, each with its range.
  struct {
    // The table is built anew on each call because its pointers lead into the cfg passed in. A new
    // row here also needs its name in kMountKeys of CheckConfig, or the key would be silently
    // ignored without a mount.
    const char *name;
    double *field;
    double lo, hi;
    const char *range;
  } mountNumbers[] = {
      {"site_lat", &cfg->mount.siteLat, -89, 89, "site_lat must lie in -89..89 degrees"},
      {"site_lon", &cfg->mount.siteLon, -180, 360, "site_lon must lie in -180..360 degrees"},
      {"axis_alt_error", &cfg->mount.axisAltError, -600, 600, "axis_alt_error must lie in -600..600 arcminutes"},
      {"axis_az_error", &cfg->mount.axisAzError, -600, 600, "axis_az_error must lie in -600..600 arcminutes"},
      {"mount_ha", &cfg->mount.ha, -360, 360, "mount_ha must lie in -360..360 degrees"},
      {"mount_dec", &cfg->mount.dec, -90, 90, "mount_dec must lie in -90..90 degrees"},
      {"camera_roll", &cfg->mount.cameraRoll, -360, 720, "camera_roll must lie in 0..360 degrees"},
      {"pressure", &cfg->mount.pressure, 0, 1200, "pressure must lie in 0..1200 hPa"},
      {"temperature", &cfg->mount.temperature, -100, 100, "temperature must lie in -100..100 degrees C"},
      {"time_offset", &cfg->mount.timeOffset, -3.2e9, 3.2e9, "time_offset must lie within +-3.2e9 seconds"},
  };
  for (auto &entry : mountNumbers) {
    if (key != entry.name) continue;
    if (!number(&d)) return false;
    // The range is tested on d before the field is written, so a refused value leaves the old one
    // in place.
    if (d < entry.lo || d > entry.hi) {
      *why = entry.range;
      return false;
    }
    *entry.field = d;
    // Zero is a valid latitude and longitude, so the value cannot tell whether the site was given;
    // CheckConfig relies on these flags.
    if (key == "site_lat") cfg->mount.latGiven = true;
    if (key == "site_lon") cfg->mount.lonGiven = true;
    return true;
  }
  if (key == "realtime") return flag(&cfg->realtime);
  if (key == "stream_frames") return flag(&cfg->streamFrames);
  struct {
    // Any finite number is taken here. Limits, such as those on gain and bias, are applied by
    // CheckConfig once the whole text is read.
    const char *name;
    double *field;
  } numbers[] = {
      {"mag_min", &cfg->magMin},
      {"mag_max", &cfg->magMax},
      {"zero_point", &cfg->zeroPoint},
      {"count_slope", &cfg->countSlope},
      {"fwhm", &cfg->fwhm},
      {"beta", &cfg->beta},
      {"sky", &cfg->sky},
      {"gradient", &cfg->gradient},
      {"gradient_y", &cfg->gradientY},
      {"bias", &cfg->bias},
      {"read_noise", &cfg->readNoise},
      {"gain", &cfg->gain},
  };
  for (auto &entry : numbers)
    if (key == entry.name) return number(entry.field);
  *why = "unknown key '" + key + "'";
  return false;
}

// "line N: " for the line a key was given on, "" when it was not given.
std::string LineOf(const Config &c, const char *key) {
  // keyLines holds the last line on which a key was accepted. A key left at its default has no
  // entry, so its message goes out without a line.
  auto it = c.keyLines.find(key);
  return it == c.keyLines.end() ? "" : "line " + std::to_string(it->second) + ": ";
}

// The checks of values against each other, each with the line of the key
// at fault where it was given.
std::string CheckConfig(const Config &c) {
  // Returns the first rule broken, or an empty string when the configuration holds together. The
  // negated form of a test refuses a NaN as well.
  if (!(c.fwhm > 0.1 && c.fwhm <= 50)) return LineOf(c, "fwhm") + "fwhm must lie in 0.1..50";
  // At beta 1 a Moffat profile has no finite total light: its norm would be 0 and PsfRadius would
  // divide by zero. A Gaussian ignores beta, so it is not checked there.
  if (c.psf == Psf::kMoffat && !(c.beta > 1.0 && c.beta <= 50))
    return LineOf(c, "beta") + "beta must lie above 1 (and at most 50)";
  // With the order of the two limits settled first, one test on each of them bounds both.
  if (c.magMin > c.magMax) return LineOf(c, "mag_min") + "mag_min is above mag_max";
  if (c.magMin < -10) return LineOf(c, "mag_min") + "magnitudes must lie in -10..40";
  if (c.magMax > 40) return LineOf(c, "mag_max") + "magnitudes must lie in -10..40";
  // With magnitudes up to 40 this keeps the exponents in MakeField within 80 either way, well
  // inside the range of a double.
  if (std::fabs(c.countSlope) > 2) return LineOf(c, "count_slope") + "count_slope must lie in -2..2";
  if (c.sky < 0) return LineOf(c, "sky") + "sky must not be negative";
  if (c.bias < 0 || c.bias > kMaxAdu) return LineOf(c, "bias") + "bias must lie in 0..4095";
  if (c.readNoise < 0 || c.readNoise > 1000) return LineOf(c, "read_noise") + "read_noise must lie in 0..1000";
  // RenderNoisy divides by the gain.
  if (!(c.gain > 0.001 && c.gain <= 1000)) return LineOf(c, "gain") + "gain must lie in 0.001..1000";
  if (std::fabs(c.gradient) > 2) return LineOf(c, "gradient") + "gradients must lie in -2..2";
  if (std::fabs(c.gradientY) > 2) return LineOf(c, "gradient_y") + "gradients must lie in -2..2";
  if (std::fabs(c.driftX) > 1000 || std::fabs(c.driftY) > 1000)
    return LineOf(c, "drift") + "drift must lie in -1000..1000";
  // This list must hold every key that needs a mount; it is what ties the mount table in SetKey to
  // the mount switch.
  static const char *const kMountKeys[] = {"site_lat", "site_lon",    "axis_alt_error", "axis_az_error",
                                           "mount_ha", "mount_dec",   "camera_roll",    "refraction",
                                           "pressure", "temperature", "time_offset"};
  if (!c.mount.on) {
    // Mount keys would be ignored without a mount: a mistake in the file.
    for (const char *k : kMountKeys)
      if (c.keyLines.count(k) != 0) return LineOf(c, k) + k + " needs mount = 1";
    return "";
  }
  for (const char *k : {"ra", "dec", "roll"})
    if (c.keyLines.count(k) != 0)
      return LineOf(c, k) + k + " is not given with mount = 1 (the mount points the camera)";
  if (!c.mount.latGiven || !c.mount.lonGiven)
    return LineOf(c, "mount") + "mount = 1 needs the site: site_lat and site_lon";
  // The axis stays below the zenith, where its azimuth keeps a meaning.
  const double axisAlt = std::fabs(c.mount.siteLat) + c.mount.axisAltError / 60.0;
  if (axisAlt > 89.5)
    return LineOf(c, "axis_alt_error") + "the axis would stand at " + std::to_string(axisAlt) +
           " degrees of altitude: keep |site_lat| + axis_alt_error within 89.5 degrees";
  return "";
}

// --- Point spread function ---------------------------------------------------

double Sigma(const Config &c) { return c.fwhm / (2.0 * std::sqrt(2.0 * std::log(2.0))); }
double MoffatAlpha(const Config &c) { return c.fwhm / (2.0 * std::sqrt(std::pow(2.0, 1.0 / c.beta) - 1.0)); }

// Half-width of the window that holds all but a negligible part of a star.
double PsfRadius(const Config &c) {
  // Five sigma leaves out less than a millionth of the light along each axis. The extra pixel
  // covers centres that lie off the pixel grid. With fwhm 3, sigma is 1.27 and the radius about
  // 7.4.
  if (c.psf == Psf::kGaussian) return 5.0 * Sigma(c) + 1.0;
  // Light outside radius r is (1 + r^2/alpha^2)^(1 - beta); keep 99.9 %.
  double a = MoffatAlpha(c);
  // This is that formula solved for the radius at which 0.001 is left outside. For beta 2.5,
  // 1000^(1/1.5) is 100, so r is sqrt(99), about 9.95 alpha.
  double r = a * std::sqrt(std::pow(1000.0, 1.0 / (c.beta - 1.0)) - 1.0);
  // A low beta has very wide wings: at 1.5 the radius would be about 1000 alpha. The cap bounds
  // the work per star, at the price of some light in the outer wings.
  return std::fmin(r, 60.0) + 1.0;
}

// Adds a star of `total` ADU centred on (xc, yc), integrated over each pixel.
void AddStar(const Config &c, double xc, double yc, double total, std::vector<double> *img) {
  const double radius = PsfRadius(c);
  int x0 = static_cast<int>(std::floor(xc - radius)), x1 = static_cast<int>(std::ceil(xc + radius));
  int y0 = static_cast<int>(std::floor(yc - radius)), y1 = static_cast<int>(std::ceil(yc + radius));
  // The window is cut at the frame's edge, so light beyond it is lost and not piled up on the
  // border. A star wholly off the frame leaves an empty window and returns below.
  if (x0 < 0) x0 = 0;
  if (y0 < 0) y0 = 0;
  if (x1 > kW - 1) x1 = kW - 1;
  if (y1 > kH - 1) y1 = kH - 1;
  if (x0 > x1 || y0 > y1) return;
  double *px = img->data();
  if (c.psf == Psf::kGaussian) {
    // Separable: the pixel's share is the product of two differences of erf.
    const double k = 1.0 / (Sigma(c) * std::sqrt(2.0));
    // The column and row shares are worked out once each, so a window of 15 x 15 pixels takes 30
    // shares and not 225. Pixel x covers x - 0.5 to x + 0.5, which makes whole coordinates pixel
    // centres.
    std::vector<double> fx(static_cast<size_t>(x1 - x0 + 1)), fy(static_cast<size_t>(y1 - y0 + 1));
    for (int x = x0; x <= x1; x++)
      fx[static_cast<size_t>(x - x0)] = 0.5 * (std::erf((x + 0.5 - xc) * k) - std::erf((x - 0.5 - xc) * k));
    for (int y = y0; y <= y1; y++)
      fy[static_cast<size_t>(y - y0)] = 0.5 * (std::erf((y + 0.5 - yc) * k) - std::erf((y - 0.5 - yc) * k));
    for (int y = y0; y <= y1; y++) {
      const double wy = total * fy[static_cast<size_t>(y - y0)];
      for (int x = x0; x <= x1; x++) px[y * kW + x] += wy * fx[static_cast<size_t>(x - x0)];
    }
    return;
  }
  // Moffat: not separable; the core is integrated on a 5 x 5 grid of
  // sub-pixels, the wings (where the profile is nearly flat over a pixel)
  // by their value at the pixel's centre.
  const double a2 = MoffatAlpha(c) * MoffatAlpha(c);
  // This factor makes the profile integrate to 1 over the plane, so that total stays the star's
  // light in ADU.
  const double norm = (c.beta - 1.0) / (kPi * a2);
  // The core is the disc within two fwhm of the centre, compared as a square to spare the root.
  const double core2 = 4.0 * c.fwhm * c.fwhm;
  for (int y = y0; y <= y1; y++) {
    for (int x = x0; x <= x1; x++) {
      const double dx = x - xc, dy = y - yc;
      double share = 0;
      if (dx * dx + dy * dy <= core2) {
        for (int sy = 0; sy < 5; sy++) {
          for (int sx = 0; sx < 5; sx++) {
            // For sx from 0 to 4 the offset from the pixel's centre is -0.4, -0.2, 0, 0.2 and 0.4.
            const double ux = dx + (sx + 0.5) / 5.0 - 0.5, uy = dy + (sy + 0.5) / 5.0 - 0.5;
            share += std::pow(1.0 + (ux * ux + uy * uy) / a2, -c.beta);
          }
        }
        // The mean of the 25 samples is the integral, as a pixel has an area of 1.
        share /= 25.0;
      } else {
        share = std::pow(1.0 + (dx * dx + dy * dy) / a2, -c.beta);
      }
      px[y * kW + x] += total * norm * share;
    }
  }
}

// Field stars wrap round the frame: [-0.5, n - 0.5).
double Wrap(double v, int n) {
  // Example with n = 100: 100.2 gives 100.7, then 0.7, then 0.2. For -0.7, fmod returns -0.2,
  // since it keeps the sign, so n is added to reach 99.8 and the result is 99.3.
  double w = std::fmod(v + 0.5, static_cast<double>(n));
  if (w < 0) w += n;
  return w - 0.5;
}

// --- Files ---------------------------------------------------------------------

bool MakeDirs(const std::string &dir) {
  // Creates each leading part in turn: "a/b" makes "a", then "a/b". Starting at 1 skips a leading
  // slash, which would otherwise ask for a directory with an empty name.
  for (size_t pos = 1; pos <= dir.size(); pos++) {
    if (pos == dir.size() || dir[pos] == '/') {
      std::string part = dir.substr(0, pos);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  // EEXIST is also what mkdir reports for a plain file of that name, so the end result is checked
  // to be a directory. An empty dir skips the loop and fails here.
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Digits4(int n) {
  char b[16];
  // Four digits are the least, not the most: 7 gives "0007" and 12345 gives "12345".
  snprintf(b, sizeof b, "%04d", n);
  return b;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Shared by the signal handler, which only sets it, and RunStream, which polls it through a
// pointer.
std::atomic<bool> gStop{false};
void OnStopSignal(int) { gStop.store(true); }

}  // namespace

// --- Sky file ----------------------------------------------------------------

bool ParseConfig(const std::string &text, Config *cfg, std::string *error) {
  // Keys missing from the text keep the values cfg came with. On failure cfg may already hold the
  // lines before the bad one, so it should not be used then.
  std::istringstream in(text);
  std::string raw;
  int lineNo = 0;
  bool sawStarLine = false;
  while (std::getline(in, raw)) {
    lineNo++;
    // Without a '#', find returns npos and substr takes the whole line. A value, such as a
    // catalogue path, cannot contain '#'.
    std::string line = Trim(raw.substr(0, raw.find('#')));
    if (line.empty()) continue;
    std::string why;
    std::vector<std::string> w = Words(line);
    if (w[0] == "star") {
      Star s;
      // The position limit of a million pixels leaves room for stars that drift in from far
      // outside the frame.
      if (w.size() != 4 || !ParseDouble(w[1], &s.x) || !ParseDouble(w[2], &s.y) || !ParseDouble(w[3], &s.flux) ||
          s.flux < 0 || std::fabs(s.x) > 1e6 || std::fabs(s.y) > 1e6) {
        *error = "line " + std::to_string(lineNo) + ": expected 'star X Y FLUX' with FLUX >= 0";
        return false;
      }
      cfg->explicitStars.push_back(s);
      sawStarLine = true;
      continue;
    }
    // Only the first '=' splits the line, so later ones stay part of the value.
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      *error = "line " + std::to_string(lineNo) + ": expected 'key = value' or 'star X Y FLUX'";
      return false;
    }
    std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    if (!SetKey(cfg, key, value, &why)) {
      *error = "line " + std::to_string(lineNo) + ": " + why;
      return false;
    }
    // Recorded only once the value is accepted; LineOf and the mount rules in CheckConfig use it
    // to tell given keys from defaults.
    cfg->keyLines[key] = lineNo;
  }
  // A file that lists its stars means those stars, unless it asks for a
  // random field as well.
  if (sawStarLine && !cfg->starsGiven) cfg->stars = 0;
  // With a mount this test is skipped, as CheckConfig then refuses ra and dec altogether.
  if (!cfg->mount.on && cfg->raGiven != cfg->decGiven) {
    *error = "ra and dec go together: give both for a real sky, or neither";
    return false;
  }
  // A mount sky is a real sky whose pointing comes from the mount.
  cfg->realSky = (cfg->raGiven && cfg->decGiven) || cfg->mount.on;
  // A real sky is the catalogue's, unless random stars are asked for too.
  if (cfg->realSky && !cfg->starsGiven) cfg->stars = 0;
  // Runs last because it judges the finished set of values, whatever the order of the lines.
  std::string bad = CheckConfig(*cfg);
  if (!bad.empty()) {
    *error = bad;
    return false;
  }
  return true;
}

bool LoadConfig(const std::string &path, Config *cfg, std::string *error) {
  struct stat st;
  // Only a missing file counts as the default sky. Other stat errors, such as a directory that may
  // not be searched, fall through to the open and are reported.
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return true;  // no sky file: the default field
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  std::stringstream ss;
  // An empty file inserts nothing and sets a fail bit on ss, but ss.str() is still a valid empty
  // text that parses as no keys.
  ss << in.rdbuf();
  if (!ParseConfig(ss.str(), cfg, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

bool CheckCatalog(const Config &cfg, std::string *error) {
  if (!cfg.realSky) return true;
  const std::string catalog = CatalogPath(cfg);
  struct stat st;
  // Only checks that the catalogue can be read; the stars are loaded by LoadCatalogStars. A
  // readable directory would pass access, hence the test for a regular file.
  if (!catalog.empty() && access(catalog.c_str(), R_OK) == 0 && stat(catalog.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    return true;
  // The default path and a path from the sky file get different messages: one asks for an
  // installation, the other points at the line to change.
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
  // Unlike LoadConfig, this treats a missing file as an error and also wants the catalogue in
  // place.
  if (stat(path.c_str(), &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  // Tested before the open, because opening a named pipe for reading would wait for a writer.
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
  if (!ParseConfig(ss.str(), cfg, &why) || !CheckCatalog(*cfg, &why)) {
    *error = path + ": " + why;
    return false;
  }
  return true;
}

// --- Rendering -----------------------------------------------------------------

Field MakeField(const Config &cfg) {
  // Depends on cfg alone, not on the capture, so each frame of a sky starts from the same stars.
  // The order matters: the random stars come first, and fieldCount marks where they end.
  Field f;
  Rng rng(cfg.seed, kStreamField, 0);
  // Magnitudes drawn from counts growing as 10^(s m) between the limits:
  // the inverse of that distribution function.
  const double s = cfg.countSlope;
  const double a = cfg.magMin, b = cfg.magMax;
  for (int i = 0; i < cfg.stars; i++) {
    Star st;
    // Each star takes three draws in the order x, y, magnitude, so raising the star count adds
    // stars without moving the earlier ones. The range is the one Wrap returns.
    st.x = rng.Uniform() * kW - 0.5;
    st.y = rng.Uniform() * kH - 0.5;
    double u = rng.Uniform();
    double mag;
    // A slope of zero would divide by zero below; there, and for a range without width, the
    // magnitudes are spread evenly.
    if (std::fabs(s) < 1e-9 || b - a < 1e-9) {
      mag = a + u * (b - a);
    } else {
      // Example: slope 0.5 between magnitudes 0 and 4 gives ea = 1 and eb = 100. A draw of 0.5
      // yields log10(50.5) / 0.5 = 3.41, so half the stars lie in the faintest 0.6 magnitudes.
      double ea = std::pow(10.0, s * a), eb = std::pow(10.0, s * b);
      mag = std::log10(ea + u * (eb - ea)) / s;
    }
    // The zero point is the magnitude that gives 1 ADU per second; a star 5 magnitudes brighter
    // gives 100. The exposure comes in later, in RenderExpected.
    st.flux = std::pow(10.0, -0.4 * (mag - cfg.zeroPoint));
    f.stars.push_back(st);
  }
  // Must be taken before the listed and catalogue stars are added, since RenderExpected wraps the
  // stars below this count round the frame.
  f.fieldCount = f.stars.size();
  for (const Star &st : cfg.explicitStars) f.stars.push_back(st);
  for (const SkyStar &c : cfg.catalogStars) {
    Star st;
    // A projection set in cfg replaces ProjectStar; a star that cannot be projected is left out.
    if (cfg.project ? !cfg.project(c.ra, c.dec, &st.x, &st.y) : !ProjectStar(cfg, c.ra, c.dec, &st.x, &st.y)) continue;
    // Far outside the frame: not worth carrying (drift is a few pixels).
    if (st.x < -200 || st.x > kW + 200 || st.y < -200 || st.y > kH + 200) continue;
    st.flux = std::pow(10.0, -0.4 * (c.mag - cfg.zeroPoint));
    st.celestial = true;
    st.ra = c.ra;
    st.dec = c.dec;
    st.mag = c.mag;
    f.stars.push_back(st);
  }
  // A stream of their own keeps the hot pixels in place when the number of stars changes.
  Rng hot(cfg.seed, kStreamHot, 0);
  for (int i = 0; i < cfg.hotPixels; i++) {
    HotPixel h;
    h.x = hot.Below(kW);
    h.y = hot.Below(kH);
    // The rate is uniform in its logarithm: a draw of 0.5 gives 200 * 10 = 2000. Two hot pixels
    // may fall on one place, and their rates then add up.
    h.rate = 200.0 * std::pow(100.0, hot.Uniform());  // 200 to 20,000 ADU/s
    f.hot.push_back(h);
  }
  return f;
}

std::vector<double> RenderExpected(const Config &cfg, const Field &field, uint32_t capture, uint32_t exposureMs,
                                   std::vector<Star> *truth) {
  // Builds the mean image in ADU, with no bias, noise or rounding; RenderNoisy adds those. Fluxes
  // and rates are per second, so the exposure is turned into seconds.
  const double t = exposureMs / 1000.0;
  std::vector<double> img(static_cast<size_t>(kW) * kH);
  const double skyMean = cfg.sky * t;
  for (int y = 0; y < kH; y++) {
    // The bracket runs from -0.5 at the first row to +0.5 at the last, so a gradient of 0.2 takes
    // the sky from 0.9 to 1.1 of its mean and leaves the mean unchanged.
    const double gy = cfg.gradientY * ((y - (kH - 1) / 2.0) / (kH - 1));
    for (int x = 0; x < kW; x++) {
      double v = skyMean * (1.0 + cfg.gradient * ((x - (kW - 1) / 2.0) / (kW - 1)) + gy);
      // Gradients of 2 along both axes bring the factor to 1 - 1 - 1 = -1 in one corner; light
      // cannot be negative, so it stops at zero.
      img[static_cast<size_t>(y) * kW + static_cast<size_t>(x)] = v > 0 ? v : 0;
    }
  }
  // Hot pixels belong to the sensor, so they take no drift and do not appear in the truth.
  for (const HotPixel &h : field.hot) img[static_cast<size_t>(h.y) * kW + static_cast<size_t>(h.x)] += h.rate * t;

  if (truth != nullptr) truth->clear();
  // The shift is worked out from the capture number and not summed up, so any capture can be
  // rendered by itself: drift 1.5 at capture 3 is 4.5 pixels.
  const double dx = cfg.driftX * capture, dy = cfg.driftY * capture;
  const double radius = PsfRadius(cfg);
  for (size_t i = 0; i < field.stars.size(); i++) {
    const Star &s = field.stars[i];
    Star at;
    if (i < field.fieldCount) {
      at.x = Wrap(s.x + dx, kW);
      at.y = Wrap(s.y + dy, kH);
    } else {
      at.x = s.x + dx;
      at.y = s.y + dy;
      // Stars whose window misses the frame stay out of the truth too. The test also keeps
      // positions small enough for the int casts in AddStar, however far the drift has gone.
      if (at.x + radius < 0 || at.x - radius > kW - 1 || at.y + radius < 0 || at.y - radius > kH - 1) continue;
    }
    // The truth holds the star's whole light in this exposure, even when part of it falls off the
    // frame's edge.
    at.flux = s.flux * t;
    at.celestial = s.celestial;
    at.ra = s.ra;
    at.dec = s.dec;
    at.mag = s.mag;
    AddStar(cfg, at.x, at.y, at.flux, &img);
    if (truth != nullptr) truth->push_back(at);
  }
  return img;
}

namespace {
// Noise comes from its own stream, numbered apart from the capture whose
// drift places the stars.
std::vector<uint16_t> RenderNoisy(const Config &cfg, uint32_t capture, uint32_t exposureMs, std::vector<Star> *truth,
                                  uint64_t noiseStream, uint64_t noiseNumber) {
  Field field = MakeField(cfg);
  std::vector<double> mean = RenderExpected(cfg, field, capture, exposureMs, truth);
  Rng rng(cfg.seed, noiseStream, noiseNumber);
  std::vector<uint16_t> frame(mean.size());
  for (size_t i = 0; i < mean.size(); i++) {
    // Shot noise belongs to electrons, so the mean is converted, drawn and converted back. At gain
    // 4, 100 ADU are 400 electrons with a spread of 20, which is 5 ADU.
    double electrons = rng.Poisson(mean[i] * cfg.gain);
    // The bias and the read noise are added after the draw, as neither is light and neither
    // carries shot noise.
    double adu = electrons / cfg.gain + cfg.bias + cfg.readNoise * rng.Normal();
    double v = std::floor(adu + 0.5);
    // The clamp comes before the cast, because converting a negative or too large double to
    // uint16_t is undefined. Bright stars flatten at kMaxAdu as on a saturated sensor.
    frame[i] = static_cast<uint16_t>(v < 0 ? 0 : (v > kMaxAdu ? kMaxAdu : v));
  }
  return frame;
}
}  // namespace

std::vector<uint16_t> Render(const Config &cfg, uint32_t capture, uint32_t exposureMs, std::vector<Star> *truth) {
  // Using the capture number for the noise as well makes a capture repeatable to the last bit for
  // the same cfg and exposure.
  return RenderNoisy(cfg, capture, exposureMs, truth, kStreamNoise, capture);
}

std::string FrameBytes(const std::vector<uint16_t> &frame) {
  std::string bytes(frame.size() * 2, '\0');
  for (size_t i = 0; i < frame.size(); i++) AuxPutPixel(&bytes[0], i, frame[i]);
  return bytes;
}

std::string TruthCsv(const std::vector<Star> &truth) {
  // One catalogue star is enough to choose the wide header, so this must be known before the first
  // row. Other stars in such a table get three empty columns to keep the count equal.
  bool real = false;
  for (const Star &s : truth) real = real || s.celestial;
  // Old readers take the first three columns; a real sky adds its own.
  std::string csv = real ? "x,y,flux,ra,dec,mag\n" : "x,y,flux\n";
  char line[160];
  for (const Star &s : truth) {
    if (s.celestial)
      snprintf(line, sizeof line, "%.4f,%.4f,%.3f,%.8f,%.8f,%.3f\n", s.x, s.y, s.flux, s.ra, s.dec, s.mag);
    else
      snprintf(line, sizeof line, real ? "%.4f,%.4f,%.3f,,,\n" : "%.4f,%.4f,%.3f\n", s.x, s.y, s.flux);
    csv += line;
  }
  return csv;
}

// --- The real sky --------------------------------------------------------------

bool ProjectStar(const Config &cfg, double ra, double dec, double *x, double *y) {
  // When the star has no place on the tangent plane, *x and *y are left unset and the caller must
  // skip it.
  double xi = 0, eta = 0;
  if (!astro::Gnomonic(cfg.ra, cfg.dec, ra, dec, &xi, &eta)) return false;
  // Up (towards row 0) points to position angle roll; right is up turned a
  // quarter towards west: at roll 0 up is north and right is west.
  const double th = cfg.roll * kPi / 180.0;
  // At roll 0 up is eta and right is -xi; at roll 90 up becomes xi, so east is at the top.
  const double up = xi * std::sin(th) + eta * std::cos(th);
  double right = -xi * std::cos(th) + eta * std::sin(th);
  // Only the horizontal axis is flipped; up keeps its position angle.
  if (cfg.mirror) right = -right;
  // The scale is in arcseconds and the plane in degrees. At 36 arcseconds per pixel, half a degree
  // is 50 pixels. Rows count downwards, hence the minus for y.
  const double perPixel = cfg.scale / 3600.0;
  *x = (kW - 1) / 2.0 + right / perPixel;
  *y = (kH - 1) / 2.0 - up / perPixel;
  return true;
}

double CatalogRadius(const Config &cfg) {
  // The radius, in degrees, reaches from the centre to a corner, so it holds at any roll. The 5
  // percent and the fixed 0.05 degrees catch stars just outside whose light reaches in.
  const double halfDiagonal = std::sqrt(static_cast<double>(kW) * kW + static_cast<double>(kH) * kH) / 2.0;
  return halfDiagonal * cfg.scale / 3600.0 * 1.05 + 0.05;
}

std::string CatalogPath(const Config &cfg) {
  std::string where = cfg.catalog;
  if (where.empty()) {
    // The deeper Tycho-2 index gives a star density that varies as the real
    // sky's does; the solving indexes hold an even spread.
    const char *deep = "/usr/share/astrometry/index-tycho2-07.littleendian.fits";
    where = access(deep, R_OK) == 0 ? deep : "/usr/share/astrometry/index-tycho2-10.littleendian.fits";
  }
  struct stat st;
  // A directory is turned into the index file in it with the most stars, the first found winning a
  // tie. An empty result means that it held none. Any other path is returned untested, so callers
  // check that it can be read.
  if (stat(where.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::vector<astro::IndexFile> found = astro::FindIndexFiles(where);
    const astro::IndexFile *best = nullptr;
    for (const astro::IndexFile &f : found)
      if (best == nullptr || f.stars > best->stars) best = &f;
    return best != nullptr ? best->path : "";
  }
  return where;
}

bool LoadCatalogStars(Config *cfg, const std::string &cacheDir, std::string *error) {
  // Cleared first, so that loading again into the same Config replaces the stars and does not add
  // to them.
  cfg->catalogStars.clear();
  if (!cfg->realSky) return true;
  const std::string catalog = CatalogPath(*cfg);
  if (catalog.empty() || access(catalog.c_str(), R_OK) != 0) {
    *error =
        "no star catalogue: " + (catalog.empty() ? cfg->catalog + " holds no index file" : catalog + " cannot be read");
    return false;
  }
  if (!MakeDirs(cacheDir)) {
    *error = "cannot create " + cacheDir + ": " + std::strerror(errno);
    return false;
  }
  // One query per pointing: the name holds what the query depends on.
  double radius = CatalogRadius(*cfg), ra = cfg->ra, dec = cfg->dec;
  if (cfg->mount.on) {
    // A mount's pointing moves from frame to frame: one query per region, on
    // a grid of about a degree, with a margin that holds the frame from
    // anywhere in that region.
    dec = std::round(dec);
    // The number of steps in right ascension shrinks with the cosine so that a step stays about a
    // degree on the sky. At dec 60 there are 180 steps of 2 degrees, and ra 100.7 goes to 100. At
    // a pole there are none and ra is 0.
    const double rings = std::round(360.0 * std::cos(dec * kPi / 180.0));
    ra = rings >= 1 ? std::fmod(std::round(ra / (360.0 / rings)) * (360.0 / rings), 360.0) : 0.0;
    // Rounding moves the centre by about half a degree on each axis, some 0.7 degrees in all,
    // which the added degree covers.
    radius += 1.0;
  }
  char key[512];
  // A new scale changes the radius and so leads to a new query. Changing this format would leave
  // the files already cached unused.
  snprintf(key, sizeof key, "%s|%.9f|%.9f|%.6f", catalog.c_str(), ra, dec, radius);
  uint64_t h = 1469598103934665603ull;
  // Each byte is XORed in and then multiplied through the hash. The unsigned cast keeps bytes
  // above 127 from being sign-extended into the upper bits.
  for (const char *p = key; *p != '\0'; p++) h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
  char name[64];
  snprintf(name, sizeof name, "/stars_%016llx.fits", static_cast<unsigned long long>(h));
  const std::string cached = cacheDir + name;
  struct stat st;
  // A cached file that exists is taken as complete, which holds because it only gets this name by
  // the rename below.
  if (stat(cached.c_str(), &st) != 0) {
    // The process id keeps two programs that miss the cache together from writing into one
    // temporary file.
    const std::string tmp = cached + ".tmp." + std::to_string(getpid());
    if (!astro::QueryCatalog(catalog, ra, dec, radius, tmp, error)) {
      unlink(tmp.c_str());
      return false;
    }
    if (rename(tmp.c_str(), cached.c_str()) != 0) {
      *error = cached + ": " + std::strerror(errno);
      unlink(tmp.c_str());
      return false;
    }
  }
  std::vector<astro::CatalogStar> stars;
  if (!astro::ReadCatalog(cached, &stars, error)) return false;
  for (const astro::CatalogStar &c : stars) cfg->catalogStars.push_back({c.ra, c.dec, c.mag});
  return true;
}

bool WriteFileAtomic(const std::string &path, const std::string &bytes, std::string *error) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The temporary file sits in the target's own directory because rename cannot cross file
  // systems. Readers then see either the old file or the whole new one.
  std::string tmp = dir + "/." + base + ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = tmp + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the data, so the loop goes on from done; a signal that
    // interrupts it is no failure.
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = tmp + ": " + std::strerror(n < 0 ? errno : ENOSPC);
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts; the rename is not
  // tried after such a failure.
  if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    *error = path + ": " + std::strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// --- The capture program ---------------------------------------------------

bool ParseOptions(int argc, char **argv, Options *opts, std::string *error) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Help and the --root= form take no following word, so they must be handled before the test
    // for a missing value. Parsing goes on after help, and a bad option later still fails.
    if (a == "-h" || a == "--help") {
      opts->help = true;
      continue;
    }
    if (a.rfind("--root=", 0) == 0) {
      opts->root = a.substr(7);
      continue;
    }
    if (i + 1 >= argc) {
      *error = "option " + a + " needs a value";
      return false;
    }
    // Steps i past the value, so the next word is never taken for it twice. The value may itself
    // begin with a dash.
    std::string v = argv[++i];
    long n = 0;
    if (a == "--root") {
      opts->root = v;
    } else if (a == "-c") {
      if (!ParseInt(v, 1, 1000000, &n)) {
        *error = "-c takes a count of at least 1";
        return false;
      }
      opts->count = static_cast<int>(n);
    } else if (a == "-p" || a == "-w") {
      if (!ParseInt(v, 0, 1000000, &n)) {
        *error = a + " takes a number";
        return false;
      }
      (a == "-p" ? opts->p : opts->w) = static_cast<int>(n);
    } else if (a == "-n") {
      if (!ParseInt(v, 0, 99999999, &n)) {
        *error = "-n takes an image index from 0";
        return false;
      }
      opts->index = static_cast<int>(n);
    } else if (a == "-e") {
      if (!ParseInt(v, 0, 3600000, &n)) {
        *error = "-e takes an exposure in milliseconds (0 to 3600000)";
        return false;
      }
      opts->exposureMs = static_cast<int>(n);
    } else {
      *error = "unknown option " + a;
      return false;
    }
  }
  return true;
}

std::string ResolveRoot(const Options &opts) {
  std::string root = opts.root;
  // The option wins over the environment. An empty result means that neither was given, which
  // MorlithMain refuses.
  if (root.empty()) {
    const char *env = std::getenv("VANTREL_ROOT");
    if (env != nullptr) root = env;
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

bool StoreAvailable(const std::string &root, std::string *why) {
  struct stat st;
  // The marker is tested first, so a store handed over is reported as such even when its directory
  // is gone too. Any kind of file with that name counts.
  if (stat((root + "/mnt/.host-owned").c_str(), &st) == 0) {
    *why = "the image store is handed to the USB host (" + root + "/mnt/.host-owned exists)";
    return false;
  }
  std::string loop = root + "/mnt/loop";
  if (stat(loop.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = "the image store " + loop + " is not there";
    return false;
  }
  // Creating and renaming files in a directory needs both write and search permission.
  if (access(loop.c_str(), W_OK | X_OK) != 0) {
    *why = "the image store " + loop + " is not writable";
    return false;
  }
  return true;
}

uint32_t ReadCaptureCounter(const std::string &root) {
  // A missing, unreadable or too large counter gives 0, so a new root starts with no drift.
  std::ifstream in(root + "/var/morlith/state");
  unsigned long n = 0;
  if (in >> n && n <= 0xFFFFFFFFul) return static_cast<uint32_t>(n);
  return 0;
}

int RunCapture(const Options &opts, const std::string &root) {
  // The clock starts before any work so that the time spent on rendering counts towards the
  // exposure. The function returns 1 when the store or a file fails and 2 when the sky is at
  // fault.
  const auto start = std::chrono::steady_clock::now();
  std::string why;
  // Comes before anything is created, so a refused capture leaves the root as it was.
  if (!StoreAvailable(root, &why)) {
    fprintf(stderr, "morlith: no capture: %s\n", why.c_str());
    return 1;
  }
  Config cfg;
  if (!LoadConfig(root + "/home/root/sky.conf", &cfg, &why)) {
    fprintf(stderr, "morlith: bad sky file: %s\n", why.c_str());
    return 2;
  }
  const std::string varDir = root + "/var/morlith";
  if (!MakeDirs(varDir)) {
    fprintf(stderr, "morlith: cannot create %s: %s\n", varDir.c_str(), std::strerror(errno));
    return 1;
  }
  // A mount sky: the mount's view at this moment, and its truth.
  MountView view;
  const std::string mountTruthPath = varDir + "/mount_" + Digits4(opts.index) + ".json";
  if (cfg.mount.on) {
    // Fills cfg with what Render needs for this moment and view with what goes into the mount's
    // truth, so it must run before both are used.
    if (!PrepareMountFrame(&cfg, root, SkyNow(cfg), &view, &why)) {
      fprintf(stderr, "morlith: mount sky: %s\n", why.c_str());
      return 2;
    }
  } else if (!LoadCatalogStars(&cfg, varDir + "/catalog", &why)) {
    fprintf(stderr, "morlith: real sky: %s\n", why.c_str());
    return 2;
  }
  // Sets the drift as well as the noise; it moves on only after the frame is in place.
  const uint32_t capture = ReadCaptureCounter(root);
  std::vector<Star> truth;
  std::vector<uint16_t> frame = Render(cfg, capture, static_cast<uint32_t>(opts.exposureMs), &truth);

  if (cfg.realtime) {
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Example: with an exposure of 2000 ms and 300 ms spent, 1700 ms are slept. When the work took
    // longer there is no wait.
    if (spent.count() < opts.exposureMs) SleepMs(opts.exposureMs - static_cast<int>(spent.count()));
  }

  // Truth first: once the frame is there, its truth is too. A frame that
  // cannot be written takes its truth away again.
  const std::string truthPath = varDir + "/truth_" + Digits4(opts.index) + ".csv";
  const std::string framePath = root + "/mnt/loop/image_" + Digits4(opts.index) + ".bin";
  if (!WriteFileAtomic(truthPath, TruthCsv(truth), &why) ||
      (cfg.mount.on && !WriteFileAtomic(mountTruthPath, MountStatusJson(view) + "\n", &why))) {
    // The truth may already be in place when the mount's file fails, so it is removed here too.
    unlink(truthPath.c_str());
    fprintf(stderr, "morlith: %s\n", why.c_str());
    return 1;
  }
  if (!cfg.mount.on) unlink(mountTruthPath.c_str());  // a mount sky's, from before
  if (!WriteFileAtomic(framePath, FrameBytes(frame), &why)) {
    unlink(truthPath.c_str());
    unlink(mountTruthPath.c_str());
    fprintf(stderr, "morlith: %s\n", why.c_str());
    return 1;
  }
  // The frame has been delivered by now, so a failure here is only a warning and the capture still
  // returns 0.
  if (!WriteFileAtomic(varDir + "/state", std::to_string(capture + 1) + "\n", &why))
    fprintf(stderr, "morlith: %s (the next capture repeats this one's drift)\n", why.c_str());
  return 0;
}

int RunStream(const Options &opts, const std::string &root, const std::atomic<bool> *stop) {
  Config cfg;
  std::string why;
  if (!LoadConfig(root + "/home/root/sky.conf", &cfg, &why)) {
    fprintf(stderr, "morlith: bad sky file: %s\n", why.c_str());
    return 2;
  }
  // The stream writes under var only and not into the image store, so it does not ask
  // StoreAvailable.
  const std::string streamDir = root + "/var/morlith/stream";
  if (!MakeDirs(streamDir)) {
    fprintf(stderr, "morlith: cannot create %s: %s\n", streamDir.c_str(), std::strerror(errno));
    return 1;
  }
  // A fixed pointing needs its stars only once, before the loop. A mount's sky is prepared for
  // each frame, and without stream_frames no stars are needed at all.
  if (cfg.streamFrames && !cfg.mount.on && !LoadCatalogStars(&cfg, root + "/var/morlith/catalog", &why)) {
    fprintf(stderr, "morlith: real sky: %s\n", why.c_str());
    return 2;
  }
  const std::string pidPath = root + "/var/morlith/stream.pid";
  WriteFileAtomic(pidPath, std::to_string(getpid()) + "\n", &why);
  // This bounds the waiting only; the frame is rendered with the exposure as given, so at 0 ms it
  // holds no light.
  const int periodMs = opts.exposureMs > 10 ? opts.exposureMs : 10;  // never a busy loop
  uint32_t frames = 0;
  // A count at or above kStreamForever is not compared with frames, so only the stop flag ends the
  // stream.
  while (!stop->load() && (opts.count >= kStreamForever || frames < static_cast<uint32_t>(opts.count))) {
    // Sleep out the exposure in short steps so that a stop is seen at once.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(periodMs);
    while (!stop->load() && std::chrono::steady_clock::now() < until) SleepMs(10);
    // Leaves before rendering, so that no further frame is written once a stop was asked for.
    if (stop->load()) break;
    MountView view;
    // A failure here is reported and the stream goes on: latest.bin keeps the last good frame and
    // the next round tries again.
    if (cfg.streamFrames && cfg.mount.on && !PrepareMountFrame(&cfg, root, SkyNow(cfg), &view, &why)) {
      fprintf(stderr, "morlith: mount sky: %s\n", why.c_str());
    } else if (cfg.streamFrames) {
      // The captures' sky at the capture counter's place (a mount's at this
      // moment), with noise of its own for every live frame.
      std::vector<uint16_t> frame = RenderNoisy(cfg, ReadCaptureCounter(root), static_cast<uint32_t>(opts.exposureMs),
                                                nullptr, kStreamLive, frames);
      if (!WriteFileAtomic(streamDir + "/latest.bin", FrameBytes(frame), &why))
        fprintf(stderr, "morlith: %s\n", why.c_str());
    }
    frames++;
    // Written after latest.bin, so a reader that sees the count rise finds the new frame there.
    // The count also rises when no frame was drawn.
    WriteFileAtomic(streamDir + "/frames", std::to_string(frames) + "\n", &why);
  }
  unlink(pidPath.c_str());
  return 0;
}

int MorlithMain(int argc, char **argv) {
  Options opts;
  std::string error;
  if (!ParseOptions(argc, argv, &opts, &error)) {
    fprintf(stderr, "morlith: %s\n", error.c_str());
    return 2;
  }
  // Answered before the root is looked at, so help works without one.
  if (opts.help) {
    printf(
        "usage: morlith [--root DIR] -c COUNT [-p N] [-w N] [-n INDEX] [-e EXPOSURE_MS]\n"
        "  -c 1 takes one frame into ROOT/mnt/loop/image_INDEX.bin; a larger count\n"
        "  streams (9999: until SIGTERM or SIGINT). ROOT is --root or VANTREL_ROOT.\n");
    return 0;
  }
  const std::string root = ResolveRoot(opts);
  // With "/" the paths would lead into the machine's own /mnt and /var. ResolveRoot has cut
  // trailing slashes, so "//" is caught here as well.
  if (root.empty() || root == "/") {
    fprintf(stderr, "morlith: no board root: set VANTREL_ROOT or pass --root DIR\n");
    return 2;
  }
  struct stat st;
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "morlith: board root %s is not a directory\n", root.c_str());
    return 2;
  }
  // A single capture runs without the handlers below, so a signal ends it at once in the default
  // way.
  if (opts.count == 1) return RunCapture(opts, root);

  struct sigaction sa;
  // Zeroed flags leave out SA_RESTART, so a signal can interrupt a write; WriteFileAtomic retries
  // in that case.
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  // Installed before RunStream writes its pid file, so whoever reads the pid and sends a signal
  // finds the handler ready and the file is removed in order.
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  return RunStream(opts, root, &gStop);
}

}  // namespace sky
