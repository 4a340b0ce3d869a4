// soak_junk.cpp - the pieces of junk, and what they do to the parser.
#include "soak_junk.h"

#include "auxdefs.h"

namespace soak {

Bytes MakeJunkPiece(Rng &rng, const Model &m, JunkKind k) {
  Bytes b;
  switch (k) {
    case kNoise: {
      // Mostly bytes the parser discards while hunting; now and then raw
      // bytes that may hold a start byte (the parser model vets them).
      const unsigned n = rng.Range(1, 4);
      const bool raw = rng.Chance(20);
      for (unsigned i = 0; i < n; i++) b.push_back(raw ? rng.Byte() : rng.ByteNot(AUX_SOM));
      break;
    }
    case kForeign: {
      const unsigned c = rng.Below(100);
      const unsigned len = c < 30 ? rng.Range(2, 4) : c < 80 ? rng.Range(5, 20) : rng.Range(21, 130);
      const uint8_t dst = rng.ByteNot(AUX_ADDR_VANTREL);
      b = {AUX_SOM, static_cast<uint8_t>(len), rng.Byte(), dst, rng.Byte()};
      if (len > 3) {
        Bytes data = rng.Fill(len - 3);
        b.insert(b.end(), data.begin(), data.end());
      }
      b.push_back(vlink::Checksum(b.data() + 1, b.size() - 1));
      break;
    }
    case kBadChecksum: {
      Request r = Make(rng.Byte(), rng.Byte(), rng.Fill(rng.Range(0, AUX_DATA_MAX)));
      b = Wire(r);
      b.back() = static_cast<uint8_t>(b.back() + rng.Range(1, 255));
      break;
    }
    case kOversize: {
      // More data than the device's record holds: taken whole and dropped,
      // even with a good checksum.
      const unsigned len = rng.Chance(80) ? rng.Range(AUX_LEN_MAX + 1, 40) : rng.Range(41, 255);
      b = {AUX_SOM, static_cast<uint8_t>(len), rng.Byte(), AUX_ADDR_VANTREL, rng.Byte()};
      Bytes data = rng.Fill(len - 3);
      b.insert(b.end(), data.begin(), data.end());
      b.push_back(vlink::Checksum(b.data() + 1, b.size() - 1));
      break;
    }
    case kShortBad: {
      Request r;
      r.len = static_cast<uint8_t>(rng.Below(3));
      r.src = rng.Byte();
      r.cmd = rng.Byte();
      b = Wire(r);
      b.back() = static_cast<uint8_t>(b.back() + rng.Range(1, 255));
      break;
    }
    case kTruncated: {
      // A request that stops part-way, anywhere after its start byte.
      Request r = Generate(rng, m, static_cast<Kind>(rng.Chance(50) ? kStatus : kSetRef));
      Bytes w = Wire(r);
      w.resize(rng.Range(1, static_cast<uint32_t>(w.size() - 1)));
      b = w;
      break;
    }
    case kForeignStallShort:
    case kForeignStallLong: {
      // A packet for another device whose length the parser cannot skip:
      // 0 or 1 (the count of bytes to skip wraps) or 131 and more (more than
      // the receive ring holds).
      const uint8_t len = static_cast<uint8_t>(k == kForeignStallShort ? rng.Below(2) : rng.Range(131, 255));
      b = {AUX_SOM, len, rng.Byte(), rng.ByteNot(AUX_ADDR_VANTREL), rng.Byte()};
      const unsigned tail = rng.Range(0, 6);
      for (unsigned i = 0; i < tail; i++) b.push_back(rng.ByteNot(AUX_SOM));
      break;
    }
    case kJunkKinds:
      break;
  }
  return b;
}

int TimeoutsNeeded(const ParserModel &from, const Bytes &junk, int most) {
  ParserModel p = from;
  p.Feed(junk);
  int timeouts = 0;
  for (;;) {
    if (!p.Run().empty()) return -1;
    if (p.Idle()) return timeouts;
    if (!p.Waiting() || timeouts == most) return -1;
    p.Timeout();
    timeouts++;
  }
}

}  // namespace soak
