// powercut_test.cpp - a power cut at every step of a store leaves the file
// holding either the old record or the new one.
#include <gtest/gtest.h>

#include <cstdio>

#include "eep_board.h"
#include "eeprom.h"
#include "faultfs.h"

namespace {

using eep::Bytes;

const int32_t kOldX[3] = {101, 102, 103}, kOldY[3] = {-201, -202, -203};
const int32_t kNewX[3] = {101, 555, 103}, kNewY[3] = {-201, -202, 666};
const int32_t kDefX[3] = {640, 640, 640}, kDefY[3] = {480, 480, 480};

Bytes Tail() {
  Bytes t(32);
  for (size_t i = 0; i < 32; i++) t[i] = static_cast<uint8_t>(0x90 + i);
  return t;
}

struct Scenario {
  const char *name;
  bool firstTryFails;  // the first rename fails: the cuts fall into the second try
};

class PowerCut : public ::testing::TestWithParam<Scenario> {};

TEST_P(PowerCut, FileHoldsOldOrNewRecordAfterACutAtEveryCall) {
  const Bytes oldImage = eep::FileImage(eep::RecordBytes(kOldX, kOldY), Tail());
  const Bytes newImage = eep::FileImage(eep::RecordBytes(kNewX, kNewY), Tail());
  int sawOld = 0, sawNew = 0, cut = 1;
  for (;; cut++) {
    SCOPED_TRACE(::testing::Message() << "power cut at call " << cut);
    eep::EepBoard board;
    board.SetFile(oldImage);
    vtest::Capture([] { Eeprom_Init(); });
    ASSERT_EQ(EepromConfigSt.xcen[1], kOldX[1]);
    EepromConfigSt.xcen[1] = kNewX[1];
    EepromConfigSt.ycen[2] = kNewY[2];

    int rc = -1;
    bool wasCut = false;
    {
      vtest::FaultFs fs;
      if (GetParam().firstTryFails) fs.FailFirst(vtest::FaultOp::Rename);
      fs.CutPowerAt(cut);
      vtest::Capture([&] { rc = Eeprom_ConfigWrite(0, 0); });
      wasCut = fs.powerCut();
      fs.Reboot();  // also after a whole store: what it reported must last
    }
    const Bytes file = board.File();
    if (!wasCut) {
      // Past the last call: the store ran whole.
      EXPECT_EQ(rc, EEPROM_WRITTEN);
      std::printf("%s: %d calls, cuts left the old record %d times, the new %d times\n", GetParam().name, cut - 1,
                  sawOld, sawNew);
      EXPECT_EQ(file, newImage);
      break;
    }
    const bool isOld = file == oldImage, isNew = file == newImage;
    EXPECT_TRUE(isOld || isNew) << "file of " << file.size() << " bytes is neither record";
    EXPECT_TRUE(rc != EEPROM_WRITTEN || isNew) << "reported written but not on the medium";
    sawOld += isOld;
    sawNew += isNew;

    // The next start loads whichever it is, without resetting to defaults.
    EepromConfigSt = {};
    const std::string out = vtest::Capture([] { Eeprom_Init(); });
    EXPECT_TRUE(eep::LinesStartingWith(out, "Invalid EEPROM data").empty()) << out;
    EXPECT_EQ(EepromConfigSt.xcen[1], isNew ? kNewX[1] : kOldX[1]);
    EXPECT_EQ(EepromConfigSt.ycen[2], isNew ? kNewY[2] : kOldY[2]);
    if (::testing::Test::HasFailure()) break;
  }
  // The sweep reached both sides of the rename.
  EXPECT_GT(sawOld, 0);
  EXPECT_GT(sawNew, 0);
  EXPECT_GT(cut, GetParam().firstTryFails ? 20 : 10);
}

INSTANTIATE_TEST_SUITE_P(Stores, PowerCut, ::testing::Values(Scenario{"FirstTry", false}, Scenario{"SecondTry", true}),
                         [](const ::testing::TestParamInfo<Scenario> &p) { return std::string(p.param.name); });

TEST(PowerCutFirstStart, NextStartEndsWithTheDefaults) {
  const Bytes defaults = eep::FileImage(eep::RecordBytes(kDefX, kDefY));
  for (int cut = 1;; cut++) {
    SCOPED_TRACE(::testing::Message() << "power cut at call " << cut);
    eep::EepBoard board;
    bool wasCut = false;
    {
      vtest::FaultFs fs;
      fs.CutPowerAt(cut);
      vtest::Capture([] { Eeprom_Init(); });
      wasCut = fs.powerCut();
      fs.Reboot();
    }
    EepromConfigSt = {};
    int rc = -1;
    vtest::Capture([&] { rc = Eeprom_Init(); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(board.File(), defaults);
    EXPECT_EQ(EepromConfigSt.xcen[0], 640);
    EXPECT_EQ(EepromConfigSt.ycen[2], 480);
    if (!wasCut || ::testing::Test::HasFailure()) break;
  }
}

}  // namespace
