// astro_cmds.cpp - vantrel's pictures, plate files and plate solving, on top
// of the host astronomy library.
#include "astro_cmds.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vtool {

namespace {

constexpr int kExitNotSolved = astro::kExitNotSolved;

// "image_0012.bin" gives 12; -1 for other names.
long long IndexFromName(const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  unsigned n = 0;
  char tail[8] = "";
  if (std::sscanf(name.c_str(), "image_%u.%7s", &n, tail) == 2 && n <= 255) return n;
  return -1;
}

std::vector<astro::PlatePoint> Points(const std::vector<Star> &stars) {
  std::vector<astro::PlatePoint> p;
  for (const Star &s : stars) p.push_back({static_cast<double>(s.x), static_cast<double>(s.y)});
  return p;
}

int CmdSolve(Session &s, Args &a) {
  AstroArgs aa;
  if (!TakeAstroArgs(s, a, aa)) return s.Failed();
  if (!a.Finish(s, 0)) return s.Failed();
  aa.request.solve = true;
  std::vector<Star> stars;
  if (!DoPlate(s, stars)) return s.Failed();
  Json j = Base(s);
  j.Num("plate_count", static_cast<long long>(stars.size()));
  std::string text;
  int rc = FinishAstro(s, aa, stars, -1, IndexFromName(aa.frame), j, text);
  if (rc != kExitOk) return rc;
  return s.Done(j, text);
}

}  // namespace

std::string AstroArgsHelp() {
  return "\n  --frame FILE       the frame file of the image store (raw, or FITS) to picture\n"
         "                     with --fits/--png; the WCS goes beside it\n" +
         astro::ToolOptionsHelp();
}

bool TakeAstroArgs(Session &s, Args &a, AstroArgs &out) {
  const char *names[] = {"--frame", "--xylist", "--plate-csv",  "--plate-json", "--fits",     "--png",
                         "--solve", "--scale",  "--solve-time", "--wcs",        "--index-dir"};
  for (const char *name : names) {
    const std::string n = name;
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
  if (out.request.WantsFrame() && out.frame.empty()) {
    s.Usage("--fits and --png picture a frame: give --frame FILE (a frame file of the image store)");
    return false;
  }
  return true;
}

int FinishAstro(Session &s, const AstroArgs &aa, const std::vector<Star> &stars, long long exposureMs, long long index,
                Json &j, std::string &text) {
  astro::Frame frame;
  const bool haveFrame = !aa.frame.empty();
  if (haveFrame) {
    std::string error;
    if (!astro::LoadFrame(aa.frame, &frame, &error)) return s.Refused(error);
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
  astro::ToolReport rep = astro::RunTool(aa.request, plate, haveFrame ? &frame : nullptr);
  if (rep.status == kExitNotSolved) return s.Report(kExitNotSolved, "not-solved", rep.error);
  if (rep.status != 0) return s.Refused(rep.error);
  text += rep.text;
  if (rep.solved) {
    const astro::Pointing &p = rep.solution.pointing;
    j.Real("ra", p.ra).Real("dec", p.dec).Real("roll", p.roll).Real("scale", p.scale).Bool("mirrored", p.mirrored);
    j.Num("matched", rep.solution.matched);
    j.Str("ra_hms", astro::FormatRa(p.ra)).Str("dec_dms", astro::FormatDec(p.dec));
  }
  return kExitOk;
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
    if (!ok || !ParseNumber(v[0], 1, 64, z)) {
      s.Usage("--zoom takes an enlargement of 1..64");
      return false;
    }
    out.zoom = static_cast<int>(z);
  }
  return true;
}

int WriteSubframePicture(Session &s, const SubframePicture &p, const std::vector<unsigned> &px, long long w,
                         long long h, Json &j, std::string &text) {
  if (p.png.empty()) return kExitOk;
  if (w <= 0 || h <= 0 || px.size() != static_cast<size_t>(w * h))
    return s.Refused("no picture: the device sent " + std::to_string(px.size()) + " pixels for " + std::to_string(w) +
                     " x " + std::to_string(h));
  std::vector<uint16_t> pixels;
  for (unsigned v : px) pixels.push_back(static_cast<uint16_t>(v));
  std::string error;
  if (!astro::WriteSubframePng(p.png, pixels, static_cast<int>(w), static_cast<int>(h), p.zoom, &error))
    return s.Refused(error);
  j.Str("png", p.png);
  text += "picture: " + p.png + " (" + std::to_string(w * p.zoom) + " x " + std::to_string(h * p.zoom) + ")\n";
  return kExitOk;
}

std::vector<Command> AstroCommands() {
  static const std::string details = std::string(
                                         "Fetches the plate of the last processing run and solves it with\n"
                                         "astrometry.net's solve-field (index files of /usr/share/astrometry). Prints\n"
                                         "the centre of the field (RA, Dec in degrees and sexagesimal), the roll (the\n"
                                         "position angle of the frame's up direction, north through east), the scale,\n"
                                         "whether the frame is mirrored, and the matched stars. --json gives the keys\n"
                                         "ra, dec, roll, scale, mirrored and matched. A plate that does not solve\n"
                                         "(also: solver or index files missing) ends with status 4.\n") +
                                     AstroArgsHelp();
  return {
      {"solve", "[--scale ARCSEC] [--frame FILE] [--fits F] [--png F] [--xylist F] ...",
       "solve the plate of the last run: where the camera points", details.c_str(), CmdSolve},
  };
}

}  // namespace vtool
