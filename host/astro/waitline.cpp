// waitline.cpp - the waiting line on a terminal's standard error.
#include "waitline.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace astro {

namespace {
// Shows a progress line and erases it again, with this flag telling EraseWaitLine whether there is
// anything to erase; its type lets a signal handler access it.
volatile sig_atomic_t gLineShown = 0;
}  // namespace

void ShowWaitLine(const char *tool, const std::string &what, long long waitedMs, int limitMs) {
  if (waitedMs < 300 || !isatty(2)) return;
  char limit[40] = "no limit";
  // Rounds up to whole seconds, so 1500 ms reads "at most 2 s".
  if (limitMs >= 0) snprintf(limit, sizeof limit, "at most %d s", (limitMs + 999) / 1000);
  char line[400];
  snprintf(line, sizeof line, "\r%s: waiting for %s: %.1f s (%s)\033[K", tool, what.c_str(),
           static_cast<double>(waitedMs) / 1000.0, limit);
  fputs(line, stderr);
  fflush(stderr);
  gLineShown = 1;
}

void EraseWaitLine() {
  if (gLineShown) {
    // write may be called in a signal handler, stdio may not.
    ssize_t ignored = write(2, "\r\033[K", 4);
    (void)ignored;
    gLineShown = 0;
  }
}

}  // namespace astro
