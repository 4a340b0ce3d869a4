// auxuart.cpp - the AUX link: rings between the serial port and the monitor,
// normal and bulk sends with the start-byte escape and the bus-line handshake.
#include "auxuart.h"

#include <cstdio>
#include <cstring>

#include "Bsp/bsp.h"
#include "console.h"

AuxRing AuxRxs;
AuxRing AuxTxs;
uint32_t StealthB;
uint32_t HaveTxSomB;
uint32_t GlobalCountUL;

namespace {
// A flush gives up after this many consecutive failed writes, so a port that
// keeps failing cannot hold the program for ever. The bytes are then dropped.
constexpr int kTxFailLimit = 3;

// Pause after a normal packet and after a bulk packet, in microseconds.
constexpr unsigned kPauseNormalUs = 10000;
constexpr unsigned kPauseBulkUs = 250000;

// Waits until the bus is free (GPIO 7 non-zero). A line that cannot be read
// at all is taken as free: the value file is gone, so nobody can hold the bus
// through it, and waiting would hang the device for good.
void WaitBusFree() {
  for (;;) {
    int value = 0;
    int rc = Bsp_GpioValueGet(BSP_GPIO_BUSY, &value);
    if (rc == BSP_GPIO_ERR_VALGET_IO) return;
    if (value != 0) return;
  }
}
}  // namespace

unsigned AuxRing_Count(const AuxRing &r) {
  if (r.wr > r.rd) return static_cast<unsigned>(r.wr - r.rd);
  if (r.wr < r.rd) return (static_cast<unsigned>(r.wr) + AUX_RING_SIZE - r.rd) % AUX_RING_SIZE;
  return r.full ? AUX_RING_SIZE : 0;
}

void AuxRing_Adj(AuxRing &r, int n) {
  if (n > 0) {
    r.pending = 1;
    unsigned freeCnt = AUX_RING_SIZE - AuxRing_Count(r);
    if (static_cast<unsigned>(n) < freeCnt) {
      r.wr = static_cast<uint8_t>((r.wr + static_cast<unsigned>(n)) % AUX_RING_SIZE);
    } else {
      r.wr = r.rd;
      r.full = 1;
    }
  } else if (n < 0) {
    unsigned m = static_cast<unsigned>(-static_cast<long>(n));
    if (m < AuxRing_Count(r)) {
      r.rd = static_cast<uint8_t>((r.rd + m) % AUX_RING_SIZE);
    } else {
      r.rd = r.wr;
      r.pending = 0;
    }
    r.full = 0;
  }
}

// --- Receive side ---------------------------------------------------------------

void AuxSerial_RxRecvAll() {
  while (!AuxRxs.full) {
    unsigned stretch =
        (AuxRxs.wr < AuxRxs.rd) ? static_cast<unsigned>(AuxRxs.rd - AuxRxs.wr) : AUX_RING_SIZE - AuxRxs.wr;
    int n = Bsp_UartRead(&AuxRxs.buf[AuxRxs.wr], static_cast<int>(stretch));
    // Nothing came, or the port reported an error: an error neither adds nor
    // removes bytes; the next call tries again.
    if (n <= 0) return;
    if (static_cast<unsigned>(n) > stretch) n = static_cast<int>(stretch);
    AuxRing_Adj(AuxRxs, n);
  }
}

unsigned AuxSerial_RxGetCnt() { return AuxRing_Count(AuxRxs); }

void AuxSerial_RxAdj(int n) { AuxRing_Adj(AuxRxs, n); }

uint8_t AuxSerial_RxByteGet() {
  uint8_t b = AuxRxs.buf[AuxRxs.rd];
  AuxRing_Adj(AuxRxs, -1);
  return b;
}

// --- Transmit side ----------------------------------------------------------------

unsigned AuxSerial_TxGetCnt() { return AuxRing_Count(AuxTxs); }

void AuxSerial_ResetTxBuff() { memset(&AuxTxs, 0, sizeof AuxTxs); }

void AuxSerial_TxSendAll() {
  int failures = 0;
  while (AuxTxs.pending) {
    unsigned stretch =
        (AuxTxs.wr > AuxTxs.rd) ? static_cast<unsigned>(AuxTxs.wr - AuxTxs.rd) : AUX_RING_SIZE - AuxTxs.rd;
    int n = Bsp_UartWrite(&AuxTxs.buf[AuxTxs.rd], static_cast<int>(stretch));
    if (n <= 0) {
      // A failing port: the bytes stay (an error removes nothing) until the
      // limit is reached; then the ring is emptied so the program goes on.
      if (++failures >= kTxFailLimit) {
        AuxRing_Adj(AuxTxs, -static_cast<int>(AUX_RING_SIZE));
        return;
      }
      continue;
    }
    failures = 0;
    GlobalCountUL += static_cast<uint32_t>(n);
    AuxRing_Adj(AuxTxs, -n);
  }
}

void AuxSerial_TxBytePutIncChk() {
  AuxTxs.wr = static_cast<uint8_t>((AuxTxs.wr + 1u) % AUX_RING_SIZE);
  AuxTxs.pending = 1;
  if (AuxTxs.wr == AuxTxs.rd) {
    AuxTxs.full = 1;
    AuxSerial_TxSendAll();
  }
}

void AuxSerial_TxBytePut(uint8_t b) {
  if (StealthB) {
    if (HaveTxSomB == 1) {
      HaveTxSomB = 0;
      if (b < 3 || b > 15) {
        AuxTxs.buf[AuxTxs.wr] = AUX_ESC;
        AuxSerial_TxBytePutIncChk();
        AuxTxs.buf[AuxTxs.wr] = AUX_ESC;
        AuxSerial_TxBytePutIncChk();
      }
    } else if (b == AUX_SOM) {
      HaveTxSomB = 1;
    }
  }
  AuxTxs.buf[AuxTxs.wr] = b;
  AuxSerial_TxBytePutIncChk();
}

void AuxSerial_SendPkt(AuxPacket *p) {
  WaitBusFree();
  Bsp_GpioValueSet(BSP_GPIO_TXEN_B, 0);
  Bsp_GpioValueSet(BSP_GPIO_TXEN_A, 0);
  AuxSerial_TxBytePut(AUX_SOM);
  // len, src, dst, cmd and the data bytes are consecutive fields of the record.
  unsigned len = p->len;
  if (len < 3) len = 3;
  if (len > AUX_LEN_MAX) len = AUX_LEN_MAX;
  const uint8_t head[4] = {p->len, p->src, p->dst, p->cmd};
  for (unsigned i = 0; i < len + 1; i++) {
    uint8_t b = (i < 4) ? head[i] : p->data[i - 4];
    p->csum = static_cast<uint8_t>(p->csum + b);
    AuxSerial_TxBytePut(b);
  }
  p->csum = static_cast<uint8_t>(-p->csum);
  AuxSerial_TxBytePut(p->csum);
  AuxSerial_TxSendAll();
  Bsp_Sleep(kPauseNormalUs);
  Bsp_GpioValueSet(BSP_GPIO_TXEN_B, 1);
  Bsp_GpioValueSet(BSP_GPIO_TXEN_A, 1);
}

void AuxSerial_SendPktEx(AuxPacketEx *d) {
  CONSOLE_PRINTF("> AuxSerial_SendPktEx, len: %d\n", static_cast<int>(d->len));
  GlobalCountUL = 0;
  WaitBusFree();
  Bsp_GpioValueSet(BSP_GPIO_TXEN_A, 0);
  Bsp_GpioValueSet(BSP_GPIO_TXEN_B, 0);
  StealthB = 1;
  HaveTxSomB = 0;
  CONSOLE_PUTS(">      SOM:");
  AuxSerial_TxBytePut(AUX_SOM_EX);
  CONSOLE_PUTS(">      BODY:");
  for (int shift = 24; shift >= 0; shift -= 8) {
    uint8_t b = static_cast<uint8_t>(d->len >> shift);
    d->csum = static_cast<uint8_t>(d->csum + b);
    AuxSerial_TxBytePut(b);
  }
  CONSOLE_PUTS(">      DATA:");
  for (uint32_t i = 0; i < d->len; i++) {
    d->csum = static_cast<uint8_t>(d->csum + d->data[i]);
    AuxSerial_TxBytePut(d->data[i]);
  }
  CONSOLE_PUTS(">      CSUM:");
  d->csum = static_cast<uint8_t>(-d->csum);
  AuxSerial_TxBytePut(d->csum);
  AuxSerial_TxSendAll();
  Bsp_Sleep(kPauseBulkUs);
  StealthB = 0;
  CONSOLE_PRINTF("SendPktEx sent %ld bytes\n", static_cast<long>(GlobalCountUL));
  Bsp_GpioValueSet(BSP_GPIO_TXEN_B, 1);
  Bsp_GpioValueSet(BSP_GPIO_TXEN_A, 1);
}

void AuxSerial_ResetState() {
  memset(&AuxRxs, 0, sizeof AuxRxs);
  memset(&AuxTxs, 0, sizeof AuxTxs);
  HaveTxSomB = 0;
  StealthB = 0;
  GlobalCountUL = 0;
}

int AuxSerial_Init() {
  Bsp_GpioValueSet(BSP_GPIO_TXEN_A, 1);
  int rc = Bsp_UartInit(BSP_AUX_PORT, AUX_BAUD_NORMAL);
  AuxSerial_ResetState();
  return rc;
}
