// bench_stx.cpp - timing of the star-extraction pipeline on a synthetic star
// field (40 stars on a sloping, noisy sky): one full run, and each stage on
// its own. The console goes to /dev/null while timing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "aisstx.h"
#include "stx_frames.h"

namespace {

const std::vector<uint16_t> &Field() {
  static std::vector<uint16_t> frame;
  if (frame.empty()) {
    frame.assign(size_t(STX_W) * STX_H, 0);
    StxRenderField(frame.data(), StxSky{}, StxMakeStars(7, 40, 200000.0, 0.93, 1.5, 60.0, 30.0), 11);
  }
  return frame;
}

// Console to /dev/null for the life of the object.
class Quiet {
 public:
  Quiet() {
    fflush(stdout);
    saved_ = dup(1);
    const int fd = open("/dev/null", O_WRONLY);
    dup2(fd, 1);
    close(fd);
  }
  ~Quiet() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

// The field attached with its background estimated and removed, and the
// console quiet while it lives: where the detection's benchmarks start.
struct Removed {
  StxRunBuffers b;
  Quiet quiet;
  Removed() {
    b.in = Field();
    b.Attach();
    Stx_LargeMedianFilter(30, 50.0f);
    Stx_SubtractBackground();
  }
};

void BM_FullRun(benchmark::State &state) {
  StxRunBuffers b;
  Quiet quiet;
  for (auto _ : state) {
    state.PauseTiming();
    b.in = Field();
    state.ResumeTiming();
    benchmark::DoNotOptimize(Stx_StarXtract(b.in.data(), b.hist.data(), b.out.data()));
  }
}
BENCHMARK(BM_FullRun)->Unit(benchmark::kMillisecond);

void BM_Background(benchmark::State &state) {
  StxRunBuffers b;
  b.in = Field();
  Quiet quiet;
  for (auto _ : state) {
    b.Attach();
    Stx_LargeMedianFilter(30, 50.0f);
  }
}
BENCHMARK(BM_Background)->Unit(benchmark::kMillisecond);

void BM_Subtract(benchmark::State &state) {
  StxRunBuffers b;
  b.in = Field();
  Quiet quiet;
  b.Attach();
  Stx_LargeMedianFilter(30, 50.0f);
  for (auto _ : state) {
    state.PauseTiming();
    b.in = Field();
    state.ResumeTiming();
    Stx_SubtractBackground();
  }
}
BENCHMARK(BM_Subtract)->Unit(benchmark::kMillisecond);

// Detection and star list on the frame as the removal leaves it.
void BM_ExtractStars(benchmark::State &state) {
  Removed r;
  AisQaTestB = 0;
  for (auto _ : state) benchmark::DoNotOptimize(Stx_ExtractStars());
}
BENCHMARK(BM_ExtractStars)->Unit(benchmark::kMillisecond);

// The sigma figures alone (both passes' sums), on the frame as the removal
// leaves it.
void BM_SigmaStats(benchmark::State &state) {
  Removed r;
  for (auto _ : state) benchmark::DoNotOptimize(Stx_SigmaStats());
}
BENCHMARK(BM_SigmaStats)->Unit(benchmark::kMillisecond);

// One region scan at the first attempt's threshold.
void BM_FindStars(benchmark::State &state) {
  Removed r;
  const StxSigmaStats st = Stx_SigmaStats();
  const float thr2 = st.mean2 + 3.25f * st.sigma2;
  for (auto _ : state) benchmark::DoNotOptimize(Stx_FindStars(thr2));
}
BENCHMARK(BM_FindStars)->Unit(benchmark::kMillisecond);

// The star list alone, on the label map of an accepted detection.
void BM_CreateStarList(benchmark::State &state) {
  Removed r;
  Stx_ExtractStars();
  int32_t count = 0;
  for (auto _ : state) {
    Stx_CreateStarList(&count, 102.0f);
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_CreateStarList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
