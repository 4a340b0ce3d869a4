// auxdefs.h - constants of the AUX bus protocol spoken by this device.
//
// Shared by the device program and the host-side requester so that a command
// code, a status bit or a framing byte is written down exactly once.
#pragma once

#include <cstddef>
#include <cstdint>

// Framing.
constexpr uint8_t AUX_SOM = 0x3B;           // start of a normal packet
constexpr uint8_t AUX_SOM_EX = 0x3C;        // start of a bulk (extended) packet
constexpr uint8_t AUX_ESC = 0x02;           // inserted twice after a 0x3B in bulk data
constexpr uint8_t AUX_ADDR_VANTREL = 0xB4;  // this device's bus address
constexpr unsigned AUX_DATA_MAX = 10;       // data bytes an AuxPacket record holds
constexpr unsigned AUX_LEN_MAX = 3 + AUX_DATA_MAX;

// What follows a reply on the bus (the bulk column of auxcmd_list.h).
enum AuxBulk : uint8_t {
  AUX_BULK_NONE = 0,    // the reply alone
  AUX_BULK_PLATE = 1,   // the plate behind it, while AIS_STATUS_PLATEVALID is set
  AUX_BULK_ALWAYS = 2,  // a block behind every reply (the subframe, maybe empty)
};

// Command codes: one constant per row of the command list.
#define AUX_COMMAND(name, code, console, leastData, replyLen, queryLen, bulk, handler) constexpr uint8_t name = code;
#include "auxcmd_list.h"

// AuxOut.len of the reply to a command the device does not know, and to a
// request too short for its handler: the status byte replaced by 0xFF.
constexpr unsigned AUX_REPLY_UNLISTED_LEN = 4;

// The protocol facts of one command, as the list gives them.
struct AuxCommandFacts {
  uint8_t code;
  const char *console;
  unsigned leastData;
  unsigned replyLen;
  unsigned queryLen;
  AuxBulk bulk;
};

inline constexpr AuxCommandFacts kAuxCommandFacts[] = {
#define AUX_COMMAND(name, code, console, leastData, replyLen, queryLen, bulk, handler) \
  {code, console, leastData, replyLen, queryLen, bulk},
#include "auxcmd_list.h"
};

// The row of `code`, or null for a code the device does not know.
constexpr const AuxCommandFacts *AuxFindCommand(uint8_t code) {
  for (const AuxCommandFacts &c : kAuxCommandFacts)
    if (c.code == code) return &c;
  return nullptr;
}

// AuxOut.len of the device's reply to command `code` with `dataCount` data
// bytes: the unlisted reply for an unknown code or a request too short for
// its handler, the query form's length without data, else the reply length.
constexpr unsigned AuxReplyLen(uint8_t code, size_t dataCount = 0) {
  const AuxCommandFacts *c = AuxFindCommand(code);
  if (c == nullptr || dataCount < c->leastData) return AUX_REPLY_UNLISTED_LEN;
  return dataCount == 0 ? c->queryLen : c->replyLen;
}

// Bits of the device status byte, the first data byte of most replies.
constexpr uint8_t AIS_STATUS_READY = 0x01;
constexpr uint8_t AIS_STATUS_CAPTURED = 0x02;
constexpr uint8_t AIS_STATUS_PROCESSING = 0x04;
constexpr uint8_t AIS_STATUS_PLATEVALID = 0x08;
constexpr uint8_t AIS_STATUS_CFGNOTWRITTEN = 0x10;

// Plate list: up to 100 entries of two little-endian IEEE 754 floats (x, y).
constexpr unsigned AIS_PLATE_MAX = 100;
constexpr unsigned AIS_PLATE_ENTRY_BYTES = 8;

// Frame geometry.
constexpr unsigned AIS_FRAME_W = 1280;
constexpr unsigned AIS_FRAME_H = 960;
constexpr unsigned AIS_FRAME_BYTES = AIS_FRAME_W * AIS_FRAME_H * 2;
constexpr unsigned AIS_SUBFRAME_MAX = 61;

// Line speeds.
constexpr unsigned AUX_BAUD_NORMAL = 19200;
constexpr unsigned AUX_BAUD_TURBO = 230400;
