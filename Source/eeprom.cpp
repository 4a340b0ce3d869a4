// eeprom.cpp - configuration store: the 32-byte record in a 64-byte file,
// loaded at start-up and rewritten (atomically, verified) on every change.
#include "eeprom.h"

#include <cstring>
#include <string>

#include "Bsp/board_ops.h"
#include "Bsp/bsp.h"
#include "auxwire.h"
#include "console.h"

EepromConfig EepromConfigSt = {};
const EepromVer EepromRequiredVerSt = {0x33E5, 1, 1};
uint32_t EepromValidB = 0;

namespace {

const char *const kEepromSysPath = "/home/root/vantrel.eep";
// The new image is written here first, beside the file, then renamed over it.
const char *const kEepromTmpSuffix = ".tmp";

constexpr int32_t kDefaultXcen = 640;  // centre of the 1280 x 960 frame
constexpr int32_t kDefaultYcen = 480;

// What the file is known to hold at EepromStoredOffsetSL: the record as last
// loaded or read back. A store whose record equals it has nothing to write.
uint8_t EepromStoredAUB[EEPROM_RECORD_BYTES];
long EepromStoredOffsetSL = 0;
bool EepromStoredKnownB = false;

std::string DirOf(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file's path, the new image's beside it and their directory, made once
// for the runtime root in force (a store opens the file several times).
struct StorePaths {
  std::string root;
  std::string file;
  std::string tmp;
  std::string dir;
};

const StorePaths &Paths() {
  static StorePaths p;
  const std::string &root = Bsp_Root();
  if (p.file.empty() || p.root != root) {
    p.root = root;
    p.file = Bsp_Path(kEepromSysPath);
    p.tmp = p.file + kEepromTmpSuffix;
    p.dir = DirOf(p.file);
  }
  return p;
}

// The record as the file holds it (little-endian, whatever the host).
void Encode(const EepromConfig &r, uint8_t out[EEPROM_RECORD_BYTES]) {
  AuxPutLE16(out, r.ver.id);
  out[2] = r.ver.major;
  out[3] = r.ver.minor;
  for (unsigned i = 0; i < EEPROM_CENTERREFS; i++) {
    AuxPutLE32(out + 4 + 4 * i, static_cast<uint32_t>(r.xcen[i]));
    AuxPutLE32(out + 16 + 4 * i, static_cast<uint32_t>(r.ycen[i]));
  }
  AuxPutLE32(out + 28, r.csum);
}

void Decode(const uint8_t in[EEPROM_RECORD_BYTES], EepromConfig *r) {
  r->ver.id = AuxGetLE16(in);
  r->ver.major = in[2];
  r->ver.minor = in[3];
  for (unsigned i = 0; i < EEPROM_CENTERREFS; i++) {
    r->xcen[i] = static_cast<int32_t>(AuxGetLE32(in + 4 + 4 * i));
    r->ycen[i] = static_cast<int32_t>(AuxGetLE32(in + 16 + 4 * i));
  }
  r->csum = AuxGetLE32(in + 28);
}

// Weighted byte sum over bytes 0..27: weights 1, 2, 3, 4 repeating, mod 2^32.
uint32_t Sum(const uint8_t bytes[EEPROM_RECORD_BYTES]) {
  uint32_t s = 0;
  for (unsigned i = 0; i < EEPROM_RECORD_BYTES - 4; i++) s += bytes[i] * (i % 4 + 1);
  return s;
}

bool Valid(const uint8_t bytes[EEPROM_RECORD_BYTES]) { return AuxGetLE32(bytes + 28) + Sum(bytes) == 0; }

uint32_t CsumFor(const EepromConfig &r) {
  uint8_t bytes[EEPROM_RECORD_BYTES];
  Encode(r, bytes);
  return 0u - Sum(bytes);
}

void Remember(long offset, const uint8_t bytes[EEPROM_RECORD_BYTES]) {
  std::memcpy(EepromStoredAUB, bytes, EEPROM_RECORD_BYTES);
  EepromStoredOffsetSL = offset;
  EepromStoredKnownB = true;
}

// One write of EepromConfigSt and its read-back. True only when the write
// went through and the whole record read back equals the one written.
bool StoreAndVerify(long offset, uint32_t oldCsum, uint32_t newCsum) {
  const int wrote = Eeprom_Write(offset, &EepromConfigSt);
  uint8_t back[EEPROM_RECORD_BYTES] = {0};
  const int readOk = Eeprom_Read(offset, back, EEPROM_RECORD_BYTES);
  CONSOLE_PRINTF("Old: %08X  New: %08X  Read: %08X\n", oldCsum, newCsum, AuxGetLE32(back + 28));
  if (!readOk || wrote != 1) return false;
  // The file went through a complete write: what reads back is what it holds.
  // After a failed one, what it holds may not last, so it stays unknown and
  // the next store writes again.
  Remember(offset, back);
  uint8_t want[EEPROM_RECORD_BYTES];
  Encode(EepromConfigSt, want);
  return std::memcmp(back, want, EEPROM_RECORD_BYTES) == 0;
}

}  // namespace

int Eeprom_Read(long offset, void *buffer, long length) {
  BoardFile *f = nullptr;
  if (Board_FileOpen(Paths().file.c_str(), BoardFileMode::kRead, &f) != BOARD_OK) {
    CONSOLE_PUTS("ERR: EEPROM file could not be opened");
    EepromValidB = 0;
    return 0;
  }
  const long taken = Board_FileSize(f);
  const long size = taken >= 0 ? taken : -1;
  CONSOLE_PRINTF("File size: %ld   Seek: %ld   Len: %ld\n", size, offset, length);

  int ok = 0;
  if (offset < 0 || Board_FileSeek(f, offset) != BOARD_OK) {
    CONSOLE_PUTS("ERR: EEPROM file seek error");
  } else if (length >= 0) {
    uint8_t *p = static_cast<uint8_t *>(buffer);
    long got = 0;
    while (got < length) {
      const long n = Board_FileRead(f, p + got, static_cast<size_t>(length - got));
      if (n <= 0) break;
      got += n;
    }
    ok = (got == length) ? 1 : 0;
  }
  Board_FileClose(f);
  return ok;
}

int Eeprom_Write(long offset, const EepromConfig *record) {
  // The record must lie inside the 64-byte image.
  if (record == nullptr || offset < 0 || offset > EEPROM_FILE_BYTES - EEPROM_RECORD_BYTES) return 0;

  // Bytes the old file cannot supply (missing or short) are written as the
  // 0xFF of a newly created file.
  uint8_t image[EEPROM_FILE_BYTES];
  std::memset(image, 0xFF, sizeof image);
  Eeprom_Read(0, image, EEPROM_FILE_BYTES);
  Encode(*record, image + offset);
  // From here on the file may change: what it holds is known again only
  // after a read-back.
  EepromStoredKnownB = false;

  // Never truncate the file itself: a power cut would leave it empty. The
  // new image is made durable beside it and then renamed over it, so the
  // file holds the old record or the new one at every instant.
  const StorePaths &paths = Paths();
  const char *path = paths.file.c_str();
  const char *tmp = paths.tmp.c_str();
  BoardFile *f = nullptr;
  if (Board_FileOpen(tmp, BoardFileMode::kCreate, &f) != BOARD_OK) {
    CONSOLE_PUTS("ERR: EEPROM file could not be opened");
    EepromValidB = 0;
    return 0;
  }
  bool ok = true;
  size_t put = 0;
  while (put < sizeof image) {
    const long n = Board_FileWrite(f, image + put, sizeof image - put);
    if (n <= 0) {
      ok = false;
      break;
    }
    put += static_cast<size_t>(n);
  }
  if (ok && Board_FileFlush(f) != BOARD_OK) ok = false;
  if (ok && Board_FileSync(f) != BOARD_OK) ok = false;
  if (Board_FileClose(f) != BOARD_OK) ok = false;
  if (ok && Board_Rename(tmp, path) != BOARD_OK) ok = false;
  if (!ok) {
    Board_Remove(tmp);
    return 0;
  }
  // The rename itself lasts only once the directory is on the medium.
  if (Board_SyncDir(paths.dir.c_str()) != BOARD_OK) return 0;
  return 1;
}

void Eeprom_ConfigInit() {
  EepromConfigSt.ver = EepromRequiredVerSt;
  for (unsigned i = 0; i < EEPROM_CENTERREFS; i++) {
    EepromConfigSt.xcen[i] = kDefaultXcen;
    EepromConfigSt.ycen[i] = kDefaultYcen;
  }
}

int Eeprom_ConfigRead(long offset) {
  uint8_t bytes[EEPROM_RECORD_BYTES];
  // A record that could not be read whole is no record: the caller falls
  // back to the defaults rather than keep a half-read or all-zero one.
  if (Eeprom_Read(offset, bytes, EEPROM_RECORD_BYTES) != 1) return 0;
  Decode(bytes, &EepromConfigSt);
  Remember(offset, bytes);
  return Valid(bytes) ? 1 : 0;
}

int Eeprom_ConfigWrite(long offset, int force) {
  const uint32_t oldCsum = EepromConfigSt.csum;
  const uint32_t newCsum = CsumFor(EepromConfigSt);

  // Unchanged is judged by the contents: two records with equal checksums
  // can still differ (X up by one, Y down by one at the same index).
  if (force != 1 && EepromStoredKnownB && EepromStoredOffsetSL == offset) {
    EepromConfig next = EepromConfigSt;
    next.csum = newCsum;
    uint8_t bytes[EEPROM_RECORD_BYTES];
    Encode(next, bytes);
    if (std::memcmp(bytes, EepromStoredAUB, EEPROM_RECORD_BYTES) == 0) {
      CONSOLE_PUTS("Config file is same (was NOT written)...");
      return EEPROM_NOT_WRITTEN;
    }
  }

  EepromConfigSt.csum = newCsum;
  if (StoreAndVerify(offset, oldCsum, newCsum)) {
    CONSOLE_PUTS("Config file was written...");
    return EEPROM_WRITTEN;
  }
  CONSOLE_PUTS("Config file was NOT written...");
  Bsp_HouseClean();
  EepromConfigSt.csum = newCsum;
  if (StoreAndVerify(offset, oldCsum, newCsum)) {
    CONSOLE_PUTS("GOT IT!");
    return EEPROM_WRITTEN;
  }
  CONSOLE_PUTS("FAILED AGAIN! SHEESH!");
  return EEPROM_NOT_WRITTEN;
}

int Eeprom_DefaultsInit() {
  Eeprom_ConfigInit();
  return Eeprom_ConfigWrite(0, 1);
}

int Eeprom_CheckFile() {
  const char *path = Paths().file.c_str();
  BoardFile *f = nullptr;
  if (Board_FileOpen(path, BoardFileMode::kRead, &f) == BOARD_OK) {
    CONSOLE_PUTS("EEPROM detected");
    Board_FileClose(f);
    return 1;
  }
  CONSOLE_PUTS("EEPROM file not detected");
  uint8_t block[EEPROM_FILE_BYTES];
  std::memset(block, 0xFF, sizeof block);
  if (Board_FileOpen(path, BoardFileMode::kCreate, &f) != BOARD_OK) {
    CONSOLE_PUTS("EEPROM file could not be created");
    return 0;
  }
  // A short or lost creation is harmless: a file that cannot yield a whole
  // record gets the defaults written over it.
  const long n = Board_FileWrite(f, block, sizeof block);
  CONSOLE_PRINTF("EEPROM file created: %ld bytes\n", n > 0 ? n : 0L);
  Board_FileClose(f);
  return 1;
}

int Eeprom_Init() {
  CONSOLE_PUTS("EEPROM Initializing...");
  EepromStoredKnownB = false;
  EepromValidB = static_cast<uint32_t>(Eeprom_CheckFile());
  if (EepromValidB == 0) {
    Eeprom_ConfigInit();
    CONSOLE_PUTS("  Initialized defaults.");
    return 0;
  }
  if (Eeprom_ConfigRead(0) == 1) return 1;
  CONSOLE_PUTS("Invalid EEPROM data... Resetting.");
  return Eeprom_DefaultsInit();
}

void Eeprom_ResetState() {
  EepromConfigSt = {};
  EepromValidB = 0;
  EepromStoredKnownB = false;
}

unsigned Eeprom_CenterRefIndex(unsigned index) { return index < EEPROM_CENTERREFS ? index : 0; }

int Eeprom_CenterRefSet(unsigned index, int32_t x, int32_t y) {
  const unsigned i = Eeprom_CenterRefIndex(index);
  EepromConfigSt.xcen[i] = x;
  EepromConfigSt.ycen[i] = y;
  return Eeprom_ConfigWrite(0, 0);
}

void Eeprom_CenterRefGet(unsigned index, int32_t *x, int32_t *y) {
  const unsigned i = Eeprom_CenterRefIndex(index);
  if (x != nullptr) *x = EepromConfigSt.xcen[i];
  if (y != nullptr) *y = EepromConfigSt.ycen[i];
}
