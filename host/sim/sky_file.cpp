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

bool ParseInt(const std::string &s, long lo, long hi, long *out) {
  if (s.empty()) return false;
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace internal

namespace {

using internal::ParseInt;

// --- Sky file ----------------------------------------------------------------

std::string Trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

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
  if (allowSign && !s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    at = 1;
  }
  std::vector<std::string> parts;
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
    unsigned long long v = std::strtoull(value.c_str(), &end, 0);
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
    double dx = 0, dy = 0;
    if (w.empty() || w.size() > 2 || !ParseDouble(w[0], &dx) || (w.size() == 2 && !ParseDouble(w[1], &dy))) {
      *why = "drift is DX or DX DY";
      return false;
    }
    cfg->driftX = dx;
    cfg->driftY = dy;
    return true;
  }
  if ((key == "ra" || key == "dec") && value.find(':') != std::string::npos) {
    // Sexagesimal: ra in hours, dec in degrees.
    if (key == "ra") {
      if (!ParseSexagesimal(value, false, &d) || d >= 24) {
        *why = "ra '" + value + "' is not hours:minutes[:seconds] below 24h";
        return false;
      }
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
    if (!number(&d)) return false;
    if (key == "ra") {
      if (d < -360 || d > 720) {
        *why = "ra must lie in 0..360 degrees";
        return false;
      }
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
    if (d < entry.lo || d > entry.hi) {
      *why = entry.range;
      return false;
    }
    *entry.field = d;
    if (key == "site_lat") cfg->mount.latGiven = true;
    if (key == "site_lon") cfg->mount.lonGiven = true;
    return true;
  }
  if (key == "realtime") return flag(&cfg->realtime);
  if (key == "stream_frames") return flag(&cfg->streamFrames);
  struct {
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
  auto it = c.keyLines.find(key);
  return it == c.keyLines.end() ? "" : "line " + std::to_string(it->second) + ": ";
}

// The checks of values against each other, each with the line of the key
// at fault where it was given.
std::string CheckConfig(const Config &c) {
  if (!(c.fwhm > 0.1 && c.fwhm <= 50)) return LineOf(c, "fwhm") + "fwhm must lie in 0.1..50";
  if (c.psf == Psf::kMoffat && !(c.beta > 1.0 && c.beta <= 50))
    return LineOf(c, "beta") + "beta must lie above 1 (and at most 50)";
  if (c.magMin > c.magMax) return LineOf(c, "mag_min") + "mag_min is above mag_max";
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

}  // namespace

// --- Sky file ----------------------------------------------------------------

bool ParseConfig(const std::string &text, Config *cfg, std::string *error) {
  std::istringstream in(text);
  std::string raw;
  int lineNo = 0;
  bool sawStarLine = false;
  while (std::getline(in, raw)) {
    lineNo++;
    std::string line = Trim(raw.substr(0, raw.find('#')));
    if (line.empty()) continue;
    std::string why;
    std::vector<std::string> w = Words(line);
    if (w[0] == "star") {
      Star s;
      if (w.size() != 4 || !ParseDouble(w[1], &s.x) || !ParseDouble(w[2], &s.y) || !ParseDouble(w[3], &s.flux) ||
          s.flux < 0 || std::fabs(s.x) > 1e6 || std::fabs(s.y) > 1e6) {
        *error = "line " + std::to_string(lineNo) + ": expected 'star X Y FLUX' with FLUX >= 0";
        return false;
      }
      cfg->explicitStars.push_back(s);
      sawStarLine = true;
      continue;
    }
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
    cfg->keyLines[key] = lineNo;
  }
  // A file that lists its stars means those stars, unless it asks for a
  // random field as well.
  if (sawStarLine && !cfg->starsGiven) cfg->stars = 0;
  if (!cfg->mount.on && cfg->raGiven != cfg->decGiven) {
    *error = "ra and dec go together: give both for a real sky, or neither";
    return false;
  }
  // A mount sky is a real sky whose pointing comes from the mount.
  cfg->realSky = (cfg->raGiven && cfg->decGiven) || cfg->mount.on;
  // A real sky is the catalogue's, unless random stars are asked for too.
  if (cfg->realSky && !cfg->starsGiven) cfg->stars = 0;
  std::string bad = CheckConfig(*cfg);
  if (!bad.empty()) {
    *error = bad;
    return false;
  }
  return true;
}

bool LoadConfig(const std::string &path, Config *cfg, std::string *error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return true;  // no sky file: the default field
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  std::stringstream ss;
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
  if (!catalog.empty() && access(catalog.c_str(), R_OK) == 0 && stat(catalog.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    return true;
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
  if (stat(path.c_str(), &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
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

}  // namespace sky
