// png_io.cpp - frames and subframes as PNG pictures through libpng, with the
// plate drawn on the frame.
#include <png.h>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "astro.h"

namespace astro {

namespace {

// Pictures are palette images (a third of the size of RGB for a noisy
// frame): 252 grey levels, then the colours of the marks.
constexpr int kGreys = 252;
using Colour = uint8_t;  // a palette index
// Greys take the indices 0 to 251 and the marks 252 to 254, so a whole picture fits one byte a
// pixel. Save builds its palette in the same order.
constexpr Colour kBlack = 0, kWhite = kGreys - 1, kRing = kGreys, kNumber = kGreys + 1, kAxis = kGreys + 2;
// Must stay in the order of kRing, kNumber and kAxis, since Save appends the entries by position:
// green, yellow, red.
const uint8_t kMarkRgb[][3] = {{60, 255, 60}, {255, 220, 40}, {255, 60, 60}};

// A picture in memory, one palette index a pixel, row 0 at the top and no padding between rows, so
// that a row can be handed to libpng as it is. It starts out black.
class Canvas {
 public:
  Canvas(int w, int h) : w_(w), h_(h), px_(static_cast<size_t>(w) * static_cast<size_t>(h), 0) {}
  int w() const { return w_; }
  int h() const { return h_; }
  void Set(int x, int y, Colour c) {
    // Points outside are dropped, so rings, numbers and captions may run over the edge without any
    // test in the code that draws them.
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
    px_[static_cast<size_t>(y) * static_cast<size_t>(w_) + static_cast<size_t>(x)] = c;
  }
  // A grey of 0..1.
  static Colour Grey(double t) {
    // Clamped before it is scaled, so a grey cannot reach the indices of the marks. 0.5 gives
    // 125.5, rounded to 126, and anything above 1 gives 251.
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    return static_cast<Colour>(std::lround(t * (kGreys - 1)));
  }
  // Takes a running index without a bounds check; the caller must stay below width times height.
  void SetGrey(size_t i, double t) { px_[i] = Grey(t); }
  const uint8_t *Row(int y) const { return &px_[static_cast<size_t>(y) * static_cast<size_t>(w_)]; }

 private:
  int w_, h_;
  std::vector<uint8_t> px_;
};

// 5 x 7 glyphs, one byte a row, bit 4 the leftmost column.
struct Glyph {
  char c;
  uint8_t rows[7];
};
// The characters that Text can draw. Lower case is not among them, so a caption that needs another
// character needs a glyph here first.
const Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}}, {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}}, {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}}, {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}}, {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}}, {'+', {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}}, {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}}, {'/', {0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x10}},
    {'"', {0x0A, 0x0A, 0x0A, 0x00, 0x00, 0x00, 0x00}}, {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
};

// Draws text with its top left corner at (x, y), each font pixel a k x k block.
void Text(Canvas *cv, int x, int y, const std::string &s, int k, Colour c) {
  for (size_t i = 0; i < s.size(); i++) {
    const Glyph *g = nullptr;
    for (const Glyph &f : kFont)
      if (f.c == s[i]) g = &f;
    // A character without a glyph draws nothing but still moves the pen, so the rest of the text
    // keeps its place.
    if (g != nullptr) {
      for (int r = 0; r < 7; r++)
        for (int col = 0; col < 5; col++)
          if ((g->rows[r] >> (4 - col)) & 1)
            for (int dy = 0; dy < k; dy++)
              for (int dx = 0; dx < k; dx++) cv->Set(x + col * k + dx, y + r * k + dy, c);
    }
    // Five columns and one blank: at k = 2 each character takes 12 pixels. The caption box in
    // WriteFramePng counts on the same width.
    x += 6 * k;
  }
}

void Circle(Canvas *cv, double cx, double cy, double radius, Colour c) {
  // More steps than the circumference has pixels, so the ring has no gaps: a radius of 9 gives 80
  // steps for about 57 pixels. The added 8 keeps tiny circles from having none.
  const int steps = static_cast<int>(8 * radius) + 8;
  for (int i = 0; i < steps; i++) {
    const double a = 2.0 * 3.14159265358979323846 * i / steps;
    cv->Set(static_cast<int>(std::lround(cx + radius * std::cos(a))),
            static_cast<int>(std::lround(cy + radius * std::sin(a))), c);
  }
}

bool Save(const std::string &path, const Canvas &cv, std::string *error) {
  FILE *out = fopen(path.c_str(), "wb");
  if (out == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    fclose(out);
    *error = path + ": libpng could not start";
    return false;
  }
  // libpng reports errors by jumping back here, so this must stand before the first call that
  // writes. The jump runs no destructors: nothing that owns memory may be created between here and
  // the end of the writing, and the palette is a plain array.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    fclose(out);
    *error = path + ": writing the picture failed";
    return false;
  }
  png_init_io(png, out);
  png_set_IHDR(png, info, static_cast<png_uint_32>(cv.w()), static_cast<png_uint_32>(cv.h()), 8, PNG_COLOR_TYPE_PALETTE,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[kGreys + 3];
  for (int i = 0; i < kGreys; i++) {
    // Spreads the greys over the full byte: index 0 gives 0, 126 gives 128 and 251 gives 255.
    const auto g = static_cast<png_byte>(std::lround(255.0 * i / (kGreys - 1)));
    palette[i] = {g, g, g};
  }
  for (int i = 0; i < 3; i++) palette[kGreys + i] = {kMarkRgb[i][0], kMarkRgb[i][1], kMarkRgb[i][2]};
  png_set_PLTE(png, info, palette, kGreys + 3);
  // Size and palette must be set by now, because this writes the header chunks; the rows follow
  // from top to bottom.
  png_write_info(png, info);
  for (int y = 0; y < cv.h(); y++) png_write_row(png, cv.Row(y));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // The last buffered bytes go out here, so a full disk may be noticed only at this point.
  if (fclose(out) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// The value below which a fraction q of the pixels lie.
uint16_t Percentile(const std::vector<uint32_t> &hist, size_t n, double q) {
  // Walks up the histogram until the running count reaches the share wanted. With 1000 pixels and
  // q = 0.16 that is the value at which 160 pixels have been counted.
  const double want = q * static_cast<double>(n);
  double seen = 0;
  for (size_t v = 0; v < hist.size(); v++) {
    seen += hist[v];
    if (seen >= want) return static_cast<uint16_t>(v);
  }
  return 65535;
}

// Both writers call this first; their loops index the pixels by w and h and rely on the buffer
// having exactly that size.
bool CheckSize(const std::string &path, const std::vector<uint16_t> &pixels, int w, int h, std::string *error) {
  if (w <= 0 || h <= 0 || pixels.size() != static_cast<size_t>(w) * static_cast<size_t>(h)) {
    *error = path + ": the picture is not " + std::to_string(w) + " x " + std::to_string(h) + " pixels";
    return false;
  }
  return true;
}

}  // namespace

namespace {

// The caption's strip below the frame: 2 x 7 font rows and a margin.
constexpr int kCaptionScale = 2, kCaptionStrip = 7 * kCaptionScale + 16;

// Where a star's number goes: up and to the right of its circle, moved
// inside the frame (below the circle near the top, left of it near the
// right edge).
void LabelAt(const PlatePoint &p, int textW, int textH, int w, int h, int *x, int *y) {
  const int cx = static_cast<int>(std::lround(p.x)), cy = static_cast<int>(std::lround(p.y));
  *x = cx + 9;
  *y = cy - 22;
  if (*x + textW > w) *x = cx - 9 - textW;
  if (*y < 0) *y = cy + 9;
  *x = *x < 0 ? 0 : (*x + textW > w ? w - textW : *x);
  *y = *y < 0 ? 0 : (*y + textH > h ? h - textH : *y);
}

}  // namespace

bool WriteFramePng(const std::string &path, const std::vector<uint16_t> &pixels, int w, int h, const PngMarks &marks,
                   std::string *error) {
  if (!CheckSize(path, pixels, w, h, error)) return false;
  std::vector<uint32_t> hist(65536, 0);
  for (uint16_t v : pixels) hist[v]++;
  // Black a little below the sky (about one noise sigma under its median).
  // White at the brightest 0.1 %, but never closer to the sky than 40 noise
  // sigmas (half the spread of the 16th to 84th percentile): in a short
  // exposure the brightest 0.1 % are mostly noise, which would fill the
  // picture.
  const double lo = Percentile(hist, pixels.size(), 0.16);
  const double median = Percentile(hist, pixels.size(), 0.5);
  const double sigma = (Percentile(hist, pixels.size(), 0.84) - lo) / 2.0;
  double hi = Percentile(hist, pixels.size(), 0.999);
  if (hi < median + 40.0 * sigma) hi = median + 40.0 * sigma;
  if (hi <= lo) hi = lo + 1;
  // The caption has a strip of its own below the frame: no row of the frame
  // is covered.
  const int ph = marks.caption.empty() ? h : h + kCaptionStrip;
  Canvas cv(w, ph);
  for (size_t i = 0; i < pixels.size(); i++) {
    const double t = (pixels[i] - lo) / (hi - lo);
    cv.SetGrey(i, std::sqrt(t < 0 ? 0 : t));
  }
  const Colour ring = kRing, number = kNumber, axis = kAxis, caption = kWhite;
  for (size_t i = 0; i < marks.plate.size(); i++) {
    const PlatePoint &p = marks.plate[i];
    Circle(&cv, p.x, p.y, 9.0, ring);
    const std::string label = std::to_string(i + 1);
    int lx = 0, ly = 0;
    LabelAt(p, static_cast<int>(label.size()) * 12 - 2, 14, w, h, &lx, &ly);
    Text(&cv, lx, ly, label, 2, number);
  }
  if (marks.axis) {
    const int cx = static_cast<int>(std::lround((w - 1) / 2.0)), cy = static_cast<int>(std::lround((h - 1) / 2.0));
    for (int d = 6; d <= 24; d++) {
      cv.Set(cx + d, cy, axis);
      cv.Set(cx - d, cy, axis);
      cv.Set(cx, cy + d, axis);
      cv.Set(cx, cy - d, axis);
    }
  }
  if (!marks.caption.empty()) {
    for (int y = h; y < ph; y++)
      for (int x = 0; x < w; x++) cv.Set(x, y, kBlack);
    Text(&cv, 8, h + 8, marks.caption, kCaptionScale, caption);
  }
  return Save(path, cv, error);
}

bool WriteSubframePng(const std::string &path, const std::vector<uint16_t> &pixels, int w, int h, int zoom, int inW,
                      int inH, std::string *error) {
  if (!CheckSize(path, pixels, w, h, error)) return false;
  if (zoom < 1 || zoom > 64) {
    *error = path + ": the enlargement must lie in 1..64";
    return false;
  }
  inW = inW < 0 ? 0 : (inW > w ? w : inW);
  inH = inH < 0 ? 0 : (inH > h ? h : inH);
  uint16_t lo = 65535, hi = 0;
  for (int y = 0; y < inH; y++) {
    for (int x = 0; x < inW; x++) {
      const uint16_t v = pixels[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
      lo = v < lo ? v : lo;
      hi = v > hi ? v : hi;
    }
  }
  const double span = hi > lo ? hi - lo : 1;
  Canvas cv(w * zoom, h * zoom);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const uint16_t v = pixels[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
      const bool inside = x < inW && y < inH;
      const double t = inside ? (v - lo) / span : 0.0;
      const Colour g = Canvas::Grey(std::sqrt(t < 0 ? 0 : t));
      for (int dy = 0; dy < zoom; dy++)
        for (int dx = 0; dx < zoom; dx++) cv.Set(x * zoom + dx, y * zoom + dy, g);
    }
  }
  return Save(path, cv, error);
}

}  // namespace astro
