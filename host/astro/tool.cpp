// tool.cpp - the shared options and run of the tools' picture, plate-file and
// solving outputs.
#include "tool.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "auxwire.h"

namespace astro {

namespace {

// Turns the shared command-line options into a ToolRequest, loads a frame, and carries out the
// request in one run that returns a ToolReport. The option table gives a caller the number of
// words to take, and SetToolOption then stores each value. CheckOutputs has to run before RunTool
// if the input frame is to be protected, since RunTool does not call it. RunTool writes the plate
// files first, then solves, then writes the frame files, because those can carry the solution.
// Failures are gathered on the way and become one status and error text at the end.
const struct {
  const char *name;
  int values;
} kOptions[] = {
    {"--xylist", 1}, {"--plate-csv", 1}, {"--plate-json", 1}, {"--fits", 1}, {"--png", 1},
    {"--solve", 0},  {"--scale", 1},     {"--solve-time", 1}, {"--wcs", 1},  {"--index-dir", 1},
};

bool WriteText(const std::string &path, const std::string &text, std::string *error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing before the test flushes the buffer, so a disk that fills up on the last bytes also
  // counts as a failure.
  out.close();
  if (!out) {
    *error = path + ": cannot be written";
    return false;
  }
  return true;
}

// The frame file's name with its extension replaced.
std::string Beside(const std::string &path, const std::string &ext) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot counts only after the last slash: "/d/m31.raw" gives the stem "/d/m31", while
  // "/run.1/frame" has its dot in a directory name and is kept whole, so ".wcs" makes it
  // "/run.1/frame.wcs".
  std::string stem =
      (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ? path.substr(0, dot) : path;
  return stem + ext;
}

}  // namespace

// A new option needs a row in the table, a branch or field in SetToolOption and a line in
// ToolOptionsHelp; nothing ties the three together.
int ToolOptionValues(const std::string &name) {
  for (const auto &o : kOptions)
    if (name == o.name) return o.values;
  return -1;
}

bool SetToolOption(ToolRequest *r, const std::string &name, const std::string &value, std::string *error) {
  if (name == "--solve") {
    r->solve = true;
    return true;
  }
  // Checked after --solve, which takes no value, and before the number parsing, where strtod would
  // leave an empty text with its end at the terminator and so look fully read.
  if (value.empty()) {
    *error = name + " needs a value";
    return false;
  }
  if (name == "--scale" || name == "--solve-time") {
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(value.c_str(), &end);
    // The whole text must be a number: "2.5x" stops at the x and is refused. Overflow shows in
    // errno, and "inf" or "nan", which strtod accepts, are caught by isfinite.
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) {
      *error = name + " takes a number, not '" + value + "'";
      return false;
    }
    if (name == "--scale") {
      if (!(v >= 0.1 && v <= 3600)) {
        *error = "--scale takes arcseconds per pixel, 0.1 to 3600";
        return false;
      }
      r->solveOptions.scale = v;
    } else {
      if (!(v >= 1 && v <= 3600)) {
        *error = "--solve-time takes seconds, 1 to 3600";
        return false;
      }
      // The fraction is dropped, so 2.9 becomes 2; the range check before it keeps the result at 1
      // or more.
      r->solveOptions.timeLimitS = static_cast<int>(v);
    }
    // Both only mean something for a solve.
    r->solve = true;
    return true;
  }
  if (name == "--index-dir") {
    r->solveOptions.indexDir = value;
    r->solve = true;
    return true;
  }
  // The remaining options are all file paths and differ only in the field they fill. Unlike the
  // solver options above, --wcs does not turn solving on.
  std::string *field = name == "--xylist"       ? &r->xylist
                       : name == "--plate-csv"  ? &r->plateCsv
                       : name == "--plate-json" ? &r->plateJson
                       : name == "--fits"       ? &r->fits
                       : name == "--png"        ? &r->png
                       : name == "--wcs"        ? &r->wcs
                                                : nullptr;
  if (field == nullptr) {
    *error = "unknown option " + name;
    return false;
  }
  *field = value;
  return true;
}

std::string ToolOptionsHelp() {
  return "  --xylist FILE      the plate as the solver's xylist (FITS table; X, Y first pixel at 1)\n"
         "  --plate-csv FILE   the plate as CSV (index,x,y; 0-based)\n"
         "  --plate-json FILE  the plate as JSON ({\"plate_count\": N, \"plate\": [{\"x\": X, \"y\": Y}, ...]})\n"
         "  --fits FILE        the frame as a 16-bit FITS image (with the WCS once solved)\n"
         "  --png FILE         the frame as a picture, plate stars circled and numbered from 1\n"
         "  --solve            solve the plate with astrometry.net's solve-field\n"
         "  --scale ARCSEC     arcseconds per pixel, searched within +-10 % (implies --solve)\n"
         "  --solve-time S     the wall-clock limit of the whole solve, seconds (default 30;\n"
         "                     implies --solve); the message says the time it took\n"
         "  --wcs FILE         the solution's WCS header (default: beside the frame, .wcs;\n"
         "                     a stale .wcs there, older than the frame, is removed)\n"
         "  --index-dir DIR    the solver's index files (default /usr/share/astrometry; implies --solve)\n";
}

// The frame is reset first, so nothing from an earlier load survives. After a false return it may
// be partly filled and is not to be used.
bool LoadFrame(const std::string &path, Frame *frame, std::string *error) {
  *frame = Frame();
  frame->path = path;
  if (LooksLikeFits(path)) {
    if (!ReadFrameFits(path, &frame->pixels, &frame->w, &frame->h, &frame->info, error)) return false;
    if (frame->w != kFrameW || frame->h != kFrameH) {
      *error = path + ": a " + std::to_string(frame->w) + " x " + std::to_string(frame->h) + " image, not " +
               std::to_string(kFrameW) + " x " + std::to_string(kFrameH);
      return false;
    }
    return true;
  }
  // Two bytes per pixel: 1280 * 960 * 2 = 2,457,600. A raw frame has no header, so its exact
  // length is the only check on it.
  const size_t want = static_cast<size_t>(kFrameW) * kFrameH * 2;
  struct stat st;
  // Refusing anything but a regular file before opening it keeps a pipe from blocking the read,
  // and makes st_size meaningful for the comparison below.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + ": not a readable file";
    return false;
  }
  if (static_cast<unsigned long long>(st.st_size) != want) {
    *error = path + ": " + std::to_string(static_cast<long long>(st.st_size)) + " bytes, not one raw frame (" +
             std::to_string(want) + ") nor a FITS file";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes(want, '\0');
  if (!in.read(&bytes[0], static_cast<std::streamsize>(want))) {
    *error = path + ": cannot be read";
    return false;
  }
  frame->w = kFrameW;
  frame->h = kFrameH;
  frame->pixels.resize(want / 2);
  for (size_t i = 0; i < frame->pixels.size(); i++) frame->pixels[i] = AuxGetPixel(bytes.data(), i);
  return true;
}

namespace {

// Device and inode together identify a file, so another spelling of the path, a hard link or a
// symbolic link followed by stat is still recognised.
bool SameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Nanoseconds decide only when the seconds are equal; two identical times are not newer in either
// direction.
bool Newer(const struct stat &a, const struct stat &b) {
  return a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec > b.st_mtim.tv_sec
                                              : a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

}  // namespace

// A path given with --wcs wins. An empty result means there is no place for the header, and
// RunTool then writes none.
std::string WcsPathFor(const ToolRequest &r, const std::string &framePath) {
  if (!r.wcs.empty()) return r.wcs;
  return framePath.empty() ? "" : Beside(framePath, ".wcs");
}

bool CheckOutputs(const ToolRequest &r, const std::string &input, std::string *error) {
  struct stat in;
  // Without an input that can be examined there is nothing to compare against, so the check
  // passes.
  if (input.empty() || stat(input.c_str(), &in) != 0) return true;
  const struct {
    const char *option;
    std::string path;
  } outputs[] = {{"--xylist", r.xylist},
                 {"--plate-csv", r.plateCsv},
                 {"--plate-json", r.plateJson},
                 {"--fits", r.fits},
                 {"--png", r.png},
                 {r.wcs.empty() ? "the WCS file beside it" : "--wcs", r.solve ? WcsPathFor(r, input) : r.wcs}};
  // An output that does not exist yet cannot be the input and is skipped. With --solve the default
  // WCS path is compared too: an input "/d/m31.wcs" would be its own WCS file and is refused.
  for (const auto &o : outputs) {
    struct stat st;
    if (o.path.empty() || stat(o.path.c_str(), &st) != 0 || !SameFile(st, in)) continue;
    *error =
        std::string(o.option) + " " + o.path + " is the input frame " + input + ": refused, it would be overwritten";
    return false;
  }
  return true;
}

ToolReport RunTool(const ToolRequest &r, const std::vector<PlatePoint> &plate, const Frame *frame) {
  ToolReport rep;
  // A plate may come without a frame; the solver and the xylist then get the standard frame size.
  const int w = frame != nullptr && frame->w > 0 ? frame->w : kFrameW;
  const int h = frame != nullptr && frame->h > 0 ? frame->h : kFrameH;
  const bool havePixels = frame != nullptr && !frame->pixels.empty();
  const std::string framePath = frame != nullptr ? frame->path : "";
  std::vector<std::string> fileErrors;
  std::string error;
  // The write call is an argument, so it has already run and filled the shared error text when
  // this body starts. The text is copied at once, because the next failure overwrites it.
  auto wrote = [&](bool ok, const std::string &line) {
    if (ok)
      rep.text += line;
    else
      fileErrors.push_back(error);
  };
  // A WCS file beside the frame that is older than the frame belongs to an
  // earlier capture of that image: removed, so that it is not taken for the
  // frame's solution (a solve below writes a fresh one).
  if (!framePath.empty()) {
    const std::string beside = Beside(framePath, ".wcs");
    struct stat fs, ws;
    // The first test protects a frame that itself ends in .wcs. lstat does not follow links, so a
    // symbolic link fails the regular-file test and stays in place.
    if (beside != framePath && stat(framePath.c_str(), &fs) == 0 && lstat(beside.c_str(), &ws) == 0 &&
        S_ISREG(ws.st_mode) && Newer(fs, ws)) {
      if (unlink(beside.c_str()) == 0)
        rep.warnings.push_back("removed " + beside + ", a WCS file older than its frame (from an earlier capture)");
      else
        rep.warnings.push_back(
            beside +
            " is older than its frame (from an earlier capture) and could not be removed: " + std::strerror(errno));
    }
  }
  // The plate files do not depend on the solution; written before the solve, they are there even
  // when it fails or is interrupted.
  if (!r.xylist.empty()) wrote(WriteXylist(r.xylist, plate, w, h, &error), "xylist: " + r.xylist + "\n");
  if (!r.plateCsv.empty()) wrote(WriteText(r.plateCsv, PlateCsv(plate), &error), "plate CSV: " + r.plateCsv + "\n");
  if (!r.plateJson.empty())
    wrote(WriteText(r.plateJson, PlateJson(plate) + "\n", &error), "plate JSON: " + r.plateJson + "\n");
  std::string solveError;
  if (r.solve) {
    rep.solution = SolvePlate(plate, w, h, r.solveOptions);
    if (rep.solution.status == SolveStatus::kInterrupted) {
      // Nothing more is written: the user asked the tool to stop.
      rep.status = 128 + rep.solution.signal;
      rep.error = rep.solution.message;
      return rep;
    }
    rep.solved = rep.solution.status == SolveStatus::kSolved;
    if (rep.solved) {
      const std::string wcsPath = WcsPathFor(r, framePath);
      if (!wcsPath.empty()) {
        if (WriteWcsFile(wcsPath, rep.solution.wcs, &error))
          rep.text += "WCS: " + wcsPath + "\n";
        else if (r.wcs.empty())
          // The file beside the frame was not asked for by name: the
          // solution stands without it.
          rep.warnings.push_back(error + "; the solution is not kept beside the frame");
        else
          fileErrors.push_back(error);
      }
      rep.text += SolutionText(rep.solution, plate.size());
    } else {
      solveError = "not solved: " + rep.solution.message;
    }
  }
  // Runs after the solve so that the header can take the WCS; a null pointer stands for a frame
  // that was not solved.
  if (havePixels && !r.fits.empty())
    wrote(WriteFrameFits(r.fits, frame->pixels, frame->w, frame->h, frame->info,
                         rep.solved ? &rep.solution.wcs : nullptr, &error),
          "FITS: " + r.fits + (rep.solved ? " (with the WCS)\n" : "\n"));
  if (havePixels && !r.png.empty()) {
    PngMarks marks;
    marks.plate = plate;
    // Axis and caption need the solution; an unsolved frame gets only its plate marks.
    if (rep.solved) {
      marks.axis = true;
      const Pointing &p = rep.solution.pointing;
      char caption[160];
      snprintf(caption, sizeof caption, "RA %s DEC %s ROLL %.2f SCALE %.3f\"/PX%s", FormatRa(p.ra).c_str(),
               FormatDec(p.dec).c_str(), p.roll, p.scale, p.mirrored ? " MIRRORED" : "");
      marks.caption = caption;
    }
    wrote(WriteFramePng(r.png, frame->pixels, frame->w, frame->h, marks, &error), "PNG: " + r.png + "\n");
  }
  // A file not written is a local file error (2), said before a failed solve.
  for (const std::string &e : fileErrors) rep.error += (rep.error.empty() ? "" : "\n") + e;
  if (!fileErrors.empty()) {
    rep.status = kExitFileError;
    // Both reasons are reported, but the status stays that of the file error.
    if (!solveError.empty()) rep.error += "\n" + solveError;
  } else if (!solveError.empty()) {
    rep.status = kExitNotSolved;
    rep.error = solveError;
  }
  return rep;
}

}  // namespace astro
