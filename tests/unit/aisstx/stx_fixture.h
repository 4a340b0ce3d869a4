// stx_fixture.h - common fixture of the star-extraction tests: fresh run
// buffers, the module in its start state, no hook, no QA parameters.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "aisstx.h"
#include "stx_console.h"
#include "stx_frames.h"

class StxTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }

  static void Reset() {
    Stx_ResetState();
    Stx_SetStageHook(nullptr);
    ImgInPUW = nullptr;
    ImgOutPUW = nullptr;
    ImgHistPSD = nullptr;
  }

  // The whole pipeline on the fixture's buffers; returns its console.
  std::string Run() {
    return StxConsole([&] { rc = Stx_StarXtract(b.in.data(), b.hist.data(), b.out.data()); });
  }

  StxRunBuffers b;
  uint32_t rc = 0xDEAD;
};

// The stage progress bar as a finished stage prints it.
inline std::string StxBar(const std::string &label) { return label + "\n" + std::string(24, '*') + " Done.\n"; }

inline size_t StxCount(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// Every kernel level, as a test parameter named after the level.
#define STX_ALL_LEVELS ::testing::Values(STX_VECTORS_BOARD, STX_VECTORS_PLAIN, STX_VECTORS_AVX2, STX_VECTORS_AVX512)
std::string StxLevelParamName(const ::testing::TestParamInfo<int32_t> &param);
