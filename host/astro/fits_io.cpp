// fits_io.cpp - frames, xylists, WCS headers, catalogue tables and index
// headers through cfitsio. Files are opened as plain disk files, so a name
// is never read as one of cfitsio's extended file-name expressions.
#include <fitsio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "astro.h"
#include "astro_internal.h"

namespace astro {

namespace {

// Turns a cfitsio status code into "path: text". Call it once per failure, before reusing cfitsio:
// besides building the text it empties the library's global message stack, and some callers below
// use it for that effect alone.
std::string FitsError(const std::string &path, int status) {
  char text[FLEN_STATUS] = "";
  fits_get_errstatus(status, text);
  // Drain cfitsio's message stack so that later errors start clean.
  char msg[FLEN_ERRMSG];
  while (fits_read_errmsg(msg)) {}
  return path + ": " + text;
}

// Owns an open file; closing reports nothing further.
class Fits {
 public:
  // Early returns in the functions below rely on this to close the file. The status is a fresh one
  // because there is nobody left to hand an error to; a writer that must know its data arrived
  // calls Close instead.
  ~Fits() {
    int s = 0;
    if (f_ != nullptr) fits_close_file(f_, &s);
  }
  bool Create(const std::string &path, std::string *error) {
    // cfitsio refuses to create a file that already exists, so the old one goes first. ENOENT only
    // means there was nothing to replace; any other failure stops here with the system's reason.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      *error = path + ": " + std::strerror(errno);
      return false;
    }
    int status = 0;
    if (fits_create_diskfile(&f_, path.c_str(), &status) != 0) {
      // Keeps the destructor from closing a handle that was never opened.
      f_ = nullptr;
      *error = FitsError(path, status);
      return false;
    }
    return true;
  }
  // mode is cfitsio's READONLY or READWRITE. After a successful open the current HDU is the
  // primary one, which the header readers and AddWcsToFits count on.
  bool Open(const std::string &path, int mode, std::string *error) {
    int status = 0;
    if (fits_open_diskfile(&f_, path.c_str(), mode, &status) != 0) {
      f_ = nullptr;
      *error = FitsError(path, status);
      return false;
    }
    return true;
  }
  // Closes and reports a failure of the final flush.
  bool Close(const std::string &path, std::string *error) {
    int status = 0;
    fits_close_file(f_, &status);
    // Cleared on failure too, so the destructor cannot close the same handle a second time. The
    // object must hold an open file when Close is called.
    f_ = nullptr;
    if (status != 0) {
      *error = FitsError(path, status);
      return false;
    }
    return true;
  }
  fitsfile *get() { return f_; }

 private:
  fitsfile *f_ = nullptr;
};

// Writes the keys into the current HDU, replacing those already present and appending the rest.
// There is no check between the calls: cfitsio functions do nothing once *status is positive, so
// the first error survives to the single check each caller makes afterwards.
void PutWcs(fitsfile *f, const Wcs &wcs, int *status) {
  int two = 2;
  fits_update_key(f, TINT, "WCSAXES", &two, "two world coordinate axes", status);
  char ra[] = "RA---TAN", dec[] = "DEC--TAN", deg[] = "deg";
  fits_update_key(f, TSTRING, "CTYPE1", ra, "gnomonic projection", status);
  fits_update_key(f, TSTRING, "CTYPE2", dec, "gnomonic projection", status);
  fits_update_key(f, TSTRING, "CUNIT1", deg, nullptr, status);
  fits_update_key(f, TSTRING, "CUNIT2", deg, nullptr, status);
  fits_update_key_dbl(f, "EQUINOX", 2000.0, -6, "equinox of the coordinates", status);
  // A negative number of decimals asks for that many significant digits in general format.
  // Seventeen are enough for a double to read back exactly, so a solution survives a write and a
  // read unchanged.
  fits_update_key_dbl(f, "CRVAL1", wcs.crval[0], -17, "RA of the reference point, degrees", status);
  fits_update_key_dbl(f, "CRVAL2", wcs.crval[1], -17, "Dec of the reference point, degrees", status);
  fits_update_key_dbl(f, "CRPIX1", wcs.crpix[0], -17, "reference column, first pixel at 1", status);
  fits_update_key_dbl(f, "CRPIX2", wcs.crpix[1], -17, "reference row, first pixel at 1", status);
  fits_update_key_dbl(f, "CD1_1", wcs.cd[0][0], -17, "degrees per pixel", status);
  fits_update_key_dbl(f, "CD1_2", wcs.cd[0][1], -17, "degrees per pixel", status);
  fits_update_key_dbl(f, "CD2_1", wcs.cd[1][0], -17, "degrees per pixel", status);
  fits_update_key_dbl(f, "CD2_2", wcs.cd[1][1], -17, "degrees per pixel", status);
  fits_update_key(f, TINT, "IMAGEW", const_cast<int *>(&wcs.imageW), "frame width, pixels", status);
  fits_update_key(f, TINT, "IMAGEH", const_cast<int *>(&wcs.imageH), "frame height, pixels", status);
}

// Leaves *v alone when an earlier read has failed, and keeps that first error in *status. A run of
// these calls therefore needs one check at the end, and a missing key counts as an error.
bool ReadDouble(fitsfile *f, const char *key, double *v, int *status) {
  if (*status != 0) return false;
  fits_read_key(f, TDOUBLE, key, v, nullptr, status);
  return *status == 0;
}

}  // namespace

bool LooksLikeFits(const std::string &path) {
  // Only a regular file: opening a FIFO for reading would wait for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  unsigned char head[9] = {};
  // Checks the descriptor already open, not the path again, so the test and the read concern the
  // same file. Anything but a regular file gives n = -1 and fails both tests below.
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const ssize_t n = regular ? read(fd, head, sizeof head) : -1;
  close(fd);
  // Nine bytes are the keyword SIMPLE padded to eight characters and its equals sign; the value
  // after it is not looked at.
  if (n == 9 && std::memcmp(head, "SIMPLE  =", 9) == 0) return true;
  // gzip-compressed FITS, which cfitsio reads through its own decompressor;
  // a raw frame that happens to start with those two bytes keeps its size.
  const off_t rawFrame = static_cast<off_t>(kFrameW) * kFrameH * 2;
  // A raw frame is 1280 * 960 * 2 = 2457600 bytes, so a file of exactly that size is taken as raw
  // even when it begins with 1F 8B. st is read only after n >= 2, which implies that fstat
  // succeeded.
  return n >= 2 && head[0] == 0x1F && head[1] == 0x8B && st.st_size != rawFrame;
}

bool WriteFrameFits(const std::string &path, const std::vector<uint16_t> &pixels, int w, int h, const FrameInfo &info,
                    const Wcs *wcs, std::string *error) {
  // Runs before Create, so a frame of the wrong size leaves an existing file untouched. Both
  // factors are widened first, so the product is not computed in int.
  if (w <= 0 || h <= 0 || pixels.size() != static_cast<size_t>(w) * static_cast<size_t>(h)) {
    *error = path + ": the frame is not " + std::to_string(w) + " x " + std::to_string(h) + " pixels";
    return false;
  }
  Fits f;
  if (!f.Create(path, error)) return false;
  int status = 0;
  // FITS lists the fastest-varying axis first, so the width leads and the row-by-row pixel vector
  // can be written as it is.
  long axes[2] = {w, h};
  // Unsigned 16-bit: stored as signed with BZERO 32768, as FITS has it.
  fits_create_img(f.get(), USHORT_IMG, 2, axes, &status);
  // Zero is a valid exposure and is written; only negative values mean unknown. Six significant
  // digits hold whole milliseconds up to 999999: 1500 becomes 1.5 and ReadFrameFits turns it back
  // into 1500.
  if (info.exposureMs >= 0)
    fits_update_key_dbl(f.get(), "EXPTIME", info.exposureMs / 1000.0, -6, "exposure, seconds", &status);
  if (info.imageIndex >= 0) {
    int idx = info.imageIndex;
    fits_update_key(f.get(), TINT, "IMAGEIDX", &idx, "image index of the image store", &status);
  }
  if (!info.dateObs.empty())
    fits_update_key(f.get(), TSTRING, "DATE-OBS", const_cast<char *>(info.dateObs.c_str()),
                    "start of the exposure, UTC", &status);
  if (info.hasSite) {
    fits_update_key_dbl(f.get(), "SITELAT", info.siteLat, 10, "site latitude, degrees north", &status);
    fits_update_key_dbl(f.get(), "SITELONG", info.siteLon, 10, "site longitude, degrees east", &status);
  }
  // All keys go in before the pixels, so the header need not grow in front of data already
  // written.
  if (wcs != nullptr) PutWcs(f.get(), *wcs, &status);
  // cfitsio applies the BZERO shift while writing: pixel 0 is stored as -32768 and 65535 as 32767.
  fits_write_img(f.get(), TUSHORT, 1, static_cast<LONGLONG>(pixels.size()), const_cast<uint16_t *>(pixels.data()),
                 &status);
  if (status != 0) {
    *error = FitsError(path, status);
    return false;
  }
  return f.Close(path, error);
}

namespace {

// Tells a plain FITS file from a compressed one for the truncation message in ReadFrameFits. Only
// for a plain file can the size on disk be compared with the size its headers promise.
bool StartsAsFits(const std::string &path) {
  FILE *in = fopen(path.c_str(), "rb");
  char head[9] = "";
  const size_t n = in != nullptr ? fread(head, 1, 9, in) : 0;
  if (in != nullptr) fclose(in);
  return n == 9 && std::memcmp(head, "SIMPLE  =", 9) == 0;
}

// The size the headers of the file promise: each HDU's header and data
// blocks, up to the HDU `last` (1-based), in bytes; -1 when unknown.
long long PromisedBytes(fitsfile *f, int last) {
  LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
  // A status of its own: the caller's already holds the read error, and cfitsio would skip these
  // calls if it were passed on.
  int status = 0, type = 0;
  if (fits_movabs_hdu(f, last, &type, &status) != 0) return -1;
  if (fits_get_hduaddrll(f, &headStart, &dataStart, &dataEnd, &status) != 0) return -1;
  // The end includes the padding to whole 2880-byte blocks. A 1280 x 960 frame needs 2457600
  // bytes, rounded up to 854 blocks or 2459520; with a one-block header the promise is 2462400.
  return static_cast<long long>(dataEnd);
}

// Moves to the frame's HDU: the primary one when it holds an image, else the
// first image extension (a tile-compressed image counts as one).
bool MoveToImage(fitsfile *f, const std::string &path, int *status, std::string *error) {
  int naxis = 0, hdus = 0, type = 0;
  fits_get_img_dim(f, &naxis, status);
  if (*status == 0 && naxis > 0) return true;
  fits_get_num_hdus(f, &hdus, status);
  // HDUs count from 1 and the primary one has just been ruled out. Extensions that are tables, or
  // images without axes, are passed over.
  for (int i = 2; *status == 0 && i <= hdus; i++) {
    fits_movabs_hdu(f, i, &type, status);
    if (*status == 0 && type == IMAGE_HDU) {
      fits_get_img_dim(f, &naxis, status);
      if (*status == 0 && naxis > 0) return true;
    }
  }
  // Two kinds of failure leave here: with *status at 0 the message is set now, otherwise the
  // caller makes it from the status.
  if (*status == 0) *error = path + ": no image in the primary HDU nor in an extension";
  return false;
}

}  // namespace

bool ReadFrameFits(const std::string &path, std::vector<uint16_t> *pixels, int *w, int *h, FrameInfo *info,
                   std::string *error) {
  Fits f;
  if (!f.Open(path, READONLY, error)) return false;
  int status = 0, bitpix = 0, naxis = 0;
  long axes[3] = {0, 0, 0};
  if (!MoveToImage(f.get(), path, &status, error)) {
    if (status != 0) *error = FitsError(path, status);
    return false;
  }
  fits_get_img_param(f.get(), 3, &bitpix, &naxis, axes, &status);
  if (status != 0) {
    *error = FitsError(path, status);
    return false;
  }
  // BITPIX is the stored type, so unsigned frames with BZERO 32768 also show up as SHORT_IMG. Only
  // three axis lengths are fetched, but naxis is the true count, so a cube is refused here. The
  // length limit keeps the later casts to int exact.
  if (naxis != 2 || bitpix != SHORT_IMG || axes[0] <= 0 || axes[1] <= 0 || axes[0] > 65536 || axes[1] > 65536) {
    *error = path + ": not a 16-bit image of two axes (BITPIX " + std::to_string(bitpix) + ", NAXIS " +
             std::to_string(naxis) + ")";
    return false;
  }
  const size_t n = static_cast<size_t>(axes[0]) * static_cast<size_t>(axes[1]);
  // The caller's vector is resized before the read, so its contents mean nothing after a false
  // return. w, h and info are set only on success.
  pixels->assign(n, 0);
  int anynul = 0;
  // BZERO and BSCALE are applied; a value outside 0..65535 is an overflow.
  int hdu = 1;
  // Noted for the error path, since MoveToImage may have stopped at an extension and the promised
  // size has to reach that far.
  fits_get_hdu_num(f.get(), &hdu);
  fits_read_img(f.get(), TUSHORT, 1, static_cast<LONGLONG>(n), nullptr, pixels->data(), &anynul, &status);
  // For example, a signed image without BZERO that holds -1 ends here, as -1 has no unsigned
  // 16-bit value.
  if (status == NUM_OVERFLOW) {
    *error = FitsError(path, status) + ": pixel values must lie in 0..65535";
    return false;
  }
  if (status != 0) {
    // A file cut short reads past its end: say so, with the sizes.
    struct stat st;
    const long long promised = PromisedBytes(f.get(), hdu);
    if (promised > 0 && stat(path.c_str(), &st) == 0 && st.st_size < promised && StartsAsFits(path)) {
      // Called only to empty cfitsio's message stack; the more precise text below replaces its
      // result.
      FitsError(path, status);
      *error = path + ": the file is truncated: its header promises " + std::to_string(promised) + " bytes, it holds " +
               std::to_string(static_cast<long long>(st.st_size));
    } else {
      *error = FitsError(path, status);
    }
    return false;
  }
  *w = static_cast<int>(axes[0]);
  *h = static_cast<int>(axes[1]);
  if (info != nullptr) {
    *info = FrameInfo();
    double exptime = 0;
    // Each optional key starts from status 0. A missing key is normal here, but its error would
    // otherwise make cfitsio skip the reads that follow.
    int s = 0;
    // The upper bound keeps the milliseconds below 1e9, within an int, and NaN fails both
    // comparisons. Rounding matters: 1.005 * 1000 comes out just under 1005 in double and would be
    // cut to 1004.
    if (fits_read_key(f.get(), TDOUBLE, "EXPTIME", &exptime, nullptr, &s) == 0 && exptime >= 0 && exptime < 1e6)
      info->exposureMs = static_cast<int>(std::lround(exptime * 1000.0));
    s = 0;
    int idx = 0;
    if (fits_read_key(f.get(), TINT, "IMAGEIDX", &idx, nullptr, &s) == 0) info->imageIndex = idx;
    s = 0;
    char date[FLEN_VALUE] = "";
    if (fits_read_key(f.get(), TSTRING, "DATE-OBS", date, nullptr, &s) == 0) info->dateObs = date;
    s = 0;
    double lat = 0, lon = 0;
    // The site counts only when both coordinates are present and finite and the latitude is
    // possible; otherwise hasSite stays false and neither value is handed over.
    if (fits_read_key(f.get(), TDOUBLE, "SITELAT", &lat, nullptr, &s) == 0 &&
        fits_read_key(f.get(), TDOUBLE, "SITELONG", &lon, nullptr, &s) == 0 && std::isfinite(lat) &&
        std::isfinite(lon) && std::fabs(lat) <= 90) {
      info->hasSite = true;
      info->siteLat = lat;
      info->siteLon = lon;
    }
    char msg[FLEN_ERRMSG];
    // Missing optional keys leave messages behind even though the read succeeded.
    while (fits_read_errmsg(msg)) {}
  }
  return true;
}

bool AddWcsToFits(const std::string &path, const Wcs &wcs, std::string *error) {
  Fits f;
  if (!f.Open(path, READWRITE, error)) return false;
  int status = 0;
  // The file was just opened, so this goes to the primary header; the other keys and the data are
  // kept.
  PutWcs(f.get(), wcs, &status);
  if (status != 0) {
    *error = FitsError(path, status);
    return false;
  }
  return f.Close(path, error);
}

bool WriteWcsFile(const std::string &path, const Wcs &wcs, std::string *error) {
  Fits f;
  if (!f.Create(path, error)) return false;
  int status = 0;
  // Zero axes gives NAXIS = 0, a header without a data block. ReadWcs can read it like any other
  // file because it looks only at the primary header.
  fits_create_img(f.get(), BYTE_IMG, 0, nullptr, &status);
  PutWcs(f.get(), wcs, &status);
  if (status != 0) {
    *error = FitsError(path, status);
    return false;
  }
  return f.Close(path, error);
}

bool ReadWcs(const std::string &path, Wcs *wcs, std::string *error) {
  Fits f;
  if (!f.Open(path, READONLY, error)) return false;
  int status = 0;
  char ctype[FLEN_VALUE] = "";
  fits_read_key(f.get(), TSTRING, "CTYPE1", ctype, nullptr, &status);
  // Only the first eight characters are compared, so RA---TAN-SIP passes as well; its distortion
  // terms are not read, just the linear part.
  if (status == 0 && std::strncmp(ctype, "RA---TAN", 8) != 0) {
    *error = path + ": CTYPE1 '" + ctype + "' is not a gnomonic (TAN) projection";
    return false;
  }
  // Filled locally and copied at the end, so *wcs is unchanged when any of the eight numbers is
  // missing.
  Wcs out;
  ReadDouble(f.get(), "CRVAL1", &out.crval[0], &status);
  ReadDouble(f.get(), "CRVAL2", &out.crval[1], &status);
  ReadDouble(f.get(), "CRPIX1", &out.crpix[0], &status);
  ReadDouble(f.get(), "CRPIX2", &out.crpix[1], &status);
  ReadDouble(f.get(), "CD1_1", &out.cd[0][0], &status);
  ReadDouble(f.get(), "CD1_2", &out.cd[0][1], &status);
  ReadDouble(f.get(), "CD2_1", &out.cd[1][0], &status);
  ReadDouble(f.get(), "CD2_2", &out.cd[1][1], &status);
  if (status != 0) {
    *error = FitsError(path, status);
    return false;
  }
  int s = 0, v = 0;
  // The frame size is optional: without these keys the defaults of Wcs, 1280 x 960, remain.
  if (fits_read_key(f.get(), TINT, "IMAGEW", &v, nullptr, &s) == 0) out.imageW = v;
  s = 0;
  if (fits_read_key(f.get(), TINT, "IMAGEH", &v, nullptr, &s) == 0) out.imageH = v;
  char msg[FLEN_ERRMSG];
  while (fits_read_errmsg(msg)) {}
  *wcs = out;
  return true;
}

bool WriteXylist(const std::string &path, const std::vector<PlatePoint> &plate, int w, int h, std::string *error) {
  Fits f;
  if (!f.Create(path, error)) return false;
  int status = 0;
  // cfitsio takes these names as non-const char pointers, hence writable arrays instead of
  // literals.
  char cx[] = "X", cy[] = "Y", cf[] = "FLUX";
  char fd[] = "1D", fe[] = "1E";
  char px[] = "pix", none[] = "";
  char *ttype[] = {cx, cy, cf};
  char *tform[] = {fd, fd, fe};
  char *tunit[] = {px, px, none};
  // In a new file cfitsio puts an empty primary HDU before the table, which makes the table HDU 2,
  // where ReadColumns looks. It starts with no rows and grows as columns are written, so an empty
  // plate still gives a valid table. The keys below land in the table's header.
  fits_create_tbl(f.get(), BINARY_TBL, 0, 3, ttype, tform, tunit, nullptr, &status);
  int iw = w, ih = h;
  fits_update_key(f.get(), TINT, "IMAGEW", &iw, "frame width, pixels", &status);
  fits_update_key(f.get(), TINT, "IMAGEH", &ih, "frame height, pixels", &status);
  fits_write_comment(f.get(), "X, Y: first pixel at 1; FLUX: plate rank, brightest largest", &status);
  const size_t n = plate.size();
  std::vector<double> xs(n), ys(n);
  std::vector<float> flux(n);
  for (size_t i = 0; i < n; i++) {
    xs[i] = plate[i].x + 1.0;
    ys[i] = plate[i].y + 1.0;
    // Three stars get 3, 2, 1: the plate order, brightest first, becomes a falling flux.
    flux[i] = static_cast<float>(n - i);
  }
  if (n > 0) {
    fits_write_col(f.get(), TDOUBLE, 1, 1, 1, static_cast<LONGLONG>(n), xs.data(), &status);
    fits_write_col(f.get(), TDOUBLE, 2, 1, 1, static_cast<LONGLONG>(n), ys.data(), &status);
    fits_write_col(f.get(), TFLOAT, 3, 1, 1, static_cast<LONGLONG>(n), flux.data(), &status);
  }
  if (status != 0) {
    *error = FitsError(path, status);
    return false;
  }
  return f.Close(path, error);
}

// Reads double columns of the first table extension.
bool ReadColumns(const std::string &path, const std::vector<const char *> &names,
                 std::vector<std::vector<double>> *cols, std::string *error) {
  Fits f;
  if (!f.Open(path, READONLY, error)) return false;
  int status = 0, type = 0;
  long rows = 0;
  // HDU 2 is the first extension.
  fits_movabs_hdu(f.get(), 2, &type, &status);
  if (status == 0 && type != BINARY_TBL && type != ASCII_TBL) {
    *error = path + ": the first extension is not a table";
    return false;
  }
  fits_get_num_rows(f.get(), &rows, &status);
  // Every column gets the same length, the row count, so callers may index all of them by the size
  // of the first. An empty table gives empty columns and still succeeds.
  cols->assign(names.size(), std::vector<double>(static_cast<size_t>(rows > 0 ? rows : 0)));
  for (size_t c = 0; c < names.size() && status == 0; c++) {
    int col = 0, anynul = 0;
    // A name that is not found sets status, which ends the loop and fails the whole call.
    fits_get_colnum(f.get(), CASEINSEN, const_cast<char *>(names[c]), &col, &status);
    if (status == 0 && rows > 0)
      fits_read_col(f.get(), TDOUBLE, col, 1, 1, rows, nullptr, (*cols)[c].data(), &anynul, &status);
  }
  if (status != 0) {
    *error = FitsError(path, status);
    return false;
  }
  return true;
}

long FitsTableRows(const std::string &path) {
  Fits f;
  std::string error;
  if (!f.Open(path, READONLY, &error)) return -1;
  int status = 0, type = 0;
  long rows = -1;
  fits_movabs_hdu(f.get(), 2, &type, &status);
  // An image extension has no rows to count and sets an error, so it yields -1, while an empty
  // table yields 0.
  fits_get_num_rows(f.get(), &rows, &status);
  if (status != 0) {
    FitsError(path, status);
    return -1;
  }
  return rows;
}

bool ReadXylist(const std::string &path, std::vector<PlatePoint> *xy, std::string *error) {
  std::vector<std::vector<double>> cols;
  if (!ReadColumns(path, {"X", "Y"}, &cols, error)) return false;
  // Reached only after a successful read, so a failure leaves the caller's list as it was.
  xy->clear();
  for (size_t i = 0; i < cols[0].size(); i++) xy->push_back({cols[0][i], cols[1][i]});
  return true;
}

bool ReadCatalog(const std::string &fitsPath, std::vector<CatalogStar> *stars, std::string *error) {
  std::vector<std::vector<double>> cols;
  // All three columns are required; a table without MAG_VT fails as a whole.
  if (!ReadColumns(fitsPath, {"RA", "DEC", "MAG_VT"}, &cols, error)) return false;
  stars->clear();
  for (size_t i = 0; i < cols[0].size(); i++) stars->push_back({cols[0][i], cols[1][i], cols[2][i]});
  return true;
}

std::vector<IndexFile> ReadIndexHeaders(const std::vector<std::string> &paths) {
  std::vector<IndexFile> out;
  // The headers give quad sizes in radians. The factor is about 3437.75, so 0.001 becomes roughly
  // 3.44 arcminutes.
  const double kArcminPerRad = 180.0 / 3.14159265358979323846 * 60.0;
  for (const std::string &p : paths) {
    Fits f;
    std::string error;
    // Files that cannot be opened are skipped without a report, and so are those lacking one of
    // the three keys read below. The result keeps the order of paths.
    if (!f.Open(p, READONLY, &error)) continue;
    int status = 0, id = 0;
    double lo = 0, hi = 0;
    long stars = 0;
    fits_read_key(f.get(), TINT, "INDEXID", &id, nullptr, &status);
    ReadDouble(f.get(), "SCALE_L", &lo, &status);
    ReadDouble(f.get(), "SCALE_U", &hi, &status);
    if (status == 0) {
      // NSTARS has its own status because it is optional: without it the entry is still listed,
      // with 0 stars.
      int s = 0;
      fits_read_key(f.get(), TLONG, "NSTARS", &stars, nullptr, &s);
      out.push_back({p, id, lo * kArcminPerRad, hi * kArcminPerRad, stars});
    }
    char msg[FLEN_ERRMSG];
    while (fits_read_errmsg(msg)) {}
  }
  return out;
}

}  // namespace astro
