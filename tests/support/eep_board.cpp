// eep_board.cpp - a temporary board root for the configuration store's tests.
#include "eep_board.h"

#include <dirent.h>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Bsp/board_ops.h"
#include "eeprom.h"

namespace eep {

namespace {
const char *kScript = "#!/bin/sh\necho \"$(basename \"$0\")\" >> \"$VANTREL_ROOT/commands.log\"\n";
}

EepBoard::EepBoard() {
  root_.make("home/root/");
  root_.write("etc/init.d/mount_to_host.sh", kScript, true);
  root_.write("etc/init.d/mount_to_local.sh", kScript, true);
  // Without this file ImageStoreEmpty() would be true from the start and could not show that
  // anything was removed.
  root_.write("mnt/loop/image_0006.bin", "frame", false);
  Eeprom_ResetState();
  Board_OpsInstall(nullptr);
}

EepBoard::~EepBoard() {
  Board_OpsInstall(nullptr);
  Eeprom_ResetState();
}

Bytes EepBoard::File() const {
  const std::string s = root_.read(kEepFile);
  return Bytes(s.begin(), s.end());
}

bool EepBoard::FileExists() const { return root_.exists(kEepFile); }

void EepBoard::SetFile(const Bytes &bytes) const {
  root_.write(kEepFile, std::string(bytes.begin(), bytes.end()), false);
}

std::string EepBoard::CommandsLog() const { return root_.read("commands.log"); }

bool EepBoard::ImageStoreEmpty() const {
  DIR *d = opendir((root_.path() + "/mnt/loop").c_str());
  // A store directory that cannot be opened does not count as empty.
  if (d == nullptr) return false;
  bool empty = true;
  while (dirent *e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
  }
  closedir(d);
  return empty;
}

std::vector<std::string> Lines(const std::string &console) {
  std::vector<std::string> lines;
  std::istringstream in(console);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> LinesStartingWith(const std::string &console, const std::string &prefix) {
  std::vector<std::string> out;
  // A line shorter than the prefix compares unequal, so it needs no length check.
  for (const std::string &l : Lines(console))
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
  return out;
}

uint32_t RefChecksum(const uint8_t *record) {
  uint32_t s = 0;
  for (int i = 0; i < 28; i++) s += static_cast<uint32_t>(record[i]) * static_cast<uint32_t>(i % 4 + 1);
  // Inverting and adding one negates modulo 2^32: a sum of 1 gives FFFFFFFF, a sum of 0 gives 0.
  return ~s + 1u;
}

Bytes RecordBytes(const int32_t xcen[3], const int32_t ycen[3], const uint8_t ver[4]) {
  static const uint8_t kVer[4] = {0xE5, 0x33, 0x01, 0x01};
  if (ver == nullptr) ver = kVer;
  Bytes r(32, 0);
  std::memcpy(r.data(), ver, 4);
  for (size_t i = 0; i < 3; i++) {
    for (size_t b = 0; b < 4; b++) {
      // The cast to unsigned keeps the two's complement bits, so -2 is stored as FE FF FF FF.
      r[4 + 4 * i + b] = static_cast<uint8_t>(static_cast<uint32_t>(xcen[i]) >> (8 * b));
      r[16 + 4 * i + b] = static_cast<uint8_t>(static_cast<uint32_t>(ycen[i]) >> (8 * b));
    }
  }
  // Computed last, since it covers the version and all six coordinates.
  const uint32_t c = RefChecksum(r.data());
  for (size_t b = 0; b < 4; b++) r[28 + b] = static_cast<uint8_t>(c >> (8 * b));
  return r;
}

// Joins the parts without checking their sizes; the 64 bytes come from a 32-byte record and a
// 32-byte tail, and other sizes give a file of another length.
Bytes FileImage(const Bytes &record, const Bytes &tail) {
  Bytes f = record;
  f.insert(f.end(), tail.begin(), tail.end());
  return f;
}

}  // namespace eep
