// morlith.cpp - stand-in capture program of the simulated board: renders a
// synthetic sky into the image store (or streams until stopped). Host only.
//
// It can also fail the way a capture program on a board fails, so that tests
// see what the device makes of it. A single capture (-c 1) looks for a fault
// in the environment variable MORLITH_FAULT, else in the first line of
// ROOT/home/root/morlith.fault (so a test can switch it between requests):
//   hang           never ends (until a signal ends it)
//   hang-stubborn  never ends and ignores SIGTERM (only SIGKILL ends it)
//   crash          dies of SIGSEGV before writing anything
//   partial BYTES  writes the first BYTES of a frame under the frame's own
//                  name, as a program dying halfway through would, then dies
//                  of SIGSEGV
// Anything else (or nothing) is a normal capture. Streams are never faulted.
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "auxdefs.h"
#include "sky.h"

namespace {

std::string FaultSpec(const std::string &root) {
  const char *env = std::getenv("MORLITH_FAULT");
  if (env != nullptr && *env != '\0') return env;
  std::ifstream in(root + "/home/root/morlith.fault");
  std::string line;
  std::getline(in, line);
  return line;
}

[[noreturn]] void Crash() {
  signal(SIGSEGV, SIG_DFL);
  raise(SIGSEGV);
  _exit(139);
}

[[noreturn]] void Hang(bool stubborn) {
  if (stubborn) signal(SIGTERM, SIG_IGN);
  for (;;) pause();
}

// Runs the fault named by `faultLine`, if it names one; returns otherwise.
void Fault(const std::string &faultLine, const sky::Options &opts, const std::string &root) {
  std::istringstream words(faultLine);
  std::string kind;
  words >> kind;
  if (kind == "hang" || kind == "hang-stubborn") Hang(kind == "hang-stubborn");
  if (kind == "crash") Crash();
  if (kind == "partial") {
    unsigned long bytes = 0;
    words >> bytes;
    if (bytes > AIS_FRAME_BYTES) bytes = AIS_FRAME_BYTES;
    char name[64];
    snprintf(name, sizeof name, "/mnt/loop/image_%04d.bin", opts.index);
    // Pixels at a bias level, written in place (not through a temporary
    // file): what a reader finds is as much as got out before the crash.
    std::string pixels(bytes, '\0');
    for (size_t i = 0; i < pixels.size(); i += 2) pixels[i] = 100;
    std::ofstream(root + name, std::ios::binary | std::ios::trunc) << pixels << std::flush;
    Crash();
  }
}

}  // namespace

int main(int argc, char **argv) {
  sky::Options opts;
  std::string error;
  if (sky::ParseOptions(argc, argv, &opts, &error) && !opts.help && opts.count == 1) {
    const std::string root = sky::ResolveRoot(opts);
    if (!root.empty() && root != "/") Fault(FaultSpec(root), opts, root);
  }
  return sky::MorlithMain(argc, argv);
}
