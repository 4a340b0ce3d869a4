// session.h - one run of vantrel: the port (held alone while the tool
// runs), requests that only their own reply answers, the line speed that
// last worked on the port, feedback while waiting, and the output (text or
// one JSON document).
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "auxwire.h"
#include "link/port.h"

namespace vtool {

using vlink::Bytes;
using vlink::Packet;
using vlink::Port;
using vlink::Result;
using vlink::Status;

constexpr int kExitOk = 0;
constexpr int kExitLink = 1;
constexpr int kExitUsage = 2;
constexpr int kExitRefused = 3;

constexpr int kQuickMs = 2000;      // identity, status, queries
constexpr int kScriptMs = 10000;    // commands that wait for the board's scripts
constexpr int kLongMs = 30000;      // a processing run, the boot switch script, a raw request
constexpr int kProbeMs = 1200;      // the status request before a long one
constexpr int kProbeOtherMs = 600;  // the same at the other line speed

// A capture's bound on the device: it ends a capture program still running
// at the exposure plus kCaptureGraceMs (SIGTERM, then SIGKILL after 1 s,
// then up to 2 s for it to go: kCaptureEndMs) and answers. The tool waits
// that long and kLongMarginMs more (the old frame's removal, the reply, a
// loaded board), so that the device's own answer arrives.
constexpr int kCaptureGraceMs = 30000;
constexpr int kCaptureEndMs = 3000;
constexpr int kLongMarginMs = 5000;
inline int CaptureLimitMs(long long effectiveExposureMs) {
  return static_cast<int>(effectiveExposureMs) + kCaptureGraceMs + kCaptureEndMs + kLongMarginMs;
}

// --- Output helpers -----------------------------------------------------------

std::string JsonString(const std::string &s);
std::string JsonReal(double v);
std::string JsonBytes(const Bytes &b);

// Builds one JSON object, key by key.
class Json {
 public:
  Json &Num(const char *k, long long v) { return Raw(k, std::to_string(v)); }
  Json &Real(const char *k, double v) { return Raw(k, JsonReal(v)); }
  Json &Str(const char *k, const std::string &v) { return Raw(k, JsonString(v)); }
  Json &Bool(const char *k, bool v) { return Raw(k, v ? "true" : "false"); }
  Json &Null(const char *k) { return Raw(k, "null"); }
  Json &Raw(const char *k, const std::string &json) {
    s_ += s_.size() > 1 ? "," : "";
    s_ += JsonString(k) + ":" + json;
    return *this;
  }
  std::string Text() const { return s_ + "}"; }

 private:
  std::string s_ = "{";
};

std::string Hex2(unsigned v);
// "0x09 (READY PLATEVALID)" (host/link) and the flags as a JSON array.
using vlink::StatusFlags;
using vlink::StatusText;
std::string JsonFlags(uint8_t s);

// Little-endian values in reply data and bulk blocks (the device's own
// field helpers).
inline int32_t LeInt32(const Bytes &d, size_t at) { return AuxGetLE32s(d.data() + at); }
using vlink::LeFloat;
inline void PutLe32(Bytes &b, int32_t v) {
  uint8_t f[4];
  AuxPutLE32s(f, v);
  b.insert(b.end(), f, f + 4);
}
inline void PutLe16(Bytes &b, unsigned v) {
  uint8_t f[2];
  AuxPutLE16(f, static_cast<uint16_t>(v));
  b.insert(b.end(), f, f + 2);
}

inline double Seconds(long long ms) { return static_cast<double>(ms) / 1000.0; }

// --- What the tool keeps per port ---------------------------------------------
//
// A per-port record is a small file of "key value" lines, one file per port
// and record name, under $XDG_RUNTIME_DIR/vantrel (else /tmp/vantrel-UID,
// private to the user). The port is named by its resolved path, its device
// and its inode; the node's change time is kept inside, so a new node under
// the same name and number (a reused pseudo-terminal) starts with an empty
// record. The line speed, the busy window and the last capture are the
// record "link". Another command keeps its own record beside it:
//
//   const std::string path = PortStatePath(s.portPath, "polar");
//   PortRecord rec = ReadPortState(path, s.portPath);   // empty when none
//   rec["angle"] = "12.5";
//   WritePortState(path, s.portPath, rec);              // atomic replace
//
// Keys are single words; values hold no line ends. "" when there is no
// private directory (nothing is kept then).
using PortRecord = std::map<std::string, std::string>;
std::string PortStatePath(const std::string &port, const std::string &record);
PortRecord ReadPortState(const std::string &path, const std::string &port);
bool WritePortState(const std::string &path, const std::string &port, const PortRecord &rec);

// --- The session --------------------------------------------------------------

class Session {
 public:
  std::string portPath;
  unsigned baud = 0;  // 0: not given (the remembered speed, else 19200)
  uint8_t src = vlink::kDefaultSource;
  int timeoutMs = 0;  // 0: the command's own default
  int waitMs = 0;     // for a busy port: 0 do not wait, -1 without a limit (--wait, VANTREL_WAIT)
  bool json = false;
  bool verbose = false;
  std::string command;

  int Timeout(int fallback) const { return timeoutMs > 0 ? timeoutMs : fallback; }

  // Opens and locks the port on first use; waits up to waitMs for a port
  // another program holds.
  bool Connect();
  Port &port() { return port_; }
  // The device's part is done: closes the port, which gives up its lock
  // and exclusive mode, so that other tools may use it meanwhile.
  void ReleasePort();

  // Makes sure the device answers (a status request on a short limit, at
  // the other line speed too when the speed was not given) before a request
  // that may take long. Once per run.
  bool Probe();

  // One request and its reply, checked for the reply length the command
  // list gives for `cmd` and this many data bytes (AuxReplyLen), unless
  // `len` is ReplyLen::Any (a raw request). `what` names the wait in the
  // feedback line. A request with a default limit above kQuickMs is
  // preceded by Probe().
  enum class ReplyLen { Listed, Any };
  bool Ask(uint8_t cmd, const Bytes &data, int defaultMs, Packet &reply, const std::string &what = "",
           ReplyLen len = ReplyLen::Listed);
  // The same for a request sent by the caller (`send`, `turbo`): waits for
  // the device's reply to `cmd`.
  bool AwaitReply(uint8_t cmd, int limitMs, Packet &reply, const std::string &what = "");
  bool Bulk(int defaultMs, Bytes &block, const std::string &what = "");

  // The device answered at `rate`: remember it for this port.
  void Remember(unsigned rate);
  // A capture into image `index` goes out now: `process` takes it later.
  void RememberCapture(long long index);
  // The index of the last capture this tool made on the port; -1: none.
  long long LastCapture();

  bool LinkFailed(Status s, const std::string &msg);

  // Error report: the message on standard error; with --json also the one
  // JSON object on standard output, with `moreJson` (",\"key\":value...")
  // after its own keys.
  int Report(int code, const std::string &kind, const std::string &msg, const std::string &moreJson = "");
  int Refused(const std::string &msg) { return Report(kExitRefused, "refused", msg); }
  int Usage(const std::string &msg) { return Report(kExitUsage, "usage", msg); }
  // A file on this machine that cannot be read or written.
  int FileError(const std::string &msg) { return Report(kExitUsage, "file", msg); }
  int Failed() const { return exit_; }
  // "vantrel: CMD: warning: ..." on standard error.
  void Warn(const std::string &msg);
  // Only with --verbose.
  void Note(const std::string &msg);

  // Success output: text lines or one JSON object.
  int Done(const Json &j, const std::string &text);

 private:
  // A long request is under way until about `ms` from now: a later run
  // waits that long for the device before taking it for absent.
  void MarkBusy(int ms);
  void ClearBusy();
  // How long an earlier run's request may still keep the device busy.
  long long BusyLeftMs();
  const std::string &StatePath();
  // Retries a busy port until it is free or waitMs has passed.
  Result<Port> WaitForPort(Result<Port> busy, unsigned rate);
  // Waits up to `limitMs` for the reply to `cmd`, showing `what` on the
  // feedback line; `send` false when the request is already out.
  Result<Packet> Exchange(uint8_t cmd, const Bytes &data, int limitMs, const std::string &what, bool send);
  unsigned OtherSpeed() const;
  std::string TimeoutHint(bool silent) const;

  Port port_;
  std::string statePath_;
  bool probed_ = false;
  bool confirmed_ = false;  // the device has answered at the port's speed
  int exit_ = kExitLink;
};

Json Base(const Session &s);

// Ctrl-C (and SIGTERM, SIGHUP) while waiting: the feedback line is erased
// and the port's exclusive mode given up before the tool ends on the signal.
void InstallInterruptHandler();

}  // namespace vtool
