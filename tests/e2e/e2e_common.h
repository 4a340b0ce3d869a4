// e2e_common.h - what the end-to-end tests share: a board started from this
// build's bin directory, and byte helpers.
#pragma once

#include <gtest/gtest.h>

#include "board_sim.h"
#include "link/frame.h"

namespace e2e {

using vlink::Bytes;

inline board::BoardOptions BuildBoard() {
  board::BoardOptions o;
  o.binDir = VANTREL_BIN_DIR;
  return o;
}

// A test on a fresh board of this build.
class BoardCase : public board::BoardTest {
 protected:
  board::BoardOptions Options() override { return BuildBoard(); }

  // Writes `request` and expects exactly `reply` back, and nothing behind it.
  void ExpectExactly(const Bytes &request, const Bytes &reply, int timeoutMs = 3000) {
    ASSERT_TRUE(board_.Write(request));
    auto got = board_.Read(reply.size(), timeoutMs);
    EXPECT_EQ(vlink::Hex(got.value()), vlink::Hex(reply)) << got.message();
    EXPECT_EQ(vlink::Hex(board_.Drain(150)), "") << "bytes behind the reply";
  }

  // Expects that nothing at all arrives for `quietMs`.
  void ExpectSilence(int quietMs = 300) {
    auto r = board_.port().Read(1, quietMs);
    EXPECT_EQ(vlink::Hex(r.value()), "") << "the device answered";
  }
};

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace e2e
