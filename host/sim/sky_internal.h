// sky_internal.h - what the parts of the synthetic sky and its capture
// program share among themselves (not for their users: see sky.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "auxdefs.h"
#include "sky.h"

namespace sky {
namespace internal {

constexpr int kW = static_cast<int>(AIS_FRAME_W);
constexpr int kH = static_cast<int>(AIS_FRAME_H);
constexpr double kPi = 3.14159265358979323846;

// A whole decimal number within lo..hi, nothing else in the text.
bool ParseInt(const std::string &s, long lo, long hi, long *out);

// The point spread function (sky_psf.cpp): the half-width of the window that
// holds all but a negligible part of a star, and a star of `total` ADU
// centred on (xc, yc), integrated over each pixel, added to img.
double PsfRadius(const Config &c);
void AddStar(const Config &c, double xc, double yc, double total, std::vector<double> *img);

// A frame whose noise comes from stream (noiseStream, noiseNumber), apart
// from the capture whose drift places the stars (sky_render.cpp).
std::vector<uint16_t> RenderNoisy(const Config &cfg, uint32_t capture, uint32_t exposureMs, std::vector<Star> *truth,
                                  uint64_t noiseStream, uint64_t noiseNumber);

// Creates dir and its parents; true when it is a directory afterwards.
bool MakeDirs(const std::string &dir);

}  // namespace internal
}  // namespace sky
