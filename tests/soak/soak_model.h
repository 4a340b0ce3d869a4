// soak_model.h - the soak's models of the device: its packet parser (the
// states are the device's own AUXIN_* names, the steps written anew as the
// independent oracle) and what the device holds as far as replies show it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <set>
#include <vector>

#include "aux1.h"
#include "auxdefs.h"
#include "link/frame.h"

namespace soak {

using vlink::Bytes;

// ---- The device's packet parser -------------------------------------------
// Fed with what the line carries, it tells which packets the device will
// answer and whether it is left waiting for bytes that will never come
// (then only its idle time-out brings it back to hunting).
class ParserModel {
 public:
  struct Packet {
    uint8_t len, src, cmd;
    Bytes data;
  };

  void Feed(const Bytes &b) { q_.insert(q_.end(), b.begin(), b.end()); }

  // Steps until no step can make progress; returns the packets completed.
  std::vector<Packet> Run() {
    std::vector<Packet> done;
    for (;;) {
      const size_t held = std::min<size_t>(q_.size(), 128);  // the receive ring
      bool moved = true;
      switch (state_) {
        case AUXIN_HUNT:
          if (held >= 1) {
            if (Take() == AUX_SOM) state_ = AUXIN_HEADER;
          } else {
            moved = false;
          }
          break;
        case AUXIN_HEADER:
          if (held >= 4) {
            len_ = Take();
            src_ = Take();
            dst_ = Take();
            cmd_ = Take();
            if (dst_ != AUX_ADDR_VANTREL) {
              state_ = AUXIN_SKIP;
            } else if (len_ > AUX_LEN_MAX) {
              discard_ = len_ - 3u + 1u;
              state_ = AUXIN_OVERSIZE;
            } else {
              sum_ = static_cast<uint8_t>(len_ + src_ + dst_ + cmd_);
              data_.clear();
              state_ = len_ > 3 ? AUXIN_DATA : AUXIN_CHECKSUM;
            }
          } else {
            moved = false;
          }
          break;
        case AUXIN_DATA:
          if (held >= len_ - 3u) {
            for (unsigned i = 0; i < len_ - 3u; i++) {
              data_.push_back(Take());
              sum_ = static_cast<uint8_t>(sum_ + data_.back());
            }
            state_ = AUXIN_CHECKSUM;
          } else {
            moved = false;
          }
          break;
        case AUXIN_CHECKSUM:
          if (held >= 1) {
            sum_ = static_cast<uint8_t>(sum_ + Take());
            if (sum_ == 0) done.push_back(Packet{len_, src_, cmd_, data_});
            state_ = AUXIN_HUNT;  // answered (or dropped): back to hunting
          } else {
            moved = false;
          }
          break;
        case AUXIN_SKIP: {
          const uint32_t n = static_cast<uint32_t>(len_) - 2u;
          if (held >= n) {
            for (uint32_t i = 0; i < n; i++) Take();
            state_ = AUXIN_HUNT;
          } else {
            moved = false;
          }
          break;
        }
        case AUXIN_OVERSIZE: {
          const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(held), discard_);
          for (uint32_t i = 0; i < n; i++) Take();
          discard_ -= n;
          if (discard_ == 0) state_ = AUXIN_HUNT;
          moved = n > 0 || discard_ == 0;
          break;
        }
      }
      if (!moved) return done;
    }
  }

  bool Waiting() const { return state_ != AUXIN_HUNT; }
  bool Idle() const { return state_ == AUXIN_HUNT && q_.empty(); }
  // The device's idle time-out: back to hunting, unread bytes stay.
  void Timeout() { state_ = AUXIN_HUNT; }

 private:
  uint8_t Take() {
    uint8_t b = q_.front();
    q_.pop_front();
    return b;
  }

  std::deque<uint8_t> q_;
  uint32_t state_ = AUXIN_HUNT;
  uint8_t len_ = 0, src_ = 0, dst_ = 0, cmd_ = 0, sum_ = 0;
  uint32_t discard_ = 0;
  Bytes data_;
};

// ---- What the device holds, as far as replies show it ------------------------

struct Model {
  uint8_t status = AIS_STATUS_READY;
  uint32_t dbg = 0, usb = 0, live = 0;
  unsigned baud = AUX_BAUD_NORMAL;
  int32_t xcen[3] = {0, 0, 0};
  int32_t ycen[3] = {0, 0, 0};
  bool storeLocal = true;     // the image store is the device's (not the USB host's)
  std::set<unsigned> frames;  // frame indices the store holds
  int streams = 0;            // live-preview captures started since the last stop
};

}  // namespace soak
