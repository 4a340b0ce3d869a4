// polar_cmds.cpp - `vantrel polar start|refresh`: the polar axis of the
// mount from three frames, each captured, processed, fetched as a plate and
// solved (the steps of `align` and `solve`), converted to the horizon frame
// of the site at the frame's UTC (host/astro/skydate.h) and fitted
// (host/astro/polar.h); then, frame by frame, the remaining error while the
// user turns the knobs. The measurement is kept per port, beside the line
// speed, so that a refresh continues where the start (or the last refresh)
// ended.
#include "polar_cmds.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "astro.h"
#include "commands.h"
#include "polar.h"
#include "session.h"
#include "skydate.h"
#include "tool.h"

namespace vtool {

namespace {

constexpr int kExitNotSolved = astro::kExitNotSolved;
constexpr int kFirstIndex = 1;           // the start's frames are images 1, 2, 3; a refresh's image 4
constexpr double kRefreshRadiusDeg = 8;  // the knobs move the field by a few degrees at most

// --- Numbers and words --------------------------------------------------------

bool ParseReal(const std::string &s, double lo, double hi, double *out) {
  // Without this test an empty word would pass as 0: strtod reads nothing, leaves end at the start
  // of the string, and *end is then already the terminating zero.
  if (s.empty()) return false;
  errno = 0;
  char *end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // The whole word must be a number, so "12x" fails on *end. strtod also reads "nan", which is
  // neither below lo nor above hi, so the isfinite test is what keeps it out. *out is written only
  // on success; on failure the caller's default stays.
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Empty fields are kept: "a,,b" gives three words with an empty one in the middle, "a,b," ends
// with an empty one, and an empty string gives one empty word. The checks for exactly three names
// or times therefore count commas, not filled fields.
std::vector<std::string> SplitCommas(const std::string &s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ',') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// Rounds to the given number of decimals for display, so Fixed(29.96, 1) gives "30.0". Values that
// are read back later go through Exact instead.
std::string Fixed(double v, int digits) {
  char t[64];
  snprintf(t, sizeof t, "%.*f", digits, v);
  return t;
}

// A time as written: to the millisecond, so that the file form given the
// printed times computes exactly what the board form did.
double Millis(double unix) { return std::round(unix * 1000.0) / 1000.0; }

// --- What a run is asked to do ------------------------------------------------

struct Plan {
  // True when a site came from the options or from VANTREL_SITE; siteGiven below is true for the
  // options only. Refresh refuses a site typed on its command line but must tolerate one that
  // merely stands in the environment.
  bool haveSite = false;
  astro::Site site;
  astro::Atmosphere atm;
  double angle = 30;      // degrees turned between frames (sign: the way CMD turns)
  std::string rotateCmd;  // empty: ask and wait for Enter
  // While this is 0 the first frame is solved without a known scale; Measure then takes the scale
  // of that solution for the frames after it.
  double scale = 0;       // arcseconds per pixel; 0: unknown
  double timeOffset = 0;  // seconds added to the host's UTC
  CaptureArgs capture;
  int solveTimeS = 30;
  std::string indexDir = "/usr/share/astrometry";
  std::vector<std::string> frames, times;         // the file form
  long long count = 0;                            // refresh: frames (0: until interrupted)
  bool siteGiven = false, exposureGiven = false;  // on the command line
};

// The options of start and refresh; false after a usage report. Nothing is
// sent before they are all read.
bool TakePlan(Session &s, Args &a, Plan &p) {
  // Shared by the Option calls below: v receives the option's values, and ok turns false when the
  // option is there without the value it needs.
  std::vector<std::string> v;
  bool ok = true;
  // Returns true for an absent option too, leaving *out at its default. A missing value and a
  // value out of range give the same usage report.
  auto real = [&](const char *name, double lo, double hi, double *out, const char *what) {
    if (!a.Option(name, 1, v, ok)) return true;
    if (ok && ParseReal(v[0], lo, hi, out)) return true;
    s.Usage(std::string(name) + " takes " + what);
    return false;
  };
  // NaN stands for "not given", because 0 is a valid latitude and longitude. The pair is compared
  // further down, once both options are read.
  double lat = NAN, lon = NAN;
  // The chain stops at the first option that fails, so a command line with several bad values
  // yields one report.
  if (!real("--lat", -90, 90, &lat, "a latitude in degrees, -90..90 (north positive)") ||
      !real("--lon", -180, 360, &lon, "a longitude in degrees, -180..360 (east positive)") ||
      !real("--angle", -180, 180, &p.angle, "the turn between frames in degrees, -180..180") ||
      !real("--pressure", 0, 1200, &p.atm.pressureHpa, "the air pressure in hPa, 0..1200") ||
      !real("--temperature", -80, 60, &p.atm.temperatureC, "the air temperature in degrees C, -80..60") ||
      !real("--scale", 0.1, 3600, &p.scale, "arcseconds per pixel, 0.1..3600") ||
      !real("--time-offset", -1e9, 1e9, &p.timeOffset, "seconds added to the host's UTC"))
    return false;
  p.atm.refraction = a.Flag("--refraction");
  if (a.Option("--rotate-cmd", 1, v, ok)) {
    // Usage returns the exit status, a nonzero number that would convert to true here. The comma
    // drops it and returns false, which is what tells CmdPolar to stop.
    if (!ok || v[0].empty()) return s.Usage("--rotate-cmd needs a command"), false;
    p.rotateCmd = v[0];
  }
  long long n = 0;
  if (a.Option("--solve-time", 1, v, ok)) {
    if (!ok || !ParseNumber(v[0], 1, 3600, n)) return s.Usage("--solve-time takes seconds, 1..3600"), false;
    p.solveTimeS = static_cast<int>(n);
  }
  if (a.Option("--index-dir", 1, v, ok)) {
    if (!ok) return s.Usage("--index-dir needs a directory"), false;
    p.indexDir = v[0];
  }
  if (a.Option("--count", 1, v, ok)) {
    if (!ok || !ParseNumber(v[0], 1, 1000000, p.count)) return s.Usage("--count takes a number of frames"), false;
  }
  if (a.Option("--frames", 1, v, ok)) {
    if (!ok) return s.Usage("--frames needs F1,F2,F3"), false;
    p.frames = SplitCommas(v[0]);
    if (p.frames.size() != 3) return s.Usage("--frames takes three frame files: F1,F2,F3"), false;
  }
  if (a.Option("--times", 1, v, ok)) {
    if (!ok) return s.Usage("--times needs T1,T2,T3"), false;
    p.times = SplitCommas(v[0]);
    if (p.times.size() != 3) return s.Usage("--times takes three ISO 8601 UTC times: T1,T2,T3"), false;
  }
  // Records whether -e was typed, since the parsed value alone cannot tell a typed 500 from the
  // default. Refresh needs to know: without -e it uses the exposure that start stored.
  for (const std::string &w : a.All()) p.exposureGiven = p.exposureGiven || w == "-e";
  // Set before ParseCaptureArgs so that a given -e replaces it; otherwise the general capture
  // default of 1000 would apply.
  p.capture.exposure = 500;
  if (!ParseCaptureArgs(s, a, p.capture)) return false;
  // A plain capture may leave the index unsent, but here the frames are numbered upwards from it,
  // so it must be a definite value.
  if (p.capture.index < 0) p.capture.index = kFirstIndex;
  // Start uses index, index+1 and index+2, and refresh uses index+3. The processing request
  // carries the index as one byte, so 252 is the highest first index: 252 + 3 = 255.
  if (p.capture.index > 252) return s.Usage("-n takes the first of four image indices: 0..252"), false;
  // Exactly one of the two being NaN means that half a site was given.
  if (std::isnan(lat) != std::isnan(lon)) return s.Usage("--lat and --lon go together"), false;
  if (!std::isnan(lat)) {
    p.haveSite = p.siteGiven = true;
    p.site.latDeg = lat;
    p.site.lonDeg = lon;
  } else if (const char *env = getenv("VANTREL_SITE")) {
    // The environment is read only when the options give no site. This runs for refresh as well,
    // so a malformed VANTREL_SITE stops a refresh with a usage report although it takes its site
    // from the record.
    if (!astro::SiteFromText(env, &p.site.latDeg, &p.site.lonDeg))
      return s.Usage("VANTREL_SITE must be \"LAT,LON\" (degrees, north and east positive)"), false;
    p.haveSite = true;
  }
  return true;
}

// --- The measurement kept per port ---------------------------------------------
//
// The port's record "polar" (session.h: beside the line speed's, keyed by
// the port the same way): the site and air, the axis, and
// the last measured frame (its direction, UTC and centre, the next solve's
// hint). A start removes it first and writes it only once measured, so a
// failed start leaves none behind.

struct Measured {
  // Site, air, time offset and scale are stored so that refresh computes directions under the same
  // conditions as start; a change in any of them would look like a movement of the mount.
  astro::Site site;
  astro::Atmosphere atm;
  double timeOffset = 0, scale = 0;
  // The first image index of the start, not that of the last frame. Refresh adds 3 to it.
  long long exposure = 500, index = kFirstIndex;
  astro::Vec3 axis{{0, 0, 1}}, last{{0, 0, 1}};
  double lastUtc = 0, lastRa = 0, lastDec = 0;
  long long frames = 0;  // refresh frames so far
};

// Seventeen significant digits are enough for a double to come back bit for bit: 0.1 is written as
// 0.10000000000000001. With fewer digits the axis would shift a little each time refresh loads and
// saves it.
std::string Exact(double v) {
  std::ostringstream o;
  o.precision(17);
  o << v;
  return o.str();
}

bool SaveMeasured(const std::string &file, const std::string &port, const Measured &m) {
  // An empty path means there is nowhere to keep the record. It counts as a failed save, and the
  // callers warn about it.
  if (file.empty()) return false;
  // The keys and the order of numbers within "axis" and "last" must match what LoadMeasured reads.
  // A key added there but not here makes every load fail as incomplete.
  PortRecord rec;
  rec["lat"] = Exact(m.site.latDeg);
  rec["lon"] = Exact(m.site.lonDeg);
  rec["refraction"] = m.atm.refraction ? "1" : "0";
  rec["pressure"] = Exact(m.atm.pressureHpa);
  rec["temperature"] = Exact(m.atm.temperatureC);
  rec["time_offset"] = Exact(m.timeOffset);
  rec["scale"] = Exact(m.scale);
  rec["exposure"] = std::to_string(m.exposure);
  rec["index"] = std::to_string(m.index);
  rec["axis"] = Exact(m.axis[0]) + " " + Exact(m.axis[1]) + " " + Exact(m.axis[2]);
  rec["last"] = Exact(m.last[0]) + " " + Exact(m.last[1]) + " " + Exact(m.last[2]);
  rec["last_utc"] = Exact(m.lastUtc);
  rec["last_ra"] = Exact(m.lastRa);
  rec["last_dec"] = Exact(m.lastDec);
  rec["frames"] = std::to_string(m.frames);
  return WritePortState(file, port, rec);
}

// False when there is no measurement, or not a whole one.
bool LoadMeasured(const std::string &file, const std::string &port, Measured *m) {
  if (file.empty()) return false;
  const PortRecord rec = ReadPortState(file, port);
  // Reads as many numbers from the key's text as there are targets. A missing key or too few
  // numbers gives false, so "axis" with two numbers fails on the third; text after the last number
  // is not looked at.
  const auto read = [&rec](const char *key, std::initializer_list<double *> into) {
    auto it = rec.find(key);
    if (it == rec.end()) return false;
    std::istringstream l(it->second);
    for (double *v : into) l >> *v;
    return !l.fail();
  };
  // The flag and the whole numbers are read as doubles too, so that one reader serves all keys,
  // and converted afterwards. The starting values matter: they keep the conversions below defined
  // when reading stops early, and index -1 is one that the final test rejects.
  double refraction = 0, exposure = 0, index = -1, frames = 0;
  // Reading stops at the first key that fails, so on a false return *m may hold a mix of stored
  // and default values and must not be used.
  const bool whole = read("lat", {&m->site.latDeg}) && read("lon", {&m->site.lonDeg}) &&
                     read("refraction", {&refraction}) && read("pressure", {&m->atm.pressureHpa}) &&
                     read("temperature", {&m->atm.temperatureC}) && read("time_offset", {&m->timeOffset}) &&
                     read("scale", {&m->scale}) && read("exposure", {&exposure}) && read("index", {&index}) &&
                     read("axis", {&m->axis[0], &m->axis[1], &m->axis[2]}) &&
                     read("last", {&m->last[0], &m->last[1], &m->last[2]}) && read("last_utc", {&m->lastUtc}) &&
                     read("last_ra", {&m->lastRa}) && read("last_dec", {&m->lastDec}) && read("frames", {&frames});
  m->atm.refraction = refraction != 0;
  m->exposure = static_cast<long long>(exposure);
  m->index = static_cast<long long>(index);
  m->frames = static_cast<long long>(frames);
  // The index limits are tested again because the record is a file and refresh will send index + 3
  // as one byte.
  return whole && m->index >= 0 && m->index <= 252;
}

// --- One frame: its plate, its solution, its direction ---------------------------

struct FrameResult {
  double utc = 0;  // unix seconds, the sky's time (host UTC + offset)
  std::string iso;
  long long index = -1;
  std::string file;
  astro::Pointing pointing;
  astro::Vec3 dir{{0, 0, 1}};
  // Seconds per step. Each attempt overwrites the steps it reaches, so the values add up to less
  // than the whole time of a frame that needed a retry.
  double captureS = 0, processS = 0, plateS = 0, solveS = 0;  // the last attempt's steps
};

std::vector<astro::PlatePoint> Points(const std::vector<Star> &stars) {
  std::vector<astro::PlatePoint> p;
  for (const Star &st : stars) p.push_back({static_cast<double>(st.x), static_cast<double>(st.y)});
  return p;
}

// With on false, SolveWithHint skips the narrow search and goes straight to the wide one, as for
// the first frame of a start. The angles and the radius are in degrees.
struct Hint {
  bool on = false;
  double ra = 0, dec = 0, radius = 0;
};

// The solution refitted with the bright stars weighing more (see
// astro::RefineSolution); the solver's own when there are too few matches.
bool Refined(Session &s, astro::SolveResult *r) {
  // RefineSolution changes the pointing in place, so the solver's centre is copied first for the
  // note below.
  const astro::Pointing before = r->pointing;
  if (!astro::RefineSolution(r)) {
    s.Note("too few matched stars to refit the solution: the solver's own");
    return true;
  }
  // The difference in right ascension is scaled by the cosine of the declination to give
  // arcseconds on the sky. At declination 60, a change of 0.001 degrees is 3.6" of right ascension
  // but 1.80" on the sky.
  s.Note("refitted centre " + Fixed((r->pointing.ra - before.ra) * 3600 * std::cos(before.dec * M_PI / 180), 2) +
         "\", " + Fixed((r->pointing.dec - before.dec) * 3600, 2) + "\" from the solver's");
  return true;
}

// Solves a plate with the hint (the last solution: position and scale),
// then, if that fails, with the wide search. kSolved, or why not in *why.
bool SolveWithHint(Session &s, const Plan &p, const std::vector<astro::PlatePoint> &plate, double scale,
                   const Hint &hint, astro::SolveResult *out, std::string *why) {
  // A small plate only brings a warning; the solve is still tried.
  if (plate.size() < astro::kFewStars)
    s.Warn("only " + std::to_string(plate.size()) + " plate stars: plates of fewer than about " +
           std::to_string(astro::kFewStars) + " stars often fail to solve");
  astro::SolveOptions o;
  o.keepWorkDir = true;  // for the refit from the solver's matches
  o.scale = scale;
  o.timeLimitS = p.solveTimeS;
  o.indexDir = p.indexDir;
  if (hint.on) {
    o.hintRaDeg = hint.ra;
    o.hintDecDeg = hint.dec;
    o.hintRadiusDeg = hint.radius;
    *out = astro::SolvePlate(plate, astro::kFrameW, astro::kFrameH, o);
    if (out->status == astro::SolveStatus::kSolved) return Refined(s, out);
    astro::RefineSolution(out);  // removes the work directory
    // A wider search cannot help when the solver or its index files are missing, and after an
    // interrupt the user wants the program to end. Other failures fall through to the wide search.
    if (out->status == astro::SolveStatus::kNoSolver || out->status == astro::SolveStatus::kNoIndex ||
        out->status == astro::SolveStatus::kInterrupted) {
      *why = out->message;
      return false;
    }
    s.Note("not solved near the last frame; searching wider");
    // The zero radius lifts the limit on position for the second search. Scale, time limit and
    // index directory stay as set, so a hinted frame can take up to two solves.
    o.hintRadiusDeg = 0;
  }
  *out = astro::SolvePlate(plate, astro::kFrameW, astro::kFrameH, o);
  if (out->status == astro::SolveStatus::kSolved) return Refined(s, out);
  astro::RefineSolution(out);  // removes the work directory
  *why = out->message;
  return false;
}

// Turns the solved centre into a direction in the site's horizon frame. pointing, utc and iso must
// be filled in first, the last because the message names it. It makes its own report, so callers
// just return s.Failed().
bool Direction(Session &s, const astro::Site &site, const astro::Atmosphere &atm, FrameResult *f) {
  if (!astro::DirectionOf(f->pointing.ra, f->pointing.dec, f->utc, site, atm, &f->dir)) {
    s.Refused("the sky of date cannot be computed for " + f->iso);
    return false;
  }
  return true;
}

// Captures, processes, fetches the plate and solves it; one retry (a new
// capture) when it does not solve. Returns kExitOk or the exit status after
// the report.
int BoardFrame(Session &s, const Plan &p, long long index, double scale, const Hint &hint, const astro::Site &site,
               const astro::Atmosphere &atm, FrameResult *f) {
  std::string why;
  // Two attempts at most, both into the same image index, so a retry replaces the image and leaves
  // the numbering of the later frames unchanged. Only a run without a plate or an unsolved plate
  // is retried; a failed request ends the frame at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) s.Warn("image " + std::to_string(index) + " did not solve (" + why + "); once more");
    CaptureArgs c = p.capture;
    c.index = index;
    // The frame's time: the host's UTC as the capture starts, plus the offset.
    f->utc = Millis(astro::HostUtcNow() + p.timeOffset);
    long long t = vlink::NowMs();
    // Returns the seconds since the previous call and restarts the clock, so the calls must follow
    // the steps in order. If the capture ends 600 ms after t was set, the first call gives 0.6 and
    // the next one counts from there.
    auto lap = [&t] {
      const long long now = vlink::NowMs();
      const double d = Seconds(now - t);
      t = now;
      return d;
    };
    if (!DoCapture(s, c)) return s.Failed();
    f->captureS = lap();
    uint8_t status = 0, count = 0;
    // The image index goes out as a single byte, which is why the first index is limited to 252.
    if (!DoProcess(s, Bytes{static_cast<uint8_t>(index)}, status, count)) return s.Failed();
    f->processS = lap();
    // Tested before DoPlate, which refuses when the device holds no valid plate. That refusal
    // would end the frame, whereas a run without a plate deserves a new capture.
    if (!(status & AIS_STATUS_PLATEVALID)) {
      why = "processing gave no plate, status " + StatusText(status);
      continue;
    }
    std::vector<Star> stars;
    if (!DoPlate(s, stars)) return s.Failed();
    f->plateS = lap();
    astro::SolveResult r;
    const bool solved = SolveWithHint(s, p, Points(stars), scale, hint, &r, &why);
    f->solveS = lap();
    // Must come before the test for an unsolved plate, or an interrupt would start another
    // capture. The status follows the shell's convention of 128 plus the signal number: SIGINT,
    // signal 2, gives 130.
    if (r.status == astro::SolveStatus::kInterrupted) return s.Report(128 + r.signal, "interrupted", r.message);
    if (!solved) {
      // A new image cannot make up for a missing solver or missing index files, so these leave the
      // loop for the final report, while a plate that merely failed to solve gets the second
      // attempt.
      if (r.status == astro::SolveStatus::kNoSolver || r.status == astro::SolveStatus::kNoIndex) break;
      continue;
    }
    f->index = index;
    // Set before Direction, whose error message names the frame by this text.
    f->iso = astro::FormatIsoUtc(f->utc);
    f->pointing = r.pointing;
    return Direction(s, site, atm, f) ? kExitOk : s.Failed();
  }
  return s.Report(kExitNotSolved, "not-solved",
                  "image " + std::to_string(index) + " did not solve: " + why + "; no measurement kept");
}

// The plate of a frame file through the device's own processing run
// (stx-extract, beside this program or on PATH).
bool FilePlate(const std::string &file, std::vector<astro::PlatePoint> *plate, std::string *why) {
  std::string exe;
  char self[PATH_MAX];
  // readlink does not terminate the text it writes, so one byte of the buffer is held back for the
  // zero added below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string dir = self;
    dir = dir.substr(0, dir.rfind('/'));
    // The copy beside the running program is preferred; PATH is searched only when none there can
    // be executed.
    if (access((dir + "/stx-extract").c_str(), X_OK) == 0) exe = dir + "/stx-extract";
  }
  if (exe.empty()) exe = astro::FindProgram("stx-extract");
  if (exe.empty()) {
    *why = "stx-extract not found (beside vantrel or on PATH)";
    return false;
  }
  // mkdtemp replaces the six X's in place, so this must be a writable array and not a pointer to a
  // literal. Afterwards it holds the name of the new directory.
  char tmpl[] = "/tmp/vantrel-polar-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    *why = std::string("no temporary directory: ") + strerror(errno);
    return false;
  }
  const std::string dir = tmpl, csv = dir + "/plate.csv";
  // The plate comes back through the CSV file, while the program's own messages go to the log. The
  // run is limited to 60000 ms.
  const int rc = astro::RunProgram({exe, "--plate-csv", csv, file}, dir + "/extract.log", 60000, nullptr);
  std::ifstream in(csv);
  std::string line;
  plate->clear();
  bool header = true;
  while (std::getline(in, line)) {
    // The first line holds column names and is dropped unread. Later lines that do not begin with
    // an index and two coordinates are passed over without an error.
    if (header) {
      header = false;
      continue;
    }
    unsigned idx = 0;
    double x = 0, y = 0;
    if (std::sscanf(line.c_str(), "%u,%lf,%lf", &idx, &x, &y) == 3) plate->push_back({x, y});
  }
  // Removed before the result is judged, so that success and failure both leave nothing in /tmp.
  std::filesystem::remove_all(dir);
  // Stars read from the file do not count when the program reported a failure; both a zero status
  // and at least one star are needed.
  if (rc != 0 || plate->empty()) {
    *why = "the processing run found no plate in " + file;
    return false;
  }
  return true;
}

// --- Reports ----------------------------------------------------------------------

// What to do, in words that follow the signs in both hemispheres.
std::string Advice(const astro::PolarError &e, double latDeg) {
  std::string alt = e.altError > 0 ? "lower" : "raise";
  // The azimuth grows towards the east in the north (away from 0) and
  // towards the west in the south (away from 180): turning it back is west
  // in the north and east in the south.
  const bool north = latDeg >= 0;
  // At latitude 50 an azError of 4 gives true == true, hence west. At latitude -35 the same error
  // gives true == false, hence east, and an azError of -4 there gives false == false, hence west.
  std::string az = (e.azError > 0) == north ? "west" : "east";
  return alt + " the axis by " + Fixed(std::fabs(e.altError), 1) + "', turn it " + az + " by " +
         Fixed(std::fabs(e.azError), 1) + "'";
}

// Shared by start and refresh so that both print the same keys in the same units: the three errors
// in arcminutes, the altitudes and azimuths in degrees.
void ErrorKeys(Json &j, const astro::PolarError &e) {
  j.Real("alt_error", e.altError).Real("az_error", e.azError).Real("total_error", e.totalError);
  j.Real("axis_alt", e.axisAlt).Real("axis_az", e.axisAz).Real("pole_alt", e.poleAlt).Real("pole_az", e.poleAz);
}

std::string ErrorText(const astro::PolarError &e, double latDeg) {
  std::string t = "alt_error " + Fixed(e.altError, 2) + "', az_error " + Fixed(e.azError, 2) + "', total_error " +
                  Fixed(e.totalError, 2) + "'";
  // Below one arcminute the advice is left out; at exactly 1.0 it is still given. Both forms end
  // with a newline, which the callers rely on.
  if (e.totalError < 1.0) return t + ": aligned within 1'\n";
  return t + "\n  " + Advice(e, latDeg) + "\n";
}

// Warnings for a field where one of the corrections is hard to see.
void WarnField(Session &s, const astro::Vec3 &axis, const astro::Vec3 &dir) {
  // The three conditions are tested independently, so one field can bring several warnings. They
  // never stop the run; they only say where the knob turns that refresh derives become unreliable.
  double alt = 0, az = 0, altSeen = 1, azSeen = 1;
  astro::AltAz(dir, &alt, &az);
  astro::KnobsSeen(axis, dir, &altSeen, &azSeen);
  if (azSeen < astro::kHardToSee)
    s.Warn("the field is near the zenith (altitude " + Fixed(alt, 1) +
           " deg): the azimuth knob hardly moves it; point the mount away from the zenith for the refresh");
  if (altSeen < astro::kHardToSee)
    s.Warn("the field lies near the altitude knob's own axis (azimuth " + Fixed(az, 1) +
           " deg): that knob hardly moves it; point the mount elsewhere for the refresh");
  if (alt < 10)
    s.Warn("the field is near the horizon (altitude " + Fixed(alt, 1) +
           " deg): refraction is large and uncertain there");
}

// --- Turning the RA axis between frames ---------------------------------------------

int TurnAxis(Session &s, const Plan &p, int done) {
  // The command receives the angle with its sign, while the prompt shows the rounded size only:
  // --angle -30 asks for 30 degrees but passes -30.
  const std::string angle = JsonReal(p.angle);
  if (p.rotateCmd.empty()) {
    // The question goes to standard error so that standard output holds only the result, which
    // matters with --json.
    fprintf(stderr,
            "vantrel: polar: frame %d of 3 taken. Turn the RA axis by about %s degrees (either way), then "
            "press Enter: ",
            done, Fixed(std::fabs(p.angle), 0).c_str());
    fflush(stderr);
    char line[256];
    // What is typed does not matter, only that a line arrives. End of input is refused and not
    // taken as consent, or a script without a terminal would measure three frames of an unturned
    // mount.
    if (fgets(line, sizeof line, stdin) == nullptr)
      return s.Refused("no Enter on standard input; give --rotate-cmd CMD to turn without asking");
    return kExitOk;
  }
  // The user's own command line with the angle as its last word: the shell
  // reads CMD, the angle (a number the tool wrote) goes in as "$1".
  char tmpl[] = "/tmp/vantrel-polar-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return s.Refused(std::string("no temporary directory: ") + strerror(errno));
  const std::string dir = tmpl, log = dir + "/rotate.log";
  bool timedOut = false;
  // With sh -c, the word after the script becomes $0 and the next one $1, so "vantrel-rotate" only
  // fills the place of the name. For CMD "turn --slow" and an angle of 30 the shell runs turn
  // --slow 30. The limit is 120000 ms, the 120 s of the message below.
  const int rc =
      astro::RunProgram({"/bin/sh", "-c", p.rotateCmd + " \"$1\"", "vantrel-rotate", angle}, log, 120000, &timedOut);
  // The log is read before its directory is removed, because a failure report quotes the command's
  // output.
  std::ifstream in(log);
  std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  if (rc != 0) {
    while (!said.empty() && said.back() == '\n') said.pop_back();
    return s.Refused("--rotate-cmd " + std::string(timedOut ? "ran over 120 s and was ended" : "failed") + " (" +
                     p.rotateCmd + " " + angle + (said.empty() ? "" : ": " + said) + "); no measurement kept");
  }
  s.Note("turned: " + p.rotateCmd + " " + angle);
  return kExitOk;
}

// --- start --------------------------------------------------------------------------

int Measure(Session &s, const Plan &p, bool keep) {
  if (!p.haveSite)
    return s.Usage("no site: give --lat DEG --lon DEG, or VANTREL_SITE=\"LAT,LON\" (degrees, north and east positive)");
  // One flag separates the two forms: frame files with their own times and no device, or captures
  // through the port. The option checks after it reject words that belong to the other form.
  const bool fromFiles = !p.frames.empty();
  if (!fromFiles && !p.times.empty()) return s.Usage("--times goes with --frames");
  if (fromFiles && !p.rotateCmd.empty()) return s.Usage("--rotate-cmd turns the mount: not with --frames");
  // The size of the angle counts and not its sign, since the axis may be turned either way.
  if (std::fabs(p.angle) < astro::kMinTurnDeg)
    return s.Usage("--angle " + JsonReal(p.angle) + ": turn by at least " + Fixed(astro::kMinTurnDeg, 0) +
                   " degrees between frames");
  std::vector<double> times;
  for (const std::string &t : p.times) {
    double u = 0;
    if (!astro::ParseIsoUtc(t, &u)) return s.Usage("not an ISO 8601 UTC time: " + t);
    times.push_back(u);
  }
  std::vector<FrameResult> frames(3);
  std::vector<std::vector<astro::PlatePoint>> plates(3);
  if (fromFiles) {
    // Times come from --times or the frames' DATE-OBS; all before any solve.
    for (size_t i = 0; i < 3; ++i) {
      frames[i].file = p.frames[i];
      // Times given on the command line win, and the frame's own DATE-OBS is then not read at all.
      if (!times.empty()) {
        frames[i].utc = times[i];
        continue;
      }
      astro::Frame fr;
      std::string error;
      if (!astro::LoadFrame(p.frames[i], &fr, &error)) return s.Usage(error);
      if (fr.info.dateObs.empty() || !astro::ParseIsoUtc(fr.info.dateObs, &frames[i].utc))
        return s.Usage(p.frames[i] + " has no DATE-OBS: give --times T1,T2,T3 (ISO 8601 UTC)");
    }
    // Written as "not greater" so that equal times are refused as well.
    for (size_t i = 1; i < 3; ++i)
      if (!(frames[i].utc > frames[i - 1].utc))
        return s.Usage("the times go backwards (or stand still): frame " + std::to_string(i + 1) + " at " +
                       astro::FormatIsoUtc(frames[i].utc) + " is not after frame " + std::to_string(i) + " at " +
                       astro::FormatIsoUtc(frames[i - 1].utc));
    // All three plates are extracted before the first solve, so an unusable file is reported
    // before time goes into solving the others.
    for (size_t i = 0; i < 3; ++i) {
      std::string why;
      if (!FilePlate(p.frames[i], &plates[i], &why)) return s.Refused(why);
    }
  }
  // Empty for the file form, which has no port; nothing is then removed or saved.
  const std::string state = fromFiles ? "" : PortStatePath(s.portPath, "polar");
  // From here on no earlier measurement stands for this port.
  if (keep && !state.empty()) unlink(state.c_str());

  double scale = p.scale;
  Hint hint;
  for (size_t i = 0; i < 3; ++i) {
    if (fromFiles) {
      astro::SolveResult r;
      std::string why;
      if (!SolveWithHint(s, p, plates[i], scale, hint, &r, &why)) {
        if (r.status == astro::SolveStatus::kInterrupted) return s.Report(128 + r.signal, "interrupted", r.message);
        return s.Report(kExitNotSolved, "not-solved", p.frames[i] + " did not solve: " + why);
      }
      frames[i].pointing = r.pointing;
      frames[i].iso = astro::FormatIsoUtc(frames[i].utc);
      if (!Direction(s, p.site, p.atm, &frames[i])) return s.Failed();
    } else {
      // The turn comes before the second and third frames only, so the last frame is taken and
      // used without a further request to turn.
      if (i > 0) {
        const int rc = TurnAxis(s, p, static_cast<int>(i));
        if (rc != kExitOk) return rc;
      }
      const int rc =
          BoardFrame(s, p, p.capture.index + static_cast<long long>(i), scale, hint, p.site, p.atm, &frames[i]);
      if (rc != kExitOk) return rc;
      // The host's clock can be set back while the user turns the axis. The frames must be in
      // strict time order here too, as the file form demands above.
      if (i > 0 && !(frames[i].utc > frames[i - 1].utc))
        return s.Refused("the host's clock went backwards between frames; no measurement kept");
    }
    // A scale from --scale is kept; otherwise that of the first solved frame serves the later
    // solves and is stored for refresh.
    if (scale <= 0) scale = frames[i].pointing.scale;
    // The next frame is near: the centre moves by the chord of the turn on
    // the circle of the field's declination; a margin for "about".
    const double r = std::fabs(p.angle) * 1.5 * M_PI / 180.0;
    hint.on = true;
    hint.ra = frames[i].pointing.ra;
    hint.dec = frames[i].pointing.dec;
    // Example for --angle 30, which r takes as 45 degrees: at declination 0 the chord is 45
    // degrees and the radius 48; at declination 60 it is 2·asin(0.5·sin 22.5°), about 22.1, and
    // the radius about 25.1. Close to the pole little more than the 3 degree margin remains. The
    // inner limits keep r within half a turn and asin within its domain; the outer one caps the
    // radius at 90.
    hint.radius = std::fmin(
        90.0, 2.0 * std::asin(std::fmin(1.0, std::cos(hint.dec * M_PI / 180.0) * std::sin(std::fmin(r, M_PI) / 2))) *
                      180.0 / M_PI +
                  3.0);
  }
  const astro::AxisFit fit = astro::AxisFromThree(frames[0].dir, frames[1].dir, frames[2].dir, p.site.latDeg);
  // The old record is already gone at this point, so a refused fit leaves the port without a
  // measurement and a refresh will ask for a new start.
  if (!fit.ok) return s.Refused(fit.why + "; no measurement kept");
  const astro::PolarError e = astro::ErrorOf(fit.axis, p.site.latDeg);
  WarnField(s, fit.axis, frames[2].dir);

  // This is the state refresh continues from: the fitted axis together with the direction, time
  // and centre of the third frame, against which the next frame is compared.
  Measured m;
  m.site = p.site;
  m.atm = p.atm;
  m.timeOffset = p.timeOffset;
  m.scale = scale;
  m.exposure = p.capture.exposure;
  m.index = p.capture.index;
  m.axis = fit.axis;
  m.last = frames[2].dir;
  m.lastUtc = frames[2].utc;
  m.lastRa = frames[2].pointing.ra;
  m.lastDec = frames[2].pointing.dec;
  if (keep && !SaveMeasured(state, s.portPath, m))
    s.Warn("the measurement could not be kept for " + s.portPath + ": a refresh will need a new start");

  Json j = Base(s);
  ErrorKeys(j, e);
  // The rotation is the whole turn from the first frame to the third, so two turns of 30 degrees
  // give about 60.
  j.Real("rotation", fit.turn13).Real("lat", p.site.latDeg).Real("lon", p.site.lonDeg);
  j.Bool("refraction", p.atm.refraction);
  std::string list = "[", text;
  // Builds the JSON array and the text lines in one pass, so both list the frames in the same
  // order. Each frame is identified by its file or its image index, depending on the form.
  for (size_t i = 0; i < 3; ++i) {
    double alt = 0, az = 0;
    astro::AltAz(frames[i].dir, &alt, &az);
    Json f;
    f.Str("utc", frames[i].iso).Real("ra", frames[i].pointing.ra).Real("dec", frames[i].pointing.dec);
    f.Real("alt", alt).Real("az", az);
    if (fromFiles)
      f.Str("file", frames[i].file);
    else
      f.Num("index", frames[i].index);
    list += (i ? "," : "") + f.Text();
    text += "frame " + std::to_string(i + 1) + ": " + frames[i].iso + "  RA " + Fixed(frames[i].pointing.ra, 4) +
            "  Dec " + Fixed(frames[i].pointing.dec, 4) + "  (alt " + Fixed(alt, 2) + ", az " + Fixed(az, 2) + ")\n";
  }
  j.Raw("frames", list + "]");
  text += "turned " + Fixed(fit.turn12, 1) + " and " + Fixed(fit.turn23, 1) + " degrees (rotation " +
          Fixed(fit.turn13, 1) + ")\n";
  text += "polar axis: alt " + Fixed(e.axisAlt, 4) + " deg, az " + Fixed(e.axisAz, 4) + " deg; the pole: alt " +
          Fixed(e.poleAlt, 4) + ", az " + Fixed(e.poleAz, 0) + (p.atm.refraction ? "" : " (without refraction)") +
          "\n" + ErrorText(e, p.site.latDeg);
  return s.Done(j, text);
}

// --- refresh ------------------------------------------------------------------------

int Refresh(Session &s, const Plan &p, long long count) {
  const std::string state = PortStatePath(s.portPath, "polar");
  Measured m;
  if (!LoadMeasured(state, s.portPath, &m))
    return s.Usage("no polar measurement for " + s.portPath + ": run `vantrel polar start` first");
  // A copy, because p is constant and the exposure and time offset have to come from the record.
  Plan q = p;
  if (!p.exposureGiven) q.capture.exposure = m.exposure;
  // A count of 0 never ends the loop by itself; it then runs until an interrupt or a frame that
  // fails.
  for (long long n = 0; count == 0 || n < count; ++n) {
    Hint hint;
    hint.on = true;
    hint.ra = m.lastRa;
    hint.dec = m.lastDec;
    hint.radius = kRefreshRadiusDeg;
    // The interval to the last frame is right only if both times carry the same offset. With 5 s
    // at the start and none here it would be 5 s short, and the sky's motion of about 15" per
    // second would show up as a knob movement of up to 75".
    q.timeOffset = m.timeOffset;
    FrameResult f;
    const long long t0 = vlink::NowMs();
    // Every refresh frame reuses the same image index, the one after the start's three: with a
    // first index of 1 that is image 4 each time.
    const int rc = BoardFrame(s, q, m.index + 3, m.scale, hint, m.site, m.atm, &f);
    if (rc != kExitOk) return rc;
    // The elapsed time enters the step below as the part of the movement due to time, so it must
    // be positive. For the first refresh the last frame is the third of the start.
    if (!(f.utc > m.lastUtc)) return s.Refused("the frame's time is not after the last measured frame's");
    const astro::RefreshStep step = astro::RefreshAxis(m.axis, m.last, f.utc - m.lastUtc, f.dir, m.site.latDeg);
    if (!step.ok) return s.Refused(step.why);
    // The record changes only after the step is accepted. A frame that fails to solve or is
    // refused leaves the previous axis and direction in place, and a later refresh continues from
    // them.
    m.axis = step.axis;
    m.last = f.dir;
    m.lastUtc = f.utc;
    m.lastRa = f.pointing.ra;
    m.lastDec = f.pointing.dec;
    // Counts on across runs, because the number is loaded with the record: a second `polar
    // refresh` after five frames begins with 6.
    m.frames++;
    // Saved after each frame and not at the end, since an endless run is normally stopped by an
    // interrupt. A failed save only warns; this run continues from the values in memory.
    if (!SaveMeasured(state, s.portPath, m)) s.Warn("the measurement could not be kept for " + s.portPath);
    // The field hardly changes within a run, so the warnings are given once and not with each
    // frame.
    if (n == 0) WarnField(s, m.axis, f.dir);
    const astro::PolarError e = astro::ErrorOf(m.axis, m.site.latDeg);
    const double seconds = Seconds(vlink::NowMs() - t0);
    // Each frame is printed as its own line of JSON as soon as it is ready, so that a reader can
    // follow the adjustment live.
    if (s.json) {
      Json j = Base(s);
      j.Num("frame", m.frames).Str("utc", f.iso).Real("ra", f.pointing.ra).Real("dec", f.pointing.dec);
      ErrorKeys(j, e);
      j.Real("alt_turn", step.altTurn).Real("az_turn", step.azTurn).Real("seconds", seconds);
      Json steps;
      steps.Real("capture", f.captureS).Real("process", f.processS).Real("plate", f.plateS).Real("solve", f.solveS);
      j.Raw("steps", steps.Text());
      printf("%s\n", j.Text().c_str());
    } else {
      printf("refresh %lld: %s  %s", static_cast<long long>(m.frames), f.iso.c_str(),
             ErrorText(e, m.site.latDeg).c_str());
    }
    // Standard output to a pipe or file is fully buffered, so without this a program reading the
    // results would get them late and in bursts.
    fflush(stdout);
  }
  return kExitOk;
}

// The options are read and checked before the subcommand word is looked at, so a bad value is
// reported ahead of a wrong word. Every combination is rejected before the port is used.
int CmdPolar(Session &s, Args &a) {
  Plan p;
  if (a.Flag("--json")) s.json = true;
  if (!TakePlan(s, a, p)) return s.Failed();
  if (!a.Finish(s, 1)) return s.Failed();
  const std::vector<std::string> w = a.Words();
  // Empty for `polar` alone, which runs start and then refresh.
  const std::string what = w.empty() ? "" : w[0];
  if (!what.empty() && what != "start" && what != "refresh")
    return s.Usage("polar start | polar refresh | polar (start, then refresh)");
  if (what == "refresh") {
    // These would contradict the stored measurement. siteGiven is tested and not haveSite, so a
    // VANTREL_SITE in the environment does no harm.
    if (!p.frames.empty() || !p.times.empty() || p.siteGiven || !p.rotateCmd.empty())
      return s.Usage("refresh takes the site and frames of the start: only --count, -e and --json");
    return Refresh(s, p, p.count);
  }
  // `polar` alone may have --count, which then limits the refresh that follows the start.
  if (p.count > 0 && what == "start") return s.Usage("--count goes with refresh");
  if (what.empty() && !p.frames.empty()) return s.Usage("--frames goes with polar start");
  // The last argument is keep: true for captures, false for frame files, whose result belongs to
  // no port.
  const int rc = Measure(s, p, p.frames.empty());
  if (rc != kExitOk || what == "start") return rc;
  // Refresh loads the record that Measure has just written, so the two share no values in memory.
  // If that save failed, refresh stops with its report of a missing measurement.
  return Refresh(s, p, p.count);
}

}  // namespace

std::vector<Command> PolarCommands() {
  return {
      {"polar",
       "start [--lat DEG --lon DEG] [--angle DEG] [--rotate-cmd CMD] [--refraction [--pressure HPA] "
       "[--temperature C]] [--scale ARCSEC] [-e MS] [--time-offset S] | start --frames F1,F2,F3 [--times "
       "T1,T2,T3] | refresh [--count N]",
       "polar alignment: the mount's axis against the pole, then live while turning the knobs",
       "start takes three frames (each captured, processed, fetched as a plate and\n"
       "solved) while the mount turns about its RA axis by about --angle degrees\n"
       "(default 30, either way) between them: the tool asks and waits for Enter, or\n"
       "runs CMD (--rotate-cmd) with the angle as its last word. Each solved centre\n"
       "goes to the horizon place of date for the site and the frame's UTC (the host's\n"
       "UTC at the capture plus --time-offset), refracted with --refraction (--pressure\n"
       "hPa, default 1010; --temperature C, default 10). The three directions lie on a\n"
       "circle about the axis: the axis is the normal of their plane, towards the\n"
       "elevated pole. It prints alt_error, az_error, total_error (arcminutes; axis\n"
       "minus the pole of date, azimuth north through east in minutes of azimuth),\n"
       "axis_alt, axis_az (degrees), rotation (degrees from the first to the last\n"
       "frame, positive west) and the frames (utc, ra, dec), and what to turn.\n"
       "The site: --lat/--lon, else VANTREL_SITE=\"LAT,LON\" (north and east positive).\n"
       "-e MS exposure (default 500); frames are images 1, 2, 3 (-n INDEX: the first),\n"
       "a refresh captures the next one. The measurement is kept per port.\n"
       "\n"
       "start --frames F1,F2,F3 does the same from frame files (raw or FITS) with no\n"
       "device: times from --times (ISO 8601 UTC) or the frames' DATE-OBS.\n"
       "\n"
       "refresh [--count N] captures and solves frame after frame (N, or until\n"
       "interrupted) while the knobs turn: the field's movement since the last\n"
       "measured frame (tracking allowed for) gives the knobs' turns, which move the\n"
       "measured axis; it prints the remaining error (one JSON document per line with\n"
       "--json). `polar` alone runs start, then refresh.\n"
       "\n"
       "Every frame after the first is solved with the last solution as a hint, then\n"
       "wider; a frame that does not solve is captured once more, then status 4.\n"
       "Status 2 also for no site, times that go backwards, a refresh with no start;\n"
       "3 for turns of less than 5 degrees, a failed --rotate-cmd, a field the knobs\n"
       "cannot have moved. --solve-time S and --index-dir DIR as for `solve`.\n",
       CmdPolar},
  };
}

}  // namespace vtool
