// bulk_e2e_test.cpp - bulk packets from the device: a subframe cut from a
// frame this test writes itself, so every escape case crosses the line.
#include <fstream>

#include "e2e_common.h"

namespace e2e {
namespace {

using Bulk = BoardCase;

TEST_F(Bulk, SubframeBytesCrossTheLineUnchanged) {
  // A frame full of the bytes the escape cares about: 3B followed by small,
  // mid and large values, and 3B 3B runs.
  Bytes frame(AIS_FRAME_BYTES);
  const uint8_t pattern[] = {0x3B, 0x01, 0x3B, 0x05, 0x3B, 0x3B, 0x3B, 0x02, 0x3B, 0x10, 0x00, 0x3B, 0xFF, 0x3B, 0x0F};
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = pattern[(i * 7 + i / 2560) % sizeof pattern];
  {
    std::ofstream out(board_.root() + "/mnt/loop/image_0000.bin", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(frame.data()), static_cast<std::streamsize>(frame.size()));
  }
  const struct {
    unsigned x, y, w, h;
  } cases[] = {{0, 0, 8, 8}, {100, 200, 61, 61}, {1270, 950, 10, 10}, {5, 5, 100, 2}, {7, 7, 0, 5}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " " + std::to_string(c.w) + "x" +
                 std::to_string(c.h));
    Bytes req;
    for (unsigned v : {c.x, c.y, c.w, c.h}) {
      req.push_back(static_cast<uint8_t>(v));
      req.push_back(static_cast<uint8_t>(v >> 8));
    }
    auto r = board_.Request(kAskSrc, AIS_CCDSUBFRAME, req, 5000);
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r->len, 5);
    auto block = board_.port().ReceiveBulk(5000);
    ASSERT_TRUE(block) << block.message();
    const unsigned w = std::min(c.w, AIS_SUBFRAME_MAX), h = std::min(c.h, AIS_SUBFRAME_MAX);
    Bytes want;
    for (unsigned y = c.y; y < c.y + h; ++y)
      for (unsigned x = c.x; x < c.x + w; ++x)
        for (unsigned b = 0; b < 2; ++b) want.push_back(frame[(y * AIS_FRAME_W + x) * 2 + b]);
    EXPECT_EQ(vlink::Hex(block.value()), vlink::Hex(want));
  }
  EXPECT_EQ(vlink::Hex(board_.Drain(150)), "");
}

}  // namespace
}  // namespace e2e
