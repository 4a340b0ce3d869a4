// stx_console.h - captures the device's console of a call.
#pragma once

#include <string>

#include "support.h"

template <class F>
std::string StxConsole(F &&f) {
  return vtest::Capture(f);
}
