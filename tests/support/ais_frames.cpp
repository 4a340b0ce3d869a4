// ais_frames.cpp - building, writing and reading raw frames for the tests.
#include "ais_frames.h"

#include <fstream>
#include <iterator>

#include "auxdefs.h"
#include "auxwire.h"

namespace vtest {

// Builds raw 16-bit frames in memory, turns them into file bytes and back, and counts text matches
// for the tests. Pixels lie row after row, so (x, y) is at index y * AIS_FRAME_W + x.
// AisFrameBytes and AisReadFrameFile are inverses and must agree on the low byte coming first.
std::vector<uint16_t> AisBlankFrame() { return std::vector<uint16_t>(AIS_FRAME_W * AIS_FRAME_H, 0); }

uint16_t AisPatternPixel(unsigned x, unsigned y) {
  // Pixel (1, 0) gives 0x1335 and (0, 1) gives 0x433B; the mask wraps larger sums to 16 bits.
  return static_cast<uint16_t>((x * 0x0101u + y * 0x3107u + 0x1234u) & 0xFFFFu);
}

std::vector<uint16_t> AisPatternFrame() {
  std::vector<uint16_t> f(AIS_FRAME_W * AIS_FRAME_H);
  for (unsigned y = 0; y < AIS_FRAME_H; y++)
    for (unsigned x = 0; x < AIS_FRAME_W; x++) f[y * AIS_FRAME_W + x] = AisPatternPixel(x, y);
  return f;
}

std::string AisFrameBytes(const std::vector<uint16_t> &pixels) {
  std::string bytes(pixels.size() * 2, '\0');
  for (size_t i = 0; i < pixels.size(); i++) AuxPutPixel(&bytes[0], i, pixels[i]);
  return bytes;
}

std::vector<uint16_t> AisReadFrameFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint16_t> pixels(bytes.size() / 2);
  for (size_t i = 0; i < pixels.size(); i++) pixels[i] = AuxGetPixel(bytes.data(), i);
  return pixels;
}

size_t AisCount(const std::string &text, const std::string &needle) {
  size_t n = 0;
  // The search resumes after the whole match, so "aa" counts once in "aaa".
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) n++;
  return n;
}

}  // namespace vtest
