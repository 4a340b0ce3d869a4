// pty_pair.h - a pseudo-terminal pair for serial-layer tests: the device end
// is a path the code under test opens, the other end is ours.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vtest {

class PtyPair {
 public:
  PtyPair();  // both ends raw
  ~PtyPair();
  PtyPair(const PtyPair &) = delete;
  PtyPair &operator=(const PtyPair &) = delete;

  const std::string &devicePath() const { return slavePath_; }
  int peer() const { return master_; }
  void send(const std::vector<uint8_t> &bytes) const;
  // Reads what arrives within `ms` milliseconds after the last byte.
  std::vector<uint8_t> drain(int ms = 50) const;

 private:
  int master_ = -1;
  int slaveKeep_ = -1;  // keeps the device end alive between opens
  std::string slavePath_;
};

// Descriptors open in this process that refer to `path`.
int OpenDescriptorsOf(const std::string &path);

}  // namespace vtest
