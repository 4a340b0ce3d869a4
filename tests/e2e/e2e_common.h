// e2e_common.h - what the end-to-end tests share: a board started from this
// build's bin directory, the requester's address, the time limits, the version
// request and its reply, the plate's decoding and byte helpers.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "auxdefs.h"
#include "board/sim.h"
#include "link/frame.h"
#include "vantrel_version.h"

namespace e2e {

using vlink::Bytes;

inline board::BoardOptions BuildBoard() {
  board::BoardOptions o;
  o.binDir = VANTREL_BIN_DIR;
  return o;
}

// The requester address the tests send from.
constexpr uint8_t kAskSrc = 0x20;
// A whole capture or processing run, under a loaded machine.
constexpr int kRunMs = 30000;

// The version request from kAskSrc and the device's exact reply: the version
// of project() in CMakeLists.txt, major, minor, then the build number high
// byte first.
inline const Bytes kVersionRequest = vlink::EncodePacket(kAskSrc, AUX_ADDR_VANTREL, CMD_GET_VERSION);
inline const Bytes kVersionData{VANTREL_VERSION_MAJOR, VANTREL_VERSION_MINOR, VANTREL_VERSION_BUILD >> 8,
                                VANTREL_VERSION_BUILD & 0xFF};
inline const Bytes kVersionReply = vlink::EncodePacket(AUX_ADDR_VANTREL, kAskSrc, CMD_GET_VERSION, kVersionData);
// The version as the tools say it: "MAJOR.MINOR build BUILD".
inline std::string VersionWords() {
  return std::to_string(VANTREL_VERSION_MAJOR) + "." + std::to_string(VANTREL_VERSION_MINOR) + " build " +
         std::to_string(VANTREL_VERSION_BUILD);
}

// A plate entry as it travels: x and y, little-endian IEEE 754 singles.
struct PlateStar {
  float x = 0, y = 0;
};
// The entries of a plate block, decoded here by hand, apart from the
// device's and the tool's field helpers.
inline std::vector<PlateStar> DecodePlate(const Bytes &block) {
  std::vector<PlateStar> out;
  for (size_t at = 0; at + AIS_PLATE_ENTRY_BYTES <= block.size(); at += AIS_PLATE_ENTRY_BYTES) {
    float v[2];
    for (int k = 0; k < 2; ++k) {
      const uint8_t *b = block.data() + at + 4 * k;
      const uint32_t u = uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
      memcpy(&v[k], &u, sizeof u);
    }
    out.push_back({v[0], v[1]});
  }
  return out;
}

// A test on a fresh board of this build.
class BoardCase : public board::BoardTest {
 protected:
  board::BoardOptions Options() override { return BuildBoard(); }

  // Writes `request` and expects exactly `reply` back, and nothing behind it.
  void ExpectExactly(const Bytes &request, const Bytes &reply, int timeoutMs = 3000) {
    ASSERT_TRUE(board_.Write(request));
    auto got = board_.Read(reply.size(), timeoutMs);
    EXPECT_EQ(vlink::Hex(got.value()), vlink::Hex(reply)) << got.message();
    EXPECT_EQ(vlink::Hex(board_.Drain(150)), "") << "bytes behind the reply";
  }

  // A request from the tests' requester (0x20) that must be answered.
  vlink::Packet Ask(uint8_t cmd, const Bytes &data = {}, int timeoutMs = 5000) {
    auto r = board_.Request(kAskSrc, cmd, data, timeoutMs);
    EXPECT_TRUE(r) << "command " << vlink::Hex(&cmd, 1) << ": " << r.message();
    return r.value();
  }
  // The status byte (0xEE when the reply carries none).
  uint8_t Status() {
    vlink::Packet p = Ask(AIS_GETSTATUS);
    return p.data.empty() ? 0xEE : p.data[0];
  }

  // Expects that nothing at all arrives for `quietMs`.
  void ExpectSilence(int quietMs = 300) {
    auto r = board_.port().Read(1, quietMs);
    EXPECT_EQ(vlink::Hex(r.value()), "") << "the device answered";
  }
};

// Process helpers: alive means existing and not a zombie.
inline bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

inline bool WaitGone(pid_t pid, int timeoutMs) {
  for (long long until = vlink::NowMs() + timeoutMs; vlink::NowMs() < until; usleep(10000)) {
    waitpid(pid, nullptr, WNOHANG);  // ours to reap when we started it
    if (!Alive(pid)) return true;
  }
  return !Alive(pid);
}

// Live pids recorded in the board's run/NAME.*.pid files.
inline std::vector<pid_t> PidFiles(const std::string &root, const std::string &name) {
  std::vector<pid_t> pids;
  for (const auto &e : std::filesystem::directory_iterator(root + "/run")) {
    std::string f = e.path().filename().string();
    if (f.rfind(name + ".", 0) != 0) continue;
    std::ifstream in(e.path());
    long pid = 0;
    in >> pid;
    if (pid > 0 && Alive(static_cast<pid_t>(pid))) pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace e2e
