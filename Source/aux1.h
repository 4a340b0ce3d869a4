// aux1.h - the packet parser and the command monitor.
#pragma once

#include <cstdint>

#include "auxuart.h"
#include "time.h"

// Parser states.
enum {
  AUXIN_HUNT = 0,      // hunting for a start byte
  AUXIN_HEADER = 1,    // waiting for len, src, dst, cmd
  AUXIN_DATA = 2,      // waiting for the data bytes
  AUXIN_CHECKSUM = 3,  // waiting for the checksum byte
  AUXIN_COMPLETE = 4,  // a packet for this device lies in AuxIn
  AUXIN_SKIP = 5,      // skipping a packet for another device
  AUXIN_OVERSIZE = 6,  // discarding a packet for this device too long for AuxIn
};

extern AuxPacket AuxIn;
extern AuxPacket AuxOut;
extern AuxPacketEx AuxOutEx;
extern uint32_t AuxInStateUT;
extern uint32_t AuxInParseResetB;

// Monitor state.
extern uint8_t AuxAisStatusUB;
extern uint8_t AuxAisProgressUB;
extern uint32_t AuxDbgB;
extern uint32_t AuxUsbConnectedB;
extern uint32_t AuxUsbLiveB;
extern uint32_t AuxTurboB;
extern uint32_t AuxLastImageIdxUT;
extern uint32_t AuxTimeOutCounterUL;
extern TimerObj AuxInParseTmrSt;
// Subframe reply block: read by the bulk send right after its handler.
constexpr unsigned AUX_IMG_WORDS = 7442;  // 14,884 bytes
extern uint16_t AuxImgInAUW[AUX_IMG_WORDS];

constexpr uint32_t AUX_CYCLE_STEPS = 1000;  // steps of one receive cycle

// Start-up of the monitor: Aux_ResetState, then the link's port opened at
// the normal speed (AuxSerial_Init). Returns the port's result.
int Aux_Init();
// Puts the parser, the monitor state and the link's rings back to their
// start-up values, without touching the port (see Bsp_UartAttach).
void Aux_ResetState();
void Aux_Mon();
uint8_t AuxIn_Scan();
void AuxIn_ParseTimeout();
