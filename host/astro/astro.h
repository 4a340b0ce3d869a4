// astro.h - frames and plates in the formats of the astronomy tools, and
// plate solving, on the host: FITS through cfitsio, PNG through libpng, the
// solver's xylist, a TAN world coordinate system, solve-field and
// query-starkd runs.
//
// Conventions:
// - Plate coordinates are 0-based: x is the column, y the row, and a star
//   symmetric about pixel (c, r) lies at (c, r). FITS and the solver put the
//   centre of the first pixel at (1, 1); everything written for them adds 1,
//   everything read from them takes 1 away.
// - The optical axis is the frame centre, 0-based ((W - 1) / 2, (H - 1) / 2),
//   (639.5, 479.5) for the 1280 x 960 frame.
// - A sky that is not mirrored has, at roll 0, north up (towards row 0) and
//   east to the left (towards column 0), as the sky looks to someone facing
//   it. The roll is the position angle of the frame's up direction, from
//   north through east, 0 to 360 degrees: at roll 90 east is up and north is
//   to the right.
// - The solver's y axis points up, so it reports such a frame, whose rows run
//   downwards, with negative parity; here that frame is "not mirrored". In
//   terms of the WCS: the CD matrix of a frame that is not mirrored has a
//   positive determinant.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace astro {

constexpr int kFrameW = 1280;
constexpr int kFrameH = 960;

struct PlatePoint {
  double x = 0, y = 0;  // 0-based column and row
};

// --- Frames as FITS ------------------------------------------------------------

struct FrameInfo {
  int exposureMs = -1;   // EXPTIME (seconds) when not negative
  int imageIndex = -1;   // IMAGEIDX when not negative
  std::string dateObs;   // DATE-OBS, ISO 8601 UTC ("2026-12-31T20:35:46.123"), when not empty
  bool hasSite = false;  // SITELAT and SITELONG (degrees, north and east positive)
  double siteLat = 0, siteLon = 0;
};

// A TAN world coordinate system as FITS writes it (CRPIX 1-based).
struct Wcs {
  double crval[2] = {0, 0};            // degrees: RA, Dec of the reference point
  double crpix[2] = {0, 0};            // FITS pixel of the reference point
  double cd[2][2] = {{0, 0}, {0, 0}};  // degrees per pixel
  int imageW = kFrameW, imageH = kFrameH;
};

// Writes a 16-bit frame (unsigned, stored with BZERO 32768) with the
// exposure and image index in the header and, when wcs is given, the
// solution. Replaces the file.
bool WriteFrameFits(const std::string &path, const std::vector<uint16_t> &pixels, int w, int h, const FrameInfo &info,
                    const Wcs *wcs, std::string *error);
// Reads the primary image of a FITS file: 2 axes, 16-bit, BZERO/BSCALE
// applied, every value in 0..65535.
bool ReadFrameFits(const std::string &path, std::vector<uint16_t> *pixels, int *w, int *h, FrameInfo *info,
                   std::string *error);
// The file starts as a FITS file does.
bool LooksLikeFits(const std::string &path);
// Adds (or replaces) the WCS keys in the primary header of a FITS file.
bool AddWcsToFits(const std::string &path, const Wcs &wcs, std::string *error);
// Writes the WCS as a FITS header file of its own (a primary header, no data).
bool WriteWcsFile(const std::string &path, const Wcs &wcs, std::string *error);
// Reads the TAN part of a WCS from the primary header of a FITS file.
bool ReadWcs(const std::string &path, Wcs *wcs, std::string *error);

// --- The plate in other formats ------------------------------------------------

// "index,x,y" header, then one line per star, index from 1 in plate order, x and y
// 0-based, "%.9g" (which reads back to the same single-precision value).
std::string PlateCsv(const std::vector<PlatePoint> &plate);
// {"plate_count": N, "plate": [{"x": X, "y": Y}, ...]}, as stx-extract prints it.
std::string PlateJson(const std::vector<PlatePoint> &plate);
// The solver's xylist: a binary table with X, Y (1-based: plate + 1) and
// FLUX, the plate order as a rank (the brightest has the largest FLUX, N),
// IMAGEW and IMAGEH in its header. Replaces the file.
bool WriteXylist(const std::string &path, const std::vector<PlatePoint> &plate, int w, int h, std::string *error);
// Reads X and Y back (as written: 1-based).
bool ReadXylist(const std::string &path, std::vector<PlatePoint> *xy, std::string *error);

// --- Pictures ------------------------------------------------------------------

struct PngMarks {
  std::vector<PlatePoint> plate;  // circled and numbered from 1
  bool axis = false;              // a cross on the optical axis
  std::string caption;            // one line below the frame: digits, + - . : / " and the letters ACDEILMNOPRSTX
};
// The frame with a display stretch (sky at dark grey, the bright end of the
// histogram at white, square root between), in colour, with the marks:
// numbers kept inside the picture, the caption in a strip of 30 rows of
// its own below the frame (the picture is then h + 30 rows high).
bool WriteFramePng(const std::string &path, const std::vector<uint16_t> &pixels, int w, int h, const PngMarks &marks,
                   std::string *error);
// A subframe enlarged `zoom` times (each pixel a zoom x zoom block), grey,
// stretched from the minimum to the maximum of its pixels within the frame:
// the first inW columns of the first inH rows (the rest is the padding the
// device sends past the frame's edge, drawn black).
bool WriteSubframePng(const std::string &path, const std::vector<uint16_t> &pixels, int w, int h, int zoom, int inW,
                      int inH, std::string *error);

// --- World coordinates ---------------------------------------------------------

// 0-based pixel to sky (degrees) and back through the TAN projection.
void PixelToSky(const Wcs &wcs, double x, double y, double *ra, double *dec);
bool SkyToPixel(const Wcs &wcs, double ra, double dec, double *x, double *y);

// Gnomonic projection of (ra, dec) about (ra0, dec0): standard coordinates
// xi (towards east) and eta (towards north), degrees. False behind the plane.
bool Gnomonic(double ra0, double dec0, double ra, double dec, double *xi, double *eta);

struct Pointing {
  double ra = 0, dec = 0;  // degrees, at the optical axis
  double roll = 0;         // degrees, 0..360
  double scale = 0;        // arcseconds per pixel
  bool mirrored = false;
};
Pointing Describe(const Wcs &wcs);

// "hh:mm:ss.ss" and "+dd:mm:ss.s".
std::string FormatRa(double deg);
std::string FormatDec(double deg);

// --- Solving -------------------------------------------------------------------

struct IndexFile {
  std::string path;
  int id = 0;                       // INDEXID (4110 ...)
  double quadMin = 0, quadMax = 0;  // quad sizes, arcminutes
  long stars = 0;
};
// The solver's index files of a directory (or the one file named), sorted by id.
std::vector<IndexFile> FindIndexFiles(const std::string &dirOrFile);
// The ones a field of that scale needs: quads between about 15 % and 100 % of
// the frame's width. scale <= 0 (unknown): all of them.
std::vector<IndexFile> SelectIndexFiles(const std::vector<IndexFile> &all, double scale, int w);

struct SolveOptions {
  double scale = 0;     // arcseconds per pixel; 0: unknown (wide search)
  int timeLimitS = 30;  // wall-clock limit of the whole solve, seconds (also the solver's own CPU limit)
  std::string indexDir = "/usr/share/astrometry";
  std::string solver = "solve-field";  // looked up on PATH unless it holds a '/'
  bool keepWorkDir = false;
  // A hint from an earlier solution: search only within radiusDeg of
  // (raDeg, decDeg), J2000 degrees. Off while radiusDeg is not positive.
  double hintRaDeg = 0, hintDecDeg = 0, hintRadiusDeg = 0;
  // Called about every 100 ms while the solver runs, with the time since
  // the solve began and its limit (for a waiting line).
  std::function<void(long long waitedMs, int limitMs)> onWait;
};

// kInterrupted: SIGINT, SIGTERM, SIGHUP or SIGQUIT came while the solve ran. The
// solve ends the solver's process group and removes its files either way;
// a tool then exits with 128 + the signal.
enum class SolveStatus { kSolved, kNoSolver, kNoIndex, kNoSolution, kFailed, kInterrupted };

struct SolveResult {
  SolveStatus status = SolveStatus::kFailed;
  std::string message;  // why it did not solve, for the user
  Pointing pointing;
  Wcs wcs;
  int matched = 0;      // plate stars matched to catalogue stars
  std::string workDir;  // kept when asked
  double seconds = 0;   // the wall-clock time the solve took
  int signal = 0;       // kInterrupted: the signal
};

// Plates of fewer stars than this often fail to solve.
constexpr size_t kFewStars = 10;

SolveResult SolvePlate(const std::vector<PlatePoint> &plate, int w, int h, const SolveOptions &opts);

// Text and JSON reports of a solution.
std::string SolutionText(const SolveResult &r, size_t plateCount);
std::string SolutionJson(const SolveResult &r);

// --- Catalogue -------------------------------------------------------------------

struct CatalogStar {
  double ra = 0, dec = 0;  // degrees
  double mag = 0;          // MAG_VT
};
// Runs query-starkd for the stars within radius degrees of (ra, dec) in an
// index file, writing its FITS table to outPath.
bool QueryCatalog(const std::string &indexPath, double ra, double dec, double radius, const std::string &outPath,
                  std::string *error);
bool ReadCatalog(const std::string &fitsPath, std::vector<CatalogStar> *stars, std::string *error);

// --- Programs --------------------------------------------------------------------

// Full path of a program on PATH (or the name itself when it holds a '/'
// and is executable); "" when not found.
std::string FindProgram(const std::string &name);
// Runs argv (no shell) in a process group of its own, standard output and
// error into logPath, and waits at most timeoutMs (0: no limit); a run
// over time is ended (its group) and reported by *timedOut. Returns the exit
// status, or -1 when it could not start or was ended. Nothing of the group
// outlives the call.
int RunProgram(const std::vector<std::string> &argv, const std::string &logPath, int timeoutMs, bool *timedOut);

}  // namespace astro
