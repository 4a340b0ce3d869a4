// stx_astro_none.cpp - stx-extract without the host astronomy library (the
// board's build): no pictures, plate files, solving or FITS frames.
#include "stx_astro.h"

int StxAstro_OptionWords(const char *name) {
  static const char *const kNames[] = {"--xylist", "--plate-csv", "--plate-json", "--fits", "--png",
                                       "--solve",  "--scale",     "--solve-time", "--wcs",  "--index-dir"};
  for (const char *n : kNames)
    if (std::string(n) == name) return std::string(n) == "--solve" ? 0 : 1;
  return -1;
}

std::string StxAstro_Take(const char *name, const char *) {
  return std::string(name) + " is not in this build (it has no FITS, PNG or solver support)";
}

std::string StxAstro_Help() { return ""; }

std::string StxAstro_CheckOutputs(const char *) { return ""; }

int StxAstro_PrepareFrame(const char *) { return 0; }

int StxAstro_Finish(const char *, std::string *text, std::string *jsonKeys) {
  text->clear();
  jsonKeys->clear();
  return 0;
}
