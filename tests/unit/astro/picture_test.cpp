// picture_test.cpp - what the pictures show: the caption beside the frame,
// never over it, star numbers inside the picture, a stretch that suits a
// short exposure, and a subframe's padding left out of its stretch. The
// pictures are read back with libpng.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

#include "astro.h"
#include "support.h"

namespace {

struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;  // 3 bytes a pixel
  const uint8_t *At(int x, int y) const {
    return &rgb[(static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3];
  }
  int Grey(int x, int y) const { return At(x, y)[0]; }
  // Pixels of one colour within a rectangle.
  int Count(int r, int g, int b, int x0 = 0, int y0 = 0, int x1 = -1, int y1 = -1) const {
    int n = 0;
    for (int y = y0; y < (y1 < 0 ? h : y1); y++)
      for (int x = x0; x < (x1 < 0 ? w : x1); x++) n += At(x, y)[0] == r && At(x, y)[1] == g && At(x, y)[2] == b;
    return n;
  }
};

Picture Read(const std::string &path) {
  Picture p;
  png_image im;
  memset(&im, 0, sizeof im);
  im.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&im, path.c_str())) return p;
  im.format = PNG_FORMAT_RGB;
  p.w = static_cast<int>(im.width);
  p.h = static_cast<int>(im.height);
  p.rgb.resize(PNG_IMAGE_SIZE(im));
  if (!png_image_finish_read(&im, nullptr, p.rgb.data(), 0, nullptr)) p = Picture();
  return p;
}

// A sky of `sky` counts with noise of about `sigma` (a fixed sequence).
std::vector<uint16_t> Sky(double sky, double sigma) {
  std::vector<uint16_t> px(1280u * 960u);
  uint32_t s = 12345;
  for (uint16_t &v : px) {
    double sum = 0;  // sum of 12 uniforms: near-normal, variance 1
    for (int k = 0; k < 12; k++) {
      s = s * 1664525u + 1013904223u;
      sum += (s >> 8) / 16777216.0;
    }
    v = static_cast<uint16_t>(sky + (sum - 6.0) * sigma + 0.5);
  }
  return px;
}

const uint8_t kNumber[3] = {255, 220, 40};

TEST(AstroPicture, TheCaptionHasAStripOfItsOwnAndCoversNoRowOfTheFrame) {
  vtest::TempRoot tmp;
  std::vector<uint16_t> frame = Sky(1000, 20);
  for (int dy = -1; dy <= 1; dy++)
    for (int dx = -1; dx <= 1; dx++) frame[static_cast<size_t>((957 + dy) * 1280 + 640 + dx)] = 9000;
  astro::PngMarks plain, captioned;
  captioned.caption = "RA 05:35:17.30 DEC -05:23:28.0 ROLL 20.00 SCALE 20.000\"/PX";
  std::string error;
  ASSERT_TRUE(astro::WriteFramePng(tmp.path() + "/a.png", frame, 1280, 960, plain, &error)) << error;
  ASSERT_TRUE(astro::WriteFramePng(tmp.path() + "/b.png", frame, 1280, 960, captioned, &error)) << error;
  const Picture a = Read(tmp.path() + "/a.png"), b = Read(tmp.path() + "/b.png");
  ASSERT_EQ(a.h, 960);
  ASSERT_EQ(b.h, 990);
  // Every row of the frame is the same with and without the caption: the
  // star at row 957 stays white.
  EXPECT_TRUE(std::equal(a.rgb.begin(), a.rgb.end(), b.rgb.begin()));
  EXPECT_EQ(b.Grey(640, 957), 255);
  // The caption is white on black below it.
  EXPECT_GT(b.Count(255, 255, 255, 0, 960), 200);
  EXPECT_EQ(b.Count(255, 255, 255, 0, 960) + b.Count(0, 0, 0, 0, 960), 1280 * 30);
}

TEST(AstroPicture, StarNumbersStayInsideThePicture) {
  vtest::TempRoot tmp;
  const std::vector<uint16_t> frame(1280u * 960u, 500);
  std::string error;
  // The number of a star in the middle, drawn whole: the reference.
  astro::PngMarks mid;
  mid.plate = {{640, 480}};
  ASSERT_TRUE(astro::WriteFramePng(tmp.path() + "/mid.png", frame, 1280, 960, mid, &error)) << error;
  const int whole = Read(tmp.path() + "/mid.png").Count(kNumber[0], kNumber[1], kNumber[2]);
  ASSERT_GT(whole, 10);
  const astro::PlatePoint edges[] = {{1279, 0}, {0, 0}, {1279, 959}, {0, 959}, {1272.5, 3.5}, {640, 957}};
  for (const astro::PlatePoint &p : edges) {
    SCOPED_TRACE(std::to_string(p.x) + ", " + std::to_string(p.y));
    astro::PngMarks m;
    m.plate = {p};
    ASSERT_TRUE(astro::WriteFramePng(tmp.path() + "/edge.png", frame, 1280, 960, m, &error)) << error;
    EXPECT_EQ(Read(tmp.path() + "/edge.png").Count(kNumber[0], kNumber[1], kNumber[2]), whole);
  }
}

TEST(AstroPicture, AShortExposureShowsADarkSkyAndBrightStars) {
  // 22 ms: the sky is the bias and its noise, a star a few hundred counts.
  vtest::TempRoot tmp;
  std::vector<uint16_t> frame = Sky(107, 5);
  for (int k = 0; k < 12; k++) frame[static_cast<size_t>((80 * k + 40) * 1280 + 100 * k + 50)] = 450;
  std::string error;
  ASSERT_TRUE(astro::WriteFramePng(tmp.path() + "/f.png", frame, 1280, 960, astro::PngMarks(), &error)) << error;
  const Picture p = Read(tmp.path() + "/f.png");
  ASSERT_EQ(p.h, 960);
  long long sum = 0;
  int bright = 0;
  for (int y = 0; y < 960; y++)
    for (int x = 0; x < 1280; x++) {
      sum += p.Grey(x, y);
      bright += p.Grey(x, y) > 128;
    }
  // The sky dark grey, the noise not filling the picture; the stars bright.
  EXPECT_LT(sum / (1280 * 960), 64);
  EXPECT_LT(bright, 100);
  for (int k = 0; k < 12; k++) EXPECT_GT(p.Grey(100 * k + 50, 80 * k + 40), 128) << k;
}

TEST(AstroPicture, ASubframesPaddingStaysOutOfItsStretch) {
  // A subframe at x 1260 of 40 x 30: its last 20 columns lie past the
  // frame's edge, and the device sends 0 there.
  vtest::TempRoot tmp;
  std::vector<uint16_t> sub(40u * 30u, 0);
  for (int y = 0; y < 30; y++)
    for (int x = 0; x < 20; x++) sub[static_cast<size_t>(y * 40 + x)] = static_cast<uint16_t>(1000 + x * 5 + y);
  std::string error;
  ASSERT_TRUE(astro::WriteSubframePng(tmp.path() + "/s.png", sub, 40, 30, 2, 20, 30, &error)) << error;
  const Picture p = Read(tmp.path() + "/s.png");
  ASSERT_EQ(p.w, 80);
  EXPECT_EQ(p.Grey(0, 0), 0) << "the faintest pixel inside is black";
  EXPECT_EQ(p.Grey(2 * 19, 2 * 29), 255) << "the brightest is white";
  EXPECT_LT(p.Grey(2 * 10, 2 * 0), 200) << "the sky between spans the greys";
  EXPECT_EQ(p.Grey(2 * 30, 2 * 15), 0) << "the padding is black";
}

}  // namespace
