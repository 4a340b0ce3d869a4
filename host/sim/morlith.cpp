// morlith.cpp - stand-in capture program of the simulated board: renders a
// synthetic sky into the image store (or streams until stopped). Host only.
//
// It can also fail the way a capture program on a board fails, so that tests
// see what the device makes of it. A single capture (-c 1) looks for a fault
// in the environment variable MORLITH_FAULT, else in the first line of
// ROOT/home/root/morlith.fault (so a test can switch it between requests).
// Either fails one capture, and the captures after it are normal again:
//  - the capture that finds the fault file removes it before it fails;
//  - MORLITH_FAULT, which every capture of a board inherits, is taken by the
//    first capture in the board's directory, which leaves
//    ROOT/var/morlith/env-fault.taken behind; with that file present the
//    variable is spent (remove the file, or use a new board directory, to
//    arm it again).
// The faults:
//   hang           never ends (until a signal ends it)
//   hang-stubborn  never ends and ignores SIGTERM (only SIGKILL ends it)
//   crash          dies of SIGSEGV before writing anything
//   partial BYTES  writes the first BYTES of a frame under the frame's own
//                  name, as a program dying halfway through would, then dies
//                  of SIGSEGV
// Anything else (or nothing) is a normal capture. Streams are never faulted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "auxdefs.h"
#include "sky.h"

namespace {

// The fault this capture is to show, "" for none; taking it uses it up.
std::string FaultSpec(const std::string &root) {
  const char *env = std::getenv("MORLITH_FAULT");
  if (env != nullptr && *env != '\0') {
    // Creating the marker is the claim: of captures running side by side
    // only one gets the fault.
    mkdir((root + "/var").c_str(), 0755);
    mkdir((root + "/var/morlith").c_str(), 0755);
    const std::string marker = root + "/var/morlith/env-fault.taken";
    const int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno != EEXIST) fprintf(stderr, "morlith: MORLITH_FAULT not taken: cannot create %s\n", marker.c_str());
      return "";
    }
    close(fd);
    return env;
  }
  // Opened, then removed: the capture whose removal succeeds has the fault,
  // and reads it from the file it holds open.
  const std::string path = root + "/home/root/morlith.fault";
  std::ifstream in(path);
  if (!in || unlink(path.c_str()) != 0) return "";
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
