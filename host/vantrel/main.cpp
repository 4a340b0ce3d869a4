// main.cpp - vantrel, the requester's command-line tool for the camera
// accessory on the AUX bus.
//
//   vantrel --port PATH [--baud N] [--src ADDR] [--timeout MS] [--json] COMMAND ...
//
// One subcommand per device command, plus `align` (capture, process and
// plate in one). Human-readable output by default, one JSON object with
// --json. Exit status: 0 done, 1 the link failed (time-out, bad checksum,
// absent device), 2 bad usage, 3 the device refused or the operation failed.
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "link/port.h"

using vlink::Bytes;
using vlink::Packet;
using vlink::Port;
using vlink::Result;
using vlink::Status;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitLink = 1;
constexpr int kExitUsage = 2;
constexpr int kExitRefused = 3;

constexpr int kQuickMs = 2000;   // identity, status, queries
constexpr int kScriptMs = 10000; // commands that wait for the board's scripts
constexpr int kLongMs = 30000;   // a capture, a processing run

const char *kUsage =
    "usage: vantrel --port PATH [--baud N] [--src ADDR] [--timeout MS] [--json] COMMAND ...\n"
    "\n"
    "Talks to the camera accessory (bus address 0xB4) over the serial port PATH\n"
    "(or $VANTREL_PORT). Numbers are decimal or 0x-prefixed hexadecimal.\n"
    "  --baud N       line speed (default 19200; 230400 after `turbo on`)\n"
    "  --src ADDR     this requester's bus address (default 0x20)\n"
    "  --timeout MS   reply time limit (default 2000 for queries, 10000 for commands\n"
    "                 that run the board's scripts, 30000 for capture, process,\n"
    "                 align, bootswap and send)\n"
    "  --json         print one JSON object instead of text\n"
    "\n"
    "commands:\n"
    "  version | model | status | progress | result | getimagefull\n"
    "  send CMD [BYTE...] [--bulk]      raw request; shows the reply (and a bulk packet)\n"
    "  capture [-e MS] [-n INDEX]       expose (22..1000 ms, default 1000) into image INDEX\n"
    "  process [-n INDEX] [--qa BOX RADIUS R1 R2 NMIN NMAX TMAX]\n"
    "                                   extract the stars of the last capture\n"
    "  plate [--csv|--json]             the plate list of the last processing run\n"
    "  subframe X Y W H [-o FILE]       pixels of image 0 (at most 61 x 61)\n"
    "  align [-e MS] [-n INDEX]         capture, process and plate, timed\n"
    "  centerref get [INDEX]            centre reference 0..2\n"
    "  centerref set X Y [INDEX]\n"
    "  reset | bootswap\n"
    "  debug [on|off] | live [on|off] [-e MS] | usb [on|off]   (no argument: query)\n"
    "  turbo on|off                     line speed 230400 / 19200 bit/s\n"
    "\n"
    "exit status: 0 done, 1 link failure (time-out, bad checksum, absent device),\n"
    "2 bad usage, 3 refused by the device or failed there.\n";

// --- Small helpers -----------------------------------------------------------

bool ParseNumber(const std::string &s, long long lo, long long hi, long long &out) {
  if (s.empty()) return false;
  const char *p = s.c_str();
  bool neg = false;
  if (*p == '-' || *p == '+') {
    neg = *p == '-';
    ++p;
  }
  int base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  if (*p == '\0') return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(p, &end, base);
  if (errno != 0 || *end != '\0' || v > 0x7FFFFFFFFFFFFFFFull) return false;
  long long sv = neg ? -static_cast<long long>(v) : static_cast<long long>(v);
  if (sv < lo || sv > hi) return false;
  out = sv;
  return true;
}

std::string JsonString(const std::string &s) {
  std::string o = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c < 0x20) {
      char tmp[8];
      snprintf(tmp, sizeof tmp, "\\u%04x", c);
      o += tmp;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o + "\"";
}

std::string JsonReal(double v) {
  if (!std::isfinite(v)) return "null";
  char tmp[40];
  snprintf(tmp, sizeof tmp, "%.9g", v);
  return tmp;
}

// Builds one JSON object, key by key.
class Json {
 public:
  Json &Num(const char *k, long long v) { return Raw(k, std::to_string(v)); }
  Json &Real(const char *k, double v) { return Raw(k, JsonReal(v)); }
  Json &Str(const char *k, const std::string &v) { return Raw(k, JsonString(v)); }
  Json &Bool(const char *k, bool v) { return Raw(k, v ? "true" : "false"); }
  Json &Raw(const char *k, const std::string &json) {
    s_ += s_.size() > 1 ? "," : "";
    s_ += JsonString(k) + ":" + json;
    return *this;
  }
  std::string Text() const { return s_ + "}"; }

 private:
  std::string s_ = "{";
};

std::string JsonBytes(const Bytes &b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) s += (i ? "," : "") + std::to_string(b[i]);
  return s + "]";
}

std::string Hex2(unsigned v) {
  char tmp[8];
  snprintf(tmp, sizeof tmp, "0x%02X", v & 0xFF);
  return tmp;
}

std::string StatusFlags(uint8_t s) {
  static const struct {
    uint8_t bit;
    const char *name;
  } bits[] = {{AIS_STATUS_READY, "READY"},
              {AIS_STATUS_CAPTURED, "CAPTURED"},
              {AIS_STATUS_PROCESSING, "PROCESSING"},
              {AIS_STATUS_PLATEVALID, "PLATEVALID"},
              {AIS_STATUS_CFGNOTWRITTEN, "CFGNOTWRITTEN"}};
  std::string out;
  for (const auto &b : bits) {
    if (s & b.bit) out += (out.empty() ? "" : " ") + std::string(b.name);
  }
  return out;
}

std::string StatusText(uint8_t s) { return Hex2(s) + " (" + StatusFlags(s) + ")"; }

std::string JsonFlags(uint8_t s) {
  std::string out = "[";
  std::string flags = StatusFlags(s);
  size_t pos = 0;
  bool first = true;
  while (pos < flags.size()) {
    size_t sp = flags.find(' ', pos);
    if (sp == std::string::npos) sp = flags.size();
    out += (first ? "" : ",") + JsonString(flags.substr(pos, sp - pos));
    first = false;
    pos = sp + 1;
  }
  return out + "]";
}

int32_t LeInt32(const Bytes &d, size_t at) {
  uint32_t v = uint32_t{d[at]} | (uint32_t{d[at + 1]} << 8) | (uint32_t{d[at + 2]} << 16) |
               (uint32_t{d[at + 3]} << 24);
  int32_t s;
  memcpy(&s, &v, sizeof s);
  return s;
}

float LeFloat(const Bytes &d, size_t at) {
  uint32_t v = uint32_t{d[at]} | (uint32_t{d[at + 1]} << 8) | (uint32_t{d[at + 2]} << 16) |
               (uint32_t{d[at + 3]} << 24);
  float f;
  memcpy(&f, &v, sizeof f);
  return f;
}

void PutLe32(Bytes &b, int32_t v) {
  uint32_t u;
  memcpy(&u, &v, sizeof u);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

void PutLe16(Bytes &b, unsigned v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

double Seconds(long long ms) { return static_cast<double>(ms) / 1000.0; }

// --- The session: options, the port, output -----------------------------------

struct Star {
  float x, y;
};

class Session {
 public:
  std::string portPath;
  unsigned baud = AUX_BAUD_NORMAL;
  uint8_t src = vlink::kDefaultSource;
  int timeoutMs = 0;  // 0: the command's own default
  bool json = false;
  std::string command;

  int Timeout(int fallback) const { return timeoutMs > 0 ? timeoutMs : fallback; }

  // Opens the port on first use.
  bool Connect() {
    if (port_.isOpen()) return true;
    Result<Port> p = Port::Open(portPath, baud);
    if (!p) return LinkFailed(p.status(), p.message());
    port_ = std::move(p.value());
    return true;
  }

  Port &port() { return port_; }

  // One request and its reply, checked for the expected reply length
  // (0: any length).
  bool Ask(uint8_t cmd, const Bytes &data, int defaultMs, unsigned expectLen, Packet &reply) {
    if (!Connect()) return false;
    Result<Packet> r = port_.Request(src, cmd, data, Timeout(defaultMs));
    if (!r) return LinkFailed(r.status(), r.message());
    if (expectLen != 0 && r->len != expectLen) {
      return LinkFailed(Status::BadFrame, "reply of length " + std::to_string(r->len) + ", expected " +
                                              std::to_string(expectLen) + ": " + vlink::Hex(r->wire));
    }
    reply = std::move(r.value());
    return true;
  }

  bool Bulk(int defaultMs, Bytes &block) {
    Result<Bytes> b = port_.ReceiveBulk(Timeout(defaultMs));
    if (!b) return LinkFailed(b.status(), b.message());
    block = std::move(b.value());
    return true;
  }

  bool LinkFailed(Status s, const std::string &msg) {
    Report(kExitLink, vlink::StatusName(s), msg);
    return false;
  }

  // Error report: the message on standard error; with --json also the one
  // JSON object on standard output.
  int Report(int code, const std::string &kind, const std::string &msg) {
    exit_ = code;
    fprintf(stderr, "vantrel: %s: %s\n", command.empty() ? "error" : command.c_str(), msg.c_str());
    if (json) {
      Json j;
      j.Str("command", command).Bool("ok", false).Str("kind", kind).Str("error", msg);
      printf("%s\n", j.Text().c_str());
    }
    return code;
  }

  int Refused(const std::string &msg) { return Report(kExitRefused, "refused", msg); }
  int Usage(const std::string &msg) { return Report(kExitUsage, "usage", msg); }
  int Failed() const { return exit_; }

  // Success output: text lines or one JSON object.
  int Done(const Json &j, const std::string &text) {
    if (json) {
      printf("%s\n", j.Text().c_str());
    } else {
      fputs(text.c_str(), stdout);
    }
    return kExitOk;
  }

 private:
  Port port_;
  int exit_ = kExitLink;
};

Json Base(const Session &s) {
  Json j;
  j.Str("command", s.command).Bool("ok", true);
  return j;
}

// Command arguments: words and options in any order.
class Args {
 public:
  explicit Args(std::vector<std::string> a) : a_(std::move(a)) {}
  // Removes a flag; true when it was there.
  bool Flag(const char *name) {
    for (size_t i = 0; i < a_.size(); ++i) {
      if (a_[i] == name) {
        a_.erase(a_.begin() + static_cast<long>(i));
        return true;
      }
    }
    return false;
  }
  // Removes an option and its `count` values; false when absent. `ok` turns
  // false when values are missing.
  bool Option(const char *name, size_t count, std::vector<std::string> &values, bool &ok) {
    for (size_t i = 0; i < a_.size(); ++i) {
      if (a_[i] != name) continue;
      if (i + count >= a_.size()) {
        ok = false;
        return true;
      }
      values.assign(a_.begin() + static_cast<long>(i) + 1, a_.begin() + static_cast<long>(i + count) + 1);
      a_.erase(a_.begin() + static_cast<long>(i), a_.begin() + static_cast<long>(i + count) + 1);
      return true;
    }
    return false;
  }
  const std::vector<std::string> &Words() const { return a_; }

 private:
  std::vector<std::string> a_;
};

// --- Commands -----------------------------------------------------------------

int CmdVersion(Session &s, Args &) {
  Packet r;
  if (!s.Ask(CMD_GET_VERSION, {}, kQuickMs, 7, r)) return s.Failed();
  unsigned build = (unsigned{r.data[2]} << 8) | r.data[3];
  char text[96];
  snprintf(text, sizeof text, "version %u.%u build %u\n", r.data[0], r.data[1], build);
  Json j = Base(s);
  j.Num("major", r.data[0]).Num("minor", r.data[1]).Num("build", build);
  return s.Done(j, text);
}

int CmdModel(Session &s, Args &) {
  Packet r;
  if (!s.Ask(CMD_GET_MODEL, {}, kQuickMs, 4, r)) return s.Failed();
  Json j = Base(s);
  j.Num("model", r.data[0]);
  return s.Done(j, "model " + std::to_string(r.data[0]) + "\n");
}

int CmdStatus(Session &s, Args &) {
  Packet r;
  if (!s.Ask(AIS_GETSTATUS, {}, kQuickMs, 5, r)) return s.Failed();
  Json j = Base(s);
  j.Num("status", r.data[0]).Raw("flags", JsonFlags(r.data[0])).Num("plate_count", r.data[1]);
  return s.Done(j, "status " + StatusText(r.data[0]) + ", plate " + std::to_string(r.data[1]) + " stars\n");
}

int CmdProgress(Session &s, Args &) {
  Packet r;
  if (!s.Ask(AIS_PROCESSIMAGEPRGS, {}, kQuickMs, 5, r)) return s.Failed();
  Json j = Base(s);
  j.Num("status", r.data[0]).Num("progress", r.data[1]).Bool("processing", r.data[1] != 0xFF);
  std::string text = r.data[1] == 0xFF ? "progress: no processing in progress (0xFF)\n"
                                       : "progress " + std::to_string(r.data[1]) + "\n";
  return s.Done(j, text);
}

int CmdResult(Session &s, Args &) {
  Packet r;
  if (!s.Ask(AIS_PROCESSIMAGERESULT, {}, kQuickMs, 5, r)) return s.Failed();
  Json j = Base(s);
  j.Num("r1", r.data[0]).Num("r2", r.data[1]);
  return s.Done(j, "focus result: R1 " + std::to_string(r.data[0]) + ", R2 " + std::to_string(r.data[1]) + "\n");
}

int CmdGetImageFull(Session &s, Args &) {
  Packet r;
  if (!s.Ask(AIS_CCDGETIMAGEFULL, {}, kQuickMs, 5, r)) return s.Failed();
  Json j = Base(s);
  j.Num("status", r.data[0]).Num("plate_count", r.data[1]);
  return s.Done(j, "status " + StatusText(r.data[0]) + ", plate " + std::to_string(r.data[1]) +
                       " stars (the device sends no image data for this command)\n");
}

int CmdReset(Session &s, Args &) {
  Packet r;
  if (!s.Ask(AIS_RESET, {}, kScriptMs, 5, r)) return s.Failed();
  Json j = Base(s);
  j.Num("status", r.data[0]).Num("plate_count", r.data[1]);
  return s.Done(j, "reset: status " + StatusText(r.data[0]) + ", plate " + std::to_string(r.data[1]) + " stars\n");
}

int CmdBootswap(Session &s, Args &) {
  Packet r;
  if (!s.Ask(AIS_BOOTSWAP, {}, kLongMs, 5, r)) return s.Failed();
  Json j = Base(s);
  j.Num("status", r.data[0]).Num("plate_count", r.data[1]);
  return s.Done(j, "boot switch script has run; status " + StatusText(r.data[0]) + "\n");
}

int CmdSend(Session &s, Args &a) {
  bool bulk = a.Flag("--bulk");
  const auto &w = a.Words();
  if (w.empty()) return s.Usage("send needs a command byte");
  Bytes bytes;
  for (const std::string &word : w) {
    long long v;
    if (!ParseNumber(word, 0, 255, v)) return s.Usage("not a byte: " + word);
    bytes.push_back(static_cast<uint8_t>(v));
  }
  uint8_t cmd = bytes[0];
  Bytes data(bytes.begin() + 1, bytes.end());
  if (data.size() > AUX_DATA_MAX) return s.Usage("at most " + std::to_string(AUX_DATA_MAX) + " data bytes");
  if (!s.Connect()) return s.Failed();
  vlink::Outcome sent = s.port().Send(s.src, cmd, data);
  if (!sent) return s.Report(kExitLink, vlink::StatusName(sent.status()), sent.message());
  Result<Packet> r = s.port().ReceiveReply(s.src, s.Timeout(kLongMs));
  if (!r) {
    s.LinkFailed(r.status(), r.message());
    return s.Failed();
  }
  Bytes block;
  if (bulk && !s.Bulk(kLongMs, block)) return s.Failed();
  char head[96];
  snprintf(head, sizeof head, "  len %u src %02X dst %02X cmd %02X data ", r->len, r->src, r->dst, r->cmd);
  std::string text = "reply: " + vlink::Hex(r->wire) + "\n" + head + vlink::Hex(r->data) + "\n";
  Json reply;
  reply.Str("wire", vlink::Hex(r->wire)).Num("len", r->len).Num("src", r->src).Num("dst", r->dst);
  reply.Num("cmd", r->cmd).Raw("data", JsonBytes(r->data));
  Json j = Base(s);
  j.Raw("reply", reply.Text());
  if (bulk) {
    text += "bulk: " + std::to_string(block.size()) + " bytes\n";
    for (size_t i = 0; i < block.size(); i += 16) {
      char off[24];
      snprintf(off, sizeof off, "  %06zX  ", i);
      text += off + vlink::Hex(block.data() + i, std::min<size_t>(16, block.size() - i)) + "\n";
    }
    Json b;
    b.Num("length", static_cast<long long>(block.size())).Str("data", vlink::Hex(block));
    j.Raw("bulk", b.Text());
  }
  return s.Done(j, text);
}

struct CaptureArgs {
  long long exposure = 1000;
  long long index = -1;  // -1: not sent (the device takes 0)
};

bool ParseCaptureArgs(Session &s, Args &a, CaptureArgs &c) {
  std::vector<std::string> v;
  bool ok = true;
  if (a.Option("-e", 1, v, ok) && (!ok || !ParseNumber(v[0], 0, 65535, c.exposure))) {
    s.Usage("-e takes an exposure of 0..65535 ms");
    return false;
  }
  if (a.Option("-n", 1, v, ok) && (!ok || !ParseNumber(v[0], 0, 255, c.index))) {
    s.Usage("-n takes an image index of 0..255");
    return false;
  }
  return true;
}

// The exposure the device actually uses.
long long EffectiveExposure(long long e) { return e > 1000 ? 1000 : (e <= 21 ? 22 : e); }

bool DoCapture(Session &s, const CaptureArgs &c) {
  Bytes data{static_cast<uint8_t>(c.exposure >> 8), static_cast<uint8_t>(c.exposure)};
  if (c.index >= 0) data.push_back(static_cast<uint8_t>(c.index));
  Packet r;
  return s.Ask(AIS_STARTCAPTURE, data, kLongMs, 3, r);
}

int CmdCapture(Session &s, Args &a) {
  CaptureArgs c;
  if (!ParseCaptureArgs(s, a, c)) return s.Failed();
  if (!a.Words().empty()) return s.Usage("capture takes only -e and -n");
  long long t0 = vlink::NowMs();
  if (!DoCapture(s, c)) return s.Failed();
  long long ms = vlink::NowMs() - t0;
  long long index = c.index < 0 ? 0 : c.index;
  char text[160];
  snprintf(text, sizeof text, "captured image %lld with %lld ms exposure in %.3f s\n", index,
           EffectiveExposure(c.exposure), Seconds(ms));
  Json j = Base(s);
  j.Num("index", index).Num("exposure_ms", EffectiveExposure(c.exposure)).Real("seconds", Seconds(ms));
  return s.Done(j, text);
}

// Runs a processing request; refuses when nothing was captured since the
// last run (the device would answer with its header and do nothing).
bool DoProcess(Session &s, const Bytes &data, uint8_t &status, uint8_t &count) {
  Packet st;
  if (!s.Ask(AIS_GETSTATUS, {}, kQuickMs, 5, st)) return false;
  if (!(st.data[0] & AIS_STATUS_CAPTURED)) {
    s.Refused("no image captured since the last processing run (status " + StatusText(st.data[0]) +
              "); capture first");
    return false;
  }
  Packet r;
  if (!s.Ask(AIS_PROCESSIMAGE, data, kLongMs, 5, r)) return false;
  status = r.data[0];
  count = r.data[1];
  return true;
}

int CmdProcess(Session &s, Args &a) {
  std::vector<std::string> v;
  bool ok = true;
  Bytes data;
  bool qa = a.Option("--qa", 7, v, ok);
  if (!ok) return s.Usage("--qa takes seven values: BOX RADIUS R1 R2 NMIN NMAX TMAX");
  if (qa) {
    for (const std::string &word : v) {
      long long x;
      if (!ParseNumber(word, 0, 255, x)) return s.Usage("--qa values are bytes (0..255): " + word);
      data.push_back(static_cast<uint8_t>(x));
    }
  }
  std::vector<std::string> n;
  long long index = 0;
  if (a.Option("-n", 1, n, ok) && (!ok || !ParseNumber(n[0], 0, 255, index)))
    return s.Usage("-n takes an image index of 0..255");
  if (qa && index != 0) return s.Usage("the QA test always processes image 0");
  if (!a.Words().empty()) return s.Usage("process takes only -n and --qa");
  if (!qa) data.push_back(static_cast<uint8_t>(index));
  uint8_t status = 0, count = 0;
  long long t0 = vlink::NowMs();
  if (!DoProcess(s, data, status, count)) return s.Failed();
  long long ms = vlink::NowMs() - t0;
  if (!(status & AIS_STATUS_PLATEVALID))
    return s.Refused("processing gave no plate (no stars found, or the frame could not be loaded); status " +
                     StatusText(status));
  char text[160];
  snprintf(text, sizeof text, "processed image %lld%s: %u stars in %.3f s, status %s\n", index,
           qa ? " (QA test)" : "", count, Seconds(ms), StatusText(status).c_str());
  Json j = Base(s);
  j.Num("index", index).Bool("qa", qa).Num("status", status).Raw("flags", JsonFlags(status));
  j.Num("plate_count", count).Real("seconds", Seconds(ms));
  return s.Done(j, text);
}

bool DoPlate(Session &s, std::vector<Star> &stars) {
  Packet r;
  if (!s.Ask(AIS_GETPLATELIST, {}, kQuickMs, 5, r)) return false;
  if (!(r.data[0] & AIS_STATUS_PLATEVALID)) {
    s.Refused("no valid plate (status " + StatusText(r.data[0]) + "); capture and process first");
    return false;
  }
  Bytes block;
  if (!s.Bulk(kScriptMs, block)) return false;
  if (block.size() != size_t{r.data[1]} * AIS_PLATE_ENTRY_BYTES) {
    s.LinkFailed(Status::BadFrame, "plate of " + std::to_string(block.size()) + " bytes for " +
                                       std::to_string(r.data[1]) + " stars");
    return false;
  }
  for (size_t i = 0; i + AIS_PLATE_ENTRY_BYTES <= block.size(); i += AIS_PLATE_ENTRY_BYTES)
    stars.push_back({LeFloat(block, i), LeFloat(block, i + 4)});
  return true;
}

std::string StarsJson(const std::vector<Star> &stars) {
  std::string out = "[";
  for (size_t i = 0; i < stars.size(); ++i) {
    Json st;
    st.Real("x", stars[i].x).Real("y", stars[i].y);
    out += (i ? "," : "") + st.Text();
  }
  return out + "]";
}

std::string StarsTable(const std::vector<Star> &stars) {
  std::string text = "    #           x           y\n";
  for (size_t i = 0; i < stars.size(); ++i) {
    char line[80];
    snprintf(line, sizeof line, "  %3zu  %10.3f  %10.3f\n", i + 1, static_cast<double>(stars[i].x),
             static_cast<double>(stars[i].y));
    text += line;
  }
  return text;
}

int CmdPlate(Session &s, Args &a) {
  bool csv = a.Flag("--csv");
  if (a.Flag("--json")) s.json = true;
  if (csv && s.json) return s.Usage("--csv and --json exclude each other");
  if (!a.Words().empty()) return s.Usage("plate takes only --csv or --json");
  std::vector<Star> stars;
  if (!DoPlate(s, stars)) return s.Failed();
  if (csv) {
    printf("index,x,y\n");
    for (size_t i = 0; i < stars.size(); ++i)
      printf("%zu,%s,%s\n", i + 1, JsonReal(stars[i].x).c_str(), JsonReal(stars[i].y).c_str());
    return kExitOk;
  }
  Json j = Base(s);
  j.Num("count", static_cast<long long>(stars.size())).Raw("stars", StarsJson(stars));
  return s.Done(j, std::to_string(stars.size()) + " stars\n" + StarsTable(stars));
}

int CmdSubframe(Session &s, Args &a) {
  std::vector<std::string> o;
  bool ok = true;
  std::string outFile;
  if (a.Option("-o", 1, o, ok)) {
    if (!ok) return s.Usage("-o needs a file name");
    outFile = o[0];
  }
  const auto &w = a.Words();
  if (w.size() != 4) return s.Usage("subframe needs X Y W H");
  long long v[4];
  for (int i = 0; i < 4; ++i)
    if (!ParseNumber(w[static_cast<size_t>(i)], 0, 65535, v[i])) return s.Usage("not a 16-bit value: " + w[static_cast<size_t>(i)]);
  Bytes data;
  for (long long x : v) PutLe16(data, static_cast<unsigned>(x));
  Packet r;
  if (!s.Ask(AIS_CCDSUBFRAME, data, kScriptMs, 5, r)) return s.Failed();
  Bytes block;
  if (!s.Bulk(kScriptMs, block)) return s.Failed();
  long long width = std::min<long long>(v[2], AIS_SUBFRAME_MAX);
  long long height = std::min<long long>(v[3], AIS_SUBFRAME_MAX);
  std::string note;
  if (block.size() != static_cast<size_t>(width * height * 2)) {
    note = "note: expected " + std::to_string(width * height * 2) + " bytes for " + std::to_string(width) + " x " +
           std::to_string(height) + " pixels\n";
  }
  if (!outFile.empty()) {
    std::ofstream out(outFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(block.data()), static_cast<std::streamsize>(block.size()));
    if (!out) return s.Report(kExitUsage, "usage", "cannot write " + outFile);
  }
  std::vector<unsigned> px;
  for (size_t i = 0; i + 1 < block.size(); i += 2) px.push_back(unsigned{block[i]} | (unsigned{block[i + 1]} << 8));
  Json j = Base(s);
  j.Num("x", v[0]).Num("y", v[1]).Num("width", width).Num("height", height);
  j.Num("bytes", static_cast<long long>(block.size()));
  if (!outFile.empty()) j.Str("file", outFile);
  std::string pxJson = "[";
  for (size_t i = 0; i < px.size(); ++i) pxJson += (i ? "," : "") + std::to_string(px[i]);
  j.Raw("pixels", pxJson + "]");
  char head[160];
  snprintf(head, sizeof head, "subframe at %lld,%lld: %lld x %lld pixels, %zu bytes%s\n", v[0], v[1], width, height,
           block.size(), outFile.empty() ? "" : (" written to " + outFile).c_str());
  std::string text = head + note;
  if (outFile.empty() && width > 0) {
    for (size_t i = 0; i < px.size(); ++i) {
      char cell[12];
      snprintf(cell, sizeof cell, "%6u", px[i]);
      text += cell;
      if ((i + 1) % static_cast<size_t>(width) == 0 || i + 1 == px.size()) text += "\n";
    }
  }
  return s.Done(j, text);
}

int CmdAlign(Session &s, Args &a) {
  CaptureArgs c;
  if (!ParseCaptureArgs(s, a, c)) return s.Failed();
  if (!a.Words().empty()) return s.Usage("align takes only -e and -n");
  long long index = c.index < 0 ? 0 : c.index;
  std::string text;
  std::string steps = "[";
  auto step = [&](const char *name, long long ms, const std::string &what) {
    char line[200];
    snprintf(line, sizeof line, "%-8s %-44s %7.3f s\n", name, what.c_str(), Seconds(ms));
    text += line;
    if (!s.json) {
      fputs(line, stdout);  // each step as it ends: the whole takes a while
      fflush(stdout);
    }
    Json j;
    j.Str("step", name).Real("seconds", Seconds(ms));
    steps += (steps.size() > 1 ? "," : "") + j.Text();
  };
  long long t = vlink::NowMs();
  if (!DoCapture(s, c)) return s.Failed();
  step("capture", vlink::NowMs() - t,
       "image " + std::to_string(index) + ", " + std::to_string(EffectiveExposure(c.exposure)) + " ms exposure");
  t = vlink::NowMs();
  uint8_t status = 0, count = 0;
  if (!DoProcess(s, Bytes{static_cast<uint8_t>(index)}, status, count)) return s.Failed();
  step("process", vlink::NowMs() - t, std::to_string(count) + " stars, status " + StatusText(status));
  if (!(status & AIS_STATUS_PLATEVALID)) return s.Refused("processing gave no plate; status " + StatusText(status));
  t = vlink::NowMs();
  std::vector<Star> stars;
  if (!DoPlate(s, stars)) return s.Failed();
  step("plate", vlink::NowMs() - t, std::to_string(stars.size()) + " stars received");
  Json j = Base(s);
  j.Num("index", index).Num("exposure_ms", EffectiveExposure(c.exposure)).Raw("steps", steps + "]");
  j.Num("count", static_cast<long long>(stars.size())).Raw("stars", StarsJson(stars));
  if (s.json) return s.Done(j, "");
  fputs(StarsTable(stars).c_str(), stdout);
  return kExitOk;
}

int CmdCenterRef(Session &s, Args &a) {
  const auto &w = a.Words();
  if (w.empty() || (w[0] != "get" && w[0] != "set")) return s.Usage("centerref get [INDEX] | set X Y [INDEX]");
  if (w[0] == "get") {
    if (w.size() > 2) return s.Usage("centerref get [INDEX]");
    Bytes data;
    long long index = 0;
    if (w.size() == 2) {
      if (!ParseNumber(w[1], 0, 2, index)) return s.Usage("the index is 0, 1 or 2");
      data.push_back(static_cast<uint8_t>(index));
    }
    Packet r;
    if (!s.Ask(AIS_GETCENTERREF, data, kQuickMs, 11, r)) return s.Failed();
    int32_t x = LeInt32(r.data, 0), y = LeInt32(r.data, 4);
    Json j = Base(s);
    j.Num("index", index).Num("x", x).Num("y", y);
    return s.Done(j, "centre reference " + std::to_string(index) + ": x " + std::to_string(x) + ", y " +
                         std::to_string(y) + "\n");
  }
  if (w.size() != 3 && w.size() != 4) return s.Usage("centerref set X Y [INDEX]");
  long long x, y, index = 0;
  if (!ParseNumber(w[1], INT32_MIN, INT32_MAX, x) || !ParseNumber(w[2], INT32_MIN, INT32_MAX, y))
    return s.Usage("X and Y are signed 32-bit values");
  if (w.size() == 4 && !ParseNumber(w[3], 0, 2, index)) return s.Usage("the index is 0, 1 or 2");
  Bytes data;
  PutLe32(data, static_cast<int32_t>(x));
  PutLe32(data, static_cast<int32_t>(y));
  if (w.size() == 4) data.push_back(static_cast<uint8_t>(index));
  Packet r;
  if (!s.Ask(AIS_SETCENTERREF, data, kScriptMs, 5, r)) return s.Failed();
  // Whether the record was written shows only in the next status.
  Packet st;
  if (!s.Ask(AIS_GETSTATUS, {}, kQuickMs, 5, st)) return s.Failed();
  bool before = r.data[0] & AIS_STATUS_CFGNOTWRITTEN, after = st.data[0] & AIS_STATUS_CFGNOTWRITTEN;
  std::string stored = !after ? "stored" : (!before ? "unchanged (the stored record already holds these values)"
                                                    : "stored or unchanged (CFGNOTWRITTEN was already set)");
  Json j = Base(s);
  j.Num("index", index).Num("x", x).Num("y", y).Num("status", st.data[0]).Raw("flags", JsonFlags(st.data[0]));
  j.Bool("written", !after);
  return s.Done(j, "centre reference " + std::to_string(index) + " = x " + std::to_string(x) + ", y " +
                       std::to_string(y) + ": " + stored + "\n");
}

// Query or switch a mode: no argument queries (reply of length 4, data byte
// 0 the state), on/off sets.
int CmdMode(Session &s, Args &a, uint8_t cmd, const char *what) {
  bool live = cmd == CMD_LIVE;
  std::vector<std::string> e;
  bool ok = true;
  long long exposure = -1;
  if (live && a.Option("-e", 1, e, ok) && (!ok || !ParseNumber(e[0], 0, 65535, exposure)))
    return s.Usage("-e takes an exposure of 0..65535 ms");
  const auto &w = a.Words();
  if (w.size() > 1 || (w.size() == 1 && w[0] != "on" && w[0] != "off"))
    return s.Usage(std::string(what) + " [on|off]");
  Json j = Base(s);
  Packet r;
  if (w.empty()) {
    if (exposure >= 0) return s.Usage("-e goes with live on");
    if (!s.Ask(cmd, {}, kQuickMs, 4, r)) return s.Failed();
    j.Bool("on", r.data[0] == 1).Bool("query", true);
    return s.Done(j, std::string(what) + ": " + (r.data[0] == 1 ? "on" : "off") + "\n");
  }
  bool on = w[0] == "on";
  Bytes data{static_cast<uint8_t>(on ? 1 : 0)};
  if (exposure >= 0) {
    if (!on) return s.Usage("-e goes with live on");
    data.push_back(static_cast<uint8_t>(exposure >> 8));
    data.push_back(static_cast<uint8_t>(exposure));
  }
  if (!s.Ask(cmd, data, kScriptMs, live ? 4 : 3, r)) return s.Failed();
  j.Bool("on", on).Bool("query", false);
  if (live) j.Num("exposure_ms", exposure >= 0 ? exposure : 1000);
  std::string text = std::string(what) + " switched " + (on ? "on" : "off");
  if (live && on) text += " (" + std::to_string(exposure >= 0 ? exposure : 1000) + " ms exposure)";
  return s.Done(j, text + "\n");
}

int CmdDebug(Session &s, Args &a) { return CmdMode(s, a, CMD_DBG, "debug"); }
int CmdLive(Session &s, Args &a) { return CmdMode(s, a, CMD_LIVE, "live"); }
int CmdUsb(Session &s, Args &a) { return CmdMode(s, a, AIS_USB, "usb"); }

int CmdTurbo(Session &s, Args &a) {
  const auto &w = a.Words();
  if (w.size() != 1 || (w[0] != "on" && w[0] != "off"))
    return s.Usage("turbo on|off (the device has no query for its line speed)");
  bool on = w[0] == "on";
  unsigned rate = on ? AUX_BAUD_TURBO : AUX_BAUD_NORMAL;
  if (!s.Connect()) return s.Failed();
  Port &p = s.port();
  vlink::Outcome sent = p.Send(s.src, CMD_TURBO, Bytes{static_cast<uint8_t>(on ? 1 : 0)});
  if (!sent) return s.Report(kExitLink, vlink::StatusName(sent.status()), sent.message());
  // The device answers at the new speed: switch before the reply comes.
  vlink::Outcome set = p.SetBaud(rate);
  if (!set) return s.Report(kExitLink, vlink::StatusName(set.status()), set.message());
  Result<Packet> r = p.ReceiveReply(s.src, s.Timeout(kQuickMs));
  if (!r) {
    s.LinkFailed(r.status(), r.message() + " at " + std::to_string(rate) + " bit/s");
    return s.Failed();
  }
  if (r->cmd != CMD_TURBO || r->len != 5) {
    s.LinkFailed(Status::BadFrame, "unexpected reply " + vlink::Hex(r->wire));
    return s.Failed();
  }
  Json j = Base(s);
  j.Bool("on", on).Num("baud", rate);
  return s.Done(j, "line speed now " + std::to_string(rate) + " bit/s; use --baud " + std::to_string(rate) +
                       " from now on\n");
}

struct Command {
  const char *name;
  std::function<int(Session &, Args &)> run;
};

}  // namespace

int main(int argc, char **argv) {
  Session s;
  std::vector<std::string> rest;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string &out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    long long n;
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return kExitOk;
    } else if (a == "--port") {
      if (!value(s.portPath)) return s.Usage("--port needs a path");
    } else if (a == "--baud") {
      if (!value(v) || !ParseNumber(v, 1, 4000000, n) || !vlink::BaudSupported(static_cast<unsigned>(n)))
        return s.Usage("--baud takes a line speed from 50 to 230400 (e.g. 19200, 230400)");
      s.baud = static_cast<unsigned>(n);
    } else if (a == "--src") {
      if (!value(v) || !ParseNumber(v, 0, 255, n)) return s.Usage("--src takes a bus address 0..255");
      s.src = static_cast<uint8_t>(n);
    } else if (a == "--timeout") {
      if (!value(v) || !ParseNumber(v, 1, 3600000, n)) return s.Usage("--timeout takes milliseconds");
      s.timeoutMs = static_cast<int>(n);
    } else if (a == "--json") {
      s.json = true;
    } else if (a.size() > 1 && a[0] == '-') {
      fputs(kUsage, stderr);
      return s.Usage("unknown option " + a);
    } else {
      break;
    }
  }
  if (i >= argc) {
    fputs(kUsage, stderr);
    return kExitUsage;
  }
  s.command = argv[i++];
  for (; i < argc; ++i) rest.push_back(argv[i]);
  Args args(rest);
  if (args.Flag("--json")) s.json = true;
  if (s.portPath.empty()) {
    const char *env = getenv("VANTREL_PORT");
    if (env != nullptr) s.portPath = env;
  }

  static const Command commands[] = {
      {"version", CmdVersion},   {"model", CmdModel},       {"status", CmdStatus},
      {"send", CmdSend},         {"capture", CmdCapture},   {"process", CmdProcess},
      {"progress", CmdProgress}, {"result", CmdResult},     {"plate", CmdPlate},
      {"subframe", CmdSubframe}, {"getimagefull", CmdGetImageFull}, {"align", CmdAlign},
      {"centerref", CmdCenterRef}, {"reset", CmdReset},     {"bootswap", CmdBootswap},
      {"debug", CmdDebug},       {"live", CmdLive},         {"usb", CmdUsb},
      {"turbo", CmdTurbo},
  };
  for (const Command &c : commands) {
    if (s.command != c.name) continue;
    if (s.portPath.empty()) return s.Usage("no port: give --port PATH (or set VANTREL_PORT)");
    return c.run(s, args);
  }
  fputs(kUsage, stderr);
  return s.Usage("unknown command " + s.command);
}
