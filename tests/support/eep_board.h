// eep_board.h - a temporary board root for the configuration store's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support.h"

namespace eep {

using Bytes = std::vector<uint8_t>;

// The configuration file as the system names it.
constexpr const char *kEepFile = "/home/root/vantrel.eep";

// A temporary root with home/root/, an image store holding one file, and
// stand-in house-cleaning scripts that log their calls to commands.log.
// The store (Eeprom_ResetState) and the board's table of operations (the
// system's own) are reset on entry and on exit.
class EepBoard {
 public:
  EepBoard();
  ~EepBoard();

  vtest::TempRoot &root() { return root_; }
  Bytes File() const;  // the configuration file's bytes (empty when missing)
  bool FileExists() const;
  void SetFile(const Bytes &bytes) const;
  std::string CommandsLog() const;
  bool ImageStoreEmpty() const;

 private:
  vtest::TempRoot root_;
};

// The console text split into lines (without their line ends).
std::vector<std::string> Lines(const std::string &console);
// Only the lines that start with `prefix`.
std::vector<std::string> LinesStartingWith(const std::string &console, const std::string &prefix);

// The record's checksum as defined for the file: minus the sum of byte[i] *
// (i % 4 + 1) over bytes 0..27, modulo 2^32. Written independently of the
// store so that tests check the store against the definition.
uint32_t RefChecksum(const uint8_t *record);
// A 32-byte record image from its fields (version stamp E5 33 01 01 unless
// `ver` is given), with the checksum of the definition.
Bytes RecordBytes(const int32_t xcen[3], const int32_t ycen[3], const uint8_t ver[4] = nullptr);
// A 64-byte file image: `record` followed by `tail` (32 bytes, default 0xFF).
Bytes FileImage(const Bytes &record, const Bytes &tail = Bytes(32, 0xFF));

}  // namespace eep
