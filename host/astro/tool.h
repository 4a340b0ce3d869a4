// tool.h - what vantrel and stx-extract share for pictures, plate files and
// solving: the options, reading a frame file, and one run that writes the
// files asked for and solves.
//
// Options (each tool takes them among its own):
//   --xylist FILE       the plate as the solver's xylist (FITS table, 1-based)
//   --plate-csv FILE    the plate as CSV ("index,x,y", 0-based)
//   --plate-json FILE   the plate as JSON ({"plate_count": N, "plate": [...]})
//   --fits FILE         the frame as a 16-bit FITS image (with the WCS once solved)
//   --png FILE          the frame as a picture with the plate circled and numbered
//   --solve             solve the plate (astrometry.net's solve-field)
//   --scale ARCSEC      arcseconds per pixel, searched within +-10 %
//   --solve-time S      the solver's time limit, seconds (default 30)
//   --wcs FILE          where the solution's WCS header goes (default: beside
//                       the frame file, its name with ".wcs")
//   --index-dir DIR     the solver's index files (default /usr/share/astrometry)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "astro.h"

namespace astro {

// Exit status of a run whose solving failed (no solver, no index, no solution).
constexpr int kExitNotSolved = 4;

struct ToolRequest {
  std::string xylist, plateCsv, plateJson, fits, png, wcs;
  bool solve = false;
  SolveOptions solveOptions;
  bool Any() const {
    return solve || !xylist.empty() || !plateCsv.empty() || !plateJson.empty() || !fits.empty() || !png.empty();
  }
  bool WantsFrame() const { return !fits.empty() || !png.empty(); }
};

// The number of values an option of the table takes (0 or 1); -1 for a name
// that is not one of them.
int ToolOptionValues(const std::string &name);
// Sets an option of the table; false with a reason for a bad value.
bool SetToolOption(ToolRequest *r, const std::string &name, const std::string &value, std::string *error);
// The option lines for a tool's help.
std::string ToolOptionsHelp();

struct Frame {
  std::vector<uint16_t> pixels;
  int w = 0, h = 0;
  FrameInfo info;
  std::string path;  // where it came from; the WCS goes beside it
};
// A frame file: the raw form (1280 x 960 little-endian 16-bit, 2,457,600
// bytes) or a FITS image of that size.
bool LoadFrame(const std::string &path, Frame *frame, std::string *error);

struct ToolReport {
  int status = 0;     // 0, 1 (a file could not be written), kExitNotSolved
  std::string text;   // what was written, then the solution
  std::string error;  // why not, for standard error
  bool solved = false;
  SolveResult solution;
};

// Writes the plate files, solves when asked (writing the WCS file and adding
// the WCS to the FITS frame), then writes the frame files. `frame` may be
// null when no frame file is asked for.
ToolReport RunTool(const ToolRequest &r, const std::vector<PlatePoint> &plate, const Frame *frame);

}  // namespace astro
