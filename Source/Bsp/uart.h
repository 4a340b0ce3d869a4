// uart.h - serial layer: open a port raw at a rate, read what is there, write
// completely. Knows nothing of the AUX bus.
#pragma once

#include <cstdint>

// Time-out argument meaning "no time limit".
constexpr uint32_t SERIAL_NO_TIMEOUT = 0xFFFFFFFFu;

int initSerial(unsigned port, uint32_t rate);
int serialWrite(int fd, const uint8_t *data, int len, uint32_t timeout);
int serialWriteAvailable(int fd, const uint8_t *data, int len);
int serialRead(int fd, uint8_t *buf, int len, uint32_t timeout);
int serialReadAvailable(int fd, uint8_t *buf, int len);
void serialTimeoutSet(int32_t usec);

// True when the port has hung up or reports an error condition (a read then
// yields nothing for good): a look without waiting.
bool serialHungUp(int fd);

// Opens an already-named device with the port settings (tests, host tools).
int serialOpenPath(const char *path, uint32_t rate);
// Terminal speed constant for a rate, or -1 when the rate is not supported.
long serialSpeedOf(uint32_t rate);
