// soak_test.cpp - thousands of requests of every kind against one simulated
// board, with line noise, packets for other devices, bad checksums and
// truncated packets between them.
//
// The test keeps a model of the device (status byte, modes, centre
// references, the image store and its frames) and a shadow of its star
// pipeline: every processing request is run again in this process, through
// the same loader and pipeline, on the very frame file the device loads, so
// plate counts, plates and focus results are known to the bit. Every reply
// is compared with the model byte for byte, bulk packets included (escape
// and checksum), and so are the board commands each request runs (the
// board's commands.log, in order). What the device must ignore is run
// through a model of its packet parser first, so the test knows that it
// leaves the parser hunting (or waits for the device's idle time-out where
// it does not).
//
// Throughout, the device process must live on with flat memory, the same
// descriptors and no children left behind, and its configuration file must
// stay a valid record that holds the model's centre references.
//
// VANTREL_SOAK_REQUESTS sets the number of requests of the main run,
// VANTREL_SOAK_SEED the seed (both printed).
//
// The models of the device's packet parser and of what it holds are in
// soak_model.h, the kinds of request in one table (soak_traffic.cpp), the
// junk in soak_junk.cpp; this file predicts the replies and watches the board.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Bsp/bsp.h"
#include "ais.h"
#include "aisstx.h"
#include "auxdefs.h"
#include "auxwire.h"
#include "board/sim.h"
#include "board/soak.h"
#include "console.h"
#include "link/frame.h"
#include "link/port.h"
#include "soak_junk.h"
#include "soak_model.h"
#include "soak_traffic.h"
#include "vantrel_version.h"

namespace soak {
namespace {

using vlink::Bytes;

constexpr uint64_t kDefaultSeed = 0x5EED50A4u;
constexpr unsigned kDefaultRequests = 2000;
constexpr unsigned kCheckEvery = 25;   // requests between looks at the process and the file
constexpr unsigned kJunkPercent = 14;  // requests preceded by junk
constexpr unsigned kBatchPercent = 4;  // requests sent two or three in one write
constexpr long kRssGrowthKb = 1024;    // allowed growth of the device's memory
constexpr long kVmGrowthKb = 1024;
// A sanitizer build of the device holds freed memory back on purpose (and
// this test program is built the same way as the device it runs).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryChecked = false;
#else
constexpr bool kMemoryChecked = true;
#endif
constexpr int kIdleTimeoutWaitMs = 8000;  // the device's idle time-out is about 2 s
constexpr const char *kIdleTimeoutLine = "> AuxMon: IDLE TIMEOUT!";

uint64_t EnvNumber(const char *name, uint64_t fallback) {
  const char *v = getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char *end = nullptr;
  unsigned long long n = strtoull(v, &end, 0);
  return (end != nullptr && *end == '\0') ? n : fallback;
}

int32_t GetLe32(const uint8_t *p) { return AuxGetLE32s(p); }

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

struct Expect {
  Bytes reply;  // the whole reply packet
  bool bulk = false;
  Bytes block;        // the bulk packet's data
  unsigned baud = 0;  // the line speed the reply comes at, when it changes
  int timeoutMs = 5000;
  // The board commands the request runs, in order, as commands.log shows
  // them (preview captures, which start in the background, apart).
  std::vector<std::string> commands;
};

// The board's command lines (as the stand-ins log them, root taken off).
const char *const kMountToHost = "/etc/init.d/mount_to_host.sh";
const char *const kMountToLocal = "/etc/init.d/mount_to_local.sh";
const char *const kPreviewMark = " -c 9999 ";  // in the streaming capture's line only

void HouseCleaning(std::vector<std::string> &c) {
  c.push_back(kMountToHost);
  c.push_back("rm /mnt/loop/*");
  c.push_back(kMountToLocal);
}

void PreviewStop(std::vector<std::string> &c) {
  c.push_back("killall morlith");
  c.push_back("rmmod g_ether");
}

struct KindStats {
  unsigned count = 0;
  long long totalMs = 0;
  long long maxMs = 0;
};

// Runs fn with the device's console dropped by a sink: the shadow pipeline
// prints the device's whole console.
template <typename Fn>
auto Quietly(Fn fn) -> decltype(fn()) {
  static const ConsoleSink drop = {[](void *, const char *, size_t) {}, nullptr};
  const ConsoleSink *before = Console_SetSink(&drop);
  auto result = fn();
  Console_SetSink(before);
  return result;
}

class Soak {
 public:
  Soak(board::SimBoard &b, uint64_t seed, unsigned requests)
      : board_(b), rng_(seed), seed_(seed), requests_(requests) {}

  void Run();

 private:
  // --- the run's parts ---
  void Warmup(const char *what, int rounds);
  void MainRun();
  bool Exchange(const std::vector<Request> &batch, const std::vector<Kind> &kinds);
  Expect Predict(const Request &r);
  Request Generate(Kind k) { return soak::Generate(rng_, model_, k); }
  void SendJunk();
  void SendStall(JunkKind k);
  Bytes MakeJunkPiece(JunkKind k) { return soak::MakeJunkPiece(rng_, model_, k); }
  bool SendAndSettle(const Bytes &junk, unsigned timeouts);
  void CheckBoard(const char *when);
  board::ProcessSample Sample();

  // --- helpers ---
  std::string FramePath(unsigned idx) const {
    char name[40];
    snprintf(name, sizeof name, "/mnt/loop/image_%04u.bin", idx);
    return board_.root() + name;
  }
  bool FrameOnDisk(unsigned idx) const { return access(FramePath(idx).c_str(), F_OK) == 0; }
  bool FrameExpected(unsigned idx) const { return model_.storeLocal && model_.frames.count(idx) != 0; }
  Bytes SubframeBlock(unsigned x, unsigned y, unsigned w, unsigned h);
  void Fail(const std::string &what);
  std::string History() const;
  void Note(const std::string &entry);

  board::SimBoard &board_;
  Rng rng_;
  uint64_t seed_;
  unsigned requests_;
  Model model_;
  ParserModel parser_;
  bool failed_ = false;
  std::string phase_ = "start";
  unsigned sent_ = 0;     // requests sent
  unsigned replies_ = 0;  // replies checked
  unsigned bulks_ = 0;    // bulk packets checked
  unsigned timeoutsWaited_ = 0;
  unsigned junkPieces_[kJunkKinds] = {};
  size_t junkBytes_ = 0;
  unsigned checks_ = 0;
  KindStats stats_[kKinds];
  std::map<uint32_t, unsigned> results_;  // processing result codes
  std::map<unsigned, unsigned> plateCounts_;
  unsigned platesValid_ = 0;
  std::deque<std::string> history_;
  pid_t devicePid_ = -1;
  std::vector<uint8_t> configTail_;  // bytes 32..63 of the configuration file
  board::ProcessSample first_, last_;
  long maxRssKb_ = 0, maxVmKb_ = 0;
  // Where the console stood when the current request was written.
  size_t consoleAt_ = 0;
  // commands.log: where it stood at the start and before the current
  // request, and the preview captures' lines expected (in order of start).
  size_t commandsStart_ = 0;
  size_t commandsAt_ = 0;
  std::vector<std::string> previewLines_;
  unsigned commandsChecked_ = 0;
};

// ---- Predicting the reply -----------------------------------------------------

Bytes Soak::SubframeBlock(unsigned x0, unsigned y0, unsigned w, unsigned h) {
  // What the device's loader gives: the file's bytes up to one frame, the
  // rest 0; nothing when the file is not there.
  Bytes frame;
  bool loaded = false;
  {
    std::ifstream in(FramePath(0), std::ios::binary);
    if (in) {
      loaded = true;
      frame.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      frame.resize(AIS_FRAME_BYTES, 0);
    }
  }
  Bytes block;
  for (unsigned i = 0; i < h; i++) {
    for (unsigned j = 0; j < w; j++) {
      const unsigned x = x0 + j, y = y0 + i;
      uint8_t lo = 0, hi = 0;
      if (loaded && x < AIS_FRAME_W && y < AIS_FRAME_H) {
        lo = frame[(y * AIS_FRAME_W + x) * 2];
        hi = frame[(y * AIS_FRAME_W + x) * 2 + 1];
      }
      block.push_back(lo);
      block.push_back(hi);
    }
  }
  return block;
}

// The reply the device owes `r`, from the model as it stands; the model
// then takes the request's effects. Called after the request was written,
// so that the shadow pipeline runs while the device runs its own.
Expect Soak::Predict(const Request &r) {
  Expect e;
  const uint8_t st = model_.status;
  const uint8_t count = static_cast<uint8_t>(AisPlateCntUB);
  const unsigned n = DataCount(r);
  const Bytes &d = r.data;
  auto reply = [&](const Bytes &data) { e.reply = vlink::EncodePacket(AUX_ADDR_VANTREL, r.src, r.cmd, data); };
  auto unlisted = [&] { reply({0xFF}); };
  const Bytes header{st, count};

  switch (r.cmd) {
    case CMD_GET_VERSION:
      reply({VANTREL_VERSION_MAJOR, VANTREL_VERSION_MINOR, VANTREL_VERSION_BUILD >> 8, VANTREL_VERSION_BUILD & 0xFF});
      break;
    case CMD_GET_MODEL:
    case CMD_GET_MODEL_ALT:
      reply({0x01});
      break;
    case AIS_GETSTATUS:
    case AIS_NOP93:
    case AIS_NOP98:
    case CMD_NOPFB:
    case AIS_CCDGETIMAGEFULL:
      reply(header);
      break;
    case AIS_BOOTSWAP:
      e.commands.push_back("/home/root/bootswap.sh");
      reply(header);
      break;
    case AIS_STARTCAPTURE: {
      if (n < 2) {
        unlisted();
        break;
      }
      model_.status &= static_cast<uint8_t>(~(AIS_STATUS_CAPTURED | AIS_STATUS_PLATEVALID));
      const unsigned idx = r.len > 5 ? d[2] : 0;
      unsigned exposure = d[0] * 256u + d[1];
      exposure = exposure > 1000 ? 1000 : exposure < 22 ? 22 : exposure;
      char line[96];
      if (model_.dbg == 0) {
        snprintf(line, sizeof line, "rm /mnt/loop/image_%04u.bin", idx);
        e.commands.push_back(line);
      }
      snprintf(line, sizeof line, "/home/root/morlith -c 1 -p 1 %s-n %u -e %u", model_.dbg == 0 ? "-w 1 " : "", idx,
               exposure);
      e.commands.push_back(line);
      // A capture counts only once its frame is there: not while the USB
      // host holds the store.
      if (model_.storeLocal) {
        model_.frames.insert(idx);
        model_.status |= AIS_STATUS_CAPTURED;
      }
      reply({});
      e.timeoutMs = 15000;
      break;
    }
    case AIS_GETPLATELIST:
      reply(header);
      if (st & AIS_STATUS_PLATEVALID) {
        const unsigned entries = std::min<unsigned>(AisPlateCntUB, AIS_PLATE_MAX);
        const uint8_t *plate = Stx_PlateBytes();
        e.bulk = true;
        e.block.assign(plate, plate + entries * AIS_PLATE_ENTRY_BYTES);
      }
      break;
    case AIS_PROCESSIMAGE: {
      if (!(st & AIS_STATUS_CAPTURED)) {
        reply(header);
        break;
      }
      // The shadow run: the same parameters, the same frame file.
      unsigned idx = 0;
      AisQaTestB = 0;
      if (r.len == 4) {
        idx = d[0];
      } else if (r.len == 10) {
        uint32_t *params[] = {&AisBoxUT, &AisRadiusUT, &AisR1UT, &AisR2UT, &AisNMinUT, &AisNMaxUT, &AisTMaxUT};
        for (unsigned i = 0; i < 7; i++) *params[i] = d[i];
        AisQaTestB = 1;
      }
      if (FrameOnDisk(idx) != FrameExpected(idx)) {
        Fail("frame " + std::to_string(idx) +
             (FrameOnDisk(idx) ? " is in the store, not expected there" : " is missing from the store"));
        return e;
      }
      const uint32_t result = Quietly([&] { return Ais_Sx(idx); });
      results_[result]++;
      if (result == AIS_RSLT_COMPLETE && AisPlateCntUB != 0) {
        model_.status |= AIS_STATUS_PLATEVALID;
        plateCounts_[AisPlateCntUB]++;
      } else {
        model_.status &= static_cast<uint8_t>(~AIS_STATUS_PLATEVALID);
      }
      model_.status &= static_cast<uint8_t>(~AIS_STATUS_CAPTURED);
      reply({model_.status, static_cast<uint8_t>(AisPlateCntUB)});
      e.timeoutMs = 30000;
      break;
    }
    case AIS_PROCESSIMAGEPRGS:
      // No command ever finds a run in progress.
      reply({st, 0xFF});
      break;
    case AIS_PROCESSIMAGERESULT:
      reply({static_cast<uint8_t>(AisR1ResultUT), static_cast<uint8_t>(AisR2ResultUT)});
      break;
    case AIS_CCDSUBFRAME: {
      if (n < 8) {
        unlisted();
        break;
      }
      const unsigned x = AuxGetLE16(&d[0]), y = AuxGetLE16(&d[2]);
      const unsigned w = std::min<unsigned>(AuxGetLE16(&d[4]), AIS_SUBFRAME_MAX);
      const unsigned h = std::min<unsigned>(AuxGetLE16(&d[6]), AIS_SUBFRAME_MAX);
      if (FrameOnDisk(0) != FrameExpected(0)) {
        Fail(std::string("frame 0 ") +
             (FrameOnDisk(0) ? "is in the store, not expected there" : "is missing from the store"));
        return e;
      }
      reply(header);
      e.bulk = true;
      e.block = SubframeBlock(x, y, w, h);
      e.timeoutMs = 15000;
      break;
    }
    case AIS_SETCENTERREF: {
      if (n < 8) {
        unlisted();
        break;
      }
      const unsigned idx = (r.len == 12 && d[8] < 3) ? d[8] : 0;
      const int32_t x = GetLe32(&d[0]), y = GetLe32(&d[4]);
      if (model_.xcen[idx] == x && model_.ycen[idx] == y) {
        model_.status |= AIS_STATUS_CFGNOTWRITTEN;  // nothing to write
      } else {
        model_.xcen[idx] = x;
        model_.ycen[idx] = y;
      }
      reply(header);
      break;
    }
    case AIS_GETCENTERREF: {
      const unsigned idx = (r.len == 4 && d[0] < 3) ? d[0] : 0;
      Bytes data;
      PutLe32(data, model_.xcen[idx]);
      PutLe32(data, model_.ycen[idx]);
      reply(data);
      break;
    }
    case AIS_RESET:
      model_.status = AIS_STATUS_READY;
      model_.usb = 0;
      model_.live = 0;
      model_.storeLocal = true;
      model_.streams = 0;
      e.commands.push_back(kMountToLocal);
      PreviewStop(e.commands);
      reply({AIS_STATUS_READY, count});
      break;
    case CMD_DBG:
      if (n == 0) {
        reply({static_cast<uint8_t>(model_.dbg != 0)});
      } else {
        model_.dbg = d[0];
        model_.storeLocal = true;  // the house-cleaning ends with the store local
        HouseCleaning(e.commands);
        if (model_.dbg != 0) HouseCleaning(e.commands);
        reply({});
      }
      break;
    case CMD_LIVE:
      if (n == 0) {
        reply({static_cast<uint8_t>(model_.live != 0)});
      } else {
        model_.live = d[0];
        if (model_.usb != 0) {
          model_.usb = 0;
          model_.storeLocal = true;
          e.commands.push_back(kMountToLocal);
        }
        if (model_.live != 0) {
          model_.streams++;
          e.commands.push_back("/home/root/setup_net.sh");
          const unsigned exposure = r.len == 6 ? d[1] * 256u + d[2] : 1000;
          previewLines_.push_back("/home/root/morlith -c 9999 -p 1 -e " + std::to_string(exposure));
        } else {
          model_.streams = 0;
          PreviewStop(e.commands);
        }
        reply({st});
      }
      break;
    case AIS_USB:
      if (n == 0) {
        reply({static_cast<uint8_t>(model_.usb != 0)});
      } else {
        model_.usb = d[0];
        if (model_.live != 0) {
          model_.live = 0;
          model_.streams = 0;
          PreviewStop(e.commands);
        }
        model_.storeLocal = model_.usb == 0;
        e.commands.push_back(model_.usb != 0 ? kMountToHost : kMountToLocal);
        reply({});
      }
      break;
    case CMD_TURBO:
      if (n > 0) {
        model_.baud = d[0] == 1 ? AUX_BAUD_TURBO : AUX_BAUD_NORMAL;
        e.baud = model_.baud;
      }
      reply(header);
      break;
    default:
      unlisted();
      break;
  }
  return e;
}

// ---- Junk --------------------------------------------------------------------

// Writes junk the parser model has vetted, and waits out the device's idle
// time-outs it needs (`timeouts` of them).
bool Soak::SendAndSettle(const Bytes &junk, unsigned timeouts) {
  const std::string console = board_.root() + "/console.log";
  const size_t at = board::FileSize(console);
  const size_t before = board::CountInFile(console, kIdleTimeoutLine, at);
  auto w = board_.Write(junk);
  if (!w) {
    Fail("cannot write junk: " + w.message());
    return false;
  }
  junkBytes_ += junk.size();
  parser_.Feed(junk);
  std::vector<ParserModel::Packet> done = parser_.Run();
  for (unsigned t = 0; t < timeouts; t++) {
    if (!parser_.Waiting()) {
      Fail("parser model: expected to wait for the idle time-out");
      return false;
    }
    if (!board::WaitForCount(console, kIdleTimeoutLine, before + t + 1, at, kIdleTimeoutWaitMs)) {
      Fail("the device did not report its idle time-out after " + vlink::Hex(junk));
      return false;
    }
    timeoutsWaited_++;
    parser_.Timeout();
    std::vector<ParserModel::Packet> more = parser_.Run();
    done.insert(done.end(), more.begin(), more.end());
  }
  if (!done.empty() || !parser_.Idle()) {
    Fail("parser model: junk " + vlink::Hex(junk) + " does not leave the parser hunting");
    return false;
  }
  return true;
}

void Soak::SendJunk() {
  for (int attempt = 0; attempt < 20; attempt++) {
    Bytes junk;
    std::vector<JunkKind> kinds;
    const unsigned pieces = rng_.Range(1, 3);
    for (unsigned i = 0; i < pieces; i++) {
      const unsigned c = rng_.Below(100);
      const JunkKind k = c < 30 ? kNoise : c < 60 ? kForeign : c < 80 ? kBadChecksum : c < 90 ? kOversize : kShortBad;
      Bytes piece = MakeJunkPiece(k);
      junk.insert(junk.end(), piece.begin(), piece.end());
      kinds.push_back(k);
    }
    if (TimeoutsNeeded(parser_, junk, 0) != 0) continue;  // it would stall or be answered
    for (JunkKind k : kinds) junkPieces_[k]++;
    SendAndSettle(junk, 0);
    return;
  }
}

void Soak::SendStall(JunkKind k) {
  for (int attempt = 0; attempt < 50; attempt++) {
    Bytes junk;
    if (rng_.Chance(50)) junk = MakeJunkPiece(kNoise);
    Bytes piece = MakeJunkPiece(k);
    junk.insert(junk.end(), piece.begin(), piece.end());
    if (TimeoutsNeeded(parser_, junk, 1) != 1) continue;
    junkPieces_[k]++;
    if (junk.size() > piece.size()) junkPieces_[kNoise]++;
    SendAndSettle(junk, 1);
    return;
  }
  Fail("no stalling junk could be made");
}

// ---- Exchanges ---------------------------------------------------------------

// Sends the requests (in one write when there are several), then checks
// every reply and bulk packet against the model, byte for byte.
bool Soak::Exchange(const std::vector<Request> &batch, const std::vector<Kind> &kinds) {
  const long long t0 = vlink::NowMs();
  Bytes wire;
  std::string reqText;
  for (const Request &r : batch) {
    Bytes w = Wire(r);
    wire.insert(wire.end(), w.begin(), w.end());
    reqText += (reqText.empty() ? "" : " | ") + vlink::Hex(w);
  }
  std::string kindText;
  for (Kind k : kinds) kindText += (kindText.empty() ? "" : "+") + std::string(kKindTable[k].name);
  Note(kindText + ": " + reqText);

  // The parser model must see exactly these packets in this order.
  parser_.Feed(wire);
  std::vector<ParserModel::Packet> seen = parser_.Run();
  bool asSent = seen.size() == batch.size() && parser_.Idle();
  for (size_t i = 0; asSent && i < batch.size(); i++)
    asSent = seen[i].len == batch[i].len && seen[i].src == batch[i].src && seen[i].cmd == batch[i].cmd &&
             seen[i].data == batch[i].data;
  if (!asSent) {
    Fail("parser model: the request would not be taken as sent");
    return false;
  }

  consoleAt_ = board::FileSize(board_.root() + "/console.log");
  commandsAt_ = board::FileSize(board_.root() + "/commands.log");
  auto w = board_.Write(wire);
  if (!w) {
    Fail("cannot write the request: " + w.message());
    return false;
  }
  sent_ += static_cast<unsigned>(batch.size());

  std::vector<std::string> commands;
  for (size_t i = 0; i < batch.size(); i++) {
    const Request &r = batch[i];
    const uint8_t statusBefore = model_.status;
    Expect e = Predict(r);
    if (failed_) return false;
    commands.insert(commands.end(), e.commands.begin(), e.commands.end());
    if (e.baud != 0 && e.baud != board_.port().baud()) {
      auto s = board_.port().SetBaud(e.baud);
      if (!s) {
        Fail("cannot switch the line speed: " + s.message());
        return false;
      }
    }
    auto got = board_.Read(e.reply.size(), e.timeoutMs);
    if (!got || got.value() != e.reply) {
      char state[64];
      snprintf(state, sizeof state, "model status before %02X, plate count %u", statusBefore, AisPlateCntUB);
      Fail("reply to " + vlink::Hex(Wire(r)) + "\n    expected " + vlink::Hex(e.reply) + "\n    got      " +
           vlink::Hex(got.value()) + (got ? "" : " (" + got.message() + ")") + "\n    " + state);
      return false;
    }
    replies_++;
    if (e.bulk) {
      // The whole bulk packet: its length field (count x 8 for a plate),
      // the data, the start-byte escape and the checksum.
      const Bytes want = vlink::EncodeBulk(e.block);
      auto bulk = board_.Read(want.size(), e.timeoutMs);
      if (!bulk || bulk.value() != want) {
        Fail("bulk packet behind the reply to " + vlink::Hex(Wire(r)) + ": expected " + std::to_string(want.size()) +
             " bytes (" + std::to_string(e.block.size()) + " of data), got " + std::to_string(bulk.value().size()) +
             (bulk ? "" : " (" + bulk.message() + ")") + "\n    expected " + vlink::Hex(want).substr(0, 240) +
             "\n    got      " + vlink::Hex(bulk.value()).substr(0, 240));
        return false;
      }
      if (r.cmd == AIS_GETPLATELIST) platesValid_++;
      bulks_++;
    }
  }
  // Every command the requests ran has returned before their replies.
  std::vector<std::string> ran;
  for (const std::string &line : Lines(board::ReadFileFrom(board_.root() + "/commands.log", commandsAt_)))
    if (line.find(kPreviewMark) == std::string::npos) ran.push_back(line);
  if (ran != commands) {
    std::string want, got;
    for (const std::string &c : commands) want += "\n      " + c;
    for (const std::string &c : ran) got += "\n      " + c;
    Fail("board commands run for " + reqText + "\n    expected:" + (want.empty() ? " none" : want) +
         "\n    ran:" + (got.empty() ? " none" : got));
    return false;
  }
  commandsChecked_ += static_cast<unsigned>(ran.size());
  const long long ms = vlink::NowMs() - t0;
  for (Kind k : kinds) {
    KindStats &s = stats_[k];
    s.count++;
    s.totalMs += ms / static_cast<long long>(kinds.size());
    s.maxMs = std::max(s.maxMs, ms);
  }
  return true;
}

// ---- Watching the board --------------------------------------------------------

board::ProcessSample Soak::Sample() {
  board::ProcessSample s = board::SampleProcess(devicePid_);
  if (s.alive) {
    maxRssKb_ = std::max(maxRssKb_, s.rssKb);
    maxVmKb_ = std::max(maxVmKb_, s.vmKb);
  }
  return s;
}

void Soak::CheckBoard(const char *when) {
  if (failed_) return;
  checks_++;
  const std::string at = std::string(" (") + when + ")";
  if (board::DevicePid(board_.root()) != devicePid_) {
    Fail("the device was restarted or is gone: pid file says " + std::to_string(board::DevicePid(board_.root())) + at);
    return;
  }
  board::ProcessSample s = Sample();
  // Between requests the device runs nothing: every shell command it
  // started has been waited for (preview captures belong to the board).
  for (int tries = 0; s.alive && s.children != 0 && tries < 50; tries++) {
    usleep(10000);
    s = Sample();
  }
  if (!s.alive) {
    Fail("the device process " + std::to_string(devicePid_) + " died" + at);
    return;
  }
  if (s.children != 0 || s.zombies != 0) {
    Fail("the device has " + std::to_string(s.children) + " children (" + std::to_string(s.zombies) +
         " zombies) between requests" + at);
    return;
  }
  // A reply can reach us while the device still closes a GPIO value file
  // after its send: a count that differs once is sampled again, and only a
  // count that stays different is a leak.
  for (int tries = 0; s.alive && first_.fds >= 0 && s.fds != first_.fds && tries < 50; tries++) {
    usleep(10000);
    s = Sample();
  }
  if (s.fds != first_.fds && first_.fds >= 0) {
    Fail("the device holds " + std::to_string(s.fds) + " descriptors, " + std::to_string(first_.fds) +
         " after the warm-up" + at);
    return;
  }
  // Orphans of the board go to the simulator, which must reap them.
  std::vector<pid_t> orphans = board::ChildProcesses(board_.SimPid(), true);
  for (int tries = 0; !orphans.empty() && tries < 100; tries++) {
    usleep(10000);
    orphans = board::ChildProcesses(board_.SimPid(), true);
  }
  if (!orphans.empty()) {
    Fail("zombies under the simulator: " + std::to_string(orphans.size()) + at);
    return;
  }
  // Preview captures run only while the model has some running.
  std::vector<pid_t> streams = board::RecordedProcesses(board_.root(), "morlith");
  for (int tries = 0; model_.streams == 0 && !streams.empty() && tries < 200; tries++) {
    usleep(10000);
    streams = board::RecordedProcesses(board_.root(), "morlith");
  }
  if (static_cast<int>(streams.size()) > model_.streams) {
    Fail(std::to_string(streams.size()) + " capture programs run, " + std::to_string(model_.streams) +
         " preview captures expected" + at);
    return;
  }
  // The configuration file: a whole, valid record with the model's values.
  board::ConfigFile cfg = board::ReadConfigFile(board_.root());
  if (!cfg.ok) {
    Fail("configuration file: " + cfg.why + at);
    return;
  }
  const uint8_t ver[4] = {0xE5, 0x33, 0x01, 0x01};
  if (std::memcmp(cfg.ver, ver, 4) != 0) {
    Fail("configuration file: version stamp " + vlink::Hex(cfg.ver, 4) + at);
    return;
  }
  for (unsigned i = 0; i < 3; i++) {
    if (cfg.xcen[i] != model_.xcen[i] || cfg.ycen[i] != model_.ycen[i]) {
      Fail("configuration file: centre reference " + std::to_string(i) + " is " + std::to_string(cfg.xcen[i]) + ", " +
           std::to_string(cfg.ycen[i]) + "; expected " + std::to_string(model_.xcen[i]) + ", " +
           std::to_string(model_.ycen[i]) + at);
      return;
    }
  }
  if (!configTail_.empty() && !std::equal(configTail_.begin(), configTail_.end(), cfg.bytes.begin() + 32)) {
    Fail("configuration file: bytes 32..63 changed" + at);
    return;
  }
  if (access((board_.root() + "/home/root/vantrel.eep.tmp").c_str(), F_OK) == 0) {
    Fail("configuration file: a temporary file was left beside it" + at);
    return;
  }
  last_ = s;
}

// ---- The run -------------------------------------------------------------------

void Soak::Warmup(const char *what, int rounds) {
  phase_ = what;
  // Every path that allocates or opens something: captures,
  // processing (plain and QA), the plate, a subframe, the store, the modes,
  // the preview, a reset and both line speeds.
  // Pair 2 one up in X and one down in Y, then back: from the defaults two
  // records with the same checksum as the stored one, both to be written.
  const int32_t x2 = model_.xcen[2], y2 = model_.ycen[2];
  Bytes setData;
  PutLe32(setData, static_cast<int32_t>(static_cast<uint32_t>(x2) + 1u));
  PutLe32(setData, static_cast<int32_t>(static_cast<uint32_t>(y2) - 1u));
  setData.push_back(2);
  Bytes backData;
  PutLe32(backData, x2);
  PutLe32(backData, y2);
  backData.push_back(2);
  Bytes sub;
  for (unsigned v : {600u, 400u, 61u, 61u}) PutLe16(sub, v);
  const std::vector<std::pair<Kind, Request>> steps = {
      {kCapture, Make(0x20, AIS_STARTCAPTURE, {0x00, 0x64, 0x00})},
      {kProcess, Make(0x20, AIS_PROCESSIMAGE, {0x00})},
      {kPlate, Make(0x20, AIS_GETPLATELIST)},
      {kSubframe, Make(0x20, AIS_CCDSUBFRAME, sub)},
      {kCapture, Make(0x20, AIS_STARTCAPTURE, {0x00, 0x32})},
      {kProcessQa, Make(0x20, AIS_PROCESSIMAGE, {10, 20, 15, 20, 1, 50, 200})},
      {kResult, Make(0x20, AIS_PROCESSIMAGERESULT)},
      {kPlate, Make(0x20, AIS_GETPLATELIST)},
      {kSetRef, Make(0x20, AIS_SETCENTERREF, setData)},
      {kSetRef, Make(0x20, AIS_SETCENTERREF, backData)},
      {kGetRef, Make(0x20, AIS_GETCENTERREF, {2})},
      {kDbgSet, Make(0x20, CMD_DBG, {0})},
      {kUsbSet, Make(0x20, AIS_USB, {1})},
      {kUsbQuery, Make(0x20, AIS_USB)},
      {kLiveSet, Make(0x20, CMD_LIVE, {1, 0x01, 0xF4})},
      {kLiveQuery, Make(0x20, CMD_LIVE)},
      {kLiveSet, Make(0x20, CMD_LIVE, {0})},
      {kBootswap, Make(0x20, AIS_BOOTSWAP)},
      {kTurbo, Make(0x20, CMD_TURBO, {1})},
      {kVersion, Make(0x20, CMD_GET_VERSION)},
      {kTurbo, Make(0x20, CMD_TURBO, {0})},
      {kReset, Make(0x20, AIS_RESET)},
      {kStatus, Make(0x20, AIS_GETSTATUS)},
  };
  for (int round = 0; round < rounds && !failed_; round++)
    for (const auto &step : steps)
      if (failed_ || !Exchange({step.second}, {step.first})) return;
}

void Soak::MainRun() {
  phase_ = "main run";
  // A few requests are preceded by junk that leaves the parser waiting:
  // each costs an idle time-out of about two seconds.
  const unsigned stalls = std::max(3u, std::min(12u, requests_ / 500));
  const JunkKind order[] = {kTruncated, kForeignStallShort, kForeignStallLong};
  std::map<unsigned, JunkKind> stallAt;  // before request number ...
  for (unsigned s = 0; s < stalls; s++) stallAt[(s + 1) * requests_ / (stalls + 1)] = order[s % 3];

  unsigned done = 0;
  unsigned nextCheck = kCheckEvery;
  while (done < requests_ && !failed_) {
    if (!stallAt.empty() && stallAt.begin()->first <= done) {
      SendStall(stallAt.begin()->second);
      stallAt.erase(stallAt.begin());
    } else if (rng_.Chance(kJunkPercent)) {
      SendJunk();
    }
    if (failed_) break;
    std::vector<Request> batch;
    std::vector<Kind> kinds;
    if (rng_.Chance(kBatchPercent)) {
      const unsigned n = rng_.Range(2, 3);
      while (kinds.size() < n) {
        Kind k = PickKind(rng_);
        if (!kKindTable[k].batchable) continue;
        kinds.push_back(k);
        batch.push_back(Generate(k));
      }
    } else {
      Kind k = PickKind(rng_);
      kinds.push_back(k);
      batch.push_back(Generate(k));
    }
    if (!Exchange(batch, kinds)) break;
    done += static_cast<unsigned>(batch.size());
    if (done >= nextCheck) {
      CheckBoard("main run");
      nextCheck = done + kCheckEvery;
    }
  }
}

void Soak::Run() {
  const long long t0 = vlink::NowMs();
  printf("[ soak ] seed 0x%" PRIx64 " (VANTREL_SOAK_SEED), %u requests (VANTREL_SOAK_REQUESTS)\n", seed_, requests_);
  fflush(stdout);
  devicePid_ = board::DevicePid(board_.root());
  if (devicePid_ <= 0 || !board::ProcessAlive(devicePid_)) {
    Fail("no device process");
    return;
  }
  // The shadow pipeline loads its frames from the board's store.
  setenv("VANTREL_ROOT", board_.root().c_str(), 1);
  Bsp_RootReload();

  // The model starts from the configuration file the device loaded and the
  // frame its start-up captured.
  board::ConfigFile cfg = board::ReadConfigFile(board_.root());
  if (!cfg.ok) {
    Fail("configuration file after start-up: " + cfg.why);
    return;
  }
  for (unsigned i = 0; i < 3; i++) {
    model_.xcen[i] = cfg.xcen[i];
    model_.ycen[i] = cfg.ycen[i];
  }
  configTail_.assign(cfg.bytes.begin() + 32, cfg.bytes.end());
  for (unsigned idx = 0; idx < 256; idx++)
    if (FrameOnDisk(idx)) model_.frames.insert(idx);
  commandsStart_ = board::FileSize(board_.root() + "/commands.log");

  Warmup("warm-up", 2);
  if (failed_) return;
  first_ = Sample();
  // The baseline is what the device holds at rest: the fewest of a few looks.
  for (int i = 0; i < 5 && first_.alive; i++) {
    usleep(20000);
    board::ProcessSample again = Sample();
    if (again.alive && again.fds < first_.fds) first_ = again;
  }
  CheckBoard("after the warm-up");
  if (failed_) return;
  const long long tMain = vlink::NowMs();
  MainRun();
  const long long tMainEnd = vlink::NowMs();
  if (failed_) return;
  Warmup("closing round", 1);
  if (failed_) return;
  CheckBoard("at the end");
  if (failed_) return;
  board::ProcessSample end = last_;

  // Nothing else may come: no reply to any junk, nothing behind a reply.
  Bytes tail = board_.Drain(300, 2000);
  if (!tail.empty()) {
    Fail("bytes after the last reply: " + vlink::Hex(tail));
    return;
  }
  // The closing round ended with a reset: no preview capture may be left.
  if (!board::RecordedProcesses(board_.root(), "morlith").empty()) {
    Fail("capture programs left running after the reset");
    return;
  }
  // Every preview capture that was started, with its exposure: their lines
  // are written in the background, so they are compared as a whole.
  std::vector<std::string> previews;
  for (int tries = 0; tries < 200; tries++) {
    previews.clear();
    for (const std::string &line : Lines(board::ReadFileFrom(board_.root() + "/commands.log", commandsStart_)))
      if (line.find(kPreviewMark) != std::string::npos) previews.push_back(line);
    if (previews.size() >= previewLines_.size()) break;
    usleep(10000);
  }
  std::vector<std::string> wantPreviews = previewLines_;
  std::sort(previews.begin(), previews.end());
  std::sort(wantPreviews.begin(), wantPreviews.end());
  if (previews != wantPreviews) {
    Fail(std::to_string(previews.size()) + " preview captures were started, " + std::to_string(wantPreviews.size()) +
         " (or others) expected");
    return;
  }
  // The console: an idle time-out only where junk asked for one, and none
  // of the lines of a store or a load gone wrong.
  const std::string console = board_.root() + "/console.log";
  const size_t idle = board::CountInFile(console, kIdleTimeoutLine, 0);
  if (idle != timeoutsWaited_) {
    Fail("the console shows " + std::to_string(idle) + " idle time-outs, " + std::to_string(timeoutsWaited_) +
         " were caused");
    return;
  }
  for (const char *bad :
       {"Config file was NOT written", "ERR: EEPROM", "no memory", "Read error:", "not all bytes were read"}) {
    if (board::CountInFile(console, bad, 0) != 0) {
      Fail(std::string("the console shows \"") + bad + "\"");
      return;
    }
  }
  const long long t1 = vlink::NowMs();

  // The report.
  printf(
      "[ soak ] %u requests sent, %u replies and %u bulk packets checked (%u plates), in %.1f s "
      "(main run %.1f s)\n",
      sent_, replies_, bulks_, platesValid_, static_cast<double>(t1 - t0) / 1000.0,
      static_cast<double>(tMainEnd - tMain) / 1000.0);
  unsigned junkTotal = 0;
  std::string junkText;
  for (int k = 0; k < kJunkKinds; k++) {
    junkTotal += junkPieces_[k];
    junkText += std::string(k ? ", " : "") + std::to_string(junkPieces_[k]) + " " + kJunkNames[k];
  }
  printf("[ soak ] junk: %u pieces, %zu bytes (%s); %u idle time-outs waited out\n", junkTotal, junkBytes_,
         junkText.c_str(), timeoutsWaited_);
  printf(
      "[ soak ] device pid %d: VmRSS %ld -> %ld kB (max %ld), VmSize %ld -> %ld kB (max %ld), "
      "descriptors %d -> %d; %u checks of process and configuration file\n",
      static_cast<int>(devicePid_), first_.rssKb, end.rssKb, maxRssKb_, first_.vmKb, end.vmKb, maxVmKb_, first_.fds,
      end.fds, checks_);
  printf("[ soak ] %u board commands checked in order, %zu preview captures\n", commandsChecked_, previewLines_.size());
  std::string res;
  for (const auto &r : results_) res += " " + std::to_string(r.first) + ":" + std::to_string(r.second);
  unsigned runs = 0;
  for (const auto &r : results_) runs += r.second;
  std::string counts;
  for (const auto &c : plateCounts_) counts += " " + std::to_string(c.first) + "x" + std::to_string(c.second);
  printf("[ soak ] %u processing runs, result codes (code:runs)%s; plates (stars x runs)%s\n", runs, res.c_str(),
         counts.c_str());
  printf("[ soak ] %-15s %6s %8s %7s\n", "kind", "count", "mean ms", "max ms");
  for (int k = 0; k < kKinds; k++) {
    const KindStats &s = stats_[k];
    if (s.count == 0) continue;
    printf("[ soak ] %-15s %6u %8.1f %7lld\n", kKindTable[k].name, s.count, double(s.totalMs) / s.count, s.maxMs);
  }
  fflush(stdout);

  if (kMemoryChecked) {
    EXPECT_LT(end.rssKb - first_.rssKb, kRssGrowthKb)
        << "VmRSS grew from " << first_.rssKb << " to " << end.rssKb << " kB";
    EXPECT_LT(end.vmKb - first_.vmKb, kVmGrowthKb) << "VmSize grew from " << first_.vmKb << " to " << end.vmKb << " kB";
  } else {
    printf("[ soak ] memory growth not judged: a sanitizer build keeps freed blocks in quarantine\n");
  }
  EXPECT_EQ(end.fds, first_.fds);
  EXPECT_EQ(end.zombies, 0);
}

void Soak::Note(const std::string &entry) {
  history_.push_back("#" + std::to_string(sent_) + " " + entry);
  if (history_.size() > 8) history_.pop_front();
}

std::string Soak::History() const {
  std::string h;
  for (const std::string &e : history_) h += "    " + e + "\n";
  return h;
}

void Soak::Fail(const std::string &what) {
  if (failed_) return;
  failed_ = true;
  char head[160];
  snprintf(head, sizeof head, "soak seed 0x%" PRIx64 ", %s, after %u requests (line at %u bit/s):\n  ", seed_,
           phase_.c_str(), sent_, board_.port().baud());
  const std::string console = board::ReadFileFrom(board_.root() + "/console.log", consoleAt_);
  ADD_FAILURE() << head << what << "\n  last requests:\n"
                << History() << "  console since the last request:\n"
                << (console.size() > 4000 ? console.substr(0, 4000) + "\n..." : console);
}

// ---- The test ----------------------------------------------------------------------

TEST(Soak, ThousandsOfRequestsAmongJunkOnOneBoard) {
  const uint64_t seed = EnvNumber("VANTREL_SOAK_SEED", kDefaultSeed);
  const unsigned requests = static_cast<unsigned>(EnvNumber("VANTREL_SOAK_REQUESTS", kDefaultRequests));

  board::SimBoard board;
  board::BoardOptions opt;
  // VANTREL_BIN_DIR in the environment runs a copy of the programs (a long
  // run is then safe from rebuilds of this tree); else this build's.
  const char *bin = getenv("VANTREL_BIN_DIR");
  opt.binDir = (bin != nullptr && *bin != '\0') ? bin : VANTREL_BIN_DIR;
  ASSERT_TRUE(board.Start(opt));

  const char *oldRoot = getenv("VANTREL_ROOT");
  const std::string savedRoot = oldRoot != nullptr ? oldRoot : "";
  {
    Soak soak(board, seed, requests);
    soak.Run();
  }
  if (oldRoot != nullptr)
    setenv("VANTREL_ROOT", savedRoot.c_str(), 1);
  else
    unsetenv("VANTREL_ROOT");
  Bsp_RootReload();

  if (HasFailure()) board.Keep();
  EXPECT_TRUE(board.Stop()) << "vantrel-sim did not stop cleanly:\n" << board.SimLog();
}

}  // namespace
}  // namespace soak
