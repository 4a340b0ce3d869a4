// stx_console.h - captures the console (standard output) of a call.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

template <class F>
std::string StxConsole(F &&f) {
  fflush(stdout);
  testing::internal::CaptureStdout();
  f();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}
