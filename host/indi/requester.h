// requester.h - the driver's requests to the device over the AUX bus, on top
// of host/link: the port held alone while connected (advisory lock plus the
// terminal's exclusive mode), requests that only their own reply answers, a
// status request on a short limit before every long request, the busy
// window after a long request that timed out, the other line speed tried
// once when the device is silent, and the port opened again after it went
// away (a board that was switched off and on).
//
// Not thread-safe: the driver's worker thread alone uses a Requester.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/port.h"

namespace vindi {

using vlink::Bytes;
using vlink::Packet;
using vlink::Result;
using vlink::Status;

constexpr int kQuickMs = 2000;      // identity, status, plate header, focus result
constexpr int kBulkMs = 10000;      // the plate's bulk packet
constexpr int kLongMs = 30000;      // a capture (beyond its exposure), a processing run
constexpr int kProbeMs = 1200;      // the status request before a long one
constexpr int kProbeOtherMs = 600;  // the same at the other line speed

// What the device said about itself.
struct Identity {
  unsigned major = 0, minor = 0, build = 0;
  unsigned model = 0;
};

struct DeviceStatus {
  uint8_t bits = 0;
  uint8_t plateCount = 0;
};

struct Star {
  float x = 0, y = 0;
};

// The exposure the device uses for a requested one: 22..1000 ms.
unsigned EffectiveExposureMs(long long requestedMs);

class Requester {
 public:
  // Opens `path` at `baud` for this process alone. Status::Busy when
  // another program holds it.
  vlink::Outcome Open(const std::string &path, unsigned baud);
  // Lets go of the port for good (a request after it fails).
  void Close();
  bool isOpen() const { return port_.isOpen(); }
  unsigned baud() const { return baud_; }
  const std::string &path() const { return path_; }

  // The handshake: the firmware version (and the model), at the port's
  // speed and, when nothing at all came back, once at the other speed.
  // Ends within about 2 s when the device does not answer.
  Result<Identity> Hello();

  Result<DeviceStatus> GetStatus();
  // Captures image `index` with `exposureMs` (sent as requested; the device
  // limits it), then checks that the device reports a captured image.
  vlink::Outcome Capture(unsigned exposureMs, uint8_t index);
  // A processing run: `data` is the index (plain) or the seven QA values.
  // Refused when no image was captured since the last run. `ran` tells
  // whether the run took place (and so replaced the device's plate), also
  // when it gave no plate.
  Result<DeviceStatus> Process(const Bytes &data, bool *ran);
  // The plate of the last processing run.
  Result<std::vector<Star>> Plate();
  // The focus results R1 and R2 (tenths of a pixel).
  Result<std::pair<unsigned, unsigned>> FocusResult();
  // Switches the line speed (230400 when `on`, else 19200).
  vlink::Outcome Turbo(bool on);

 private:
  // Reopens the port after it went away.
  vlink::Outcome Ensure();
  // One request and its reply (checked for its length unless 0).
  Result<Packet> Ask(uint8_t cmd, const Bytes &data, int limitMs, unsigned expectLen);
  // A request without data at the port's speed and, when nothing at all
  // came back, once more at the other speed (which the port then keeps).
  Result<Packet> AskAnySpeed(uint8_t cmd, int limitMs, unsigned expectLen, const std::string &what);
  // Makes sure the device answers before a long request: a status request
  // on a short limit (longer while an earlier request may still run).
  vlink::Outcome Probe();
  // A long request: Probe, then the request; on a time-out the device may
  // still be working on it, which the next Probe waits out.
  Result<Packet> AskLong(uint8_t cmd, const Bytes &data, int limitMs, unsigned expectLen);
  // Marks the port as gone after a failure that closes it.
  template <typename T>
  Result<T> Failed(const Result<T> &r);
  unsigned OtherSpeed() const;

  vlink::Port port_;
  std::string path_;
  unsigned baud_ = 0;
  long long busyUntilMs_ = 0;  // monotonic: a long request may still run until then
};

}  // namespace vindi
