// startup_test.cpp - the record format, its defaults, and what start-up makes
// of the file it finds.
#include <gtest/gtest.h>

#include <cstring>

#include "eep_board.h"
#include "eeprom.h"

namespace {

using eep::Bytes;

const int32_t kDefX[3] = {640, 640, 640};
const int32_t kDefY[3] = {480, 480, 480};

// The default record byte for byte, as the file must hold it.
const Bytes kDefaultRecord = {0xE5, 0x33, 0x01, 0x01, 0x80, 0x02, 0x00, 0x00, 0x80, 0x02, 0x00,
                              0x00, 0x80, 0x02, 0x00, 0x00, 0xE0, 0x01, 0x00, 0x00, 0xE0, 0x01,
                              0x00, 0x00, 0xE0, 0x01, 0x00, 0x00, 0x7C, 0xFA, 0xFF, 0xFF};

Bytes MemRecord() {
  Bytes r(32);
  std::memcpy(r.data(), &EepromConfigSt.ver, 4);
  for (size_t i = 0; i < 3; i++) {
    for (size_t b = 0; b < 4; b++) {
      r[4 + 4 * i + b] = static_cast<uint8_t>(static_cast<uint32_t>(EepromConfigSt.xcen[i]) >> (8 * b));
      r[16 + 4 * i + b] = static_cast<uint8_t>(static_cast<uint32_t>(EepromConfigSt.ycen[i]) >> (8 * b));
    }
  }
  for (size_t b = 0; b < 4; b++) r[28 + b] = static_cast<uint8_t>(EepromConfigSt.csum >> (8 * b));
  return r;
}

TEST(EepromFormat, DefaultRecordMatchesTheChecksumDefinition) {
  // S = 0xE5 + 2*0x33 + 3 + 4 + 3*(0x80 + 2*0x02) + 3*(0xE0 + 2*0x01) = 1412.
  uint32_t s = 0;
  for (size_t i = 0; i < 28; i++) s += kDefaultRecord[i] * static_cast<uint32_t>(i % 4 + 1);
  EXPECT_EQ(s, 1412u);
  EXPECT_EQ(eep::RefChecksum(kDefaultRecord.data()), 0xFFFFFA7Cu);
  EXPECT_EQ(eep::RecordBytes(kDefX, kDefY), kDefaultRecord);
  // 28 bytes of 0xFF: S = 7 * (1+2+3+4) * 255 = 17850, so 0xFFFFFFFF is not valid.
  const Bytes ff(32, 0xFF);
  EXPECT_EQ(eep::RefChecksum(ff.data()), 0xFFFFBA46u);
  EXPECT_EQ(EepromRequiredVerSt.id, 0x33E5);
  EXPECT_EQ(EepromRequiredVerSt.major, 1);
  EXPECT_EQ(EepromRequiredVerSt.minor, 1);
}

TEST(EepromStartup, FirstStartWithoutAFile) {
  eep::EepBoard board;
  ASSERT_FALSE(board.FileExists());
  int rc = -1;
  const std::string out = vtest::Capture([&] { rc = Eeprom_Init(); });
  EXPECT_EQ(eep::Lines(out), (std::vector<std::string>{
                                 "EEPROM Initializing...",
                                 "EEPROM file not detected",
                                 "EEPROM file created: 64 bytes",
                                 "File size: 64   Seek: 0   Len: 32",
                                 "Invalid EEPROM data... Resetting.",
                                 "File size: 64   Seek: 0   Len: 64",
                                 "File size: 64   Seek: 0   Len: 32",
                                 "Old: FFFFFFFF  New: FFFFFA7C  Read: FFFFFA7C",
                                 "Config file was written...",
                             }));
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(board.File(), eep::FileImage(kDefaultRecord));
  EXPECT_EQ(MemRecord(), kDefaultRecord);
  EXPECT_EQ(EepromValidB, 1u);
  EXPECT_FALSE(board.root().exists("home/root/vantrel.eep.tmp"));
  EXPECT_EQ(board.CommandsLog(), "");  // no house cleaning on the way
}

// What start-up makes of the file it finds.
struct FoundCase {
  const char *name;
  Bytes file;
  bool kept;         // the record found is used as it is, the file untouched
  Bytes wantRecord;  // the record in memory afterwards
  Bytes wantFile;    // the file afterwards
  const char *sizeLine;
};

Bytes Concat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Pattern(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

const int32_t kX[3] = {-1, 1000, 3};
const int32_t kY[3] = {12, -480, 0x7FFFFFFF};
const Bytes kRecord = eep::RecordBytes(kX, kY);
const uint8_t kOtherVer[4] = {0x00, 0x00, 0x07, 0x09};
const Bytes kOtherVerRecord = eep::RecordBytes(kX, kY, kOtherVer);
Bytes BadCsum() {
  Bytes r = kRecord;
  r[28] ^= 0x01;
  return r;
}

class StartupFound : public ::testing::TestWithParam<FoundCase> {};

TEST_P(StartupFound, LoadsOrResets) {
  const FoundCase &c = GetParam();
  eep::EepBoard board;
  board.SetFile(c.file);
  int rc = -1;
  const std::string out = vtest::Capture([&] { rc = Eeprom_Init(); });
  const std::vector<std::string> lines = eep::Lines(out);
  ASSERT_GE(lines.size(), 3u) << out;
  EXPECT_EQ(lines[0], "EEPROM Initializing...");
  EXPECT_EQ(lines[1], "EEPROM detected");
  EXPECT_EQ(lines[2], c.sizeLine);
  if (c.kept) {
    EXPECT_EQ(lines.size(), 3u) << out;
  } else {
    ASSERT_GE(lines.size(), 4u) << out;
    EXPECT_EQ(lines[3], "Invalid EEPROM data... Resetting.");
    EXPECT_EQ(lines.back(), "Config file was written...");
  }
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(MemRecord(), c.wantRecord);
  EXPECT_EQ(board.File(), c.wantFile);
  EXPECT_EQ(EepromValidB, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, StartupFound,
    ::testing::Values(FoundCase{"ValidRecord", Concat(kRecord, Pattern(32, 0xA0)), true, kRecord,
                                Concat(kRecord, Pattern(32, 0xA0)), "File size: 64   Seek: 0   Len: 32"},
                      // The version stamp takes part in the sum but is not examined.
                      FoundCase{"OtherVersionStamp", eep::FileImage(kOtherVerRecord), true, kOtherVerRecord,
                                eep::FileImage(kOtherVerRecord), "File size: 64   Seek: 0   Len: 32"},
                      // All zero passes the test: S = 0, csum = 0.
                      FoundCase{"AllZero", Bytes(64, 0x00), true, Bytes(32, 0x00), Bytes(64, 0x00),
                                "File size: 64   Seek: 0   Len: 32"},
                      FoundCase{"AllFF", Bytes(64, 0xFF), false, kDefaultRecord, eep::FileImage(kDefaultRecord),
                                "File size: 64   Seek: 0   Len: 32"},
                      FoundCase{"ChecksumOff", Concat(BadCsum(), Pattern(32, 0x10)), false, kDefaultRecord,
                                Concat(kDefaultRecord, Pattern(32, 0x10)), "File size: 64   Seek: 0   Len: 32"},
                      // Longer than 64 bytes: accepted, left alone until the first write.
                      FoundCase{"Longer", Concat(Concat(kRecord, Pattern(32, 0x40)), Pattern(36, 0)), true, kRecord,
                                Concat(Concat(kRecord, Pattern(32, 0x40)), Pattern(36, 0)),
                                "File size: 100   Seek: 0   Len: 32"},
                      // Too short for a record: no record, the defaults are written; the
                      // bytes the old file could not supply are written as 0xFF.
                      FoundCase{"ShortRecord", Bytes(kRecord.begin(), kRecord.begin() + 20), false, kDefaultRecord,
                                eep::FileImage(kDefaultRecord), "File size: 20   Seek: 0   Len: 32"},
                      FoundCase{"Empty", Bytes{}, false, kDefaultRecord, eep::FileImage(kDefaultRecord),
                                "File size: 0   Seek: 0   Len: 32"},
                      // A whole record but a short image: what could be read is carried along.
                      FoundCase{"ShortTail", Concat(BadCsum(), Pattern(8, 0x55)), false, kDefaultRecord,
                                Concat(Concat(kDefaultRecord, Pattern(8, 0x55)), Bytes(24, 0xFF)),
                                "File size: 40   Seek: 0   Len: 32"}),
    [](const ::testing::TestParamInfo<FoundCase> &p) { return std::string(p.param.name); });

TEST(EepromStartup, LongerFileIsCutTo64BytesByTheFirstWrite) {
  eep::EepBoard board;
  const Bytes tail = Pattern(32, 0x40);
  board.SetFile(Concat(Concat(kRecord, tail), Pattern(36, 0)));
  vtest::Capture([] { Eeprom_Init(); });
  int rc = -1;
  vtest::Capture([&] { rc = Eeprom_CenterRefSet(0, 5, 6); });
  EXPECT_EQ(rc, EEPROM_WRITTEN);
  const int32_t x[3] = {5, kX[1], kX[2]}, y[3] = {6, kY[1], kY[2]};
  EXPECT_EQ(board.File(), Concat(eep::RecordBytes(x, y), tail));
}

TEST(EepromStartup, FileThatCannotBeCreatedLeavesDefaultsInMemory) {
  eep::EepBoard board;
  ASSERT_EQ(std::system(("rm -rf '" + board.root().path() + "/home/root'").c_str()), 0);
  int rc = -1;
  const std::string out = vtest::Capture([&] { rc = Eeprom_Init(); });
  EXPECT_EQ(eep::Lines(out), (std::vector<std::string>{
                                 "EEPROM Initializing...",
                                 "EEPROM file not detected",
                                 "EEPROM file could not be created",
                                 "  Initialized defaults.",
                             }));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(EepromValidB, 0u);
  const Bytes mem = MemRecord();
  EXPECT_EQ(Bytes(mem.begin(), mem.begin() + 28), Bytes(kDefaultRecord.begin(), kDefaultRecord.begin() + 28));

  // Every later store fails, and says so.
  std::string store = vtest::Capture([&] { rc = Eeprom_CenterRefSet(1, 7, 8); });
  EXPECT_EQ(rc, EEPROM_NOT_WRITTEN);
  EXPECT_EQ(EepromConfigSt.xcen[1], 7);  // memory keeps what was set
  EXPECT_EQ(EepromConfigSt.ycen[1], 8);
  EXPECT_FALSE(eep::LinesStartingWith(store, "ERR: EEPROM file could not be opened").empty());
  EXPECT_EQ(eep::Lines(store).back(), "FAILED AGAIN! SHEESH!");
  // A repeat is tried again rather than judged unchanged: the file never held it.
  store = vtest::Capture([&] { rc = Eeprom_CenterRefSet(1, 7, 8); });
  EXPECT_EQ(rc, EEPROM_NOT_WRITTEN);
  EXPECT_EQ(eep::Lines(store).back(), "FAILED AGAIN! SHEESH!");
}

}  // namespace
