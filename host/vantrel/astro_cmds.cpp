// astro_cmds.cpp - vantrel's pictures, plate files and plate solving, on top
// of the host astronomy library.
#include "astro_cmds.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "waitline.h"

namespace vtool {

namespace {

constexpr int kExitNotSolved = astro::kExitNotSolved;

// "image_0012.bin" gives 12; -1 for other names.
long long IndexFromName(const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  unsigned n = 0;
  char tail[8] = "";
  // Both conversions must succeed, so a name without a dot and at least one character after it
  // gives -1. The width 7 keeps a longer extension within the 8 bytes of tail. An index above 255
  // is refused too: "image_0300.bin" gives -1.
  if (std::sscanf(name.c_str(), "image_%u.%7s", &n, tail) == 2 && n <= 255) return n;
  return -1;
}

std::vector<astro::PlatePoint> Points(const std::vector<Star> &stars) {
  std::vector<astro::PlatePoint> p;
  for (const Star &s : stars) p.push_back({static_cast<double>(s.x), static_cast<double>(s.y)});
  return p;
}

// All arguments are taken and checked before DoPlate, so a bad command line ends the command
// before the plate is asked for. The exposure is passed to FinishAstro as -1, which leaves the
// frame's own value alone.
int CmdSolve(Session &s, Args &a) {
  AstroArgs aa;
  if (!TakeAstroArgs(s, a, aa)) return s.Failed();
  if (!a.Finish(s, 0)) return s.Failed();
  // Set whether or not --solve was given, as solving is what this command is for.
  aa.request.solve = true;
  std::vector<Star> stars;
  if (!DoPlate(s, stars)) return s.Failed();
  Json j = Base(s);
  j.Num("plate_count", static_cast<long long>(stars.size()));
  std::string text;
  int rc = FinishAstro(s, aa, stars, -1, IndexFromName(aa.frame), j, text);
  // FinishAstro has already reported the failure along with the plate, so Done must not print a
  // second result.
  if (rc != kExitOk) return rc;
  return s.Done(j, text);
}

}  // namespace

// The text is appended to a command's own details; its leading line break leaves a blank line
// between the two.
std::string AstroArgsHelp() {
  return "\n  --frame FILE       the frame file of the image store (raw, or FITS) to picture\n"
         "                     with --fits/--png; the WCS goes beside it\n" +
         astro::ToolOptionsHelp();
}

// Returns false only after s.Usage has been given the reason, so callers just stop. Options are
// looked up in the order of the names list, not that of the command line, and with several
// mistakes the one earliest in the list is reported.
bool TakeAstroArgs(Session &s, Args &a, AstroArgs &out) {
  const char *names[] = {"--frame", "--xylist", "--plate-csv",  "--plate-json", "--fits",     "--png",
                         "--solve", "--scale",  "--solve-time", "--wcs",        "--index-dir"};
  for (const char *name : names) {
    const std::string n = name;
    // An option of the list that takes no value is treated as the solve switch; a second one added
    // to the list would turn solving on as well. --frame is kept out of this test because it
    // belongs to this tool and not to the library's options.
    if (n != "--frame" && astro::ToolOptionValues(n) == 0) {
      if (a.Flag(name)) out.request.solve = true;
      continue;
    }
    std::vector<std::string> v;
    bool ok = true;
    if (!a.Option(name, 1, v, ok)) continue;
    if (!ok) {
      s.Usage(n + " needs a value");
      return false;
    }
    if (n == "--frame") {
      out.frame = v[0];
      continue;
    }
    std::string error;
    if (!astro::SetToolOption(&out.request, n, v[0], &error)) {
      s.Usage(error);
      return false;
    }
  }
  // Tested after the loop because it depends on the picture options and --frame together.
  if (out.request.WantsFrame() && out.frame.empty()) {
    s.Usage("--fits and --png picture a frame: give --frame FILE (a frame file of the image store)");
    return false;
  }
  // An output that is the frame itself is refused before anything is sent
  // (and again once the device's part is done, for a frame made meanwhile).
  std::string error;
  if (!astro::CheckOutputs(out.request, out.frame, &error)) {
    s.Usage(error);
    return false;
  }
  return true;
}

namespace {

// What the command prints of the plate when it succeeds: given also when
// the solve or a file fails.
std::string PlateText(const Session &s, const std::vector<Star> &stars) {
  // Commands other than these two get an empty string, so a failed solve prints the text of
  // FinishAstro without a star table.
  if (s.command == "align") return StarsTable(stars);
  if (s.command == "plate") return std::to_string(stars.size()) + " stars\n" + StarsTable(stars);
  return "";
}

// The keys of `j` after those of Base(), and the plate when `j` lacks it.
std::string KeysWithPlate(const Session &s, const Json &j, const std::vector<Star> &stars) {
  const std::string base = Base(s).Text(), all = j.Text();
  // Relies on j having begun as Base(s) with keys only appended. With a base of {"a":1} (7
  // characters) and a whole of {"a":1,"b":2} (13), it takes 6 characters from position 6: ,"b":2
  // with its leading comma and without the closing brace.
  std::string keys = all.substr(base.size() - 1, all.size() - base.size());
  if (keys.find("\"plate\":") == std::string::npos) {
    Json p;
    // Added only when absent, so that the key does not appear twice; CmdSolve, for one, has set it
    // already.
    if (keys.find("\"plate_count\":") == std::string::npos) p.Num("plate_count", static_cast<long long>(stars.size()));
    p.Raw("plate", StarsJson(stars));
    const std::string t = p.Text();
    keys += "," + t.substr(1, t.size() - 2);
  }
  return keys;
}

}  // namespace

// On success j and text are extended and left for the caller to print. On failure everything is
// printed or reported here and the status returned, so the caller must print nothing more.
int FinishAstro(Session &s, const AstroArgs &aa, const std::vector<Star> &stars, long long exposureMs, long long index,
                Json &j, std::string &text) {
  // The device's part is done: the port is free for other tools while the
  // files are written and the plate solved.
  s.ReleasePort();
  astro::Frame frame;
  const bool haveFrame = !aa.frame.empty();
  std::string error;
  if (!astro::CheckOutputs(aa.request, aa.frame, &error)) return s.Usage(error);
  if (haveFrame) {
    if (aa.request.WantsFrame()) {
      if (!astro::LoadFrame(aa.frame, &frame, &error)) return s.Report(astro::kExitFileError, "file", error);
    } else {
      frame.path = aa.frame;  // only the WCS goes beside it
    }
    // Details the frame already carries win: exposure, index, date and site are each filled in
    // only where missing. A negative exposure or index means unknown.
    if (frame.info.exposureMs < 0 && exposureMs >= 0) frame.info.exposureMs = static_cast<int>(exposureMs);
    if (frame.info.imageIndex < 0)
      frame.info.imageIndex = static_cast<int>(index >= 0 ? index : IndexFromName(aa.frame));
    // A FITS frame written gains DATE-OBS, and the site when VANTREL_SITE gives it.
    if (frame.info.dateObs.empty()) frame.info.dateObs = aa.dateObs;
    const char *site = getenv("VANTREL_SITE");
    if (!frame.info.hasSite && site != nullptr)
      frame.info.hasSite = astro::SiteFromText(site, &frame.info.siteLat, &frame.info.siteLon);
  }
  const std::vector<astro::PlatePoint> plate = Points(stars);
  if (aa.request.solve && plate.size() < astro::kFewStars)
    s.Warn("only " + std::to_string(plate.size()) + " plate stars: plates of fewer than about " +
           std::to_string(astro::kFewStars) + " stars often fail to solve");
  // A copy, because the arguments are const and the waiting callback has to be added.
  astro::ToolRequest request = aa.request;
  request.solveOptions.onWait = [](long long waitedMs, int limitMs) {
    astro::ShowWaitLine("vantrel", "the solver", waitedMs, limitMs);
  };
  astro::ToolReport rep = astro::RunTool(request, plate, haveFrame ? &frame : nullptr);
  // Cleared before the warnings, so that they do not land on the waiting line.
  astro::EraseWaitLine();
  for (const std::string &w : rep.warnings) s.Warn(w);
  // A status above 128 is 128 plus a signal number. It returns before any text or key is added, so
  // an interrupted solve prints no plate.
  if (rep.status > 128) return s.Report(rep.status, "interrupted", rep.error);
  text += rep.text;
  // Done before the status is tested: a field that solved is still reported when writing a file
  // failed.
  if (rep.solved) {
    const astro::Pointing &p = rep.solution.pointing;
    j.Real("ra", p.ra).Real("dec", p.dec).Real("roll", p.roll).Real("scale", p.scale).Bool("mirrored", p.mirrored);
    j.Num("matched", rep.solution.matched);
    j.Str("ra_hms", astro::FormatRa(p.ra)).Str("dec_dms", astro::FormatDec(p.dec));
  }
  if (rep.status == kExitOk) return kExitOk;
  // The solve or a file failed: the plate, the files written and a solution
  // found are given all the same, then the failure.
  if (!s.json) {
    // With --json the same information travels in the keys handed to Report instead.
    fputs((PlateText(s, stars) + text).c_str(), stdout);
    fflush(stdout);
  }
  return s.Report(rep.status, rep.status == kExitNotSolved ? "not-solved" : "file", rep.error,
                  KeysWithPlate(s, j, stars));
}

bool TakeSubframePicture(Session &s, Args &a, SubframePicture &out) {
  std::vector<std::string> v;
  bool ok = true;
  if (a.Option("--png", 1, v, ok)) {
    if (!ok) {
      s.Usage("--png needs a file name");
      return false;
    }
    out.png = v[0];
  }
  if (a.Option("--zoom", 1, v, ok)) {
    long long z = 0;
    // ok is tested first, so v[0] is not read when the value is missing.
    if (!ok || !ParseNumber(v[0], 1, 64, z)) {
      s.Usage("--zoom takes an enlargement of 1..64");
      return false;
    }
    out.zoom = static_cast<int>(z);
  }
  return true;
}

// Without --png it succeeds and leaves j and text untouched, so callers need not test for it; a
// --zoom alone then has no effect.
int WriteSubframePicture(Session &s, const SubframePicture &p, const std::vector<unsigned> &px, long long x,
                         long long y, long long w, long long h, Json &j, std::string &text) {
  if (p.png.empty()) return kExitOk;
  // The signs are tested before the product, since two negative sizes would multiply to a
  // plausible count: -2 x -3 is 6.
  if (w <= 0 || h <= 0 || px.size() != static_cast<size_t>(w * h))
    return s.Refused("no picture: the device sent " + std::to_string(px.size()) + " pixels for " + std::to_string(w) +
                     " x " + std::to_string(h));
  std::vector<uint16_t> pixels;
  for (unsigned v : px) pixels.push_back(static_cast<uint16_t>(v));
  std::string error;
  // The device sends 0 for pixels past the frame's edge: they stay out of
  // the stretch.
  const long long inW = std::max(0LL, std::min(w, static_cast<long long>(astro::kFrameW) - x));
  const long long inH = std::max(0LL, std::min(h, static_cast<long long>(astro::kFrameH) - y));
  if (!astro::WriteSubframePng(p.png, pixels, static_cast<int>(w), static_cast<int>(h), p.zoom, static_cast<int>(inW),
                               static_cast<int>(inH), &error))
    return s.Report(astro::kExitFileError, "file", error);
  // Added only once the file is written, so neither output names a picture that failed. The size
  // in the text is the enlarged one: 32 x 32 at zoom 4 reads 128 x 128.
  j.Str("png", p.png);
  text += "picture: " + p.png + " (" + std::to_string(w * p.zoom) + " x " + std::to_string(h * p.zoom) + ")\n";
  return kExitOk;
}

std::vector<Command> AstroCommands() {
  // Static, so that the pointer from c_str() put in the table stays valid after this function
  // returns.
  static const std::string details = std::string(
                                         "Fetches the plate of the last processing run and solves it with\n"
                                         "astrometry.net's solve-field (index files of /usr/share/astrometry). Prints\n"
                                         "the centre of the field (RA, Dec in degrees and sexagesimal), the roll (the\n"
                                         "position angle of the frame's up direction, north through east), the scale,\n"
                                         "whether the frame is mirrored, and the matched stars. --json gives the keys\n"
                                         "ra, dec, roll, scale, mirrored and matched. A plate that does not solve\n"
                                         "(also: solver or index files missing) ends with status 4, a file that\n"
                                         "cannot be read or written with status 2; the plate and what was written\n"
                                         "are given all the same. The port is given back once the plate is\n"
                                         "fetched; while the solver runs a terminal shows the waiting line.\n"
                                         "SIGINT, SIGTERM or SIGHUP end the solver and its temporary directory\n"
                                         "(under TMPDIR, else /tmp); the tool exits with 128 + the signal.\n") +
                                     AstroArgsHelp();
  return {
      {"solve", "[--scale ARCSEC] [--frame FILE] [--fits F] [--png F] [--xylist F] ...",
       "solve the plate of the last run: where the camera points", details.c_str(), CmdSolve},
  };
}

}  // namespace vtool
