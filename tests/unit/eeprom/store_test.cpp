// store_test.cpp - storing the record: unchanged records, verified writes,
// the recovery path, and the read and write primitives.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "eep_board.h"
#include "eeprom.h"
#include "faultfs.h"

namespace {

using eep::Bytes;

// Exercises the EEPROM record code against a simulated board whose config file is 64 bytes: a
// 32-byte record followed by a 32-byte tail. Most tests start from the default record, change the
// global EepromConfigSt directly or through a setter, and then compare the return code, the
// printed lines and the file bytes. Expected bytes come from the eep helpers rather than from the
// code under test. Fault tests put a FaultFs in place before the write, so its failures hit the
// store and not the set-up. The last group calls the read and write primitives on hand-made files.
std::string Hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%08X", v);
  return b;
}

// A board whose file holds the default record (first start done).
class StoreTest : public ::testing::Test {
 protected:
  // The board has no config file yet, so this call has to create one. It also reloads the global
  // EepromConfigSt, which would otherwise carry values over from the test before.
  void SetUp() override {
    vtest::Capture([] { Eeprom_Init(); });
    ASSERT_EQ(board_.File().size(), 64u);
  }
  // The file the record in memory would give, with the current tail.
  Bytes Expected() const {
    // Uses the values in memory at the time of the call, so call it after changing EepromConfigSt
    // and before the write whose result it predicts. Bytes 32 to 63 are taken from the file, since
    // a store at offset 0 must not alter them.
    const Bytes file = board_.File();
    Bytes tail(file.begin() + 32, file.end());
    return eep::FileImage(eep::RecordBytes(EepromConfigSt.xcen, EepromConfigSt.ycen), tail);
  }
  // Unlike Expected(), this depends on neither memory nor the file: the record is built from the
  // arguments and FileImage supplies its default tail.
  Bytes ExpectedFor(const int32_t x[3], const int32_t y[3]) const { return eep::FileImage(eep::RecordBytes(x, y)); }
  eep::EepBoard board_;
};

// A normal store reads twice: all 64 bytes first, then the 32-byte record again to verify it.
// FFFFFA7C is the checksum of the default record, and New and Read must agree for the write to
// count.
TEST_F(StoreTest, AChangeIsWrittenAndVerified) {
  const Bytes before = board_.File();
  int rc = -1;
  const std::string out = vtest::Capture([&] { rc = Eeprom_CenterRefSet(2, 100, -200); });
  const int32_t x[3] = {640, 640, 100}, y[3] = {480, 480, -200};
  const Bytes want = ExpectedFor(x, y);
  const uint32_t csum = eep::RefChecksum(want.data());
  EXPECT_EQ(eep::Lines(out), (std::vector<std::string>{
                                 "File size: 64   Seek: 0   Len: 64",
                                 "File size: 64   Seek: 0   Len: 32",
                                 "Old: FFFFFA7C  New: " + Hex(csum) + "  Read: " + Hex(csum),
                                 "Config file was written...",
                             }));
  EXPECT_EQ(rc, EEPROM_WRITTEN);
  EXPECT_EQ(board_.File(), want);
  EXPECT_NE(board_.File(), before);
  EXPECT_EQ(EepromConfigSt.csum, csum);
  // A completed store leaves no temporary file behind.
  EXPECT_FALSE(board_.root().exists("home/root/vantrel.eep.tmp"));
  // An empty log shows that the first try succeeded, because the recovery path runs the mount
  // scripts.
  EXPECT_EQ(board_.CommandsLog(), "");
}

// The single output line matters as much as the return code: with no "File size:" line, the second
// request was settled without going through Eeprom_Read.
TEST_F(StoreTest, SameValuesTwiceAreNotWrittenTheSecondTime) {
  int rc = -1;
  vtest::Capture([&] { rc = Eeprom_CenterRefSet(1, -1, 77); });
  ASSERT_EQ(rc, EEPROM_WRITTEN);
  const Bytes after = board_.File();
  const std::string out = vtest::Capture([&] { rc = Eeprom_CenterRefSet(1, -1, 77); });
  EXPECT_EQ(eep::Lines(out), std::vector<std::string>{"Config file is same (was NOT written)..."});
  EXPECT_EQ(rc, EEPROM_NOT_WRITTEN);
  EXPECT_EQ(board_.File(), after);
}

TEST_F(StoreTest, RepeatOfALoadedRecordIsNotWritten) {
  // A fresh start that finds the record, then a request that repeats it.
  EepromConfigSt = {};
  // Memory was just cleared, so the values that the next request is compared with can only come
  // from this load.
  vtest::Capture([] { Eeprom_Init(); });
  int rc = -1;
  const std::string out = vtest::Capture([&] { rc = Eeprom_CenterRefSet(0, 640, 480); });
  EXPECT_EQ(eep::Lines(out), std::vector<std::string>{"Config file is same (was NOT written)..."});
  EXPECT_EQ(rc, EEPROM_NOT_WRITTEN);
}

TEST_F(StoreTest, ForceWritesAnUnchangedRecord) {
  int rc = -1;
  std::string out = vtest::Capture([&] { rc = Eeprom_ConfigWrite(0, 1); });
  EXPECT_EQ(rc, EEPROM_WRITTEN);
  // Two size lines mean that a forced write still reads the image and still verifies the record.
  EXPECT_EQ(eep::LinesStartingWith(out, "File size:").size(), 2u);
  EXPECT_EQ(eep::Lines(out).back(), "Config file was written...");
  // Only exactly 1 forces.
  out = vtest::Capture([&] { rc = Eeprom_ConfigWrite(0, 2); });
  EXPECT_EQ(rc, EEPROM_NOT_WRITTEN);
  EXPECT_EQ(eep::Lines(out), std::vector<std::string>{"Config file is same (was NOT written)..."});
}

// Changes that leave the weighted sum, and so the checksum, as it was.
struct EqualSumCase {
  // Becomes the suffix of the test name, so it must be unique and hold only characters that gtest
  // accepts there.
  const char *name;
  int32_t x[3], y[3];
};

class EqualSum : public StoreTest, public ::testing::WithParamInterface<EqualSumCase> {};

// Guards the "same" test against relying on the checksum alone. In each case the six values still
// add up to 3360, for example 641 + 479 in place of 640 + 480, so a checksum comparison would see
// no change and lose the request.
TEST_P(EqualSum, ChangeIsWritten) {
  const EqualSumCase &c = GetParam();
  const Bytes before = board_.File();
  const Bytes want = ExpectedFor(c.x, c.y);
  ASSERT_EQ(eep::RefChecksum(want.data()), eep::RefChecksum(before.data())) << "not an equal-sum change";
  ASSERT_NE(want, before);

  // Memory is set directly so that all the changes go out in one write. Eeprom_CenterRefSet would
  // store after each index, and the steps in between need not have equal sums.
  for (int i = 0; i < 3; i++) {
    EepromConfigSt.xcen[i] = c.x[i];
    EepromConfigSt.ycen[i] = c.y[i];
  }
  int rc = -1;
  const std::string out = vtest::Capture([&] { rc = Eeprom_ConfigWrite(0, 0); });
  EXPECT_EQ(rc, EEPROM_WRITTEN);
  EXPECT_EQ(eep::Lines(out).back(), "Config file was written...");
  EXPECT_EQ(board_.File(), want);
  // And now it is the stored one.
  EXPECT_EQ(Eeprom_ConfigWrite(0, 0), EEPROM_NOT_WRITTEN);
}

INSTANTIATE_TEST_SUITE_P(Changes, EqualSum,
                         ::testing::Values(EqualSumCase{"XUpYDown", {640, 641, 640}, {480, 479, 480}},
                                           EqualSumCase{"SwapXY", {640, 640, 480}, {480, 480, 640}},
                                           EqualSumCase{"AcrossIndices", {641, 639, 640}, {480, 480, 480}}),
                         [](const ::testing::TestParamInfo<EqualSumCase> &p) { return std::string(p.param.name); });

TEST_F(StoreTest, DefaultsInitWritesTheDefaults) {
  // Moves reference 0 off its default first, so that the file has to change for the checks below
  // to pass.
  vtest::Capture([] { Eeprom_CenterRefSet(0, 1, 2); });
  int rc = -1;
  vtest::Capture([&] { rc = Eeprom_DefaultsInit(); });
  EXPECT_EQ(rc, EEPROM_WRITTEN);
  const int32_t x[3] = {640, 640, 640}, y[3] = {480, 480, 480};
  EXPECT_EQ(board_.File(), ExpectedFor(x, y));
}

TEST_F(StoreTest, CenterRefIndexAboveTwoIsZero) {
  // Indices 0 to 2 map to themselves and anything larger falls back to 0; it is neither clamped to
  // 2 nor wrapped, since 5 would then give 2.
  const unsigned cases[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {5, 0}, {255, 0}, {0xFFFFFFFFu, 0}};
  for (const auto &c : cases) EXPECT_EQ(Eeprom_CenterRefIndex(c[0]), c[1]) << c[0];

  int32_t x = 0, y = 0;
  Eeprom_CenterRefGet(1, &x, &y);
  EXPECT_EQ(x, 640);
  EXPECT_EQ(y, 480);
  int rc = -1;
  // Index 5 lands in slot 0, and the read with index 7 below finds the same slot, so setter and
  // getter share the fallback.
  vtest::Capture([&] { rc = Eeprom_CenterRefSet(5, 11, -22); });
  EXPECT_EQ(rc, EEPROM_WRITTEN);
  EXPECT_EQ(EepromConfigSt.xcen[0], 11);
  EXPECT_EQ(EepromConfigSt.ycen[0], -22);
  Eeprom_CenterRefGet(7, &x, &y);
  EXPECT_EQ(x, 11);
  EXPECT_EQ(y, -22);
  const int32_t wx[3] = {11, 640, 640}, wy[3] = {-22, 480, 480};
  EXPECT_EQ(board_.File(), ExpectedFor(wx, wy));
}

// --- Faults that the second try overcomes ----------------------------------------

struct TransientCase {
  const char *name;
  vtest::FaultOp op;
  // When true, op is not used.
  bool corrupt;  // instead of a failing call, the first write puts a wrong byte down
};

class Transient : public StoreTest, public ::testing::WithParamInterface<TransientCase> {};

// The first try fails, the recovery runs the mount scripts and clears the image store, and the
// second try must then store and verify the record. The caller sees an ordinary EEPROM_WRITTEN.
TEST_P(Transient, RecoveredAfterHouseCleaning) {
  const TransientCase &c = GetParam();
  vtest::FaultFs fs;
  if (c.corrupt)
    fs.CorruptFirstWrite();
  else
    fs.FailFirst(c.op);
  EepromConfigSt.xcen[0] = 1234;
  EepromConfigSt.ycen[2] = -4321;
  // Taken after memory has changed but before the write, while the tail in the file is still the
  // original.
  const Bytes want = Expected();
  int rc = -1;
  const std::string out = vtest::Capture([&] { rc = Eeprom_ConfigWrite(0, 0); });
  const uint32_t csum = eep::RefChecksum(want.data());
  const std::vector<std::string> lines = eep::Lines(out);
  // Only the last seven lines are compared, because what the first try prints depends on the step
  // that failed. Old must still be FFFFFA7C on the second try, so a failed try may not replace the
  // remembered checksum, even where the file was already renamed into place.
  const std::vector<std::string> tail(lines.end() - 7, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "Config file was NOT written...",
                      "Cleaning house...",
                      "Done...",
                      "File size: 64   Seek: 0   Len: 64",
                      "File size: 64   Seek: 0   Len: 32",
                      "Old: FFFFFA7C  New: " + Hex(csum) + "  Read: " + Hex(csum),
                      "GOT IT!",
                  }))
      << out;
  EXPECT_EQ(rc, EEPROM_WRITTEN);
  EXPECT_EQ(board_.File(), want);
  EXPECT_FALSE(board_.root().exists("home/root/vantrel.eep.tmp"));
  // Host first, then local, and once each: the order leaves the store mounted on the board's side
  // for the second try.
  EXPECT_EQ(board_.CommandsLog(), "mount_to_host.sh\nmount_to_local.sh\n");
  EXPECT_TRUE(board_.ImageStoreEmpty());
}

INSTANTIATE_TEST_SUITE_P(Faults, Transient,
                         ::testing::Values(TransientCase{"OpenWrite", vtest::FaultOp::OpenWrite, false},
                                           TransientCase{"Write", vtest::FaultOp::Write, false},
                                           TransientCase{"Flush", vtest::FaultOp::Flush, false},
                                           TransientCase{"Sync", vtest::FaultOp::Sync, false},
                                           TransientCase{"Rename", vtest::FaultOp::Rename, false},
                                           TransientCase{"SyncDir", vtest::FaultOp::SyncDir, false},
                                           TransientCase{"CorruptByte", vtest::FaultOp::Write, true}),
                         [](const ::testing::TestParamInfo<TransientCase> &p) { return std::string(p.param.name); });

// --- Faults that last: reported as not written ----------------------------------

struct LastingCase {
  const char *name;
  vtest::FaultOp op;
  // Decides how strictly the file is checked after the failure.
  bool fileKeepsOld;  // false: the new file may be in place, but unverified
};

class Lasting : public StoreTest, public ::testing::WithParamInterface<LastingCase> {};

// With a fault that never clears, the code must stop after one recovery and report failure,
// without later taking the values in memory for stored ones.
TEST_P(Lasting, ReportedAsNotWritten) {
  const LastingCase &c = GetParam();
  const Bytes old = board_.File();
  vtest::FaultFs fs;
  fs.FailAlways(c.op);
  EepromConfigSt.xcen[1] = 9;
  const Bytes want = Expected();
  int rc = -1;
  std::string out = vtest::Capture([&] { rc = Eeprom_ConfigWrite(0, 0); });
  EXPECT_EQ(rc, EEPROM_NOT_WRITTEN);
  const std::vector<std::string> lines = eep::Lines(out);
  EXPECT_EQ(lines.back(), "FAILED AGAIN! SHEESH!");
  EXPECT_EQ(eep::LinesStartingWith(out, "Config file was NOT written...").size(), 1u);
  // One "Old:" line for each try, so exactly two tries were made.
  EXPECT_EQ(eep::LinesStartingWith(out, "Old: ").size(), 2u);
  EXPECT_EQ(EepromConfigSt.xcen[1], 9);  // memory keeps the request's values
  // A fault up to and including the rename leaves the old file in place. A directory sync fails
  // after the rename, and a read or seek fault spoils the verification, so there the file may be
  // old or new but never a mixture.
  if (c.fileKeepsOld)
    EXPECT_EQ(board_.File(), old);
  else
    EXPECT_TRUE(board_.File() == old || board_.File() == want);
  // Not "same": the file does not hold it, so the next request tries again.
  out = vtest::Capture([&] { rc = Eeprom_ConfigWrite(0, 0); });
  EXPECT_EQ(rc, EEPROM_NOT_WRITTEN);
  // Memory already holds these values, so comparing with memory alone would wrongly report "same"
  // here.
  EXPECT_TRUE(eep::LinesStartingWith(out, "Config file is same").empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, Lasting,
                         ::testing::Values(LastingCase{"OpenWrite", vtest::FaultOp::OpenWrite, true},
                                           LastingCase{"Write", vtest::FaultOp::Write, true},
                                           LastingCase{"Sync", vtest::FaultOp::Sync, true},
                                           LastingCase{"Close", vtest::FaultOp::Close, true},
                                           LastingCase{"Rename", vtest::FaultOp::Rename, true},
                                           LastingCase{"SyncDir", vtest::FaultOp::SyncDir, false},
                                           // Nothing can be read back: whatever was written is unverified.
                                           LastingCase{"Read", vtest::FaultOp::Read, false},
                                           // The record's offset cannot be reached (the length is taken by size).
                                           LastingCase{"Seek", vtest::FaultOp::Seek, false}),
                         [](const ::testing::TestParamInfo<LastingCase> &p) { return std::string(p.param.name); });

TEST_F(StoreTest, TemporaryFileThatCannotBeMadeFailsOnTheRealFileSystem) {
  const Bytes old = board_.File();
  // Opening a directory for writing fails, which gives a real error without FaultFs.
  board_.root().make("home/root/vantrel.eep.tmp/");  // a directory in its way
  int rc = -1;
  const std::string out = vtest::Capture([&] { rc = Eeprom_CenterRefSet(0, 1, 1); });
  EXPECT_EQ(rc, EEPROM_NOT_WRITTEN);
  EXPECT_EQ(eep::LinesStartingWith(out, "ERR: EEPROM file could not be opened").size(), 2u);
  EXPECT_EQ(eep::Lines(out).back(), "FAILED AGAIN! SHEESH!");
  // Two tries with two reads each: the read-back runs even when the temporary file could not be
  // opened.
  EXPECT_EQ(eep::LinesStartingWith(out, "File size:").size(), 4u);
  EXPECT_EQ(board_.File(), old);
  EXPECT_EQ(board_.CommandsLog(), "mount_to_host.sh\nmount_to_local.sh\n");
}

TEST_F(StoreTest, RecordReadInSmallPieces) {
  vtest::FaultFs fs;
  // At 5 bytes a read, the 32-byte record needs seven reads (6 x 5 + 2), so the reader has to loop
  // until it has the full length.
  fs.ReadChunk(5);
  EepromConfigSt = {};
  int rc = -1;
  vtest::Capture([&] { rc = Eeprom_Init(); });
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(EepromConfigSt.xcen[2], 640);
  EXPECT_EQ(EepromConfigSt.csum, 0xFFFFFA7Cu);
}

// --- Read and write primitives -----------------------------------------------------

struct ReadCase {
  long offset, length;
  int want;
  // Null for a short read, which returns 0 without an error line of its own.
  const char *extraLine;  // printed after the size line, or null
};

TEST(EepromRead, OffsetsAndLengths) {
  eep::EepBoard board;
  Bytes file(64);
  // Gives 1, 4, 7 up to 190: all different, and none equal to the 0xEE filler, so a shifted or
  // missing byte shows up.
  for (size_t i = 0; i < 64; i++) file[i] = static_cast<uint8_t>(i * 3 + 1);
  board.SetFile(file);
  // The range must end within the 64 bytes: 63 + 1 just fits, while 40 + 32 = 72 returns 0 yet
  // still delivers the 24 bytes from 40 to 63. A length of zero succeeds.
  const ReadCase cases[] = {
      {0, 64, 1, nullptr},
      {32, 32, 1, nullptr},
      {63, 1, 1, nullptr},
      {0, 0, 1, nullptr},
      {40, 32, 0, nullptr},
      {64, 1, 0, nullptr},
      {-1, 4, 0, "ERR: EEPROM file seek error"},
  };
  for (const ReadCase &c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " length " << c.length);
    Bytes buf(80, 0xEE);
    int rc = -1;
    const std::string out = vtest::Capture([&] { rc = Eeprom_Read(c.offset, buf.data(), c.length); });
    EXPECT_EQ(rc, c.want);
    std::vector<std::string> want = {"File size: 64   Seek: " + std::to_string(c.offset) +
                                     "   Len: " + std::to_string(c.length)};
    if (c.extraLine != nullptr) want.push_back(c.extraLine);
    EXPECT_EQ(eep::Lines(out), want);
    // Whatever could be read is in the buffer.
    for (long i = 0; i < c.length && c.offset >= 0 && c.offset + i < 64; i++)
      EXPECT_EQ(buf[static_cast<size_t>(i)], file[static_cast<size_t>(c.offset + i)]) << "byte " << i;
  }
}

TEST(EepromRead, MissingFile) {
  eep::EepBoard board;
  // Set beforehand so that the check at the end proves the failed open clears it.
  EepromValidB = 1;
  uint8_t buf[4];
  int rc = -1;
  const std::string out = vtest::Capture([&] { rc = Eeprom_Read(0, buf, 4); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(eep::Lines(out), std::vector<std::string>{"ERR: EEPROM file could not be opened"});
  EXPECT_EQ(EepromValidB, 0u);
}

TEST(EepromWrite, RecordPlacedAtItsOffsetOnly) {
  eep::EepBoard board;
  Bytes file(64);
  for (size_t i = 0; i < 64; i++) file[i] = static_cast<uint8_t>(200 - i);
  board.SetFile(file);
  const int32_t x[3] = {1, 2, 3}, y[3] = {4, 5, 6};
  const Bytes rec = eep::RecordBytes(x, y);
  EepromConfig r = {EepromRequiredVerSt, {1, 2, 3}, {4, 5, 6}, eep::RefChecksum(rec.data())};

  // Outside the image: refused, the file untouched.
  for (long bad : {-1L, 33L, 64L}) {
    int rc = -1;
    const std::string out = vtest::Capture([&] { rc = Eeprom_Write(bad, &r); });
    EXPECT_EQ(rc, 0) << bad;
    EXPECT_EQ(out, "") << bad;
    EXPECT_EQ(board.File(), file) << bad;
  }

  int rc = -1;
  vtest::Capture([&] { rc = Eeprom_Write(32, &r); });
  EXPECT_EQ(rc, 1);
  // The first half must survive byte for byte, which shows that the write merges into the existing
  // image.
  Bytes want(file.begin(), file.begin() + 32);
  want.insert(want.end(), rec.begin(), rec.end());
  EXPECT_EQ(board.File(), want);

  // And the record reads back from there.
  EepromConfigSt = {};
  vtest::Capture([&] { rc = Eeprom_ConfigRead(32); });
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(EepromConfigSt.ycen[2], 6);
  EXPECT_EQ(EepromConfigSt.ver.id, 0x33E5);
}

TEST(EepromConfigRead, ShortReadLeavesTheRecordInMemoryAlone) {
  eep::EepBoard board;
  const int32_t x[3] = {7, 8, 9}, y[3] = {1, 2, 3};
  Bytes rec = eep::RecordBytes(x, y);
  // One byte short of a record.
  board.SetFile(Bytes(rec.begin(), rec.begin() + 31));
  EepromConfigSt = {EepromRequiredVerSt, {100, 200, 300}, {400, 500, 600}, 0x1234};
  const EepromConfig before = EepromConfigSt;
  int rc = -1;
  vtest::Capture([&] { rc = Eeprom_ConfigRead(0); });
  EXPECT_EQ(rc, 0);
  // Compares the whole struct, so a partial copy of the 31 bytes that were read would be caught in
  // any field.
  EXPECT_EQ(std::memcmp(&EepromConfigSt, &before, sizeof before), 0);

  // A record that fails the test is loaded all the same, and reported invalid.
  rec[10] ^= 0x80;
  // The flipped bit is in byte 10, inside xcen[1] (bytes 8 to 11). The checksum no longer matches,
  // while xcen[0] in bytes 4 to 7 still reads 7 and proves that the load took place.
  board.SetFile(rec);
  vtest::Capture([&] { rc = Eeprom_ConfigRead(0); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(EepromConfigSt.xcen[0], 7);
}

}  // namespace
