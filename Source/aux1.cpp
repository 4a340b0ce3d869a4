// aux1.cpp - the packet parser and the command monitor: one receive cycle per
// main-loop pass, the reply header, and the dispatch to the command handlers.
#include "aux1.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Bsp/bsp.h"
#include "ais.h"
#include "aisstx.h"
#include "auxwire.h"
#include "console.h"
#include "eeprom.h"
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
uint16_t AuxImgInAUW[AUX_IMG_WORDS];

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

// Each handler finds the reply length of its row of the command list
// (auxcmd_list.h) already in AuxOut.len; it fills in the data bytes.
namespace {
void DoGetVersion() {
  AuxOut.data[0] = AppInfoSt.major;
  AuxOut.data[1] = AppInfoSt.minor;
  AuxOut.data[2] = static_cast<uint8_t>(AppInfoSt.build >> 8);
  AuxOut.data[3] = static_cast<uint8_t>(AppInfoSt.build & 0xFF);
}

void ReplyModel() { AuxOut.data[0] = kModelNumber; }

void ReplyUnlisted() {
  AuxOut.len = AUX_REPLY_UNLISTED_LEN;
  AuxOut.data[0] = 0xFF;
}

// Data bytes the request carries. Optional parts of a request (an index, the
// QA parameters) are recognised by this count alone.
unsigned DataCount() { return (AuxIn.len > 3) ? AuxIn.len - 3u : 0u; }

// --- Capture and star processing ---

void DoStartCapture() {
  AuxAisStatusUB &= static_cast<uint8_t>(~(AIS_STATUS_CAPTURED | AIS_STATUS_PLATEVALID));
  unsigned exposure = AuxIn.data[0] * 256u + AuxIn.data[1];
  if (exposure > 1000)
    exposure = 1000;
  else if (exposure <= 21)
    exposure = 22;
  CONSOLE_PRINTF("     Exposure (ms): %d\n", static_cast<int>(exposure));
  uint32_t index = (DataCount() >= 3) ? AuxIn.data[2] : 0;
  if (AuxDbgB == 0) {
    CONSOLE_PRINTF("   Removing previous image...");
    Bsp_System("rm " + Bsp_ShellPath(AisFrameSysPath(index)));
  }
  CONSOLE_PRINTF("     Idx = %d\n", static_cast<int>(index));
  AuxLastImageIdxUT = index;
  // Captured only when the program ended in time and left a whole new frame:
  // a hung, crashed or failed capture must not pass an older frame on.
  if (Bsp_Capture(Bsp_ShellPath(AIS_CAPTURE_PROGRAM) + AisCaptureArgs(index, exposure, AuxDbgB == 0),
                  AisFrameSysPath(index), AIS_FRAME_BYTES, exposure) == BSP_CAPTURE_OK)
    AuxAisStatusUB |= AIS_STATUS_CAPTURED;
}

void DoGetPlateList() {
  AuxSerial_ResetTxBuff();
  if (AuxAisStatusUB & AIS_STATUS_PLATEVALID) {
    uint32_t count = (AisPlateCntUB <= AIS_PLATE_MAX) ? AisPlateCntUB : AIS_PLATE_MAX;
    AuxOutEx.data = Stx_PlateBytes();
    AuxOutEx.len = count * AIS_PLATE_ENTRY_BYTES;
  }
}

void DoProcessImage() {
  if (!(AuxAisStatusUB & AIS_STATUS_CAPTURED)) return;
  AisQaTestB = 0;
  uint32_t index = 0;
  if (DataCount() == 1) {
    index = AuxIn.data[0];
  } else if (DataCount() == 7) {
    Stx_SetQaParams(AuxIn.data);
    AisQaTestB = 1;
    CONSOLE_PUTS("    QA TEST!");
  }
  CONSOLE_PRINTF(">    Processing image %d\n", static_cast<int>(index));
  uint32_t result = Ais_Sx(index);
  CONSOLE_PRINTF(">      Found %d stars; Result %d\n", static_cast<int>(AisPlateCntUB), static_cast<int>(result));
  if (result == AIS_RSLT_COMPLETE && AisPlateCntUB != 0) {
    CONSOLE_PUTS("> 1");
    AuxAisStatusUB |= AIS_STATUS_PLATEVALID;
  } else {
    CONSOLE_PUTS(result == AIS_RSLT_ABORTED ? "> 2" : "> 3");
    AuxAisStatusUB &= static_cast<uint8_t>(~AIS_STATUS_PLATEVALID);
  }
  AuxAisStatusUB &= static_cast<uint8_t>(~AIS_STATUS_CAPTURED);
  AuxOut.data[0] = AuxAisStatusUB;
  AuxOut.data[1] = static_cast<uint8_t>(AisPlateCntUB);
}

void DoProcessProgress() { AuxOut.data[1] = (AuxAisStatusUB & AIS_STATUS_PROCESSING) ? AuxAisProgressUB : 0xFF; }

void DoProcessResult() {
  AuxOut.data[0] = static_cast<uint8_t>(AisR1ResultUT);
  AuxOut.data[1] = static_cast<uint8_t>(AisR2ResultUT);
}

void DoSubframe() {
  AisSubXvUW = AuxGetLE16(&AuxIn.data[0]);
  AisSubYvUW = AuxGetLE16(&AuxIn.data[2]);
  AisSubWvUW = AuxGetLE16(&AuxIn.data[4]);
  AisSubHvUW = AuxGetLE16(&AuxIn.data[6]);
  if (AisSubWvUW > AIS_SUBFRAME_MAX) AisSubWvUW = AIS_SUBFRAME_MAX;
  if (AisSubHvUW > AIS_SUBFRAME_MAX) AisSubHvUW = AIS_SUBFRAME_MAX;
  CONSOLE_PRINTF("    sizof buff %d", AisSubWvUW * AisSubHvUW);
  uint32_t bytes = Ais_ImageFileLoad2(0, reinterpret_cast<uint8_t *>(AuxImgInAUW));
  if (bytes > sizeof AuxImgInAUW) bytes = sizeof AuxImgInAUW;
  AuxOutEx.len = bytes;
  AuxOutEx.data = reinterpret_cast<const uint8_t *>(AuxImgInAUW);
  CONSOLE_PUTS(">  ~AuxIn_DoCmd");
}

// --- Calibration and maintenance ---

void DoSetCenterRef() {
  unsigned index = 0;
  if (DataCount() == 9) {
    index = Eeprom_CenterRefIndex(AuxIn.data[8]);
    CONSOLE_PRINTF(">    Index = %d\n", static_cast<int>(index));
  }
  int32_t x = AuxGetLE32s(&AuxIn.data[0]);
  int32_t y = AuxGetLE32s(&AuxIn.data[4]);
  CONSOLE_PRINTF("Xcen = %d, Ycen = %d\n", static_cast<int>(x), static_cast<int>(y));
  if (Eeprom_CenterRefSet(index, x, y) == EEPROM_NOT_WRITTEN) AuxAisStatusUB |= AIS_STATUS_CFGNOTWRITTEN;
}

void DoGetCenterRef() {
  unsigned index = 0;
  if (DataCount() == 1) {
    index = Eeprom_CenterRefIndex(AuxIn.data[0]);
    CONSOLE_PRINTF(">    Index = %d\n", static_cast<int>(index));
  }
  int32_t x = 0, y = 0;
  Eeprom_CenterRefGet(index, &x, &y);
  CONSOLE_PRINTF("Xcen = %d, Ycen = %d\n", static_cast<int>(x), static_cast<int>(y));
  AuxPutLE32s(&AuxOut.data[0], x);
  AuxPutLE32s(&AuxOut.data[4], y);
}

void DoBootSwap() { Bsp_System(Bsp_ShellPath("/home/root/bootswap.sh")); }

void DoReset() {
  AuxAisStatusUB = AIS_STATUS_READY;
  AuxOut.data[0] = AIS_STATUS_READY;
  AuxUsbConnectedB = 0;
  Bsp_UsbConnect(0);
  AuxUsbLiveB = 0;
  Bsp_UsbLivePreview(0, 0);
}

// Query forms answer 1 whenever the mode is on, whatever non-zero value the
// set request stored in its flag.
void ReplyState(uint32_t flag) {
  CONSOLE_PRINTF(">    get state: %d\n", static_cast<int>(flag));
  AuxOut.data[0] = (flag != 0) ? 1 : 0;
}

void DoDebug() {
  if (DataCount() == 0) {
    ReplyState(AuxDbgB);
    return;
  }
  CONSOLE_PRINTF(">    set state: %d\n", AuxIn.data[0]);
  AuxDbgB = AuxIn.data[0];
  Bsp_HouseClean();
  // Kept on purpose: switching debug mode on cleans the house twice.
  if (AuxDbgB != 0) Bsp_HouseClean();
}

void DoLive() {
  if (DataCount() == 0) {
    ReplyState(AuxUsbLiveB);
    return;
  }
  int32_t exposure = (DataCount() == 3) ? AuxIn.data[1] * 256 + AuxIn.data[2] : 1000;
  AuxUsbLiveB = AuxIn.data[0];
  if (AuxUsbConnectedB != 0) {
    AuxUsbConnectedB = 0;
    Bsp_UsbConnect(0);
  }
  Bsp_UsbLivePreview(exposure, static_cast<int>(AuxUsbLiveB));
}

void DoUsb() {
  if (DataCount() == 0) {
    ReplyState(AuxUsbConnectedB);
    return;
  }
  CONSOLE_PRINTF(">    set state: %d\n", AuxIn.data[0]);
  AuxUsbConnectedB = AuxIn.data[0];
  if (AuxUsbLiveB != 0) {
    AuxUsbLiveB = 0;
    Bsp_UsbLivePreview(0, 0);
  }
  Bsp_UsbConnect(static_cast<int>(AuxUsbConnectedB));
}

void DoTurbo() {
  // Without its data byte the request names no speed: the line stays as it is.
  if (DataCount() == 0) return;
  if (AuxIn.data[0] == 1) {
    Bsp_UartInit(BSP_AUX_PORT, AUX_BAUD_TURBO);
    AuxTurboB = 1;
  } else {
    Bsp_UartInit(BSP_AUX_PORT, AUX_BAUD_NORMAL);
    AuxTurboB = 0;
  }
}

// The handler of each row of the command list (auxcmd_list.h), in the
// list's order: kAuxHandlers[i] belongs to kAuxCommandFacts[i].
void (*const kAuxHandlers[])() = {
#define AUX_COMMAND(name, code, console, leastData, replyLen, queryLen, bulk, handler) handler,
#include "auxcmd_list.h"
};
static_assert(sizeof kAuxHandlers / sizeof kAuxHandlers[0] == sizeof kAuxCommandFacts / sizeof kAuxCommandFacts[0],
              "one handler per row of the command list");

// The console line, then the length rule, then the reply length of the list
// (that of the query form for a request without data) and the handler. A
// request too short for what its handler must read is refused with the reply
// of a command the device does not know, and changes nothing: the bytes it
// lacks would otherwise come from an earlier packet.
void Dispatch() {
  const AuxCommandFacts *c = AuxFindCommand(AuxIn.cmd);
  if (c == nullptr) {
    ReplyUnlisted();
    return;
  }
  if (c->console != nullptr) CONSOLE_PUTS(c->console);
  if (DataCount() < c->leastData) {
    CONSOLE_PRINTF("ERR: request too short: %u data bytes, %u needed\n", DataCount(), c->leastData);
    ReplyUnlisted();
    return;
  }
  AuxOut.len = static_cast<uint8_t>(DataCount() == 0 ? c->queryLen : c->replyLen);
  void (*handler)() = kAuxHandlers[c - kAuxCommandFacts];
  if (handler != nullptr) handler();
}

// Answers the packet that lies in AuxIn, in four steps:
//  A. the reply header, built for every packet before dispatch: five bytes,
//     from this device to the requester, the command echoed, the status byte
//     as it was before the command runs and the low byte of the plate count;
//     no extended block (its length is left as it is: the handlers that
//     attach a block set it with the data); then the STATUS console line;
//  B. dispatch to the command's handler (Dispatch: a command the table lacks,
//     or a request too short for it, gets the unlisted-command reply);
//  C. send the reply, then the extended block if a handler attached one:
//     only once the handler has finished, however long it ran (a whole
//     capture, a whole processing run);
//  D. the parser back to hunting for the next packet's start byte.
void Answer() {
  // A.
  AuxOut.len = 5;
  AuxOut.src = AUX_ADDR_VANTREL;
  AuxOut.dst = AuxIn.src;
  AuxOut.cmd = AuxIn.cmd;
  AuxOut.data[0] = AuxAisStatusUB;
  AuxOut.data[1] = static_cast<uint8_t>(AisPlateCntUB);
  AuxOut.csum = 0;
  AuxOutEx.data = nullptr;
  AuxOutEx.csum = 0;
  CONSOLE_PRINTF(" STATUS: %02X   PLATE: %02d\n", AuxAisStatusUB, static_cast<int>(AisPlateCntUB));

  // B.
  Dispatch();

  // C.
  AuxSerial_SendPkt(&AuxOut);
  if (AuxOutEx.data != nullptr) AuxSerial_SendPktEx(&AuxOutEx);
  // D.
  AuxInStateUT = AUXIN_HUNT;
}
}  // namespace

// --- Monitor ------------------------------------------------------------------------

void Aux_ResetState() {
  AuxInStateUT = AUXIN_HUNT;
  AuxInParseResetB = 0;
  AuxInDiscardUL = 0;
  AuxTimeOutCounterUL = 0;
  memset(&AuxIn, 0, sizeof AuxIn);
  memset(&AuxOut, 0, sizeof AuxOut);
  AuxOutEx = AuxPacketEx{0, nullptr, 0};
  AuxAisStatusUB = AIS_STATUS_READY;
  AuxAisProgressUB = 0;
  // Prepared and never started, on purpose: the time-out that really ends a
  // stalled packet is the step count of Aux_Mon (AUX_CYCLE_STEPS).
  memset(&AuxInParseTmrSt, 0, sizeof AuxInParseTmrSt);
  AuxInParseTmrSt.callback = AuxIn_ParseTimeout;
  AuxInParseTmrSt.period = 1000;
  AuxLastImageIdxUT = 999;
  AuxDbgB = 0;
  AuxUsbConnectedB = 0;
  AuxUsbLiveB = 0;
  AuxTurboB = 0;
  AuxSerial_ResetState();
}

int Aux_Init() {
  CONSOLE_PUTS(">Aux_Init");
  Aux_ResetState();
  return AuxSerial_Init();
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
        CONSOLE_PUTS("> AuxMon: IDLE TIMEOUT!");
        AuxInStateUT = AUXIN_HUNT;
      }
    }
    AuxSerial_RxRecvAll();
  }
}
