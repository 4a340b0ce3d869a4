// soak_junk.h - what the soak puts on the line between requests for the
// device to ignore: noise, packets for other devices, bad checksums,
// oversize and truncated packets, and packets that leave the parser waiting.
#pragma once

#include "soak_model.h"
#include "soak_traffic.h"

namespace soak {

enum JunkKind {
  kNoise,
  kForeign,
  kBadChecksum,
  kOversize,
  kShortBad,
  // These leave the parser waiting until the device's idle time-out.
  kTruncated,
  kForeignStallShort,
  kForeignStallLong,
  kJunkKinds
};
const char *const kJunkNames[kJunkKinds] = {"noise",
                                            "foreign packet",
                                            "bad checksum",
                                            "oversize packet",
                                            "short-len bad checksum",
                                            "truncated packet",
                                            "foreign packet of len 0/1",
                                            "foreign packet of len >= 131"};

// One piece of junk of kind k (a truncated packet is a request of the
// device as m holds it, cut short).
Bytes MakeJunkPiece(Rng &rng, const Model &m, JunkKind k);

// What junk does to a copy of the parser model: how many idle time-outs it
// needs (at most `most`), or -1 when the device would answer something in
// it or stay waiting longer.
int TimeoutsNeeded(const ParserModel &from, const Bytes &junk, int most);

}  // namespace soak
