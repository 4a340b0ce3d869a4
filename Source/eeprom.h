// eeprom.h - the configuration record, kept in a 64-byte file that stands in
// for an EEPROM.
//
// The file "/home/root/vantrel.eep" (under the runtime root) holds the 32-byte
// record at offset 0; bytes 32..63 are carried along unchanged by every write.
// All values little-endian:
//
//   offset  width  field
//        0      4  ver    version stamp, bytes E5 33 01 01
//        4   4x 3  xcen   X centre references, signed
//       16   4x 3  ycen   Y centre references, signed
//       28      4  csum   -(sum of byte[i] * (i % 4 + 1), i = 0..27), mod 2^32
//
// A record is valid when csum + sum = 0; the version stamp is not examined.
// Every file operation of the store goes through the file entries of the
// board's table (Bsp/board_ops.h), so that a test can cut the power at any
// step of a store. A store never truncates the file in place: the new 64-byte image goes to a
// temporary file in the same directory, is synced, and is renamed over the
// old one, so after a power cut at any instant the file holds either the old
// or the new record.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr long EEPROM_FILE_BYTES = 64;     // the whole file
constexpr long EEPROM_RECORD_BYTES = 32;   // the record at the start of it
constexpr unsigned EEPROM_CENTERREFS = 3;  // pairs of centre references

struct EepromVer {
  uint16_t id;    // 0x33E5
  uint8_t major;  // 1
  uint8_t minor;  // 1
};

struct EepromConfig {
  EepromVer ver;
  int32_t xcen[EEPROM_CENTERREFS];
  int32_t ycen[EEPROM_CENTERREFS];
  uint32_t csum;
};
static_assert(sizeof(EepromConfig) == EEPROM_RECORD_BYTES, "record is 8 words");

// The record in use. The command monitor reads and changes the centre
// references here directly and then stores it with Eeprom_ConfigWrite(0, 0).
extern EepromConfig EepromConfigSt;
// The version stamp the defaults carry.
extern const EepromVer EepromRequiredVerSt;
// 1 while the file could be found or created; 0 after it could not be opened.
extern uint32_t EepromValidB;

// Results of the store functions.
constexpr int EEPROM_NOT_WRITTEN = 0;  // unchanged, or the write could not be verified
constexpr int EEPROM_WRITTEN = 1;      // the file now holds the record (read back and compared)

// Start-up: makes sure the file exists, loads a valid record, or loads the
// defaults and writes them. Returns 1 when a record is in use (loaded or
// written), 0 when only the defaults in memory are.
int Eeprom_Init();
// 1 when the file exists or has just been created (64 bytes of 0xFF), 0 when
// creating it failed.
int Eeprom_CheckFile();
// Reads `length` bytes from byte `offset` of the file into `buffer`: 1 when
// all of them are in, 0 otherwise (the bytes read so far stay in `buffer`).
int Eeprom_Read(long offset, void *buffer, long length);
// Rewrites the file with the 32-byte `record` placed at byte `offset`
// (0..32), keeping the rest of the 64-byte image: 1 when the new file is in
// place and synced, 0 when it could not be (the old file is then untouched).
int Eeprom_Write(long offset, const EepromConfig *record);
// Loads the defaults into EepromConfigSt (csum is left as it is).
void Eeprom_ConfigInit();
// Loads the record at `offset` into EepromConfigSt: 1 when all 32 bytes could
// be read and pass the checksum test; 0 when they do not pass, or when the
// read failed or came up short (EepromConfigSt is then left as it was).
int Eeprom_ConfigRead(long offset);
// Stores EepromConfigSt at `offset` and verifies it by reading it back,
// retrying once after the house-cleaning sequence. A record equal to the one
// the file is known to hold is not written ("Config file is same (was NOT
// written)...") unless `force` is exactly 1. Returns EEPROM_WRITTEN when the
// file holds the record, EEPROM_NOT_WRITTEN when it was unchanged or could
// not be written. EepromConfigSt keeps its values either way.
int Eeprom_ConfigWrite(long offset, int force);
// Eeprom_ConfigInit, then Eeprom_ConfigWrite(0, 1); returns its result.
int Eeprom_DefaultsInit();

// The store's start state as the program begins, without touching the file:
// an all-zero record in memory, no file found yet, nothing known of what the
// file holds. For tests and fuzz targets that start every case afresh.
void Eeprom_ResetState();

// --- Centre references, for the command monitor ---------------------------------
// Index of a pair as a request gives it: 0..2 stand, anything above 2 is 0.
unsigned Eeprom_CenterRefIndex(unsigned index);
// Sets pair `index` (taken through Eeprom_CenterRefIndex) to x, y in
// EepromConfigSt and stores the record with Eeprom_ConfigWrite(0, 0). Returns
// its result: EEPROM_NOT_WRITTEN (unchanged, or the write failed) is what
// sets AIS_STATUS_CFGNOTWRITTEN. The values stay in memory either way.
int Eeprom_CenterRefSet(unsigned index, int32_t x, int32_t y);
// Pair `index` (taken through Eeprom_CenterRefIndex) of EepromConfigSt.
void Eeprom_CenterRefGet(unsigned index, int32_t *x, int32_t *y);
