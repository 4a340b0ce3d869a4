// ais_frames.h - building, writing and reading raw frames for the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vtest {

// A frame of AIS_FRAME_W x AIS_FRAME_H pixels, all 0.
std::vector<uint16_t> AisBlankFrame();
// A frame whose every pixel tells its place: low and high bytes differ from
// pixel to pixel and from each other, so a swapped byte or an offset shows.
std::vector<uint16_t> AisPatternFrame();
uint16_t AisPatternPixel(unsigned x, unsigned y);
// The file image of pixels: little endian, row-major, no header.
std::string AisFrameBytes(const std::vector<uint16_t> &pixels);
// Reads a frame file back into pixels (an odd last byte is dropped).
std::vector<uint16_t> AisReadFrameFile(const std::string &path);
// Number of times `needle` occurs in `text`.
size_t AisCount(const std::string &text, const std::string &needle);

}  // namespace vtest
