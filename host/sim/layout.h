// layout.h - the directory tree that stands in for the board's file system,
// and the stand-ins for the board's programs and scripts.
//
//   DIR/dev/ttyS2                  link to the device end of the serial line
//   DIR/host-tty                   link to the requester end (made when ready)
//   DIR/sys/class/gpio/export      appended to by the device
//   DIR/sys/class/gpio/gpioN/{direction,value}   N = 7, 12, 13
//   DIR/mnt/loop/                  the image store (DIR/mnt/.host/loop while
//                                  the USB host has it, marked by DIR/mnt/.host-owned)
//   DIR/home/root/{morlith,setup_net.sh,bootswap.sh,sky.conf,vantrel.eep}
//   DIR/etc/init.d/{mount_to_host.sh,mount_to_local.sh}
//   DIR/bin/{killall,rmmod,rm}     first on the device's PATH
//   DIR/run/                       pid files of the board's processes
//   DIR/commands.log               one line per stand-in call
//   DIR/console.log                the device's standard output and error
#pragma once

#include <string>

namespace sim {

struct LayoutOptions {
  std::string root;        // canonical board directory
  std::string simExe;      // this program, for the killall stand-in
  std::string morlithExe;  // the capture program the morlith stand-in runs
  std::string skyFile;     // copied to home/root/sky.conf when not empty
  int gpio7 = 1;           // level line 7 reads
};

// Quotes a word for the shell: 'it'\''s'.
std::string ShellQuote(const std::string &s);

// Creates (or refreshes) the tree. Files the device keeps (the
// configuration file, the images) survive a restart in the same directory.
// Returns false with a message in `error`.
bool MakeLayout(const LayoutOptions &opt, std::string &error);

}  // namespace sim
