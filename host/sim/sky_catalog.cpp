// sky_catalog.cpp - a real sky: where a catalogue star lands in the frame,
// and the catalogue's stars about the pointing, through a cache of queries.
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "astro.h"
#include "sky.h"
#include "sky_internal.h"

namespace sky {

using namespace internal;

bool ProjectStar(const Config &cfg, double ra, double dec, double *x, double *y) {
  double xi = 0, eta = 0;
  if (!astro::Gnomonic(cfg.ra, cfg.dec, ra, dec, &xi, &eta)) return false;
  // Up (towards row 0) points to position angle roll; right is up turned a
  // quarter towards west: at roll 0 up is north and right is west.
  const double th = cfg.roll * kPi / 180.0;
  const double up = xi * std::sin(th) + eta * std::cos(th);
  double right = -xi * std::cos(th) + eta * std::sin(th);
  if (cfg.mirror) right = -right;
  const double perPixel = cfg.scale / 3600.0;
  *x = (kW - 1) / 2.0 + right / perPixel;
  *y = (kH - 1) / 2.0 - up / perPixel;
  return true;
}

double CatalogRadius(const Config &cfg) {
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
    const double rings = std::round(360.0 * std::cos(dec * kPi / 180.0));
    ra = rings >= 1 ? std::fmod(std::round(ra / (360.0 / rings)) * (360.0 / rings), 360.0) : 0.0;
    radius += 1.0;
  }
  char key[512];
  snprintf(key, sizeof key, "%s|%.9f|%.9f|%.6f", catalog.c_str(), ra, dec, radius);
  uint64_t h = 1469598103934665603ull;
  for (const char *p = key; *p != '\0'; p++) h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
  char name[64];
  snprintf(name, sizeof name, "/stars_%016llx.fits", static_cast<unsigned long long>(h));
  const std::string cached = cacheDir + name;
  struct stat st;
  if (stat(cached.c_str(), &st) != 0) {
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

}  // namespace sky
