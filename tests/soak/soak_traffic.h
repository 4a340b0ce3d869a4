// soak_traffic.h - the requests of the soak: the generator of random
// numbers, the request and its bytes on the line, and the kinds of request,
// each one row of one table (its name, its weight in the main run's mix,
// whether it may share a write, and how it is made).
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "auxwire.h"
#include "link/frame.h"
#include "soak_model.h"

namespace soak {

using vlink::Bytes;

// ---- Random numbers --------------------------------------------------------
// Our own generator (splitmix64): a seed means the same run everywhere.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(Next() % n); }
  uint32_t Range(uint32_t lo, uint32_t hi) { return lo + Below(hi - lo + 1); }
  bool Chance(unsigned percent) { return Below(100) < percent; }
  uint8_t Byte() { return static_cast<uint8_t>(Next()); }
  uint8_t ByteNot(uint8_t avoid) {
    for (;;) {
      uint8_t b = Byte();
      if (b != avoid) return b;
    }
  }
  Bytes Fill(size_t n) {
    Bytes b(n);
    for (uint8_t &x : b) x = Byte();
    return b;
  }

 private:
  uint64_t s_;
};

inline void PutLe16(Bytes &b, unsigned v) {
  uint8_t f[2];
  AuxPutLE16(f, static_cast<uint16_t>(v));
  b.insert(b.end(), f, f + 2);
}

inline void PutLe32(Bytes &b, int32_t v) {
  uint8_t f[4];
  AuxPutLE32s(f, v);
  b.insert(b.end(), f, f + 4);
}

// ---- Requests ----------------------------------------------------------------

// A request to the device. `len` is the length byte as sent: 3 + data count,
// or below 3 in the short-length form (no data; the device takes it as 3).
struct Request {
  uint8_t len = 3;
  uint8_t src = 0x20;
  uint8_t cmd = 0;
  Bytes data;
};

Request Make(uint8_t src, uint8_t cmd, Bytes data = {});
inline unsigned DataCount(const Request &r) { return r.len > 3 ? r.len - 3u : 0u; }
// The request's packet as the line carries it.
Bytes Wire(const Request &r);

// The kinds of request, in the order of the table's rows (kKindTable).
enum Kind {
  kVersion,
  kModel,
  kModelAlt,
  kStatus,
  kNop,
  kImageFull,
  kUnlisted,
  kShortLen,
  kCapture,
  kCaptureShort,
  kProcess,
  kProcessQa,
  kPlate,
  kProgress,
  kResult,
  kSubframe,
  kSubframeShort,
  kSetRef,
  kSetRefSame,
  kSetRefShort,
  kGetRef,
  kDbgQuery,
  kDbgSet,
  kUsbQuery,
  kUsbSet,
  kLiveQuery,
  kLiveSet,
  kReset,
  kBootswap,
  kTurbo,
  kKinds
};

struct KindRow {
  Kind kind;  // the row's own place, checked against the table's order
  const char *name;
  // Relative weight in the main run's mix: the cheap requests dominate;
  // captures, processing runs and bulk replies cost 0.1 to 0.3 s.
  unsigned weight;
  // May share one write with others: its reply is short and it neither
  // needs the pipeline nor changes the line speed.
  bool batchable;
  // Makes one request of the kind, from src, for the device as m holds it.
  Request (*make)(Rng &rng, const Model &m, uint8_t src);
};
extern const KindRow kKindTable[kKinds];

// The commands the device lists (all others it answers 0xFF).
const std::set<uint8_t> &ListedCommands();
// A kind drawn by weight.
Kind PickKind(Rng &rng);
// A request of kind k, from the usual requester (70 %) or any address.
Request Generate(Rng &rng, const Model &m, Kind k);

}  // namespace soak
