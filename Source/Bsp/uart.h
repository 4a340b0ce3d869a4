// uart.h - serial layer: open a port raw at a rate, read what is there, write
// completely. Knows nothing of the AUX bus.
#pragma once

#include <cstdint>

// Time-out argument meaning "no time limit".
constexpr uint32_t SERIAL_NO_TIMEOUT = 0xFFFFFFFFu;

int initSerial(unsigned port, uint32_t rate);
int serialWrite(int fd, const uint8_t *data, int len, uint32_t timeout);
int serialReadAvailable(int fd, uint8_t *buf, int len);
// The layer's interface also holds a write and a read that wait at most a
// limit, and the setting of the write's default limit. The running program
// does not call them; they are kept for users of the layer and tested.
int serialWriteAvailable(int fd, const uint8_t *data, int len);
int serialRead(int fd, uint8_t *buf, int len, uint32_t timeout);
void serialTimeoutSet(int32_t usec);

// True when the port has hung up or reports an error condition (a read then
// yields nothing for good): a look without waiting.
bool serialHungUp(int fd);
