// soak_traffic.cpp - the kinds of request of the soak, one row each.
#include "soak_traffic.h"

#include <cstdint>
#include <set>
#include <vector>

#include "ais.h"
#include "auxdefs.h"

namespace soak {

Request Make(uint8_t src, uint8_t cmd, Bytes data) {
  Request r;
  r.len = static_cast<uint8_t>(3 + data.size());
  r.src = src;
  r.cmd = cmd;
  r.data = std::move(data);
  return r;
}

Bytes Wire(const Request &r) {
  Bytes w;
  w.reserve(r.data.size() + 6);
  for (uint8_t b : {AUX_SOM, r.len, r.src, AUX_ADDR_VANTREL, r.cmd}) w.push_back(b);
  for (uint8_t b : r.data) w.push_back(b);
  w.push_back(vlink::Checksum(w.data() + 1, w.size() - 1));
  return w;
}

const std::set<uint8_t> &ListedCommands() {
  static const std::set<uint8_t> listed = [] {
    std::set<uint8_t> codes;
    for (const AuxCommandFacts &c : kAuxCommandFacts) codes.insert(c.code);
    return codes;
  }();
  return listed;
}

namespace {

// Up to `most` bytes of anything, as trailing data the device must ignore.
Bytes Extra(Rng &rng, unsigned most) { return rng.Fill(rng.Below(most + 1)); }

// An image index: mostly 0, now and then another.
unsigned PickIndex(Rng &rng) {
  if (rng.Chance(75)) return 0;
  return rng.Chance(85) ? rng.Range(1, 3) : rng.Range(4, 7);
}

Request Capture(Rng &rng, const Model &, uint8_t src) {
  unsigned exposure;
  const unsigned c = rng.Below(100);
  if (c < 50)
    exposure = rng.Range(0, 250);
  else if (c < 65)
    exposure = rng.Range(0, 21);
  else if (c < 85)
    exposure = rng.Range(22, 1000);
  else
    exposure = rng.Range(1001, 65535);
  Bytes data{static_cast<uint8_t>(exposure >> 8), static_cast<uint8_t>(exposure)};
  if (rng.Chance(70)) {
    data.push_back(static_cast<uint8_t>(PickIndex(rng)));
    if (rng.Chance(10)) {
      Bytes more = Extra(rng, 3);
      data.insert(data.end(), more.begin(), more.end());
    }
  }
  return Make(src, AIS_STARTCAPTURE, data);
}

Request Process(Rng &rng, const Model &, uint8_t src) {
  const unsigned c = rng.Below(100);
  if (c < 80) return Make(src, AIS_PROCESSIMAGE, {static_cast<uint8_t>(PickIndex(rng))});
  // Any length but one or seven data bytes: a plain run on frame 0.
  static const unsigned lengths[] = {0, 2, 3, 5, 6, 8, 9};
  return Make(src, AIS_PROCESSIMAGE, rng.Fill(lengths[rng.Below(7)]));
}

Request ProcessQa(Rng &rng, const Model &, uint8_t src) {
  Bytes p(7);
  p[0] = static_cast<uint8_t>(rng.Chance(80) ? rng.Range(2, 40) : rng.Byte());  // box
  p[1] = static_cast<uint8_t>(rng.Range(0, 60));                                // radius
  for (unsigned i = 2; i < 7; i++) p[i] = rng.Byte();
  return Make(src, AIS_PROCESSIMAGE, p);
}

Request Subframe(Rng &rng, const Model &, uint8_t src) {
  auto coord = [&](unsigned size) -> unsigned {
    const unsigned c = rng.Below(100);
    if (c < 60) return rng.Below(size);
    if (c < 85) return rng.Range(size - 61, size + 60);  // across the edge
    return rng.Range(size, 65535);                       // wholly outside
  };
  auto extent = [&]() -> unsigned {
    const unsigned c = rng.Below(100);
    if (c < 10) return 0;
    if (c < 30) return rng.Range(1, 8);
    if (c < 75) return rng.Range(9, 61);
    if (c < 90) return rng.Range(62, 300);
    return 65535;
  };
  Bytes data;
  PutLe16(data, coord(AIS_FRAME_W));
  PutLe16(data, coord(AIS_FRAME_H));
  PutLe16(data, extent());
  PutLe16(data, extent());
  if (rng.Chance(10)) {
    Bytes more = Extra(rng, 2);
    data.insert(data.end(), more.begin(), more.end());
  }
  return Make(src, AIS_CCDSUBFRAME, data);
}

// A centre reference, new or (same) the one the device holds already.
Request SetRef(Rng &rng, const Model &m, uint8_t src, bool same) {
  const unsigned form = rng.Below(10);  // 0-3: 8 bytes, 4-8: 9 bytes, 9: 10 bytes
  uint8_t idxByte = 0;
  if (form >= 4 && form <= 8) idxByte = static_cast<uint8_t>(rng.Chance(70) ? rng.Below(3) : rng.Range(3, 255));
  const unsigned idx = (form >= 4 && form <= 8 && idxByte < 3) ? idxByte : 0;
  int32_t x, y;
  if (same) {
    x = m.xcen[idx];
    y = m.ycen[idx];
  } else {
    auto value = [&](int32_t centre) -> int32_t {
      const unsigned c = rng.Below(100);
      if (c < 50) return centre + static_cast<int32_t>(rng.Range(0, 4000)) - 2000;
      if (c < 80) return static_cast<int32_t>(static_cast<uint32_t>(rng.Next()));
      const int32_t edges[] = {INT32_MIN, INT32_MAX, -1, 0, 1};
      return edges[rng.Below(5)];
    };
    x = value(640);
    y = value(480);
  }
  Bytes data;
  PutLe32(data, x);
  PutLe32(data, y);
  if (form >= 4) data.push_back(idxByte);
  if (form == 9) data.push_back(rng.Byte());
  return Make(src, AIS_SETCENTERREF, data);
}

Request GetRef(Rng &rng, const Model &, uint8_t src) {
  const unsigned c = rng.Below(100);
  if (c < 20) return Make(src, AIS_GETCENTERREF);
  if (c < 85) {
    const uint32_t idx = rng.Chance(85) ? rng.Below(3) : rng.Range(3, 255);
    return Make(src, AIS_GETCENTERREF, {static_cast<uint8_t>(idx)});
  }
  return Make(src, AIS_GETCENTERREF, rng.Fill(rng.Range(2, 9)));
}

// Debug or USB mode switched: mostly off or on, now and then another value.
Request ModeSet(Rng &rng, uint8_t src, uint8_t cmd) {
  const unsigned c = rng.Below(100);
  Bytes data{static_cast<uint8_t>(c < 45 ? 0 : c < 85 ? 1 : rng.Range(2, 255))};
  Bytes more = Extra(rng, rng.Chance(80) ? 0 : 2);
  data.insert(data.end(), more.begin(), more.end());
  return Make(src, cmd, data);
}

Request LiveSet(Rng &rng, const Model &m, uint8_t src) {
  // At most two preview captures at once, so the board stays light.
  uint8_t on = static_cast<uint8_t>(rng.Chance(50) ? 0 : rng.Chance(80) ? 1 : rng.Range(2, 255));
  if (m.streams >= 2) on = 0;
  const unsigned form = rng.Below(10);
  if (form < 6) return Make(src, CMD_LIVE, {on});
  if (form < 9) {
    const unsigned exposure = rng.Range(100, 3000);
    return Make(src, CMD_LIVE, {on, static_cast<uint8_t>(exposure >> 8), static_cast<uint8_t>(exposure)});
  }
  return Make(src, CMD_LIVE, {on, rng.Byte()});  // two bytes: exposure 1000
}

Request Turbo(Rng &rng, const Model &, uint8_t src) {
  const unsigned c = rng.Below(100);
  if (c < 10) return Make(src, CMD_TURBO);  // no speed named: no change
  if (c < 55) return Make(src, CMD_TURBO, {0x01});
  return Make(src, CMD_TURBO, {static_cast<uint8_t>(rng.Chance(50) ? 0 : rng.Range(2, 255))});
}

constexpr bool kBatch = true, kAlone = false;

}  // namespace

constexpr KindRow kKindTable[kKinds] = {
    {kVersion, "version", 50, kBatch,
     [](Rng &rng, const Model &, uint8_t src) { return Make(src, CMD_GET_VERSION, Extra(rng, 3)); }},
    {kModel, "model", 30, kBatch,
     [](Rng &rng, const Model &, uint8_t src) { return Make(src, CMD_GET_MODEL, Extra(rng, 2)); }},
    {kModelAlt, "model-alt", 25, kBatch,
     [](Rng &rng, const Model &, uint8_t src) { return Make(src, CMD_GET_MODEL_ALT, Extra(rng, 2)); }},
    {kStatus, "status", 80, kBatch,
     [](Rng &rng, const Model &, uint8_t src) {
       return Make(src, AIS_GETSTATUS, Extra(rng, rng.Chance(80) ? 0 : 10));
     }},
    {kNop, "no-op", 45, kBatch,
     [](Rng &rng, const Model &, uint8_t src) {
       const uint8_t cmds[] = {AIS_NOP93, AIS_NOP98, CMD_NOPFB};
       return Make(src, cmds[rng.Below(3)], Extra(rng, 4));
     }},
    {kImageFull, "image-full", 15, kBatch,
     [](Rng &rng, const Model &, uint8_t src) { return Make(src, AIS_CCDGETIMAGEFULL, Extra(rng, 2)); }},
    {kUnlisted, "unlisted", 45, kBatch,
     [](Rng &rng, const Model &, uint8_t src) {
       uint8_t cmd;
       do cmd = rng.Byte();
       while (ListedCommands().count(cmd));
       return Make(src, cmd, Extra(rng, 4));
     }},
    {kShortLen, "short-len", 20, kAlone,
     [](Rng &rng, const Model &, uint8_t src) {
       // A length byte below 3: the device takes the packet as one without
       // data, whatever its command.
       std::vector<uint8_t> cmds(ListedCommands().begin(), ListedCommands().end());
       cmds.push_back(0x00);
       cmds.push_back(0xFA);
       Request r;
       r.len = static_cast<uint8_t>(rng.Below(3));
       r.src = src;
       r.cmd = cmds[rng.Below(static_cast<uint32_t>(cmds.size()))];
       return r;
     }},
    {kCapture, "capture", 22, kAlone, Capture},
    {kCaptureShort, "capture-short", 8, kAlone,
     [](Rng &rng, const Model &, uint8_t src) { return Make(src, AIS_STARTCAPTURE, Extra(rng, 1)); }},
    {kProcess, "process", 26, kAlone, Process},
    {kProcessQa, "process-qa", 14, kAlone, ProcessQa},
    {kPlate, "plate", 20, kAlone,
     [](Rng &rng, const Model &, uint8_t src) { return Make(src, AIS_GETPLATELIST, Extra(rng, 2)); }},
    {kProgress, "progress", 20, kBatch,
     [](Rng &rng, const Model &, uint8_t src) { return Make(src, AIS_PROCESSIMAGEPRGS, Extra(rng, 2)); }},
    {kResult, "result", 25, kBatch,
     [](Rng &rng, const Model &, uint8_t src) { return Make(src, AIS_PROCESSIMAGERESULT, Extra(rng, 2)); }},
    {kSubframe, "subframe", 11, kAlone, Subframe},
    {kSubframeShort, "subframe-short", 8, kAlone,
     [](Rng &rng, const Model &, uint8_t src) { return Make(src, AIS_CCDSUBFRAME, Extra(rng, 7)); }},
    {kSetRef, "setref", 55, kBatch, [](Rng &rng, const Model &m, uint8_t src) { return SetRef(rng, m, src, false); }},
    {kSetRefSame, "setref-same", 15, kBatch,
     [](Rng &rng, const Model &m, uint8_t src) { return SetRef(rng, m, src, true); }},
    {kSetRefShort, "setref-short", 8, kAlone,
     [](Rng &rng, const Model &, uint8_t src) { return Make(src, AIS_SETCENTERREF, Extra(rng, 7)); }},
    {kGetRef, "getref", 60, kBatch, GetRef},
    {kDbgQuery, "debug-query", 20, kBatch, [](Rng &, const Model &, uint8_t src) { return Make(src, CMD_DBG); }},
    {kDbgSet, "debug-set", 12, kAlone, [](Rng &rng, const Model &, uint8_t src) { return ModeSet(rng, src, CMD_DBG); }},
    {kUsbQuery, "usb-query", 20, kBatch, [](Rng &, const Model &, uint8_t src) { return Make(src, AIS_USB); }},
    {kUsbSet, "usb-set", 12, kAlone, [](Rng &rng, const Model &, uint8_t src) { return ModeSet(rng, src, AIS_USB); }},
    {kLiveQuery, "live-query", 20, kBatch, [](Rng &, const Model &, uint8_t src) { return Make(src, CMD_LIVE); }},
    {kLiveSet, "live-set", 12, kAlone, LiveSet},
    {kReset, "reset", 12, kAlone,
     [](Rng &rng, const Model &, uint8_t src) { return Make(src, AIS_RESET, Extra(rng, 2)); }},
    {kBootswap, "bootswap", 10, kAlone,
     [](Rng &rng, const Model &, uint8_t src) { return Make(src, AIS_BOOTSWAP, Extra(rng, 2)); }},
    {kTurbo, "turbo", 12, kAlone, Turbo},
};

// Every row stands at its kind's place (a missing row would leave a kind
// without one).
constexpr bool RowsInOrder() {
  for (int k = 0; k < kKinds; k++)
    if (kKindTable[k].kind != k) return false;
  return true;
}
static_assert(RowsInOrder(), "kKindTable lists the kinds in the order of Kind");

Kind PickKind(Rng &rng) {
  unsigned total = 0;
  for (const KindRow &row : kKindTable) total += row.weight;
  unsigned pick = rng.Below(total);
  for (const KindRow &row : kKindTable) {
    if (pick < row.weight) return row.kind;
    pick -= row.weight;
  }
  return kStatus;
}

Request Generate(Rng &rng, const Model &m, Kind k) {
  const uint8_t src = rng.Chance(70) ? 0x20 : rng.Byte();
  return kKindTable[k].make(rng, m, src);
}

}  // namespace soak
