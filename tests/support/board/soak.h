// board/soak.h - what a long run on a simulated board watches besides the
// replies: the device process's memory, descriptors and children, the
// board's background captures, the configuration file, and the console read
// from an offset (it grows by megabytes over a long run).
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace board {

// The device's pid as the simulator recorded it (DIR/run/device.pid); -1
// when there is none.
pid_t DevicePid(const std::string &root);

// True while `pid` exists and is not a zombie.
bool ProcessAlive(pid_t pid);

// One look at a process through /proc.
struct ProcessSample {
  bool alive = false;
  long rssKb = -1;   // VmRSS
  long vmKb = -1;    // VmSize
  int fds = -1;      // entries of /proc/PID/fd
  int children = 0;  // processes whose parent it is, zombies included
  int zombies = 0;   // of those, the zombies
};
ProcessSample SampleProcess(pid_t pid);

// Pids of the processes whose parent is `parent` (all of them, or only the
// zombies).
std::vector<pid_t> ChildProcesses(pid_t parent, bool zombiesOnly = false);

// Live processes recorded in DIR/run/NAME.*.pid (the board's stand-ins
// record themselves there, e.g. every capture program it started).
std::vector<pid_t> RecordedProcesses(const std::string &root, const std::string &name);

// The configuration file DIR/home/root/vantrel.eep as the device keeps it:
// 64 bytes, the 32-byte record first, its checksum
//   csum = -(sum of byte[i] * (i % 4 + 1), i = 0..27) mod 2^32
// at offset 28. `ok` is false (and `why` says why) for a file of another
// size, an unreadable one, or a record that fails the checksum.
struct ConfigFile {
  bool ok = false;
  std::string why;
  std::vector<uint8_t> bytes;  // the whole file as read
  uint8_t ver[4] = {0, 0, 0, 0};
  int32_t xcen[3] = {0, 0, 0};
  int32_t ycen[3] = {0, 0, 0};
  uint32_t csum = 0;
};
ConfigFile ReadConfigFile(const std::string &root);

// Size of a file (0 when it is missing).
size_t FileSize(const std::string &path);
// Bytes of a file from `offset` on.
std::string ReadFileFrom(const std::string &path, size_t offset);
// Times `needle` occurs in a file from `offset` on.
size_t CountInFile(const std::string &path, const std::string &needle, size_t offset);
// Waits until `needle` occurs at least `count` times in the file from
// `offset` on; false when `timeoutMs` passed first.
bool WaitForCount(const std::string &path, const std::string &needle, size_t count, size_t offset, int timeoutMs);

}  // namespace board
