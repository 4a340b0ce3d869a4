// fuzz_config.cpp - fuzz target of the configuration store: arbitrary file
// contents (any length, a directory in place of the file, no file) and
// arbitrary sequences of the store's calls, with power cuts in the middle of
// a store, each call's result checked against the file.
//
// Input:
//   byte 0   the file at the start: bits 0-1 0 the content as given, 1 no
//            file, 2 a directory, 3 the content cut or padded (0xFF) to 64
//   byte 1   n, the content's length; then n bytes of content
//   the rest calls, each an opcode byte (taken mod 11) and its arguments:
//     0 Eeprom_Init               1 Eeprom_ConfigRead(offset s8)
//     2 Eeprom_ConfigWrite(offset u8 % 33, force u8)
//     3 Eeprom_Read(offset s8, length u8)
//     4 Eeprom_Write(offset u8 % 33, 32 record bytes)
//     5 Eeprom_CenterRefSet(index u8, x s32, y s32)
//     6 Eeprom_CenterRefGet(index u8)   7 Eeprom_CheckFile
//     8 Eeprom_DefaultsInit       9 the file replaced (n u8, n bytes)
//     10 a forced store of a new record (32 bytes) with the power cut at
//        file call k (u8): every call from the k-th on fails without effect
//     11 a fault during start-up or a forced store (mode u8, k u8): mode
//        bit 0 one failing call (the k-th) instead of a power cut at the
//        k-th; bit 1 Eeprom_Init instead of Eeprom_ConfigWrite(0, 1)
//
// Properties: a record the store reports as loaded or written is the one in
// the file and passes the checksum; a read that reports success returns the
// file's bytes; bytes 32..63 of a 64-byte file are carried through every
// write (of a file that had them); after a cut store the file holds either the old content or the new
// record, never a mixture.
#include <sys/stat.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Bsp/board_ops.h"
#include "eeprom.h"
#include "fuzz_board.h"

namespace {

using vfuzz::Fail;

const std::string kFile = "home/root/vantrel.eep";

struct Input {
  const uint8_t *p;
  size_t n;
  size_t i = 0;
  bool more() const { return i < n; }
  uint8_t u8() { return i < n ? p[i++] : 0; }
  int32_t s32() {
    uint32_t v = 0;
    for (int k = 0; k < 4; k++) v |= static_cast<uint32_t>(u8()) << (8 * k);
    return static_cast<int32_t>(v);
  }
};

uint32_t Sum(const uint8_t *rec) {
  uint32_t s = 0;
  for (unsigned i = 0; i < 28; i++) s += static_cast<uint32_t>(rec[i]) * (i % 4 + 1);
  return s;
}

bool Valid(const uint8_t *rec) {
  uint32_t csum;
  std::memcpy(&csum, rec + 28, 4);
  return static_cast<uint32_t>(csum + Sum(rec)) == 0;
}

bool FileBytes(std::string &out) { return vfuzz::mem::Get(kFile, out); }

bool IsRegular() { return vfuzz::mem::IsFile(kFile); }

void Lay(const uint8_t *content, size_t n, int kind) {
  vfuzz::mem::Remove(kFile);
  if (kind == 1) return;
  if (kind == 2) {
    vfuzz::mem::MakeDir(kFile);
    return;
  }
  static std::vector<uint8_t> bytes;
  bytes.assign(content, content + n);
  if (kind == 3) bytes.resize(EEPROM_FILE_BYTES, 0xFF);
  vfuzz::mem::Put(kFile, bytes.data(), bytes.size());
}

// Checks the record in memory against the file after a call reported that
// the file holds it at `offset`.
void CheckStored(long offset) {
  static std::string f;  // (its capacity kept: no allocation per check)
  if (!FileBytes(f)) Fail("record reported stored, no file");
  if (f.size() != static_cast<size_t>(EEPROM_FILE_BYTES)) Fail("stored file size", static_cast<long>(f.size()));
  if (std::memcmp(f.data() + offset, &EepromConfigSt, EEPROM_RECORD_BYTES) != 0)
    Fail("file differs from the record reported stored", offset);
  if (!Valid(reinterpret_cast<const uint8_t *>(&EepromConfigSt))) Fail("stored record fails its checksum");
}

// The power cut: a decorator of the board's table whose file entries forward
// to the in-memory ones until call `cutAt`, and fail without effect from
// then on. The in-memory files hold nothing back: nothing written before
// the cut is lost, nothing after it arrives.
int calls = 0;
int cutAt = 0;
bool oneFault = false;  // only call `cutAt` fails (a transient fault)
bool Cut() {
  ++calls;
  return oneFault ? calls == cutAt : calls >= cutAt;
}
const BoardOps &Mem() { return vfuzz::BoardTable(); }

int CutOpen(void *c, const char *path, BoardFileMode mode, BoardFile **file) {
  if (!Cut()) return Mem().open(c, path, mode, file);
  *file = nullptr;
  return BOARD_ERR_IO;
}
long CutRead(void *c, BoardFile *f, void *b, size_t n) { return Cut() ? BOARD_ERR_IO : Mem().read(c, f, b, n); }
long CutWrite(void *c, BoardFile *f, const void *b, size_t n) { return Cut() ? BOARD_ERR_IO : Mem().write(c, f, b, n); }
int CutSeek(void *c, BoardFile *f, long o) { return Cut() ? BOARD_ERR_IO : Mem().seek(c, f, o); }
long CutSize(void *c, BoardFile *f) { return Cut() ? BOARD_ERR_IO : Mem().size(c, f); }
int CutFlush(void *c, BoardFile *f) { return Cut() ? BOARD_ERR_IO : Mem().flush(c, f); }
int CutSync(void *c, BoardFile *f) { return Cut() ? BOARD_ERR_IO : Mem().sync(c, f); }
int CutClose(void *c, BoardFile *f) {
  // The handle is released either way, as the table requires.
  const int rc = Mem().close(c, f);
  return Cut() ? BOARD_ERR_IO : rc;
}
int CutRename(void *c, const char *a, const char *b) { return Cut() ? BOARD_ERR_IO : Mem().rename(c, a, b); }
int CutRemove(void *c, const char *p) { return Cut() ? BOARD_ERR_IO : Mem().remove(c, p); }
int CutSyncDir(void *c, const char *d) { return Cut() ? BOARD_ERR_IO : Mem().syncDir(c, d); }

// The board's table with the store's file entries cut (stat, the shell,
// sleeping and memory forward unchanged: the store does not use them).
const BoardOps &CutOps() {
  static const BoardOps ops = [] {
    BoardOps o = Mem();
    o.open = CutOpen;
    o.read = CutRead;
    o.write = CutWrite;
    o.seek = CutSeek;
    o.size = CutSize;
    o.flush = CutFlush;
    o.sync = CutSync;
    o.close = CutClose;
    o.rename = CutRename;
    o.remove = CutRemove;
    o.syncDir = CutSyncDir;
    return o;
  }();
  return ops;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vfuzz::BoardRoot();
  vfuzz::QuietConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in{data, size};
  const int kind = in.u8() & 3;
  const size_t clen = in.u8();
  static std::vector<uint8_t> content;  // (kept across inputs, like the other buffers)
  content.clear();
  for (size_t k = 0; k < clen && in.more(); k++) content.push_back(in.u8());
  Lay(content.data(), content.size(), kind);
  // The store starts as at program start: an empty record in memory.
  Eeprom_ResetState();

  static std::string before;  // kept: its capacity serves every step
  for (int step = 0; in.more() && step < 64; step++) {
    const bool hadFile = FileBytes(before);  // (false for a directory as for no file)
    switch (in.u8() % 12) {
      case 0: {
        int rc = Eeprom_Init();
        if (rc == 1) {
          if (!Valid(reinterpret_cast<const uint8_t *>(&EepromConfigSt)))
            Fail("Init: record in use fails its checksum");
          static std::string f;
          if (!FileBytes(f) || f.size() < static_cast<size_t>(EEPROM_RECORD_BYTES) ||
              std::memcmp(f.data(), &EepromConfigSt, EEPROM_RECORD_BYTES) != 0)
            Fail("Init: the record in use is not the file's");
          // A valid record already there is loaded as it is, not rewritten.
          if (hadFile && before.size() >= static_cast<size_t>(EEPROM_RECORD_BYTES) &&
              Valid(reinterpret_cast<const uint8_t *>(before.data())) && f != before)
            Fail("Init: rewrote a file whose record was valid");
          if (hadFile && before.size() >= static_cast<size_t>(EEPROM_FILE_BYTES) &&
              std::memcmp(f.data() + 32, before.data() + 32, 32) != 0)
            Fail("Init: bytes 32..63 not carried along");
        }
        break;
      }
      case 1: {
        long off = static_cast<int8_t>(in.u8());
        EepromConfig old = EepromConfigSt;
        int rc = Eeprom_ConfigRead(off);
        if (rc == 1) {
          if (off < 0 || before.size() < static_cast<size_t>(off) + EEPROM_RECORD_BYTES ||
              std::memcmp(before.data() + off, &EepromConfigSt, EEPROM_RECORD_BYTES) != 0)
            Fail("ConfigRead: reported a record the file does not hold", off);
          if (!Valid(reinterpret_cast<const uint8_t *>(&EepromConfigSt))) Fail("ConfigRead: invalid record passed");
        } else if (std::memcmp(&old, &EepromConfigSt, sizeof old) != 0 &&
                   (off < 0 || before.size() < static_cast<size_t>(off) + EEPROM_RECORD_BYTES)) {
          Fail("ConfigRead: a failed read changed the record", off);
        }
        break;
      }
      case 2: {
        long off = in.u8() % 33;
        int force = in.u8();
        if (Eeprom_ConfigWrite(off, force) == EEPROM_WRITTEN) CheckStored(off);
        break;
      }
      case 3: {
        long off = static_cast<int8_t>(in.u8());
        long len = in.u8();
        std::vector<uint8_t> buf(static_cast<size_t>(len));
        int rc = Eeprom_Read(off, buf.data(), len);
        if (rc == 1 && len > 0 &&
            (off < 0 || before.size() < static_cast<size_t>(off + len) ||
             std::memcmp(before.data() + off, buf.data(), static_cast<size_t>(len)) != 0))
          Fail("Read: reported bytes the file does not hold", off, len);
        if (rc != 1 && hadFile && off >= 0 && before.size() >= static_cast<size_t>(off + len))
          Fail("Read: failed on bytes the file holds", off, len);
        break;
      }
      case 4: {
        long off = in.u8() % 33;
        EepromConfig rec;
        uint8_t raw[sizeof rec];
        for (uint8_t &b : raw) b = in.u8();
        std::memcpy(&rec, raw, sizeof rec);
        if (Eeprom_Write(off, &rec) == 1) {
          static std::string f;
          if (!FileBytes(f) || f.size() != static_cast<size_t>(EEPROM_FILE_BYTES) ||
              std::memcmp(f.data() + off, raw, sizeof raw) != 0)
            Fail("Write: the file does not hold the record", off);
          for (long k = 0; k < EEPROM_FILE_BYTES; k++)
            if ((k < off || k >= off + EEPROM_RECORD_BYTES) && hadFile &&
                before.size() >= static_cast<size_t>(EEPROM_FILE_BYTES) &&
                f[static_cast<size_t>(k)] != before[static_cast<size_t>(k)])
              Fail("Write: a byte outside the record changed", k);
        }
        break;
      }
      case 5: {
        unsigned idx = in.u8();
        int32_t x = in.s32(), y = in.s32();
        unsigned used = Eeprom_CenterRefIndex(idx);
        if (used != (idx <= 2 ? idx : 0)) Fail("CenterRefIndex", idx, used);
        if (Eeprom_CenterRefSet(idx, x, y) == EEPROM_WRITTEN) CheckStored(0);
        if (EepromConfigSt.xcen[used] != x || EepromConfigSt.ycen[used] != y)
          Fail("CenterRefSet: the values are not in memory", used);
        break;
      }
      case 6: {
        unsigned idx = in.u8();
        int32_t x = 0, y = 0;
        Eeprom_CenterRefGet(idx, &x, &y);
        unsigned used = idx <= 2 ? idx : 0;
        if (x != EepromConfigSt.xcen[used] || y != EepromConfigSt.ycen[used]) Fail("CenterRefGet", idx);
        break;
      }
      case 7: {
        int rc = Eeprom_CheckFile();
        if (hadFile && rc != 1) Fail("CheckFile: an existing file not detected");
        static std::string f;
        // A file created here holds 64 bytes of 0xFF.
        if (!hadFile && rc == 1 && IsRegular() &&
            (!FileBytes(f) || f != std::string(static_cast<size_t>(EEPROM_FILE_BYTES), '\xFF')))
          Fail("CheckFile: created file is not 64 bytes of 0xFF", static_cast<long>(f.size()));
        break;
      }
      case 8:
        if (Eeprom_DefaultsInit() == EEPROM_WRITTEN) CheckStored(0);
        break;
      case 9: {
        size_t n = in.u8();
        static std::vector<uint8_t> bytes;
        bytes.clear();
        for (size_t k = 0; k < n && in.more(); k++) bytes.push_back(in.u8());
        Lay(bytes.data(), bytes.size(), 0);
        break;
      }
      case 10: {
        uint8_t raw[EEPROM_RECORD_BYTES];
        for (uint8_t &b : raw) b = in.u8();
        calls = 0;
        cutAt = 1 + in.u8() % 48;
        oneFault = false;
        std::memcpy(&EepromConfigSt, raw, sizeof raw);
        Board_OpsInstall(&CutOps());
        Eeprom_ConfigWrite(0, 1);
        Board_OpsInstall(&Mem());
        static std::string f;
        const bool now = FileBytes(f);
        const bool old = now == hadFile && (!hadFile || f == before);
        const bool fresh = now && f.size() == static_cast<size_t>(EEPROM_FILE_BYTES) &&
                           std::memcmp(f.data(), &EepromConfigSt, EEPROM_RECORD_BYTES) == 0;
        if (IsRegular() && !old && !fresh) Fail("cut store left neither the old file nor the new record", cutAt);
        break;
      }
      case 11: {
        const uint8_t how = in.u8();
        calls = 0;
        cutAt = 1 + in.u8() % 48;
        oneFault = (how & 1) != 0;
        const bool init = (how & 2) != 0;
        Board_OpsInstall(&CutOps());
        const int rc = init ? Eeprom_Init() : Eeprom_ConfigWrite(0, 1);
        Board_OpsInstall(&Mem());
        static std::string f;
        const bool now = FileBytes(f);
        const bool old = now == hadFile && (!hadFile || f == before);
        const bool fresh = now && f.size() == static_cast<size_t>(EEPROM_FILE_BYTES) &&
                           std::memcmp(f.data(), &EepromConfigSt, EEPROM_RECORD_BYTES) == 0;
        // Start-up may also leave the file it creates: 0xFF bytes, fewer than
        // 64 when the cut came while they were written (the next start finds
        // no whole record there and writes the defaults over it).
        const bool created = init && !hadFile && now && f.size() <= static_cast<size_t>(EEPROM_FILE_BYTES) &&
                             f.find_first_not_of('\xFF') == std::string::npos;
        if (IsRegular() && !old && !fresh && !created)
          Fail("faulty store left neither the old file nor the new record", cutAt, how);
        // What a store reports written is there, faults or not.
        if (!init && rc == EEPROM_WRITTEN) CheckStored(0);
        oneFault = false;
        break;
      }
    }
  }
  return 0;
}
