// aux1.cpp - the packet parser and the command monitor: one receive cycle per
// main-loop pass, the reply header, and the dispatch to the command handlers.
#include "aux1.h"

#include <cstdio>
#include <cstring>

#include "Bsp/bsp.h"
#include "aisstx.h"
#include "package.h"

AuxPacket AuxIn;
AuxPacket AuxOut;
AuxPacketEx AuxOutEx;
uint32_t AuxInStateUT;
uint32_t AuxInParseResetB;

uint8_t AuxAisStatusUB;
uint8_t AuxAisProgressUB;
uint32_t AuxDbgB;
uint32_t AuxUsbConnectedB;
uint32_t AuxUsbLiveB;
uint32_t AuxTurboB;
uint32_t AuxLastImageIdxUT;
uint32_t AuxTimeOutCounterUL;
TimerObj AuxInParseTmrSt;

namespace {
// Bytes still to discard of an oversize packet for this device.
uint32_t AuxInDiscardUL;

constexpr uint8_t kModelNumber = 1;

// Takes n bytes from the receive ring.
void RxTake(uint8_t *dst, unsigned n) {
  for (unsigned i = 0; i < n; i++) dst[i] = AuxSerial_RxByteGet();
}
}  // namespace

// --- Parser -------------------------------------------------------------------------

void AuxIn_ParseTimeout() { AuxInParseResetB = 1; }

uint8_t AuxIn_Scan() {
  if (AuxInParseResetB == 1) {
    AuxInStateUT = AUXIN_HUNT;
    AuxInParseResetB = 0;
  }
  unsigned held = AuxSerial_RxGetCnt();
  switch (AuxInStateUT) {
    case AUXIN_HUNT:
      if (held >= 1 && AuxSerial_RxByteGet() == AUX_SOM) AuxInStateUT = AUXIN_HEADER;
      break;
    case AUXIN_HEADER:
      if (held >= 4) {
        AuxIn.len = AuxSerial_RxByteGet();
        AuxIn.src = AuxSerial_RxByteGet();
        AuxIn.dst = AuxSerial_RxByteGet();
        AuxIn.cmd = AuxSerial_RxByteGet();
        if (AuxIn.dst != AUX_ADDR_VANTREL) {
          AuxInStateUT = AUXIN_SKIP;
        } else if (AuxIn.len > AUX_LEN_MAX) {
          // More data than the record holds: the packet is taken whole, data
          // and checksum, so the next packet is found, and then dropped.
          AuxInDiscardUL = AuxIn.len - 3u + 1u;
          AuxInStateUT = AUXIN_OVERSIZE;
        } else {
          AuxIn.csum = static_cast<uint8_t>(AuxIn.len + AuxIn.src + AUX_ADDR_VANTREL + AuxIn.cmd);
          AuxInStateUT = (AuxIn.len > 3) ? AUXIN_DATA : AUXIN_CHECKSUM;
        }
      }
      break;
    case AUXIN_DATA: {
      unsigned n = AuxIn.len - 3u;
      if (held >= n) {
        RxTake(AuxIn.data, n);
        for (unsigned i = 0; i < n; i++) AuxIn.csum = static_cast<uint8_t>(AuxIn.csum + AuxIn.data[i]);
        AuxInStateUT = AUXIN_CHECKSUM;
      }
      break;
    }
    case AUXIN_CHECKSUM:
      if (held >= 1) {
        AuxIn.csum = static_cast<uint8_t>(AuxIn.csum + AuxSerial_RxByteGet());
        AuxInStateUT = (AuxIn.csum == 0) ? AUXIN_COMPLETE : AUXIN_HUNT;
      }
      break;
    case AUXIN_COMPLETE:
      break;
    case AUXIN_SKIP: {
      uint32_t n = static_cast<uint32_t>(AuxIn.len) - 2u;
      if (held >= n) {
        AuxSerial_RxAdj(-static_cast<int>(n));
        AuxInStateUT = AUXIN_HUNT;
      }
      break;
    }
    case AUXIN_OVERSIZE: {
      // Consumed as it arrives: the packet may be longer than the ring.
      uint32_t n = (held < AuxInDiscardUL) ? held : AuxInDiscardUL;
      AuxSerial_RxAdj(-static_cast<int>(n));
      AuxInDiscardUL -= n;
      if (AuxInDiscardUL == 0) AuxInStateUT = AUXIN_HUNT;
      break;
    }
    default:
      AuxInStateUT = AUXIN_HUNT;
      break;
  }
  return static_cast<uint8_t>(AuxInStateUT);
}

// --- Command handlers ---------------------------------------------------------------

namespace {
void DoGetVersion() {
  puts(">  AuxIn_DoCmd: CMD_GET_VERSION");
  AuxOut.len = 7;
  AuxOut.data[0] = AppInfoSt.major;
  AuxOut.data[1] = AppInfoSt.minor;
  AuxOut.data[2] = static_cast<uint8_t>(AppInfoSt.build >> 8);
  AuxOut.data[3] = static_cast<uint8_t>(AppInfoSt.build & 0xFF);
}

void ReplyModel() {
  AuxOut.len = 4;
  AuxOut.data[0] = kModelNumber;
}

void ReplyUnlisted() {
  AuxOut.len = 4;
  AuxOut.data[0] = 0xFF;
}

void Dispatch() {
  switch (AuxIn.cmd) {
    case CMD_GET_MODEL:
      puts(">  AuxIn_DoCmd: CMD_GET_MODEL");
      ReplyModel();
      break;
    case CMD_GET_MODEL_ALT:
      ReplyModel();
      break;
    case AIS_GETSTATUS:
      puts(">  AuxIn_DoCmd: AIS_GETSTATUS");
      break;
    case AIS_NOP93:
    case AIS_NOP98:
    case CMD_NOPFB:
      break;
    case CMD_GET_VERSION:
      DoGetVersion();
      break;
    default:
      ReplyUnlisted();
      break;
  }
}

// Steps A to D of answering the packet that lies in AuxIn.
void Answer() {
  AuxOut.len = 5;
  AuxOut.src = AUX_ADDR_VANTREL;
  AuxOut.dst = AuxIn.src;
  AuxOut.cmd = AuxIn.cmd;
  AuxOut.data[0] = AuxAisStatusUB;
  AuxOut.data[1] = static_cast<uint8_t>(AisPlateCntUB);
  AuxOut.csum = 0;
  AuxOutEx.data = nullptr;
  AuxOutEx.csum = 0;
  printf(" STATUS: %02X   PLATE: %02d\n", AuxAisStatusUB, static_cast<int>(AisPlateCntUB));

  Dispatch();

  AuxSerial_SendPkt(&AuxOut);
  if (AuxOutEx.data != nullptr) AuxSerial_SendPktEx(&AuxOutEx);
  AuxInStateUT = AUXIN_HUNT;
}
}  // namespace

// --- Monitor ------------------------------------------------------------------------

int Aux_Init() {
  puts(">Aux_Init");
  AuxInStateUT = AUXIN_HUNT;
  AuxAisStatusUB = AIS_STATUS_READY;
  AuxAisProgressUB = 0;
  AuxInParseResetB = 0;
  memset(&AuxInParseTmrSt, 0, sizeof AuxInParseTmrSt);
  AuxInParseTmrSt.callback = AuxIn_ParseTimeout;
  AuxInParseTmrSt.period = 1000;
  AuxLastImageIdxUT = 999;
  AuxDbgB = 0;
  AuxUsbConnectedB = 0;
  AuxUsbLiveB = 0;
  int rc = AuxSerial_Init();
  AuxTurboB = 0;
  return rc;
}

void Aux_Mon() {
  AuxSerial_RxRecvAll();
  if (AuxIn_Scan() == AUXIN_HUNT) return;
  AuxTimeOutCounterUL = AUX_CYCLE_STEPS;
  while (AuxInStateUT != AUXIN_HUNT) {
    if (AuxIn_Scan() == AUXIN_COMPLETE) Answer();
    Bsp_Sleep(1000);
    if (AuxTimeOutCounterUL != 0) {
      AuxTimeOutCounterUL--;
      if (AuxTimeOutCounterUL == 0) {
        puts("> AuxMon: IDLE TIMEOUT!");
        AuxInStateUT = AUXIN_HUNT;
      }
    }
    AuxSerial_RxRecvAll();
  }
}
