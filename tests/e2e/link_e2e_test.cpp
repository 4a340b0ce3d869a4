// link_e2e_test.cpp - the bus as the device speaks it, byte for byte,
// through the simulated board's serial line.
#include "e2e_common.h"

namespace e2e {
namespace {

using vlink::EncodePacket;

const Bytes kStatusRequest{0x3B, 0x03, 0x20, 0xB4, 0x91, 0x98};
const Bytes kStatusReply{0x3B, 0x05, 0xB4, 0x20, 0x91, 0x01, 0x00, 0x95};

using Line = BoardCase;

TEST_F(Line, VersionRequestIsAnsweredExactly) { ExpectExactly(kVersionRequest, kVersionReply); }

TEST_F(Line, UnlistedCommandIsAnsweredWithFF) {
  ExpectExactly({0x3B, 0x03, 0x20, 0xB4, 0xFA, 0x2F}, {0x3B, 0x04, 0xB4, 0x20, 0xFA, 0xFF, 0x2F});
}

TEST_F(Line, StatusAfterStartUpIsReadyWithoutStars) { ExpectExactly(kStatusRequest, kStatusReply); }

TEST_F(Line, IdentityNoOpAndUnlistedReplies) {
  const struct {
    uint8_t cmd;
    Bytes request;  // data bytes: none of these commands reads them
    Bytes data;     // of the reply
  } cases[] = {
      {0x05, {}, {0x01}},        // model
      {0xF9, {}, {0x01}},        // model, second code
      {0x93, {}, {0x01, 0x00}},  // no-ops: the header unchanged
      {0x98, {0x11, 0x22}, {0x01, 0x00}},
      {0xFB, {}, {0x01, 0x00}},
      {0xFE, {0x01, 0x02, 0x03}, kVersionData},  // version, whatever the length
      {0x00, {}, {0xFF}},                        // unlisted
      {0x42, {0x09}, {0xFF}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(vlink::Hex(&c.cmd, 1));
    auto r = board_.Request(0x20, c.cmd, c.request);
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(vlink::Hex(r->wire), vlink::Hex(EncodePacket(0xB4, 0x20, c.cmd, c.data)));
  }
}

TEST_F(Line, RepliesGoToWhicheverSourceAsked) {
  for (uint8_t src : std::initializer_list<uint8_t>{0x00, 0x0D, 0x10, 0x20, 0x7F, 0xB3, 0xB5, 0xFF}) {
    SCOPED_TRACE(vlink::Hex(&src, 1));
    ExpectExactly(EncodePacket(src, 0xB4, 0xFE), EncodePacket(0xB4, src, 0xFE, kVersionData));
  }
  // Two requesters in one burst: each reply goes to its own asker, in order.
  ExpectExactly(Cat({EncodePacket(0x11, 0xB4, 0x91), EncodePacket(0x22, 0xB4, 0x05)}),
                Cat({EncodePacket(0xB4, 0x11, 0x91, {0x01, 0x00}), EncodePacket(0xB4, 0x22, 0x05, {0x01})}));
}

TEST_F(Line, ForeignAndCorruptPacketsGetNoReplyAndDoNotDisturbTheNext) {
  // For 0xB5; its data look like a whole version request to this device.
  const Bytes foreign = EncodePacket(0x20, 0xB5, 0x91, {0x3B, 0x03, 0x20, 0xB4, 0xFE, 0x2B});
  Bytes corrupt = kVersionRequest;
  corrupt.back() = 0x2C;
  const Bytes withData = EncodePacket(0x20, 0xB4, 0x90, {0x00, 0x64});
  Bytes corruptData = withData;
  corruptData[5] ^= 0x40;  // a data byte changed: the checksum no longer fits

  ASSERT_TRUE(board_.Write(foreign));
  ExpectSilence();
  ASSERT_TRUE(board_.Write(corrupt));
  ExpectSilence();
  ASSERT_TRUE(board_.Write(corruptData));
  ExpectSilence();
  ExpectExactly(kVersionRequest, kVersionReply);
  // All of them in one burst in front of a good one: one reply.
  ExpectExactly(Cat({foreign, corrupt, corruptData, foreign, kStatusRequest}), kStatusReply);
  EXPECT_EQ(board_.Console().find("AIS_STARTCAPTURE"), std::string::npos) << "a corrupt capture ran";
}

TEST_F(Line, NoiseInFrontOfAPacket) {
  ExpectExactly(Cat({{0x00, 0xFF, 0x55, 0xAA, 0x12, 0x3C, 0x02, 0x02}, kVersionRequest}), kVersionReply);
}

TEST_F(Line, TwoPacketsInOneWriteAreAnsweredInOrder) {
  ExpectExactly(Cat({kVersionRequest, kStatusRequest}), Cat({kVersionReply, kStatusReply}));
  ExpectExactly(Cat({kStatusRequest, kVersionRequest}), Cat({kStatusReply, kVersionReply}));
}

TEST_F(Line, LoneStartByteTimesOutAndTheDeviceAnswersAfterwards) {
  const size_t from = board_.Console().size();
  const long long t0 = vlink::NowMs();
  ASSERT_TRUE(board_.Write({0x3B}));
  ASSERT_TRUE(board_.WaitForConsole("> AuxMon: IDLE TIMEOUT!", 6000, from)) << board_.Console().substr(from);
  // At least the 1000 steps of a millisecond each.
  EXPECT_GE(vlink::NowMs() - t0, 1000);
  ExpectSilence(50);
  ExpectExactly(kVersionRequest, kVersionReply);
}

TEST_F(Line, ForeignPacketThatCannotCompleteWaitsForTheIdleTimeout) {
  // A length byte of 0 asks the skip for more bytes than the ring holds;
  // the request behind the header waits in the ring until the cycle times out.
  const size_t from = board_.Console().size();
  ASSERT_TRUE(board_.Write(Cat({{0x3B, 0x00, 0x20, 0xB5, 0x91}, kVersionRequest})));
  auto got = board_.Read(kVersionReply.size(), 6000);
  EXPECT_EQ(vlink::Hex(got.value()), vlink::Hex(kVersionReply)) << got.message();
  EXPECT_NE(board_.Console().find("> AuxMon: IDLE TIMEOUT!", from), std::string::npos);
}

TEST_F(Line, EachAnsweredPacketIsLoggedWithItsHeader) {
  const size_t from = board_.Console().size();
  ExpectExactly(kVersionRequest, kVersionReply);
  ASSERT_TRUE(board_.WaitForConsole(">  AuxIn_DoCmd: CMD_GET_VERSION", 2000, from));
  std::string tail = board_.Console().substr(from);
  EXPECT_EQ(tail.find(" STATUS: 01   PLATE: 00\n"), 0u) << tail;
}

TEST_F(Line, TurboSwitchesTheLineSpeedBothWays) {
  vlink::Port &port = board_.port();
  ASSERT_TRUE(port.Send(0x20, 0xF7, {0x01}));
  ASSERT_TRUE(port.SetBaud(230400));
  auto r = port.ReceiveReply(0x20, 3000);
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(vlink::Hex(r->wire), vlink::Hex(EncodePacket(0xB4, 0x20, 0xF7, {0x01, 0x00})));
  ExpectExactly(kVersionRequest, kVersionReply);

  // At the old speed the device hears nothing.
  ASSERT_TRUE(port.SetBaud(19200));
  ASSERT_TRUE(board_.Write(kVersionRequest));
  ExpectSilence(500);

  // Back: any value but 1 selects 19200.
  ASSERT_TRUE(port.SetBaud(230400));
  ASSERT_TRUE(port.Send(0x20, 0xF7, {0x02}));
  ASSERT_TRUE(port.SetBaud(19200));
  r = port.ReceiveReply(0x20, 3000);
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(r->cmd, 0xF7);
  ExpectExactly(kVersionRequest, kVersionReply);
}

}  // namespace
}  // namespace e2e
