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
#include "board_sim.h"
#include "board_soak.h"
#include "console.h"
#include "link/frame.h"
#include "link/port.h"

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

// ---- Random numbers --------------------------------------------------------
// Our own generator (splitmix64): a seed means the same run everywhere.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(Next() % n); }
  uint32_t Range(uint32_t lo, uint32_t hi) { return lo + Below(hi - lo + 1); }
  bool Chance(unsigned percent) { return Below(100) < percent; }
  uint8_t Byte() { return static_cast<uint8_t>(Next()); }
  uint8_t ByteNot(uint8_t avoid) {
    for (;;) {
      uint8_t b = Byte();
      if (b != avoid) return b;
    }
  }
  Bytes Fill(size_t n) {
    Bytes b(n);
    for (uint8_t &x : b) x = Byte();
    return b;
  }

 private:
  uint64_t s_;
};

uint64_t EnvNumber(const char *name, uint64_t fallback) {
  const char *v = getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char *end = nullptr;
  unsigned long long n = strtoull(v, &end, 0);
  return (end != nullptr && *end == '\0') ? n : fallback;
}

void PutLe16(Bytes &b, unsigned v) {
  uint8_t f[2];
  AuxPutLE16(f, static_cast<uint16_t>(v));
  b.insert(b.end(), f, f + 2);
}

void PutLe32(Bytes &b, int32_t v) {
  uint8_t f[4];
  AuxPutLE32s(f, v);
  b.insert(b.end(), f, f + 4);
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

// ---- Requests ----------------------------------------------------------------

// A request to the device. `len` is the length byte as sent: 3 + data count,
// or below 3 in the short-length form (no data; the device takes it as 3).
struct Request {
  uint8_t len = 3;
  uint8_t src = 0x20;
  uint8_t cmd = 0;
  Bytes data;
};

Request Make(uint8_t src, uint8_t cmd, Bytes data = {}) {
  Request r;
  r.len = static_cast<uint8_t>(3 + data.size());
  r.src = src;
  r.cmd = cmd;
  r.data = std::move(data);
  return r;
}

unsigned DataCount(const Request &r) { return r.len > 3 ? r.len - 3u : 0u; }

Bytes Wire(const Request &r) {
  Bytes w;
  w.reserve(r.data.size() + 6);
  for (uint8_t b : {AUX_SOM, r.len, r.src, AUX_ADDR_VANTREL, r.cmd}) w.push_back(b);
  for (uint8_t b : r.data) w.push_back(b);
  w.push_back(vlink::Checksum(w.data() + 1, w.size() - 1));
  return w;
}

enum Kind {
  kVersion,
  kModel,
  kModelAlt,
  kStatus,
  kNop,
  kImageFull,
  kUnlisted,
  kShortLen,
  kCapture,
  kCaptureShort,
  kProcess,
  kProcessQa,
  kPlate,
  kProgress,
  kResult,
  kSubframe,
  kSubframeShort,
  kSetRef,
  kSetRefSame,
  kSetRefShort,
  kGetRef,
  kDbgQuery,
  kDbgSet,
  kUsbQuery,
  kUsbSet,
  kLiveQuery,
  kLiveSet,
  kReset,
  kBootswap,
  kTurbo,
  kKinds
};

const char *const kKindNames[kKinds] = {"version",    "model",          "model-alt", "status",      "no-op",
                                        "image-full", "unlisted",       "short-len", "capture",     "capture-short",
                                        "process",    "process-qa",     "plate",     "progress",    "result",
                                        "subframe",   "subframe-short", "setref",    "setref-same", "setref-short",
                                        "getref",     "debug-query",    "debug-set", "usb-query",   "usb-set",
                                        "live-query", "live-set",       "reset",     "bootswap",    "turbo"};

// Relative weights of the main run's mix. The cheap requests
// dominate; captures, processing runs and bulk replies cost 0.1 to 0.3 s.
const unsigned kWeights[kKinds] = {
    /*version*/ 50,       /*model*/ 30,     /*model-alt*/ 25,   /*status*/ 80,       /*no-op*/ 45,
    /*image-full*/ 15,
    /*unlisted*/ 45,      /*short-len*/ 20, /*capture*/ 22,     /*capture-short*/ 8, /*process*/ 26,
    /*process-qa*/ 14,    /*plate*/ 20,     /*progress*/ 20,    /*result*/ 25,       /*subframe*/ 11,
    /*subframe-short*/ 8, /*setref*/ 55,    /*setref-same*/ 15, /*setref-short*/ 8,  /*getref*/ 60,
    /*debug-query*/ 20,   /*debug-set*/ 12, /*usb-query*/ 20,   /*usb-set*/ 12,      /*live-query*/ 20,
    /*live-set*/ 12,      /*reset*/ 12,     /*bootswap*/ 10,    /*turbo*/ 12};

// Kinds that may share one write with others: their replies are short and
// none of them needs the pipeline or changes the line speed.
bool Batchable(Kind k) {
  switch (k) {
    case kVersion:
    case kModel:
    case kModelAlt:
    case kStatus:
    case kNop:
    case kImageFull:
    case kUnlisted:
    case kProgress:
    case kResult:
    case kGetRef:
    case kSetRef:
    case kSetRefSame:
    case kDbgQuery:
    case kUsbQuery:
    case kLiveQuery:
      return true;
    default:
      return false;
  }
}

const std::set<uint8_t> &ListedCommands() {
  static const std::set<uint8_t> listed = {CMD_GET_MODEL,
                                           AIS_SETCENTERREF,
                                           AIS_GETCENTERREF,
                                           AIS_STARTCAPTURE,
                                           AIS_GETSTATUS,
                                           AIS_GETPLATELIST,
                                           AIS_NOP93,
                                           AIS_PROCESSIMAGE,
                                           AIS_PROCESSIMAGEPRGS,
                                           AIS_PROCESSIMAGERESULT,
                                           AIS_CCDSUBFRAME,
                                           AIS_NOP98,
                                           AIS_CCDGETIMAGEFULL,
                                           AIS_BOOTSWAP,
                                           AIS_RESET,
                                           CMD_DBG,
                                           CMD_LIVE,
                                           AIS_USB,
                                           CMD_TURBO,
                                           CMD_GET_MODEL_ALT,
                                           CMD_NOPFB,
                                           CMD_GET_VERSION};
  return listed;
}

// ---- The device's packet parser, as a model ----------------------------------
// Fed with what the line carries, it tells which packets the device will
// answer and whether it is left waiting for bytes that will never come
// (then only its idle time-out brings it back to hunting).
class ParserModel {
 public:
  struct Packet {
    uint8_t len, src, cmd;
    Bytes data;
  };

  void Feed(const Bytes &b) { q_.insert(q_.end(), b.begin(), b.end()); }

  // Steps until no step can make progress; returns the packets completed.
  std::vector<Packet> Run() {
    std::vector<Packet> done;
    for (;;) {
      const size_t held = std::min<size_t>(q_.size(), 128);  // the receive ring
      bool moved = true;
      switch (state_) {
        case 0:
          if (held >= 1) {
            if (Take() == AUX_SOM) state_ = 1;
          } else {
            moved = false;
          }
          break;
        case 1:
          if (held >= 4) {
            len_ = Take();
            src_ = Take();
            dst_ = Take();
            cmd_ = Take();
            if (dst_ != AUX_ADDR_VANTREL) {
              state_ = 5;
            } else if (len_ > AUX_LEN_MAX) {
              discard_ = len_ - 3u + 1u;
              state_ = 6;
            } else {
              sum_ = static_cast<uint8_t>(len_ + src_ + dst_ + cmd_);
              data_.clear();
              state_ = len_ > 3 ? 2 : 3;
            }
          } else {
            moved = false;
          }
          break;
        case 2:
          if (held >= len_ - 3u) {
            for (unsigned i = 0; i < len_ - 3u; i++) {
              data_.push_back(Take());
              sum_ = static_cast<uint8_t>(sum_ + data_.back());
            }
            state_ = 3;
          } else {
            moved = false;
          }
          break;
        case 3:
          if (held >= 1) {
            sum_ = static_cast<uint8_t>(sum_ + Take());
            if (sum_ == 0) done.push_back(Packet{len_, src_, cmd_, data_});
            state_ = 0;  // answered (or dropped): back to hunting
          } else {
            moved = false;
          }
          break;
        case 5: {
          const uint32_t n = static_cast<uint32_t>(len_) - 2u;
          if (held >= n) {
            for (uint32_t i = 0; i < n; i++) Take();
            state_ = 0;
          } else {
            moved = false;
          }
          break;
        }
        case 6: {
          const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(held), discard_);
          for (uint32_t i = 0; i < n; i++) Take();
          discard_ -= n;
          if (discard_ == 0) state_ = 0;
          moved = n > 0 || discard_ == 0;
          break;
        }
      }
      if (!moved) return done;
    }
  }

  bool Waiting() const { return state_ != 0; }
  bool Idle() const { return state_ == 0 && q_.empty(); }
  // The device's idle time-out: back to hunting, unread bytes stay.
  void Timeout() { state_ = 0; }

 private:
  uint8_t Take() {
    uint8_t b = q_.front();
    q_.pop_front();
    return b;
  }

  std::deque<uint8_t> q_;
  int state_ = 0;
  uint8_t len_ = 0, src_ = 0, dst_ = 0, cmd_ = 0, sum_ = 0;
  uint32_t discard_ = 0;
  Bytes data_;
};

// ---- Junk ----------------------------------------------------------------------

enum JunkKind {
  kNoise,
  kForeign,
  kBadChecksum,
  kOversize,
  kShortBad,
  // These leave the parser waiting until the device's idle time-out.
  kTruncated,
  kForeignStallShort,
  kForeignStallLong,
  kJunkKinds
};
const char *const kJunkNames[kJunkKinds] = {"noise",
                                            "foreign packet",
                                            "bad checksum",
                                            "oversize packet",
                                            "short-len bad checksum",
                                            "truncated packet",
                                            "foreign packet of len 0/1",
                                            "foreign packet of len >= 131"};

// ---- What the device holds, as far as replies show it ------------------------

struct Model {
  uint8_t status = AIS_STATUS_READY;
  uint32_t dbg = 0, usb = 0, live = 0;
  unsigned baud = AUX_BAUD_NORMAL;
  int32_t xcen[3] = {0, 0, 0};
  int32_t ycen[3] = {0, 0, 0};
  bool storeLocal = true;     // the image store is the device's (not the USB host's)
  std::set<unsigned> frames;  // frame indices the store holds
  int streams = 0;            // live-preview captures started since the last stop
};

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
  Request Generate(Kind k);
  Kind PickKind();
  void SendJunk();
  void SendStall(JunkKind k);
  Bytes MakeJunkPiece(JunkKind k);
  bool SendAndSettle(const Bytes &junk, unsigned timeouts);
  void CheckBoard(const char *when);
  board::ProcessSample Sample();

  // --- helpers ---
  uint8_t Src() { return rng_.Chance(70) ? 0x20 : rng_.Byte(); }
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
      reply({0x01, 0x02, 0x34, 0x1F});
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

// ---- Generating requests -----------------------------------------------------

Kind Soak::PickKind() {
  unsigned total = 0;
  for (unsigned w : kWeights) total += w;
  unsigned pick = rng_.Below(total);
  for (int k = 0; k < kKinds; k++) {
    if (pick < kWeights[k]) return static_cast<Kind>(k);
    pick -= kWeights[k];
  }
  return kStatus;
}

Request Soak::Generate(Kind k) {
  const uint8_t src = Src();
  auto extra = [&](unsigned most) { return rng_.Fill(rng_.Below(most + 1)); };
  auto pickIndex = [&]() -> unsigned {
    if (rng_.Chance(75)) return 0;
    return rng_.Chance(85) ? rng_.Range(1, 3) : rng_.Range(4, 7);
  };
  switch (k) {
    case kVersion:
      return Make(src, CMD_GET_VERSION, extra(3));
    case kModel:
      return Make(src, CMD_GET_MODEL, extra(2));
    case kModelAlt:
      return Make(src, CMD_GET_MODEL_ALT, extra(2));
    case kStatus:
      return Make(src, AIS_GETSTATUS, extra(rng_.Chance(80) ? 0 : 10));
    case kNop: {
      const uint8_t cmds[] = {AIS_NOP93, AIS_NOP98, CMD_NOPFB};
      return Make(src, cmds[rng_.Below(3)], extra(4));
    }
    case kImageFull:
      return Make(src, AIS_CCDGETIMAGEFULL, extra(2));
    case kUnlisted: {
      uint8_t cmd;
      do cmd = rng_.Byte();
      while (ListedCommands().count(cmd));
      return Make(src, cmd, extra(4));
    }
    case kShortLen: {
      // A length byte below 3: the device takes the packet as one without
      // data, whatever its command.
      std::vector<uint8_t> cmds(ListedCommands().begin(), ListedCommands().end());
      cmds.push_back(0x00);
      cmds.push_back(0xFA);
      Request r;
      r.len = static_cast<uint8_t>(rng_.Below(3));
      r.src = src;
      r.cmd = cmds[rng_.Below(static_cast<uint32_t>(cmds.size()))];
      return r;
    }
    case kCapture: {
      unsigned exposure;
      const unsigned c = rng_.Below(100);
      if (c < 50)
        exposure = rng_.Range(0, 250);
      else if (c < 65)
        exposure = rng_.Range(0, 21);
      else if (c < 85)
        exposure = rng_.Range(22, 1000);
      else
        exposure = rng_.Range(1001, 65535);
      Bytes data{static_cast<uint8_t>(exposure >> 8), static_cast<uint8_t>(exposure)};
      if (rng_.Chance(70)) {
        data.push_back(static_cast<uint8_t>(pickIndex()));
        if (rng_.Chance(10)) {
          Bytes more = extra(3);
          data.insert(data.end(), more.begin(), more.end());
        }
      }
      return Make(src, AIS_STARTCAPTURE, data);
    }
    case kCaptureShort:
      return Make(src, AIS_STARTCAPTURE, extra(1));
    case kProcess: {
      const unsigned c = rng_.Below(100);
      if (c < 80) return Make(src, AIS_PROCESSIMAGE, {static_cast<uint8_t>(pickIndex())});
      // Any length but one or seven data bytes: a plain run on frame 0.
      static const unsigned lengths[] = {0, 2, 3, 5, 6, 8, 9};
      return Make(src, AIS_PROCESSIMAGE, rng_.Fill(lengths[rng_.Below(7)]));
    }
    case kProcessQa: {
      Bytes p(7);
      p[0] = static_cast<uint8_t>(rng_.Chance(80) ? rng_.Range(2, 40) : rng_.Byte());  // box
      p[1] = static_cast<uint8_t>(rng_.Range(0, 60));                                  // radius
      for (unsigned i = 2; i < 7; i++) p[i] = rng_.Byte();
      return Make(src, AIS_PROCESSIMAGE, p);
    }
    case kPlate:
      return Make(src, AIS_GETPLATELIST, extra(2));
    case kProgress:
      return Make(src, AIS_PROCESSIMAGEPRGS, extra(2));
    case kResult:
      return Make(src, AIS_PROCESSIMAGERESULT, extra(2));
    case kSubframe: {
      auto coord = [&](unsigned size) -> unsigned {
        const unsigned c = rng_.Below(100);
        if (c < 60) return rng_.Below(size);
        if (c < 85) return rng_.Range(size - 61, size + 60);  // across the edge
        return rng_.Range(size, 65535);                       // wholly outside
      };
      auto extent = [&]() -> unsigned {
        const unsigned c = rng_.Below(100);
        if (c < 10) return 0;
        if (c < 30) return rng_.Range(1, 8);
        if (c < 75) return rng_.Range(9, 61);
        if (c < 90) return rng_.Range(62, 300);
        return 65535;
      };
      Bytes data;
      PutLe16(data, coord(AIS_FRAME_W));
      PutLe16(data, coord(AIS_FRAME_H));
      PutLe16(data, extent());
      PutLe16(data, extent());
      if (rng_.Chance(10)) {
        Bytes more = extra(2);
        data.insert(data.end(), more.begin(), more.end());
      }
      return Make(src, AIS_CCDSUBFRAME, data);
    }
    case kSubframeShort:
      return Make(src, AIS_CCDSUBFRAME, extra(7));
    case kSetRef:
    case kSetRefSame: {
      const unsigned form = rng_.Below(10);  // 0-3: 8 bytes, 4-8: 9 bytes, 9: 10 bytes
      uint8_t idxByte = 0;
      if (form >= 4 && form <= 8) idxByte = static_cast<uint8_t>(rng_.Chance(70) ? rng_.Below(3) : rng_.Range(3, 255));
      const unsigned idx = (form >= 4 && form <= 8 && idxByte < 3) ? idxByte : 0;
      int32_t x, y;
      if (k == kSetRefSame) {
        x = model_.xcen[idx];
        y = model_.ycen[idx];
      } else {
        auto value = [&](int32_t centre) -> int32_t {
          const unsigned c = rng_.Below(100);
          if (c < 50) return centre + static_cast<int32_t>(rng_.Range(0, 4000)) - 2000;
          if (c < 80) return static_cast<int32_t>(static_cast<uint32_t>(rng_.Next()));
          const int32_t edges[] = {INT32_MIN, INT32_MAX, -1, 0, 1};
          return edges[rng_.Below(5)];
        };
        x = value(640);
        y = value(480);
      }
      Bytes data;
      PutLe32(data, x);
      PutLe32(data, y);
      if (form >= 4) data.push_back(idxByte);
      if (form == 9) data.push_back(rng_.Byte());
      return Make(src, AIS_SETCENTERREF, data);
    }
    case kSetRefShort:
      return Make(src, AIS_SETCENTERREF, extra(7));
    case kGetRef: {
      const unsigned c = rng_.Below(100);
      if (c < 20) return Make(src, AIS_GETCENTERREF);
      if (c < 85) {
        const uint32_t idx = rng_.Chance(85) ? rng_.Below(3) : rng_.Range(3, 255);
        return Make(src, AIS_GETCENTERREF, {static_cast<uint8_t>(idx)});
      }
      return Make(src, AIS_GETCENTERREF, rng_.Fill(rng_.Range(2, 9)));
    }
    case kDbgQuery:
      return Make(src, CMD_DBG);
    case kUsbQuery:
      return Make(src, AIS_USB);
    case kLiveQuery:
      return Make(src, CMD_LIVE);
    case kDbgSet:
    case kUsbSet: {
      const unsigned c = rng_.Below(100);
      Bytes data{static_cast<uint8_t>(c < 45 ? 0 : c < 85 ? 1 : rng_.Range(2, 255))};
      Bytes more = extra(rng_.Chance(80) ? 0 : 2);
      data.insert(data.end(), more.begin(), more.end());
      return Make(src, k == kDbgSet ? CMD_DBG : AIS_USB, data);
    }
    case kLiveSet: {
      // At most two preview captures at once, so the board stays light.
      uint8_t on = static_cast<uint8_t>(rng_.Chance(50) ? 0 : rng_.Chance(80) ? 1 : rng_.Range(2, 255));
      if (model_.streams >= 2) on = 0;
      const unsigned form = rng_.Below(10);
      if (form < 6) return Make(src, CMD_LIVE, {on});
      if (form < 9) {
        const unsigned exposure = rng_.Range(100, 3000);
        return Make(src, CMD_LIVE, {on, static_cast<uint8_t>(exposure >> 8), static_cast<uint8_t>(exposure)});
      }
      return Make(src, CMD_LIVE, {on, rng_.Byte()});  // two bytes: exposure 1000
    }
    case kReset:
      return Make(src, AIS_RESET, extra(2));
    case kBootswap:
      return Make(src, AIS_BOOTSWAP, extra(2));
    case kTurbo: {
      const unsigned c = rng_.Below(100);
      if (c < 10) return Make(src, CMD_TURBO);  // no speed named: no change
      if (c < 55) return Make(src, CMD_TURBO, {0x01});
      return Make(src, CMD_TURBO, {static_cast<uint8_t>(rng_.Chance(50) ? 0 : rng_.Range(2, 255))});
    }
    case kKinds:
      break;
  }
  return Make(src, AIS_GETSTATUS);
}

// ---- Junk --------------------------------------------------------------------

Bytes Soak::MakeJunkPiece(JunkKind k) {
  Bytes b;
  switch (k) {
    case kNoise: {
      // Mostly bytes the parser discards while hunting; now and then raw
      // bytes that may hold a start byte (the parser model vets them).
      const unsigned n = rng_.Range(1, 4);
      const bool raw = rng_.Chance(20);
      for (unsigned i = 0; i < n; i++) b.push_back(raw ? rng_.Byte() : rng_.ByteNot(AUX_SOM));
      break;
    }
    case kForeign: {
      const unsigned c = rng_.Below(100);
      const unsigned len = c < 30 ? rng_.Range(2, 4) : c < 80 ? rng_.Range(5, 20) : rng_.Range(21, 130);
      const uint8_t dst = rng_.ByteNot(AUX_ADDR_VANTREL);
      b = {AUX_SOM, static_cast<uint8_t>(len), rng_.Byte(), dst, rng_.Byte()};
      if (len > 3) {
        Bytes data = rng_.Fill(len - 3);
        b.insert(b.end(), data.begin(), data.end());
      }
      b.push_back(vlink::Checksum(b.data() + 1, b.size() - 1));
      break;
    }
    case kBadChecksum: {
      Request r = Make(rng_.Byte(), rng_.Byte(), rng_.Fill(rng_.Range(0, AUX_DATA_MAX)));
      b = Wire(r);
      b.back() = static_cast<uint8_t>(b.back() + rng_.Range(1, 255));
      break;
    }
    case kOversize: {
      // More data than the device's record holds: taken whole and dropped,
      // even with a good checksum.
      const unsigned len = rng_.Chance(80) ? rng_.Range(AUX_LEN_MAX + 1, 40) : rng_.Range(41, 255);
      b = {AUX_SOM, static_cast<uint8_t>(len), rng_.Byte(), AUX_ADDR_VANTREL, rng_.Byte()};
      Bytes data = rng_.Fill(len - 3);
      b.insert(b.end(), data.begin(), data.end());
      b.push_back(vlink::Checksum(b.data() + 1, b.size() - 1));
      break;
    }
    case kShortBad: {
      Request r;
      r.len = static_cast<uint8_t>(rng_.Below(3));
      r.src = rng_.Byte();
      r.cmd = rng_.Byte();
      b = Wire(r);
      b.back() = static_cast<uint8_t>(b.back() + rng_.Range(1, 255));
      break;
    }
    case kTruncated: {
      // A request that stops part-way, anywhere after its start byte.
      Request r = Generate(static_cast<Kind>(rng_.Chance(50) ? kStatus : kSetRef));
      Bytes w = Wire(r);
      w.resize(rng_.Range(1, static_cast<uint32_t>(w.size() - 1)));
      b = w;
      break;
    }
    case kForeignStallShort:
    case kForeignStallLong: {
      // A packet for another device whose length the parser cannot skip:
      // 0 or 1 (the count of bytes to skip wraps) or 131 and more (more than
      // the receive ring holds).
      const uint8_t len = static_cast<uint8_t>(k == kForeignStallShort ? rng_.Below(2) : rng_.Range(131, 255));
      b = {AUX_SOM, len, rng_.Byte(), rng_.ByteNot(AUX_ADDR_VANTREL), rng_.Byte()};
      const unsigned tail = rng_.Range(0, 6);
      for (unsigned i = 0; i < tail; i++) b.push_back(rng_.ByteNot(AUX_SOM));
      break;
    }
    case kJunkKinds:
      break;
  }
  return b;
}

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

// Simulates junk on a copy of the parser model: how many idle time-outs it
// needs, or -1 when the device would answer something in it.
int TimeoutsNeeded(const ParserModel &from, const Bytes &junk, int most) {
  ParserModel p = from;
  p.Feed(junk);
  int timeouts = 0;
  for (;;) {
    if (!p.Run().empty()) return -1;
    if (p.Idle()) return timeouts;
    if (!p.Waiting() || timeouts == most) return -1;
    p.Timeout();
    timeouts++;
  }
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
  for (Kind k : kinds) kindText += (kindText.empty() ? "" : "+") + std::string(kKindNames[k]);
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
        Kind k = PickKind();
        if (!Batchable(k)) continue;
        kinds.push_back(k);
        batch.push_back(Generate(k));
      }
    } else {
      Kind k = PickKind();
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
    printf("[ soak ] %-15s %6u %8.1f %7lld\n", kKindNames[k], s.count, double(s.totalMs) / s.count, s.maxMs);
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
