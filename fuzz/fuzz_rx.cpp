// fuzz_rx.cpp - fuzz target of the receive path: bytes from the serial port
// into the receive ring, the packet parser, and the monitor's answer to every
// command, with each reply checked on the wire.
//
// The port is a descriptor attached with Bsp_UartAttach, so Bsp_UartRead
// and Bsp_UartWrite work as on a real line; its bytes travel through memory
// (the uartRead and uartWrite entries of the board's table serve that
// descriptor), and waits are taken out: the table's sleep does nothing.
// The monitor's 1 ms steps, the 10 ms and 250 ms pauses after a send, the
// 1 ms read waits and a system call per byte would otherwise make every
// input take milliseconds.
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
//   bit 6     the next byte is the star count of a finished plate that the
//             device holds (status "plate valid"), so that the plate list is
//             sent; the harness never runs the pipeline itself (below)
//   bit 7     the next byte sets how the bus's lines behave (otherwise the
//             bus is free and every line works):
//                  bits 0-3  reads of the busy line that find the bus taken
//                            before it is free
//                  bits 4-5  what later reads find: 0 the bus free, 1 no
//                            value file, 2 a word other than 0 or 1, 3 an
//                            empty file
//                  bit 6     the transmit-enable lines cannot be written
//                  bit 7     the capture program writes a whole new frame
//                            (below); otherwise it writes nothing
//
// The lines' values live in the harness: the table's file entries serve the
// three value files from its model of the lines (an open of the busy line's
// is a read of the line, a write to a transmit-enable line's sets it), and
// forward every other file to the board's in memory. A byte may reach the port only
// while both transmit-enable lines are low and the last look at the busy line
// found the bus free; both lines are high again once a request is answered.
//
// Shell commands (capture, boot switch, reset, debug, live preview, USB,
// house cleaning) go to the in-process stand-in shell of fuzz_board.h, which
// checks that every path in them lies under the board's root. The stand-in
// capture program writes nothing, or, when the input says so, a whole frame
// (sparse: a few bright pixels, then zeros) into the frame file it was asked for
// (seen by the capture's check through the table's stat), so the device takes
// the capture as done. Frame 0 is the subframe source the harness lays for
// every input: a capture into it writes nothing, or every later subframe
// request would load and check a whole frame. A processing run that would
// find its frame (the whole pipeline on a full frame, far too slow to repeat
// thousands of times a second: some 180 ms here, 11 ms even when aborted at
// its first step) is dropped before the dispatch; one after a capture whose
// frame has gone since (house cleaning empties the store), or on another
// index, is answered (result 9). Frames and the configuration file live in
// memory (fuzz_board.h); the port is attached with Bsp_UartAttach and the
// link's, the frame module's and the pipeline's state reset (Aux_ResetState,
// Ais_ResetState, Stx_ResetState) before every input.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Bsp/board_ops.h"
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

// --- The board's table: the line and the lines in memory, no waiting ---------------

namespace {
using vfuzz::Fail;

int devFd = -1;  // the descriptor attached as the bus's port
// The line in memory: bytes from the requester to the device, and back. The
// table's uartRead and uartWrite serve the port's descriptor from these, so
// a byte costs no system call.
std::vector<uint8_t> toDevice;
size_t toDeviceAt = 0;  // first byte the device has not read
std::vector<uint8_t> fromDevice;

// Set while the monitor's own receive cycle runs out on a silent line (the
// harness has put every byte of the input on the line, and the device holds
// a packet it cannot complete).
bool idleCycle = false;

// Sleeping is skipped: the monitor's pacing is not what is being fuzzed. In
// an idle cycle each of the 1000 steps would find the line as silent as the
// one before; all but the last two are skipped by shortening the count the
// step is about to take down, so the count's run-out is still reached
// through the monitor's own loop, as on the board.
void SkipSleep(void *, unsigned) {
  if (idleCycle && toDevice.size() == toDeviceAt && AuxTimeOutCounterUL > 2) AuxTimeOutCounterUL = 2;
}

// --- The bus's lines ---------------------------------------------------------------

struct Lines {
  unsigned busyReads = 0;   // reads of the busy line still to find the bus taken
  int after = '1';          // what a read finds after those ('1', '0' never; -1, 'x', 0)
  bool outputsWork = true;  // the transmit-enable lines can be written
  bool busTaken = false;    // the last read found the bus taken
  unsigned txenA = 1, txenB = 1;
};
Lines lines;

// The lines' value files are the harness's: an open of one is served here
// (every other path goes to the board's files in memory), and its handle is
// one of these records.
struct LineFile {
  int line = -1;
  std::string path;   // the full path of the line's value file
  char value = 0;     // what a read gives (0: nothing, an empty file)
  bool read = false;  // the value has been read
};
LineFile lineFiles[3];

LineFile *LineOf(BoardFile *file) {
  for (LineFile &l : lineFiles)
    if (file == reinterpret_cast<BoardFile *>(&l)) return &l;
  return nullptr;
}

const BoardOps &Mem() { return vfuzz::BoardTable(); }

// A read of the busy line's value: what it finds (see Lines) is settled when
// it is opened; -1 is a missing file.
int BusyValue() {
  lines.busTaken = lines.busyReads > 0;
  if (lines.busyReads > 0) {
    lines.busyReads--;
    return '0';
  }
  return lines.after;
}

int LinesOpen(void *c, const char *path, BoardFileMode mode, BoardFile **file) {
  const std::string_view name(path);
  for (LineFile &l : lineFiles) {
    if (!vfuzz::SameName(l.path, name)) continue;
    *file = nullptr;
    if (mode == BoardFileMode::kRead) {
      if (l.line != BSP_GPIO_BUSY) Fail("the device read an output line", l.line);
      const int v = BusyValue();
      if (v < 0) return BOARD_ERR_NOENT;
      l.value = static_cast<char>(v);
    } else {
      if (l.line == BSP_GPIO_BUSY) Fail("the device wrote a line it does not drive", l.line);
      if (mode != BoardFileMode::kAppend) Fail("a value file opened to be created", l.line);
      if (!lines.outputsWork) return BOARD_ERR_IO;
    }
    l.read = false;
    *file = reinterpret_cast<BoardFile *>(&l);
    return BOARD_OK;
  }
  return Mem().open(c, path, mode, file);
}

long LinesRead(void *c, BoardFile *file, void *buf, size_t bytes) {
  LineFile *l = LineOf(file);
  if (l == nullptr) return Mem().read(c, file, buf, bytes);
  if (l->read || l->value == 0 || bytes == 0) return 0;
  l->read = true;
  *static_cast<char *>(buf) = l->value;
  return 1;
}

long LinesWrite(void *c, BoardFile *file, const void *buf, size_t bytes) {
  LineFile *l = LineOf(file);
  if (l == nullptr) return Mem().write(c, file, buf, bytes);
  const char *text = static_cast<const char *>(buf);
  if (bytes != 1 || (text[0] != '0' && text[0] != '1'))
    Fail("a line value out of range reached the line", l->line, static_cast<long>(bytes));
  (l->line == BSP_GPIO_TXEN_A ? lines.txenA : lines.txenB) = static_cast<unsigned>(text[0] - '0');
  return 1;
}

// The value files cannot seek, be sized or synced: no entry but read, write
// and close reaches them.
int LinesSeek(void *c, BoardFile *file, long offset) {
  if (LineOf(file) != nullptr) Fail("a seek on a line's value file");
  return Mem().seek(c, file, offset);
}
long LinesSize(void *c, BoardFile *file) {
  if (LineOf(file) != nullptr) Fail("a line's value file sized");
  return Mem().size(c, file);
}
int LinesFlush(void *c, BoardFile *file) { return LineOf(file) != nullptr ? BOARD_OK : Mem().flush(c, file); }
int LinesSync(void *c, BoardFile *file) { return LineOf(file) != nullptr ? BOARD_OK : Mem().sync(c, file); }
int LinesClose(void *c, BoardFile *file) { return LineOf(file) != nullptr ? BOARD_OK : Mem().close(c, file); }

// --- The port ------------------------------------------------------------------------

// What the requester has put on the line and the device not read yet; the
// harness writes before it steps the device, so nothing else can come. With
// no port (after the line speed command, below) nothing comes either, at
// once: the system's own read would wait its 1 ms on no descriptor.
int PortRead(void *c, int fd, uint8_t *buf, int len) {
  if (fd < 0) return 0;
  if (fd != devFd) return Mem().uartRead(c, fd, buf, len);
  const size_t k = std::min(static_cast<size_t>(len < 0 ? 0 : len), toDevice.size() - toDeviceAt);
  if (k > 0) memcpy(buf, toDevice.data() + toDeviceAt, k);
  toDeviceAt += k;
  return static_cast<int>(k);
}

// The device's bytes, taken at once; a byte may go only while the bus was
// found free and both transmit-enable lines are low.
int PortWrite(void *c, int fd, const uint8_t *data, int len) {
  if (fd != devFd || devFd < 0) return Mem().uartWrite(c, fd, data, len);
  if (len <= 0) return len;
  if (lines.busTaken) Fail("a byte sent while the bus was taken");
  if (lines.outputsWork && (lines.txenA != 0 || lines.txenB != 0))
    Fail("a byte sent with a transmit-enable line high", static_cast<long>(lines.txenA),
         static_cast<long>(lines.txenB));
  fromDevice.insert(fromDevice.end(), data, data + len);
  return len;
}

// The board's table with the lines, the port and the skipped sleeps.
BoardOps LinesOps() {
  BoardOps o = Mem();
  o.open = LinesOpen;
  o.read = LinesRead;
  o.write = LinesWrite;
  o.seek = LinesSeek;
  o.size = LinesSize;
  o.flush = LinesFlush;
  o.sync = LinesSync;
  o.close = LinesClose;
  o.sleep = SkipSleep;
  o.uartRead = PortRead;
  o.uartWrite = PortWrite;
  return o;
}

// The capture program's stand-in (see the top of the file).
bool captureWrites = false;
bool framesWritten = false;  // frames other than frame 0 exist: removed before the next input

void StandInCapture(unsigned index) {
  if (!captureWrites || index == 0) return;
  // A whole frame, sparse: two rows with four bright pixels, then zeros
  // that cost no storage.
  static std::vector<uint8_t> head;
  if (head.empty()) {
    head.assign(2 * AIS_FRAME_W * 2, 0);
    for (unsigned star = 0; star < 4; star++) {
      const size_t at = (AIS_FRAME_W + 300 + 200 * star) * 2;
      head[at] = 0xFF;
      head[at + 1] = 0x0F;
    }
  }
  vfuzz::mem::PutSparse(AisFrameSysPath(index).substr(1), head.data(), head.size(), AIS_FRAME_BYTES);
  framesWritten = true;
}

// Sets the lines and the capture from the input's byte (see the top of the file).
void SetLines(bool given, uint8_t how) {
  lines = Lines();
  captureWrites = false;
  if (!given) return;
  lines.busyReads = how & 0x0F;
  static const int kAfter[4] = {'1', -1, 'x', 0};
  lines.after = kAfter[(how >> 4) & 3];
  lines.outputsWork = (how & 0x40) == 0;
  captureWrites = (how & 0x80) != 0;
}

// A fresh line: the port started afresh (its descriptor, when it still
// holds one, closed), then an existing descriptor (one end of a socket
// pair, which carries no bytes itself) to attach as the port, both
// directions empty.
int spareFd = -1;
void OpenLine() {
  if (spareFd >= 0) close(spareFd);
  Bsp_UartReset();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) Fail("socketpair", errno);
  devFd = sv[0];
  spareFd = sv[1];
  toDevice.clear();
  toDeviceAt = 0;
  fromDevice.clear();
}

// Bytes written by the harness and not yet read by the device.
int LinePending() { return static_cast<int>(toDevice.size() - toDeviceAt); }

void PutOnLine(const uint8_t *p, size_t n) { toDevice.insert(toDevice.end(), p, p + n); }

// The device's bytes since the last call, kept until the next one (the
// buffers keep their capacity, so a reply costs no allocation).
const std::vector<uint8_t> &DrainReplies() {
  static std::vector<uint8_t> got;
  got.swap(fromDevice);
  fromDevice.clear();
  return got;
}

void DrainLine() {
  // Whatever the device has not read yet of the last input.
  toDevice.clear();
  toDeviceAt = 0;
  fromDevice.clear();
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
  return vfuzz::mem::IsFile(AisFrameSysPath(index).substr(1));
}

// A small frame file for the subframe command: a few rows, the rest of the
// frame reads 0. The input may give the file's bytes instead.
void PutSubframeSource(const uint8_t *given, size_t n) {
  if (given != nullptr) {
    vfuzz::mem::Put(AisFrameSysPath(0).substr(1), given, n);
    return;
  }
  static std::vector<uint8_t> rows;
  if (rows.empty()) {
    rows.resize(4 * AIS_FRAME_W * 2);
    for (unsigned y = 0; y < 4; y++)
      for (unsigned x = 0; x < AIS_FRAME_W; x++)
        AuxPutPixel(rows.data(), y * AIS_FRAME_W + x, static_cast<uint16_t>((x * 7u + y * 131u) & 0xFFFFu));
  }
  vfuzz::mem::Put(AisFrameSysPath(0).substr(1), rows.data(), rows.size());
}

void ResetDevice(const uint8_t *frame, size_t frameLen) {
  if (devFd < 0 || BspUartFdSL != devFd) {
    // The line speed command reopened the port, which the board does not
    // have, and so closed the device's end: a fresh line.
    devFd = -1;
    OpenLine();
  } else {
    DrainLine();
  }
  Bsp_UartAttach(devFd);
  Aux_ResetState();
  Ais_ResetState();
  Stx_ResetState();
  // The store starts from the record a fresh board writes (its defaults):
  // created once, then laid back before every input, so start-up loads it
  // rather than create and write the file again (fuzz_config drives that).
  static const std::string eep = "home/root/vantrel.eep";
  static std::string fresh;
  if (fresh.empty()) {
    vfuzz::mem::Remove(eep);
    Eeprom_Init();
    if (!vfuzz::mem::Get(eep, fresh) || fresh.empty()) Fail("the store wrote no record on a fresh board");
  } else {
    vfuzz::mem::Put(eep, reinterpret_cast<const uint8_t *>(fresh.data()), fresh.size());
  }
  if (Eeprom_Init() != 1) Fail("the store did not load the record it wrote");
  if (framesWritten) {
    vfuzz::mem::RemoveMatching("mnt/loop/image_*");
    framesWritten = false;
  }
  PutSubframeSource(frame, frameLen);
}

// The line's content for framed mode, into `out`.
void Frame(const uint8_t *p, size_t n, std::vector<uint8_t> &out) {
  out.clear();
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
}

const size_t kChunks[8] = {1, 2, 3, 4, 7, 16, 64, 1u << 20};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vfuzz::BoardRoot();
  vfuzz::QuietConsole();
  // Frames, the configuration file and the GPIO files in memory, frame
  // buffers reused (the board's table).
  Bsp_Init();
  // The start-up once, as on the board (the port it opens is absent here);
  // every input then starts from the modules' reset states on an attached line.
  Aux_Init();
  // From here on the lines' values are the harness's, and so are the port
  // and the capture.
  const int kLines[3] = {BSP_GPIO_BUSY, BSP_GPIO_TXEN_A, BSP_GPIO_TXEN_B};
  for (int i = 0; i < 3; i++) {
    lineFiles[i].line = kLines[i];
    lineFiles[i].path = vfuzz::BoardPath("sys/class/gpio/gpio" + std::to_string(kLines[i]) + "/value");
  }
  static const BoardOps ops = LinesOps();
  Board_OpsInstall(&ops);
  vfuzz::SetCapture(StandInCapture);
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
  const bool plate = (mode & 0x40) != 0 && at < size;
  const uint8_t plateCount = plate ? data[at++] : 0;
  const bool lineBehaviour = (mode & 0x80) != 0 && at < size;
  const uint8_t how = lineBehaviour ? data[at++] : 0;
  static std::vector<uint8_t> line;  // kept: its capacity serves every input
  if (mode & 1)
    Frame(data + at, size - at, line);
  else
    line.assign(data + at, data + size);
  const size_t chunk = kChunks[(mode >> 1) & 7];
  const bool monitorTimesOut = (mode & 0x10) != 0;

  ResetDevice(frame, frameLen);
  SetLines(lineBehaviour, how);
  if (plate) {
    AisPlateCntUB = plateCount;
    AuxAisStatusUB |= AIS_STATUS_PLATEVALID;
  }
  size_t pos = 0;
  for (;;) {
    bool wrote = false;
    if (pos < line.size() && LinePending() == 0) {
      size_t n = line.size() - pos < chunk ? line.size() - pos : chunk;
      PutOnLine(line.data() + pos, n);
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
      if (lines.outputsWork && (lines.txenA != 1 || lines.txenB != 1))
        Fail("a transmit-enable line left low after the answer", static_cast<long>(lines.txenA),
             static_cast<long>(lines.txenB));
      CheckRing(AuxTxs, "transmit ring index");
      if (AuxSerial_TxGetCnt() != 0) Fail("transmit ring not empty after a send", AuxSerial_TxGetCnt());
      if (BspUartFdSL != devFd) {
        // The line speed command reopened the port, which the board does not
        // have: the reply went nowhere. Plug a socket back in.
        if (cmd != CMD_TURBO) Fail("port replaced by a command other than CMD_TURBO", cmd);
        devFd = -1;
        OpenLine();
        Bsp_UartAttach(devFd);
        continue;
      }
      CheckReply(DrainReplies(), src, cmd);
      continue;
    }
    bool moved =
        wrote || AuxSerial_RxGetCnt() != heldBefore || AuxInStateUT != stateBefore || LinePending() != pendingBefore;
    if (moved) continue;
    if (AuxInStateUT == AUXIN_HUNT) {
      // Line silent, nothing held: done. One more pass of the main loop's
      // monitor, as the device makes between requests, must find nothing
      // and say nothing.
      Aux_Mon();
      if (AuxInStateUT != AUXIN_HUNT)
        Fail("the monitor left the hunt on a silent line", static_cast<long>(AuxInStateUT));
      if (!DrainReplies().empty()) Fail("a reply on a silent line");
      break;
    }
    // Stuck part-way: no byte can come that the parser could take.
    if (monitorTimesOut) {
      idleCycle = true;
      Aux_Mon();
      idleCycle = false;
      if (AuxInStateUT != AUXIN_HUNT) Fail("idle time-out left the parser busy", static_cast<long>(AuxInStateUT));
    } else {
      AuxInStateUT = AUXIN_HUNT;
    }
    if (!DrainReplies().empty()) Fail("reply without a complete packet");
  }
  return 0;
}
