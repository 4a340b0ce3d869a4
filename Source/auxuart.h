// auxuart.h - the AUX link: packet records, receive and transmit rings,
// framing, checksums, the start-byte escape and the bus-line handshake.
#pragma once

#include <cstdint>

#include "auxdefs.h"

// A normal packet without its start byte.
struct AuxPacket {
  uint8_t len;  // bytes from src to the last data byte: 3 + data count
  uint8_t src;
  uint8_t dst;
  uint8_t cmd;
  uint8_t data[AUX_DATA_MAX];
  uint8_t csum;  // running checksum (see AuxSerial_SendPkt and the parser)
};

// Descriptor of a bulk block sent behind a reply.
struct AuxPacketEx {
  uint32_t len;
  const uint8_t *data;  // not owned; null = no bulk packet
  uint8_t csum;
};

constexpr unsigned AUX_RING_SIZE = 128;

struct AuxRing {
  uint8_t buf[AUX_RING_SIZE];
  uint8_t pending;  // 1 while the ring holds bytes
  uint8_t full;     // 1 when it holds AUX_RING_SIZE bytes
  uint8_t rd;       // oldest byte
  uint8_t wr;       // where the next byte goes
};

extern AuxRing AuxRxs;
extern AuxRing AuxTxs;
extern uint32_t StealthB;
extern uint32_t HaveTxSomB;
extern uint32_t GlobalCountUL;

// Bytes held by a ring (0..128).
unsigned AuxRing_Count(const AuxRing &r);
// The adjustment rule shared by both rings: n > 0 records n bytes stored at
// wr, n < 0 discards -n bytes at rd.
void AuxRing_Adj(AuxRing &r, int n);

// Receive side.
void AuxSerial_RxRecvAll();
unsigned AuxSerial_RxGetCnt();
void AuxSerial_RxAdj(int n);
uint8_t AuxSerial_RxByteGet();

// Transmit side.
void AuxSerial_SendPkt(AuxPacket *p);
void AuxSerial_SendPktEx(AuxPacketEx *d);
void AuxSerial_TxBytePut(uint8_t b);
void AuxSerial_TxBytePutIncChk();
void AuxSerial_TxSendAll();
unsigned AuxSerial_TxGetCnt();
void AuxSerial_ResetTxBuff();

// Empties both rings and clears the escape and count state; the port is not touched.
void AuxSerial_ResetState();
// Line A high, the port opened at the normal speed, then AuxSerial_ResetState.
int AuxSerial_Init();
