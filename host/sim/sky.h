// sky.h - the synthetic sky of the simulated board, and the workings of its
// stand-in capture program `morlith` (which only adds main()).
//
// A frame is what a 12-bit sensor would give: bias, a sky level with a gentle
// gradient, stars with a pixel-integrated point spread function, a few hot
// pixels, shot noise and read noise, rounded and held to 0..4095. Everything
// follows from the sky file, the capture number and the exposure; the same
// inputs give the same frame bit for bit (own generator, no std::
// distributions).
//
// What follows up to "Truth file" is what vantrel-sim --help-sky prints,
// written from the table of keys in sky_file.cpp (SkyFileHelp); a unit test
// holds the two together, so a key is changed in the table and here alike.
//
// Sky file (ROOT/home/root/sky.conf; every line optional, '#' starts a
// comment):
//   seed = 1               field and noise seed (unsigned 64-bit)
//   stars = 400            random field stars (default 0 once a star line is given)
//   mag_min = 3.5          brightest field magnitude
//   mag_max = 12           faintest field magnitude
//   zero_point = 17        magnitude that gives 1 ADU per second
//   count_slope = 0.3      field counts grow as 10^(count_slope * mag)
//   fwhm = 2.5             full width at half maximum, pixels
//   psf = gaussian         gaussian or moffat
//   beta = 3               Moffat exponent (above 1)
//   sky = 300              sky level, ADU per second per pixel
//   gradient = 0.15        right edge minus left edge, as a fraction of the sky
//   gradient_y = 0         bottom edge minus top edge, likewise
//   bias = 100             ADU added to every pixel
//   read_noise = 4.5       ADU rms
//   gain = 1               electrons per ADU (shot noise is counted in electrons)
//   drift = 0 0            pixels per capture, x [y]
//   hot_pixels = 16        pixels with a high dark current
//   realtime = 0           1: a single capture takes at least its exposure
//   stream_frames = 0      1: the streaming form writes each frame to
//                          ROOT/var/morlith/stream/latest.bin
//   star X Y FLUX          an explicit star: frame column and row (a pixel's
//                          centre has integer coordinates), ADU per second
//   ra = 83.8              a real sky: where the optical axis (the frame
//   dec = -5.4             centre, 639.5 479.5) points, degrees; both or none
//   roll = 0               position angle of the frame's up direction (row 0),
//                          north through east, degrees
//   scale = 20             arcseconds per pixel
//   catalog = PATH         index file, or a directory of them (the one with
//                          the most stars is used); default the installed
//                          Tycho-2 index 4107, else 4110
//   mirror = 0             1: the frame is mirrored left to right
// A mount sky (see mount.h for the mount itself and its commands):
//   mount = 1              the camera rides a German equatorial mount that
//                          tracks at the sidereal rate; the pointing comes from
//                          the mount, so ra, dec and roll are not given
//   site_lat = 45          site latitude, degrees, north positive (-89..89;
//                          required with mount = 1)
//   site_lon = 7.5         site longitude, degrees, east positive (-180..360;
//                          required with mount = 1)
//   axis_alt_error = 0     axis altitude minus the pole's, arcminutes (-600..600)
//   axis_az_error = 0      axis azimuth minus the pole's, arcminutes of
//                          azimuth (-600..600)
//   mount_ha = 0           hour angle about the mount's axis at the board's
//                          start, degrees, positive west (-360..360)
//   mount_dec = 0          declination in the mount's frame, degrees (-90..90)
//   camera_roll = 0        the camera's turn about its optical axis, degrees
//                          (at 0 the frame's up points towards the mount's
//                          pole; positive turns it as the position angle runs,
//                          north through east)
//   refraction = 0         1: stars are drawn at their refracted place
//   pressure = 1010        hPa (0..1200), with refraction
//   temperature = 10       degrees C (-100..100), with refraction
//   time_offset = 0        seconds added to the host's UTC to give the sky's
//                          time (within +-3.2e9)
// The mount keys other than mount itself need mount = 1. A bad value, a key
// that does not go with the others, or a catalogue that cannot be read is
// refused with the line at fault.
// ra and dec may also be written sexagesimally: ra as hours:minutes[:seconds]
// (05:35:17 or 05:35:17.25) and dec as degrees:arcminutes[:arcseconds]
// (-05:23:28); a plain number is degrees for both.
// A real sky takes its stars from the catalogue (query-starkd, once per
// pointing, cached in ROOT/var/morlith/catalog/), projects them with a
// gnomonic projection (not mirrored: at roll 0 north is up and east to the
// left, as the sky looks from below) and draws them with the flux of their
// MAG_VT magnitude through zero_point; random field stars are then off
// unless "stars" is given.
// Field stars are placed from the seed over the whole frame and wrap round
// its edges as they drift; explicit stars drift without wrapping and are
// left out (of frame and truth) once wholly outside.
//
// Truth file (ROOT/var/morlith/truth_%04d.csv): a header line "x,y,flux",
// then one line per star drawn, "%.4f,%.4f,%.3f": column, row, and the
// star's total signal in ADU for this exposure (before noise and clipping).
// A real sky's truth has the header "x,y,flux,ra,dec,mag", and its catalogue
// stars add ",%.8f,%.8f,%.3f" (degrees, MAG_VT); other stars leave the three
// fields empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sky {

constexpr int kMaxAdu = 4095;

enum class Psf { kGaussian, kMoffat };

struct Star {
  double x = 0, y = 0;     // frame coordinates
  double flux = 0;         // ADU per second (ADU for one exposure in a truth)
  bool celestial = false;  // a catalogue star: ra, dec and mag hold
  double ra = 0, dec = 0;  // degrees
  double mag = 0;          // MAG_VT
};

// A star of the catalogue, before projection.
struct SkyStar {
  double ra = 0, dec = 0, mag = 0;
};

struct Config {
  uint64_t seed = 1;
  int stars = 400;
  bool starsGiven = false;  // "stars" appeared in the file
  double magMin = 3.5;
  double magMax = 12.0;
  double zeroPoint = 17.0;
  double countSlope = 0.3;
  double fwhm = 2.5;
  Psf psf = Psf::kGaussian;
  double beta = 3.0;
  double sky = 300.0;
  double gradient = 0.15;
  double gradientY = 0.0;
  double bias = 100.0;
  double readNoise = 4.5;
  double gain = 1.0;
  double driftX = 0.0;
  double driftY = 0.0;
  int hotPixels = 16;
  bool realtime = false;
  bool streamFrames = false;
  std::vector<Star> explicitStars;
  // A real sky (ra and dec given).
  bool realSky = false;
  bool raGiven = false, decGiven = false;
  double ra = 0, dec = 0, roll = 0;
  double scale = 20.0;
  std::string catalog;
  bool mirror = false;
  std::vector<SkyStar> catalogStars;  // filled by LoadCatalogStars
  // A mount sky (mount = 1): its keys as given.
  struct Mount {
    bool on = false;
    bool latGiven = false, lonGiven = false;
    double siteLat = 0, siteLon = 0;           // degrees
    double axisAltError = 0, axisAzError = 0;  // arcminutes
    double ha = 0, dec = 0;                    // degrees, in the mount's frame
    double cameraRoll = 0;                     // degrees
    bool refraction = false;
    double pressure = 1010, temperature = 10;  // hPa, degrees C
    double timeOffset = 0;                     // seconds
  } mount;
  // The line each key was last given on (for messages about the file).
  std::map<std::string, int> keyLines;
  // Where a catalogue star lands in the frame, when not by ProjectStar (a
  // mount sky sets it for the moment of each frame).
  std::function<bool(double ra, double dec, double *x, double *y)> project;
};

// Parses a sky file's text on top of the defaults. On a bad line returns
// false with "line N: why" in *error.
bool ParseConfig(const std::string &text, Config *cfg, std::string *error);
// Reads a sky file; a missing file gives the defaults.
bool LoadConfig(const std::string &path, Config *cfg, std::string *error);
// The whole check of a sky file before a board starts: it must be there and
// parse, and a real or mount sky's catalogue must be readable. On failure
// *error is "PATH: line N: why" (or "PATH: why" where no line is at fault).
bool CheckSkyFile(const std::string &path, Config *cfg, std::string *error);
// A real or mount sky's catalogue is readable; otherwise *error says so,
// with the line of its "catalog" key when one was given.
bool CheckCatalog(const Config &cfg, std::string *error);
// The sky file's documentation, from its table of keys: the text of the
// comment at the head of this file (a unit test holds the two together),
// shown by vantrel-sim --help-sky.
std::string SkyFileHelp();

// The catalogue a real sky uses: cfg.catalog (the index file with the most
// stars when it names a directory), else the installed default.
std::string CatalogPath(const Config &cfg);
// Radius, degrees, of the circle about the axis that holds the frame.
double CatalogRadius(const Config &cfg);
// Fills cfg->catalogStars for a real sky from the catalogue, through a cache
// of one query per pointing in cacheDir. Nothing to do for a synthetic sky.
bool LoadCatalogStars(Config *cfg, const std::string &cacheDir, std::string *error);
// Frame position of a sky position (gnomonic projection, roll, mirror);
// false when it lies behind the plane.
bool ProjectStar(const Config &cfg, double ra, double dec, double *x, double *y);

struct HotPixel {
  int x = 0, y = 0;
  double rate = 0;  // ADU per second
};

// What a seed puts in the sky: the field stars (at capture 0) followed by
// the explicit ones, and the hot pixels.
struct Field {
  std::vector<Star> stars;
  size_t fieldCount = 0;  // the first fieldCount stars wrap as they drift
  std::vector<HotPixel> hot;
};
Field MakeField(const Config &cfg);

// Mean signal above bias, in ADU, of every pixel for one capture, and the
// stars drawn (positions at this capture, flux for this exposure).
std::vector<double> RenderExpected(const Config &cfg, const Field &field, uint32_t capture, uint32_t exposureMs,
                                   std::vector<Star> *truth);
// A full frame: the mean signal plus bias, shot noise and read noise,
// rounded and held to 0..kMaxAdu. Noise is drawn from (seed, capture).
std::vector<uint16_t> Render(const Config &cfg, uint32_t capture, uint32_t exposureMs, std::vector<Star> *truth);

// The frame file image: little endian, row-major, no header.
std::string FrameBytes(const std::vector<uint16_t> &frame);
std::string TruthCsv(const std::vector<Star> &truth);
// Writes a file through a temporary name in the same directory and a
// rename, so that a reader sees the old file or the whole new one.
bool WriteFileAtomic(const std::string &path, const std::string &bytes, std::string *error);

// --- The capture program ---------------------------------------------------

struct Options {
  int count = 1;  // -c: 1 single capture, more a stream (9999 and up: until stopped)
  int p = 1;      // -p, -w: accepted, no effect here
  int w = 0;
  int index = 0;          // -n: image index
  int exposureMs = 1000;  // -e
  std::string root;       // --root, else VANTREL_ROOT
  bool help = false;
};
constexpr int kStreamForever = 9999;

bool ParseOptions(int argc, char **argv, Options *opts, std::string *error);
// The board root to use: --root, else VANTREL_ROOT; "" when neither is set.
std::string ResolveRoot(const Options &opts);
// The image store is the device's to write into: ROOT/mnt/.host-owned absent
// (the host holds the store while it exists) and ROOT/mnt/loop a writable
// directory.
bool StoreAvailable(const std::string &root, std::string *why);
// Capture counter kept in ROOT/var/morlith/state (0 when absent).
uint32_t ReadCaptureCounter(const std::string &root);

// One capture into ROOT/mnt/loop/image_%04d.bin with its truth. Returns the
// process exit status (0 done, 1 store unavailable or write failed, 2 bad
// sky file).
int RunCapture(const Options &opts, const std::string &root);
// The streaming form: one frame per exposure until *stop is set or count
// frames are done. Returns the exit status.
int RunStream(const Options &opts, const std::string &root, const std::atomic<bool> *stop);
// The whole program: options, root, signals, the capture or the stream.
int MorlithMain(int argc, char **argv);

}  // namespace sky
