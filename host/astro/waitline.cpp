// waitline.cpp - the waiting line on a terminal's standard error.
#include "waitline.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace astro {

namespace {
volatile sig_atomic_t gLineShown = 0;
}  // namespace

void ShowWaitLine(const char *tool, const std::string &what, long long waitedMs, int limitMs) {
  if (waitedMs < 300 || !isatty(2)) return;
  char line[240];
  snprintf(line, sizeof line, "\r%s: waiting for %s: %.1f s (at most %d s)\033[K", tool, what.c_str(),
           static_cast<double>(waitedMs) / 1000.0, (limitMs + 999) / 1000);
  fputs(line, stderr);
  fflush(stderr);
  gLineShown = 1;
}

void EraseWaitLine() {
  if (gLineShown) {
    ssize_t ignored = write(2, "\r\033[K", 4);
    (void)ignored;
    gLineShown = 0;
  }
}

}  // namespace astro
