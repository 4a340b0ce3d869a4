// stx_astro.cpp - stx-extract's pictures, plate files and solving, through
// the host astronomy library.
#include "stx_astro.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "Bsp/board_ops.h"
#include "ais.h"
#include "aisstx.h"
#include "astro.h"
#include "auxwire.h"
#include "served_files.h"
#include "tool.h"
#include "waitline.h"

namespace {

// Filled one option at a time by StxAstro_Take; StxAstro_CheckOutputs and StxAstro_Finish read it,
// so all options must be taken before either runs.
astro::ToolRequest gRequest;
astro::Frame gFrame;         // the frame of the run, for --fits and --png
std::string gFitsPath;       // a FITS frame served to the loader
std::vector<char> gFitsRaw;  // its pixels in the raw form

// The loader's files through a board table of the tool's own: a read of the
// FITS frame's name yields its raw pixels from memory; every other file is
// the system's own.
std::unique_ptr<vhost::ServedFiles> gServed;

// The match is on the exact string, so the loader must open the frame under the same spelling that
// StxAstro_PrepareFrame was given; "./a.fits" would not match "a.fits" and would be passed on.
int ServeFits(const std::string &path, BoardFileMode mode, std::string *content) {
  if (mode != BoardFileMode::kRead || path != gFitsPath) return vhost::ServedFiles::kPassOn;
  content->assign(gFitsRaw.data(), gFitsRaw.size());
  return BOARD_OK;
}

}  // namespace

int StxAstro_OptionWords(const char *name) { return astro::ToolOptionValues(name); }

// Returns an empty string on success, else the error text. A null value, as for an option that
// takes no word, is passed on as an empty string.
std::string StxAstro_Take(const char *name, const char *value) {
  std::string error;
  if (!astro::SetToolOption(&gRequest, name, value != nullptr ? value : "", &error)) return error;
  return "";
}

std::string StxAstro_Help() {
  return "\nFITS frames, pictures, plate files and solving:\n"
         "  FRAME may also be a FITS file: a 1280 x 960 16-bit image (BZERO and BSCALE\n"
         "  honoured, values 0..65535), in the primary HDU or the first image extension,\n"
         "  tile-compressed (.fz) or gzip-compressed (.gz) too; the device's loader then\n"
         "  reads its pixels.\n" +
         astro::ToolOptionsHelp() +
         "  With --solve the text output ends with the solution (centre, roll, scale,\n"
         "  mirrored, matched stars) and --json adds ra, dec, roll, scale, mirrored and\n"
         "  matched to the document. A solution is always written as a WCS header: to\n"
         "  --wcs FILE, else beside FRAME (its name with .wcs; when that cannot be\n"
         "  written, a warning). A .wcs beside FRAME that is older than FRAME (from an\n"
         "  earlier capture of that image) is removed. An output that is FRAME itself\n"
         "  is refused. While the solver runs, standard error shows a waiting line when\n"
         "  it is a terminal; SIGINT, SIGTERM or SIGHUP end the solver and its\n"
         "  temporary files (under TMPDIR, else /tmp) and the tool exits with 128 + the\n"
         "  signal. Exit status 4: not solved (no solver, no index files, no solution\n"
         "  within --solve-time); 2 also when a file cannot be read or written.\n";
}

std::string StxAstro_CheckOutputs(const char *framePath) {
  std::string error;
  return astro::CheckOutputs(gRequest, framePath, &error) ? "" : error;
}

// Returns 0 when the file is not FITS and the loader can read it directly, 1 when its pixels will
// be served from memory, -1 after printing an error. It must run before the loader opens the
// frame.
int StxAstro_PrepareFrame(const char *path) {
  if (!astro::LooksLikeFits(path)) return 0;
  std::string error;
  if (!astro::LoadFrame(path, &gFrame, &error)) {
    fprintf(stderr, "stx-extract: %s\n", error.c_str());
    return -1;
  }
  gFitsPath = path;
  // Two bytes per 16-bit pixel: 1280 x 960 pixels take 2457600 bytes. The loop below passes a
  // pixel index, not a byte offset.
  gFitsRaw.resize(gFrame.pixels.size() * 2);
  for (size_t i = 0; i < gFrame.pixels.size(); i++) AuxPutPixel(&gFitsRaw[0], i, gFrame.pixels[i]);
  if (!gServed) gServed = std::make_unique<vhost::ServedFiles>(ServeFits);
  return 1;
}

// Runs after the extraction, since it reads the stars left in Plate. Both outputs are cleared
// first, so the caller gets empty strings when no option was given or the frame cannot be loaded.
int StxAstro_Finish(const char *framePath, std::string *text, std::string *jsonKeys) {
  text->clear();
  jsonKeys->clear();
  if (!gRequest.Any()) return 0;
  std::string error;
  // A FITS frame is already in gFrame from StxAstro_PrepareFrame; empty pixels mean a raw frame,
  // which is loaded only if an output needs it.
  if (gRequest.WantsFrame() && gFrame.pixels.empty() && !astro::LoadFrame(framePath, &gFrame, &error)) {
    fprintf(stderr, "stx-extract: %s\n", error.c_str());
    return astro::kExitFileError;
  }
  // The path alone when no picture is asked for: the WCS goes beside it.
  gFrame.path = framePath;
  std::vector<astro::PlatePoint> plate;
  for (uint32_t i = 0; i < AisPlateCntUB; i++)
    plate.push_back({static_cast<double>(Plate[i].x), static_cast<double>(Plate[i].y)});
  if (gRequest.solve && plate.size() < astro::kFewStars)
    fprintf(stderr, "stx-extract: warning: only %zu plate stars: plates of fewer than about %zu stars often fail\n",
            plate.size(), astro::kFewStars);
  // The wait callback goes on a copy, leaving gRequest as the options set it.
  astro::ToolRequest request = gRequest;
  request.solveOptions.onWait = [](long long waitedMs, int limitMs) {
    astro::ShowWaitLine("stx-extract", "the solver", waitedMs, limitMs);
  };
  // Pushes out buffered results before the solver's wait line appears on standard error.
  fflush(stdout);
  astro::ToolReport rep = astro::RunTool(request, plate, &gFrame);
  // Erased before the warnings and errors below, which would otherwise land on the wait line.
  astro::EraseWaitLine();
  for (const std::string &w : rep.warnings) fprintf(stderr, "stx-extract: warning: %s\n", w.c_str());
  if (rep.status != 0) fprintf(stderr, "stx-extract: %s\n", rep.error.c_str());
  *text = rep.text;
  if (rep.solved) {
    // Drops the outer braces so the keys can follow others in an open JSON object: {"ra": 1.5} has
    // 11 characters, substr(1, 9) keeps "ra": 1.5, and the leading comma joins it.
    const std::string j = astro::SolutionJson(rep.solution);  // {"ra": ..., "matched": N}
    *jsonKeys = ", " + j.substr(1, j.size() - 2);
  }
  return rep.status;
}
