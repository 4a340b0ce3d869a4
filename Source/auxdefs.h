// auxdefs.h - constants of the AUX bus protocol spoken by this device.
//
// Shared by the device program and the host-side requester so that a command
// code, a status bit or a framing byte is written down exactly once.
#pragma once

#include <cstdint>

// Framing.
constexpr uint8_t AUX_SOM = 0x3B;           // start of a normal packet
constexpr uint8_t AUX_SOM_EX = 0x3C;        // start of a bulk (extended) packet
constexpr uint8_t AUX_ESC = 0x02;           // inserted twice after a 0x3B in bulk data
constexpr uint8_t AUX_ADDR_VANTREL = 0xB4;  // this device's bus address
constexpr unsigned AUX_DATA_MAX = 10;       // data bytes an AuxPacket record holds
constexpr unsigned AUX_LEN_MAX = 3 + AUX_DATA_MAX;

// Command codes.
constexpr uint8_t CMD_GET_MODEL = 0x05;
constexpr uint8_t AIS_SETCENTERREF = 0x3E;
constexpr uint8_t AIS_GETCENTERREF = 0x3F;
constexpr uint8_t AIS_STARTCAPTURE = 0x90;
constexpr uint8_t AIS_GETSTATUS = 0x91;
constexpr uint8_t AIS_GETPLATELIST = 0x92;
constexpr uint8_t AIS_NOP93 = 0x93;
constexpr uint8_t AIS_PROCESSIMAGE = 0x94;
constexpr uint8_t AIS_PROCESSIMAGEPRGS = 0x95;
constexpr uint8_t AIS_PROCESSIMAGERESULT = 0x96;
constexpr uint8_t AIS_CCDSUBFRAME = 0x97;
constexpr uint8_t AIS_NOP98 = 0x98;
constexpr uint8_t AIS_CCDGETIMAGEFULL = 0x99;
constexpr uint8_t AIS_BOOTSWAP = 0x9E;
constexpr uint8_t AIS_RESET = 0x9F;
constexpr uint8_t CMD_DBG = 0xF4;
constexpr uint8_t CMD_LIVE = 0xF5;
constexpr uint8_t AIS_USB = 0xF6;
constexpr uint8_t CMD_TURBO = 0xF7;
constexpr uint8_t CMD_GET_MODEL_ALT = 0xF9;
constexpr uint8_t CMD_NOPFB = 0xFB;
constexpr uint8_t CMD_GET_VERSION = 0xFE;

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
