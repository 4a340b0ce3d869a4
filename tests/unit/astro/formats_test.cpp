// formats_test.cpp - the plate and frame files for the astronomy tools, read
// back here and by the standard tools (astropy for FITS, Pillow for PNG), and
// the world coordinate conventions.
#include <fitsio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "astro.h"
#include "sky.h"
#include "support.h"

namespace {

// The full path keeps the tests on the system's interpreter whatever PATH says, and the skip
// messages name it.
const char *kPython = "/usr/bin/python3";

// Judges by the exit status of an import alone. A missing interpreter also ends with a status
// other than 0, so the caller skips its Python part in that case too. The module name goes inside
// single quotes and must hold none itself.
bool PythonHas(const char *module) {
  std::string cmd = std::string(kPython) + " -c 'import " + module + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs a Python script with arguments; returns its standard output, and its
// exit status in *rc.
std::string RunPython(const vtest::TempRoot &tmp, const std::string &script, const std::vector<std::string> &args,
                      int *rc) {
  const std::string path = tmp.write("check.py", script);
  std::string cmd = std::string(kPython) + " " + path;
  // Single quotes carry spaces and brackets through the shell unchanged; an argument must not
  // contain a single quote.
  for (const std::string &a : args) cmd += " '" + a + "'";
  // With the error stream joined in, a traceback ends up in the failure message. It also means
  // that a stray warning would spoil the exact comparisons of the output.
  cmd += " 2>&1";
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  char buf[512];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // A popen that failed counts as status -1, which does not read as a normal exit. The caller then
  // gets -1, as it does for a script ended by a signal.
  int status = p != nullptr ? pclose(p) : -1;
  *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// 37 shares no factor with 65536, so each run of 65536 pixels holds every 16-bit value once: pixel
// 1771 is 65527, pixel 1772 wraps to 28. Rows differ from their neighbours, so a shifted or
// swapped row shows up in a comparison.
std::vector<uint16_t> Ramp(int w, int h) {
  std::vector<uint16_t> px(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (size_t i = 0; i < px.size(); i++) px[i] = static_cast<uint16_t>((i * 37u) % 65536u);
  return px;
}

// A frame at 20"/px, not mirrored, roll 30, as a CD matrix: up (row - 1)
// points to position angle 30, right is up turned towards west.
astro::Wcs ExampleWcs(double roll, bool mirror) {
  astro::Wcs w;
  w.crval[0] = 83.8;
  w.crval[1] = -5.4;
  // FITS counts pixels from 1, so 640.5 and 480.5 are the middle of 1280 x 960; counted from 0, as
  // PixelToSky does, the same point is 639.5, 479.5.
  w.crpix[0] = 640.5;
  w.crpix[1] = 480.5;
  // s is in degrees per pixel. m turns round the column direction only, so the determinant of the
  // matrix is m * s * s: its sign tells the parity and its size the scale, whatever the roll.
  const double s = 20.0 / 3600.0, t = roll * M_PI / 180.0, m = mirror ? -1.0 : 1.0;
  // (xi, eta) per +1 column: the "right" direction; per +1 row: minus "up".
  w.cd[0][0] = m * -std::cos(t) * s;
  // At roll 0, not mirrored, the matrix is -s, 0 / 0, -s: a step right goes west and a step down
  // goes south. At roll 90 this term is s, so a step right goes north.
  w.cd[1][0] = m * std::sin(t) * s;
  w.cd[0][1] = -std::sin(t) * s;
  w.cd[1][1] = -std::cos(t) * s;
  return w;
}

TEST(AstroPlate, CsvAndJsonInPlateOrderFromOne) {
  std::vector<astro::PlatePoint> plate = {{640.25f, 480.5f}, {26.0, 958.0}, {100.125, 19.0}};
  EXPECT_EQ(astro::PlateCsv(plate), "index,x,y\n1,640.25,480.5\n2,26,958\n3,100.125,19\n");
  EXPECT_EQ(astro::PlateJson(plate),
            "{\"plate_count\": 3, \"plate\": [{\"x\": 640.25, \"y\": 480.5}, {\"x\": 26, \"y\": 958}, "
            "{\"x\": 100.125, \"y\": 19}]}");
  // An empty plate still gives the header line and a complete JSON object, so a reader needs no
  // special case.
  EXPECT_EQ(astro::PlateCsv({}), "index,x,y\n");
  EXPECT_EQ(astro::PlateJson({}), "{\"plate_count\": 0, \"plate\": []}");
  // A single-precision coordinate reads back to the very same float.
  const float f = 123.456789f;
  std::string csv = astro::PlateCsv({{f, f}});
  const std::string row = csv.substr(csv.find('\n') + 1);
  // The row starts with its index, so the text after the first comma is x; strtof stops at the
  // next comma. The comparison is exact, so too few printed digits would fail it.
  EXPECT_EQ(std::strtof(row.substr(row.find(',') + 1).c_str(), nullptr), f);
}

TEST(AstroPlate, XylistIsOneBasedBrightestFirstAndReadByAstropy) {
  vtest::TempRoot tmp;
  std::vector<astro::PlatePoint> plate = {{100.25, 200.75}, {0, 0}, {1279, 959}};
  const std::string path = tmp.path() + "/plate.xyls";
  std::string error;
  ASSERT_TRUE(astro::WriteXylist(path, plate, 1280, 960, &error)) << error;
  std::vector<astro::PlatePoint> back;
  ASSERT_TRUE(astro::ReadXylist(path, &back, &error)) << error;
  ASSERT_EQ(back.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    // Not a round trip: the writer adds 1 and ReadXylist hands back the file's own numbers, so 0,
    // 0 comes back as 1, 1.
    EXPECT_DOUBLE_EQ(back[i].x, plate[i].x + 1.0) << i;
    EXPECT_DOUBLE_EQ(back[i].y, plate[i].y + 1.0) << i;
  }
  // The skip comes after the checks that need no Python, so those run on every machine.
  if (!PythonHas("astropy")) GTEST_SKIP() << "astropy is not installed for " << kPython << " (python3-astropy)";
  int rc = 0;
  std::string out = RunPython(tmp, R"(
import sys
from astropy.io import fits
with fits.open(sys.argv[1]) as h:
    t = h[1]
    print(t.header['IMAGEW'], t.header['IMAGEH'])
    for r in t.data:
        print('%.4f %.4f %g' % (r['X'], r['Y'], r['FLUX']))
)",
                              {path}, &rc);
  EXPECT_EQ(rc, 0) << out;
  // FLUX is a rank made from the order, 3, 2, 1 for three stars, so that sorting by brightness
  // keeps the plate's order.
  EXPECT_EQ(out, "1280 960\n101.2500 201.7500 3\n1.0000 1.0000 2\n1280.0000 960.0000 1\n");
}

TEST(AstroFits, FrameRoundTripsAndAstropyReadsPixelsHeaderAndWcs) {
  vtest::TempRoot tmp;
  const int w = 1280, h = 960;
  std::vector<uint16_t> px = Ramp(w, h);
  // The two ends of the range, where a wrong offset or sign in the 16-bit storage would show
  // first.
  px[0] = 0;
  px[1] = 65535;
  px[static_cast<size_t>(5) * 1280 + 7] = 4095;  // column 7, row 5
  const std::string path = tmp.path() + "/frame.fits";
  astro::FrameInfo info;
  info.exposureMs = 250;
  info.imageIndex = 7;
  info.dateObs = "2026-12-31T20:35:46.125";
  info.hasSite = true;
  info.siteLat = -33.5;
  info.siteLon = 151.25;
  astro::Wcs wcs = ExampleWcs(30, false);
  std::string error;
  ASSERT_TRUE(astro::WriteFrameFits(path, px, w, h, info, &wcs, &error)) << error;
  EXPECT_TRUE(astro::LooksLikeFits(path));

  std::vector<uint16_t> back;
  int bw = 0, bh = 0;
  astro::FrameInfo binfo;
  ASSERT_TRUE(astro::ReadFrameFits(path, &back, &bw, &bh, &binfo, &error)) << error;
  EXPECT_EQ(bw, w);
  EXPECT_EQ(bh, h);
  EXPECT_TRUE(back == px);
  EXPECT_EQ(binfo.exposureMs, 250);
  EXPECT_EQ(binfo.imageIndex, 7);
  EXPECT_EQ(binfo.dateObs, info.dateObs);
  EXPECT_TRUE(binfo.hasSite);
  EXPECT_EQ(binfo.siteLat, -33.5);
  EXPECT_EQ(binfo.siteLon, 151.25);
  astro::Wcs wback;
  ASSERT_TRUE(astro::ReadWcs(path, &wback, &error)) << error;
  EXPECT_EQ(wback.crval[0], wcs.crval[0]);
  // Compared exactly: the header must carry enough digits to give back the same double.
  EXPECT_EQ(wback.cd[1][0], wcs.cd[1][0]);

  if (!PythonHas("astropy")) GTEST_SKIP() << "astropy is not installed for " << kPython << " (python3-astropy)";
  // astropy: pixel values with BZERO applied, the header keys, and the WCS
  // (astropy's pixel coordinates are 0-based, as the plate's).
  double ra = 0, dec = 0;
  // The same pixel, counted from 0, goes through PixelToSky here and through astropy below; the
  // two must agree to nine decimals of a degree.
  astro::PixelToSky(wcs, 100.0, 50.0, &ra, &dec);
  int rc = 0;
  std::string out = RunPython(tmp, R"(
import sys, warnings
from astropy.io import fits
from astropy.wcs import WCS
warnings.simplefilter('ignore')
with fits.open(sys.argv[1]) as h:
    d = h[0].data
    hd = h[0].header
    print(d.shape, hd['BITPIX'], hd['BZERO'], d[0, 0], d[0, 1], d[5, 7], hd['EXPTIME'], hd['IMAGEIDX'])
    ra, dec = WCS(hd).all_pix2world([[100.0, 50.0]], 0)[0]
    print('%.9f %.9f' % (ra, dec))
)",
                              {path}, &rc);
  EXPECT_EQ(rc, 0) << out;
  char want[128];
  // numpy gives rows first, hence (960, 1280). FITS has only signed 16-bit integers, so with BZERO
  // 32768 the value 0 is stored as -32768 and 65535 as 32767. EXPTIME is in seconds: 250 ms become
  // 0.25.
  snprintf(want, sizeof want, "(960, 1280) 16 32768 0 65535 4095 0.25 7\n%.9f %.9f\n", ra, dec);
  EXPECT_EQ(out, want);
}

TEST(AstroFits, ReadsForeignFramesAndRefusesWhatIsNotOne) {
  vtest::TempRoot tmp;
  // Here the skip comes first, since astropy writes the input files.
  if (!PythonHas("astropy")) GTEST_SKIP() << "astropy is not installed for " << kPython << " (python3-astropy)";
  int rc = 0;
  // A frame as other programs write it: uint16 data (astropy stores it with
  // BZERO 32768), a signed 16-bit frame without BZERO, a float frame and one
  // whose values fall below 0.
  std::string out = RunPython(tmp, R"(
import sys, numpy as np
from astropy.io import fits
d = sys.argv[1]
a = (np.arange(1280 * 960, dtype=np.uint32) % 65536).astype(np.uint16).reshape(960, 1280)
fits.PrimaryHDU(a).writeto(d + '/u16.fits')
fits.PrimaryHDU((a % 30000).astype(np.int16)).writeto(d + '/i16.fits')
fits.PrimaryHDU(a.astype(np.float32)).writeto(d + '/f32.fits')
n = np.zeros((960, 1280), dtype=np.int16); n[3, 4] = -5
fits.PrimaryHDU(n).writeto(d + '/neg.fits')
print('ok')
)",
                              {tmp.path()}, &rc);
  ASSERT_EQ(rc, 0) << out;
  std::vector<uint16_t> px;
  int w = 0, h = 0;
  std::string error;
  ASSERT_TRUE(astro::ReadFrameFits(tmp.path() + "/u16.fits", &px, &w, &h, nullptr, &error)) << error;
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 960);
  EXPECT_EQ(px[0], 0);
  EXPECT_EQ(px[65535], 65535);
  // The ramp starts again after 65536 pixels, so pixel 65539 holds 3.
  EXPECT_EQ(px[65536 + 3], 3);
  ASSERT_TRUE(astro::ReadFrameFits(tmp.path() + "/i16.fits", &px, &w, &h, nullptr, &error)) << error;
  // 30001 % 30000 is 1: without BZERO the stored number is the value itself, with no offset added.
  EXPECT_EQ(px[30001], 1);
  EXPECT_FALSE(astro::ReadFrameFits(tmp.path() + "/f32.fits", &px, &w, &h, nullptr, &error));
  EXPECT_NE(error.find("16-bit"), std::string::npos) << error;
  // One pixel of -5 is enough to refuse the frame; it is neither limited to 0 nor wrapped to
  // 65531.
  EXPECT_FALSE(astro::ReadFrameFits(tmp.path() + "/neg.fits", &px, &w, &h, nullptr, &error));
  EXPECT_FALSE(astro::ReadFrameFits(tmp.path() + "/missing.fits", &px, &w, &h, nullptr, &error));
  // A name is a plain file name, not one of cfitsio's expressions.
  EXPECT_FALSE(astro::ReadFrameFits(tmp.path() + "/u16.fits[0]", &px, &w, &h, nullptr, &error));
}

// Frames as other programs keep them: in an image extension behind an empty
// primary HDU, tile-compressed (.fz), gzip-compressed (.gz); a file cut
// short is said to be truncated.
TEST(AstroFits, ReadsFramesInExtensionsAndCompressedAndSaysWhenTruncated) {
  vtest::TempRoot tmp;
  const std::vector<uint16_t> px = Ramp(1280, 960);
  auto write = [&](const std::string &name, bool compress) {
    fitsfile *f = nullptr;
    // cfitsio's calls do nothing once status is set, so the one check after closing covers the
    // whole sequence.
    int status = 0;
    long axes[2] = {1280, 960};
    const std::string path = tmp.path() + "/" + name;
    fits_create_diskfile(&f, path.c_str(), &status);
    fits_create_img(f, BYTE_IMG, 0, nullptr, &status);
    // Has to come before the image is created, as the setting applies to images made after it. The
    // empty primary HDU above stays as it is.
    if (compress) fits_set_compression_type(f, RICE_1, &status);
    fits_create_img(f, USHORT_IMG, 2, axes, &status);
    fits_write_img(f, TUSHORT, 1, static_cast<LONGLONG>(px.size()), const_cast<uint16_t *>(px.data()), &status);
    fits_close_file(f, &status);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns the
    // path.
    EXPECT_EQ(status, 0) << name;
    return path;
  };
  const std::string ext = write("ext.fits", false), fz = write("frame.fits.fz", true);
  std::string error;
  ASSERT_TRUE(astro::WriteFrameFits(tmp.path() + "/plain.fits", px, 1280, 960, astro::FrameInfo(), nullptr, &error));
  // -c leaves plain.fits in place; it is copied and cut further down.
  ASSERT_EQ(std::system(("gzip -c '" + tmp.path() + "/plain.fits' > '" + tmp.path() + "/frame.fits.gz'").c_str()), 0);
  for (const std::string &path : {ext, fz, tmp.path() + "/frame.fits.gz"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(astro::LooksLikeFits(path));
    std::vector<uint16_t> back;
    int w = 0, h = 0;
    ASSERT_TRUE(astro::ReadFrameFits(path, &back, &w, &h, nullptr, &error)) << error;
    EXPECT_EQ(w, 1280);
    EXPECT_TRUE(back == px);
  }
  // Cut in the middle of the pixels.
  const std::string cut = tmp.path() + "/cut.fits";
  std::filesystem::copy_file(tmp.path() + "/plain.fits", cut);
  // The pixels alone take 1280 * 960 * 2 = 2457600 bytes, so at 1000000 the header is whole and
  // more than half of the pixels are gone.
  ASSERT_EQ(truncate(cut.c_str(), 1000000), 0);
  std::vector<uint16_t> back;
  int w = 0, h = 0;
  EXPECT_FALSE(astro::ReadFrameFits(cut, &back, &w, &h, nullptr, &error));
  EXPECT_NE(error.find("truncated"), std::string::npos) << error;
  EXPECT_NE(error.find("holds 1000000"), std::string::npos) << error;
  // The lost pixels must not be reported as values outside the range, which would send the user
  // looking for the wrong cause.
  EXPECT_EQ(error.find("0..65535"), std::string::npos) << error;
}

TEST(AstroPng, FrameAndSubframePicturesOpenWithTheStatedSize) {
  vtest::TempRoot tmp;
  std::vector<uint16_t> frame(1280u * 960u, 300);
  frame[480u * 1280u + 640u] = 4000;
  astro::PngMarks marks;
  marks.plate = {{640, 480}, {100.5, 50.25}};
  marks.axis = true;
  marks.caption = "RA 05:35:17.30 DEC -05:23:28.0";
  std::string error;
  const std::string fpath = tmp.path() + "/frame.png", spath = tmp.path() + "/sub.png";
  ASSERT_TRUE(astro::WriteFramePng(fpath, frame, 1280, 960, marks, &error)) << error;
  std::vector<uint16_t> sub(61u * 41u);
  // A ramp from 0 to 2500, so the first pixel must come out black and the last white.
  for (size_t i = 0; i < sub.size(); i++) sub[i] = static_cast<uint16_t>(i);
  ASSERT_TRUE(astro::WriteSubframePng(spath, sub, 61, 41, 8, 61, 41, &error)) << error;
  // The buffer holds 61 * 41 values, not 61 * 40, and is refused. The path is the same as above,
  // and the size read below shows that the good picture is still there.
  EXPECT_FALSE(astro::WriteSubframePng(spath, sub, 61, 40, 8, 61, 40, &error));
  if (!PythonHas("PIL")) GTEST_SKIP() << "Pillow is not installed for " << kPython << " (python3-pil)";
  int rc = 0;
  std::string out = RunPython(tmp, R"(
import sys
from PIL import Image
for p in sys.argv[1:]:
    im = Image.open(p)
    im.load()
    print(im.format, im.size, im.mode)
f = Image.open(sys.argv[1]).convert('RGB')
# the star is white, the sky dark, the ring round the first star green
print(f.getpixel((640, 480)), f.getpixel((300, 300))[0] < 64, f.getpixel((646, 486)))
s = Image.open(sys.argv[2]).convert('RGB')
print(s.getpixel((0, 0)), s.getpixel((7, 7)), s.getpixel((8 * 60 + 3, 8 * 40 + 3)))
)",
                              {fpath, spath}, &rc);
  EXPECT_EQ(rc, 0) << out;
  // 990 is the frame's 960 rows and 30 for the caption. The subframe is enlarged 8 times, 61 * 8 =
  // 488 by 41 * 8 = 328: (7, 7) still belongs to its first pixel, and (483, 323) to its last.
  EXPECT_EQ(out,
            "PNG (1280, 990) P\nPNG (488, 328) P\n(255, 255, 255) True (60, 255, 60)\n"
            "(0, 0, 0) (0, 0, 0) (255, 255, 255)\n");
}

TEST(AstroWcs, PointingFollowsTheFrameConventions) {
  struct Case {
    double roll;
    bool mirror;
  } cases[] = {{0, false}, {30, false}, {90, false}, {271.5, false}, {0, true}, {123, true}};
  for (const Case &c : cases) {
    astro::Wcs w = ExampleWcs(c.roll, c.mirror);
    astro::Pointing p = astro::Describe(w);
    EXPECT_NEAR(p.ra, 83.8, 1e-9) << c.roll;
    EXPECT_NEAR(p.dec, -5.4, 1e-9) << c.roll;
    EXPECT_NEAR(p.roll, c.roll, 1e-6) << c.roll;
    EXPECT_NEAR(p.scale, 20.0, 1e-9) << c.roll;
    EXPECT_EQ(p.mirrored, c.mirror) << c.roll;
    // Pixels to the sky and back.
    for (double x : {0.0, 639.5, 1279.0})
      for (double y : {0.0, 479.5, 959.0}) {
        double ra = 0, dec = 0, bx = 0, by = 0;
        astro::PixelToSky(w, x, y, &ra, &dec);
        // The inverse can report failure, and bx and by would then mean nothing, so the test stops
        // there.
        ASSERT_TRUE(astro::SkyToPixel(w, ra, dec, &bx, &by));
        EXPECT_NEAR(bx, x, 1e-7);
        EXPECT_NEAR(by, y, 1e-7);
      }
  }
  // Not mirrored at roll 0: north is up (row 0), east to the left.
  astro::Wcs w = ExampleWcs(0, false);
  double ra = 0, dec = 0;
  astro::PixelToSky(w, 639.5, 479.5 - 100, &ra, &dec);
  // 100 pixels of 20" are 2000", about 0.556 degrees, so a bound of 0.5 pins the direction and
  // leaves room for the projection.
  EXPECT_GT(dec, -5.4 + 0.5);
  astro::PixelToSky(w, 639.5 - 100, 479.5, &ra, &dec);
  EXPECT_GT(ra, 83.8 + 0.5);
  // At roll 90 east is up and north to the right.
  w = ExampleWcs(90, false);
  astro::PixelToSky(w, 639.5, 479.5 - 100, &ra, &dec);
  EXPECT_GT(ra, 83.8 + 0.5);
  astro::PixelToSky(w, 639.5 + 100, 479.5, &ra, &dec);
  EXPECT_GT(dec, -5.4 + 0.5);
}

TEST(AstroWcs, StandInCameraProjectsAsTheWcsDescribes) {
  // The camera's projection and a WCS of the same pointing agree to well
  // under a thousandth of a pixel over the whole frame.
  for (double roll : {0.0, 45.0, 200.0}) {
    for (bool mirror : {false, true}) {
      sky::Config cfg;
      cfg.realSky = true;
      // Pointing and scale repeat the constants in ExampleWcs; change them together.
      cfg.ra = 83.8;
      cfg.dec = -5.4;
      cfg.roll = roll;
      cfg.scale = 20;
      cfg.mirror = mirror;
      astro::Wcs w = ExampleWcs(roll, mirror);
      for (double x : {0.0, 300.0, 1279.0})
        for (double y : {0.0, 700.0, 959.0}) {
          double ra = 0, dec = 0, px = 0, py = 0;
          astro::PixelToSky(w, x, y, &ra, &dec);
          // Out by the WCS and back by the camera's own projection, so a sign or parity that
          // differs between the two moves the star away from x, y.
          ASSERT_TRUE(sky::ProjectStar(cfg, ra, dec, &px, &py));
          EXPECT_NEAR(px, x, 1e-6) << roll << " " << mirror;
          EXPECT_NEAR(py, y, 1e-6) << roll << " " << mirror;
        }
    }
  }
}

TEST(AstroText, SexagesimalRoundsOnceAndCarries) {
  struct Case {
    double deg;
    const char *text;
  } ras[] =
      {
          {0.0, "00:00:00.00"},          {83.822083333, "05:35:17.30"}, {-5.391111, "23:38:26.13"},
          {359.99999999, "00:00:00.00"}, {89.99999, "06:00:00.00"},     {15.0 / 3600 * 59.996, "00:01:00.00"},
      },
    decs[] = {
        {0.0, "+00:00:00.0"},   {-5.391111, "-05:23:28.0"}, {89.99999, "+90:00:00.0"},
        {-89.5, "-89:30:00.0"}, {-0.00001, "-00:00:00.0"},  {10.0 + 59.96 / 3600, "+10:01:00.0"},
    };
  // Negative angles wrap: -5.391111 is 354.608889 degrees, or 23:38:26.13. Rounding comes before
  // the split into fields, so 59.996 s carries into the minute, and a value just under 24 hours
  // becomes 0.
  for (const Case &c : ras) EXPECT_EQ(astro::FormatRa(c.deg), c.text) << c.deg;
  // The sign is kept even when all digits round to 0, as for -0.00001; 59.96" rounds to 60.0 and
  // carries into the minute.
  for (const Case &c : decs) EXPECT_EQ(astro::FormatDec(c.deg), c.text) << c.deg;
}

}  // namespace
