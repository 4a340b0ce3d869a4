// fuzz_rx.cpp - fuzz target of the receive path: bytes from the serial port
// into the receive ring, the packet parser, and the monitor's answer to every
// command, with each reply checked on the wire.
//
// The port is a socket pair: the device end sits in BspUartFdSL, so
// Bsp_UartRead and Bsp_UartWrite work as on a real line. Waits are taken out
// at link time (usleep and the serial layer's select are wrapped, see
// CMakeLists.txt): the monitor's 1 ms steps, the 10 ms and 250 ms pauses after
// a send and the 1 ms read waits would otherwise make every input take
// milliseconds.
//
// Input: byte 0 selects the mode, the rest is the line's content.
//   bit 0     0: the rest goes on the line as it is (raw)
//             1: the rest is a list of packet descriptions that are framed
//                with correct checksums (so the dispatch is reached at once):
//                  ctl  bits 0-3 data count (11-15 make an oversize packet)
//                       bit 4 another device's address (next byte is dst)
//                       bit 5 a wrong checksum
//                       bit 6 one noise byte in front
//                       bit 7 the length byte as given (next byte), not 3 + n
//                  src, cmd, then the data bytes
//   bits 1-3  how many bytes reach the port at a time: 1 2 3 4 7 16 64 all
//   bit 4     a packet still incomplete when the line falls silent is left to
//             the monitor's own receive cycle, which must end it with its
//             idle time-out (otherwise the harness drops it)
//   bit 5     the next byte n and n bytes after it are the start of frame 0,
//             the source of subframes (so that any bytes, a 0x3B in front of
//             any other included, can reach the escape of a bulk packet);
//             otherwise frame 0 holds four rows of a fixed pattern
//
// Shell commands (capture, boot switch, reset, debug, live preview, USB,
// house cleaning) go to the in-process stand-in shell of fuzz_board.h, which
// checks that every path in them lies under the board's root. A processing
// run that would find its frame (the whole pipeline on a full frame, far too
// slow to repeat thousands of times a second) is dropped before the
// dispatch; one on a missing frame (result 9) is answered. The stand-in
// capture program writes nothing.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Bsp/bsp.h"
#include "ais.h"
#include "aisstx.h"
#include "aux1.h"
#include "auxdefs.h"
#include "auxuart.h"
#include "auxwire.h"
#include "eeprom.h"
#include "fuzz_board.h"
#include "link/frame.h"

// --- Link-time seams: no waiting -------------------------------------------------

extern "C" int __real_select(int n, fd_set *r, fd_set *w, fd_set *e, timeval *tv);

// Sleeping is skipped: the monitor's pacing is not what is being fuzzed.
extern "C" int __wrap_usleep(useconds_t) { return 0; }

// A wait with a limit looks once and returns: data is either there already
// or will not come, since the harness writes before it steps the device.
// The time left is reported as the whole limit when something is ready (as
// when it was ready at once) and as 0 when nothing is. Waits without a limit
// (writes) are left as they are.
extern "C" int __wrap_select(int n, fd_set *r, fd_set *w, fd_set *e, timeval *tv) {
  if (tv == nullptr) return __real_select(n, r, w, e, tv);
  timeval asked = *tv;
  timeval none{0, 0};
  int rc = __real_select(n, r, w, e, &none);
  *tv = (rc > 0) ? asked : none;
  return rc;
}

namespace {

using vfuzz::Fail;

int devFd = -1;   // the device's end, in BspUartFdSL
int peerFd = -1;  // the requester's end

void OpenLine() {
  if (peerFd >= 0) close(peerFd);
  if (devFd >= 0 && devFd == BspUartFdSL) close(devFd);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) Fail("socketpair", errno);
  devFd = sv[0];
  peerFd = sv[1];
  fcntl(peerFd, F_SETFL, fcntl(peerFd, F_GETFL) | O_NONBLOCK);
  int big = 1 << 20;
  setsockopt(peerFd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(devFd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
}

// Bytes written by the harness and not yet read by the device.
int LinePending() {
  int n = 0;
  if (devFd < 0 || ioctl(devFd, FIONREAD, &n) != 0) return 0;
  return n;
}

std::vector<uint8_t> DrainReplies() {
  std::vector<uint8_t> got;
  uint8_t buf[8192];
  for (;;) {
    ssize_t n = read(peerFd, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

void DrainLine() {
  // Whatever the device has not read yet of the last input.
  uint8_t buf[4096];
  int flags = fcntl(devFd, F_GETFL);
  fcntl(devFd, F_SETFL, flags | O_NONBLOCK);
  while (read(devFd, buf, sizeof buf) > 0) {
  }
  fcntl(devFd, F_SETFL, flags);
  DrainReplies();
}

// The ring's own invariants, checked after every step.
void CheckRing(const AuxRing &r, const char *name) {
  if (r.rd >= AUX_RING_SIZE || r.wr >= AUX_RING_SIZE) Fail(name, r.rd, r.wr);
  if (r.full && r.rd != r.wr) Fail("full ring with rd != wr", r.rd, r.wr);
  if (!r.pending && r.full) Fail("full ring not pending");
  if (!r.pending && AuxRing_Count(r) != 0) Fail("ring holds bytes but is not pending", AuxRing_Count(r));
}

// Checks the bytes the device sent in answer to one request: one normal
// packet (source 0xB4, to the requester, the command echoed, a correct
// checksum, the length the monitor set), then the bulk packet when one was
// attached, decoded through the start-byte escape and compared with the
// block it announced.
void CheckReply(const std::vector<uint8_t> &w, uint8_t src, uint8_t cmd) {
  if (w.size() < 6) Fail("reply too short", static_cast<long>(w.size()));
  if (w[0] != AUX_SOM) Fail("reply does not start with 0x3B", w[0]);
  unsigned len = w[1];
  if (len < 3 || len > AUX_LEN_MAX) Fail("reply length out of range", len);
  if (len != AuxOut.len) Fail("reply length differs from AuxOut.len", len, AuxOut.len);
  size_t total = len + 3;
  if (w.size() < total) Fail("reply cut short", static_cast<long>(w.size()), static_cast<long>(total));
  if (w[2] != AUX_ADDR_VANTREL) Fail("reply source", w[2]);
  if (w[3] != src) Fail("reply destination", w[3], src);
  if (w[4] != cmd) Fail("reply command", w[4], cmd);
  uint8_t sum = 0;
  for (size_t i = 1; i < total; i++) sum = static_cast<uint8_t>(sum + w[i]);
  if (sum != 0) Fail("reply checksum", sum);

  if (AuxOutEx.data == nullptr) {
    if (w.size() != total) Fail("bytes after a reply without a bulk packet", static_cast<long>(w.size()));
    return;
  }
  if (w.size() < total + 1 || w[total] != AUX_SOM_EX) Fail("bulk packet missing");
  // The requester's own decoder: escape, length and checksum as a host reads them.
  size_t used = 0;
  vlink::Bytes block;
  std::string why;
  vlink::Scan got = vlink::ScanBulk(w.data() + total, w.size() - total, used, block, why);
  if (got != vlink::Scan::Packet) {
    fprintf(stderr, "\n*** bulk packet: %s\n", why.c_str());
    Fail("bulk packet does not decode", static_cast<long>(got));
  }
  if (used != w.size() - total) Fail("bytes after the bulk packet", static_cast<long>(w.size() - total - used));
  const uint32_t blen = static_cast<uint32_t>(block.size());
  if (blen != AuxOutEx.len) Fail("bulk length differs from the descriptor", blen, AuxOutEx.len);
  if (blen != 0 && memcmp(block.data(), AuxOutEx.data, blen) != 0) Fail("bulk data differs from the block");
  if (cmd == AIS_CCDSUBFRAME) {
    uint32_t wpx = AisSubWvUW < AIS_SUBFRAME_MAX ? AisSubWvUW : AIS_SUBFRAME_MAX;
    uint32_t hpx = AisSubHvUW < AIS_SUBFRAME_MAX ? AisSubHvUW : AIS_SUBFRAME_MAX;
    if (blen != wpx * hpx * 2) Fail("subframe block size", blen, wpx * hpx * 2);
  }
  if (cmd == AIS_GETPLATELIST && blen > AIS_PLATE_MAX * AIS_PLATE_ENTRY_BYTES) Fail("plate block too long", blen);
}

// A processing run that would find its frame: the whole pipeline on a full
// frame, far too slow to repeat thousands of times a second. Such requests
// are dropped; runs on a missing frame (result 9) are answered.
bool RunsPipeline() {
  if (AuxIn.cmd != AIS_PROCESSIMAGE || (AuxAisStatusUB & AIS_STATUS_CAPTURED) == 0) return false;
  unsigned index = (AuxIn.len == 4) ? AuxIn.data[0] : 0;
  struct stat st;
  return stat(vfuzz::BoardPath(AisFrameSysPath(index).substr(1)).c_str(), &st) == 0;
}

// A small frame file for the subframe command: a few rows, the rest of the
// frame reads 0. The input may give the file's bytes instead.
void PutSubframeSource(const uint8_t *given, size_t n) {
  if (given != nullptr) {
    vfuzz::WriteFile(AisFrameSysPath(0).substr(1), given, n);
    return;
  }
  static std::vector<uint8_t> rows;
  if (rows.empty()) {
    for (unsigned y = 0; y < 4; y++)
      for (unsigned x = 0; x < AIS_FRAME_W; x++) {
        unsigned v = (x * 7u + y * 131u) & 0xFFFFu;
        rows.push_back(static_cast<uint8_t>(v));
        rows.push_back(static_cast<uint8_t>(v >> 8));
      }
  }
  vfuzz::WriteFile(AisFrameSysPath(0).substr(1), rows.data(), rows.size());
}

void ResetDevice(const uint8_t *frame, size_t frameLen) {
  if (BspUartFdSL != devFd || devFd < 0) {
    if (BspUartFdSL >= 0) close(BspUartFdSL);
    devFd = -1;
    BspUartFdSL = -1;
    OpenLine();
  } else {
    DrainLine();
  }
  // Aux_Init reopens the port: hand it no descriptor to close, then put the
  // socket in (the board has no dev/ttyS2, so the open itself fails).
  BspUartFdSL = -1;
  Aux_Init();
  BspUartFdSL = devFd;
  memset(&AuxIn, 0, sizeof AuxIn);
  memset(&AuxOut, 0, sizeof AuxOut);
  AuxOutEx = AuxPacketEx{0, nullptr, 0};
  AisSubXvUW = AisSubYvUW = AisSubWvUW = AisSubHvUW = 0;
  AisPlateCntUB = 0;
  vfuzz::RemoveFile("home/root/vantrel.eep");
  Eeprom_Init();
  PutSubframeSource(frame, frameLen);
  // The output lines' value files grow by one character per change.
  for (const char *v : {"sys/class/gpio/gpio12/value", "sys/class/gpio/gpio13/value"})
    vfuzz::WriteFile(v, reinterpret_cast<const uint8_t *>("1"), 1);
}

// The line's content for framed mode.
std::vector<uint8_t> Frame(const uint8_t *p, size_t n) {
  std::vector<uint8_t> out;
  size_t i = 0;
  auto next = [&]() -> uint8_t { return i < n ? p[i++] : 0; };
  while (i < n) {
    uint8_t ctl = next();
    unsigned count = ctl & 0x0F;
    uint8_t dst = (ctl & 0x10) ? next() : AUX_ADDR_VANTREL;
    uint8_t len = (ctl & 0x80) ? next() : static_cast<uint8_t>(3 + count);
    uint8_t src = next();
    uint8_t cmd = next();
    if (ctl & 0x40) out.push_back(next());
    out.push_back(AUX_SOM);
    size_t first = out.size();
    out.push_back(len);
    out.push_back(src);
    out.push_back(dst);
    out.push_back(cmd);
    for (unsigned k = 0; k < count; k++) out.push_back(next());
    uint8_t sum = 0;
    for (size_t k = first; k < out.size(); k++) sum = static_cast<uint8_t>(sum + out[k]);
    sum = static_cast<uint8_t>(-sum);
    if (ctl & 0x20) sum = static_cast<uint8_t>(sum + 1 + (src & 0x7F));
    out.push_back(sum);
  }
  return out;
}

const size_t kChunks[8] = {1, 2, 3, 4, 7, 16, 64, 1u << 20};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vfuzz::BoardRoot();
  vfuzz::QuietConsole();
  Bsp_Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  size_t at = 1;
  const uint8_t *frame = nullptr;
  size_t frameLen = 0;
  if ((mode & 0x20) != 0 && at < size) {
    frameLen = data[at++];
    if (frameLen > size - at) frameLen = size - at;
    frame = data + at;
    at += frameLen;
  }
  std::vector<uint8_t> line =
      (mode & 1) ? Frame(data + at, size - at) : std::vector<uint8_t>(data + at, data + size);
  const size_t chunk = kChunks[(mode >> 1) & 7];
  const bool monitorTimesOut = (mode & 0x10) != 0;

  ResetDevice(frame, frameLen);
  size_t pos = 0;
  for (;;) {
    bool wrote = false;
    if (pos < line.size() && LinePending() == 0) {
      size_t n = line.size() - pos < chunk ? line.size() - pos : chunk;
      if (write(peerFd, line.data() + pos, n) != static_cast<ssize_t>(n)) Fail("line write", errno);
      pos += n;
      wrote = true;
    }
    unsigned heldBefore = AuxSerial_RxGetCnt();
    uint32_t stateBefore = AuxInStateUT;
    int pendingBefore = LinePending();
    AuxSerial_RxRecvAll();
    uint8_t st = AuxIn_Scan();
    CheckRing(AuxRxs, "receive ring index");
    if (AuxInStateUT > AUXIN_OVERSIZE) Fail("parser state", static_cast<long>(AuxInStateUT));
    if (st == AUXIN_COMPLETE) {
      if (AuxIn.dst != AUX_ADDR_VANTREL) Fail("packet for another device completed", AuxIn.dst);
      if (AuxIn.len > AUX_LEN_MAX) Fail("oversize packet completed", AuxIn.len);
      if (RunsPipeline()) {
        AuxInStateUT = AUXIN_HUNT;  // dropped unanswered
        continue;
      }
      const uint8_t src = AuxIn.src;
      const uint8_t cmd = AuxIn.cmd;
      Aux_Mon();  // takes up the complete packet and answers it
      if (AuxInStateUT != AUXIN_HUNT) Fail("parser not reset after the answer", static_cast<long>(AuxInStateUT));
      CheckRing(AuxTxs, "transmit ring index");
      if (AuxSerial_TxGetCnt() != 0) Fail("transmit ring not empty after a send", AuxSerial_TxGetCnt());
      if (BspUartFdSL != devFd) {
        // The line speed command reopened the port, which the board does not
        // have: the reply went nowhere. Plug the socket back in.
        if (cmd != CMD_TURBO) Fail("port replaced by a command other than CMD_TURBO", cmd);
        devFd = -1;
        BspUartFdSL = -1;
        OpenLine();
        BspUartFdSL = devFd;
        continue;
      }
      CheckReply(DrainReplies(), src, cmd);
      continue;
    }
    bool moved = wrote || AuxSerial_RxGetCnt() != heldBefore || AuxInStateUT != stateBefore ||
                 LinePending() != pendingBefore;
    if (moved) continue;
    if (AuxInStateUT == AUXIN_HUNT) break;  // line silent, nothing held: done
    // Stuck part-way: no byte can come that the parser could take.
    if (monitorTimesOut) {
      Aux_Mon();
      if (AuxInStateUT != AUXIN_HUNT) Fail("idle time-out left the parser busy", static_cast<long>(AuxInStateUT));
    } else {
      AuxInStateUT = AUXIN_HUNT;
    }
    if (!DrainReplies().empty()) Fail("reply without a complete packet");
  }
  return 0;
}
