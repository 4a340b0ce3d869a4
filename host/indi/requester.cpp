// requester.cpp - the driver's requests to the device.
#include "requester.h"

#include <algorithm>
#include <cstring>

#include "auxdefs.h"

namespace vindi {

namespace {

// Turns each driver call into packets on one serial port and checks the reply before handing back
// values or an error. Ask is the base: it reopens the port if needed, sends, and checks the
// reply's length. AskAnySpeed adds a try at the other line speed, and AskLong puts a Probe in
// front of captures and processing runs. path_, baud_ and busyUntilMs_ outlive the open port, so
// one closed after an I/O error comes back at the last known speed. Turbo goes round Ask, because
// the speed changes between its request and its reply.
constexpr uint8_t kSrc = vlink::kDefaultSource;

// A timeout or a bad frame is not among these: the port itself still works then and stays open.
bool Gone(Status s) { return s == Status::DeviceAbsent || s == Status::IoError; }

}  // namespace

unsigned EffectiveExposureMs(long long requestedMs) {
  if (requestedMs > 1000) return 1000;
  // 21 and all below it, negative values too, become 22; 22 to 1000 pass unchanged, so the cast
  // fits.
  if (requestedMs <= 21) return 22;
  return static_cast<unsigned>(requestedMs);
}

vlink::Outcome Requester::Open(const std::string &path, unsigned baud) {
  Close();
  path_ = path;
  baud_ = baud;
  busyUntilMs_ = 0;
  Result<vlink::Port> p = vlink::Port::Open(path, baud, true);
  if (!p) return vlink::Fail(p.status(), p.message());
  port_ = std::move(p.value());
  return vlink::Outcome();
}

void Requester::Close() {
  port_.Close();
  path_.clear();  // nothing opens it again until the next Open
}

vlink::Outcome Requester::Ensure() {
  if (port_.isOpen()) return vlink::Outcome();
  // An empty path_ keeps a closed Requester closed, while a port dropped by Failed still has its
  // path and opens again at baud_.
  if (path_.empty()) return vlink::Fail(Status::BadArgument, "not connected");
  Result<vlink::Port> p = vlink::Port::Open(path_, baud_, true);
  if (!p) return vlink::Fail(p.status(), p.message());
  port_ = std::move(p.value());
  return vlink::Outcome();
}

template <typename T>
Result<T> Requester::Failed(const Result<T> &r) {
  // A port that is hung up or refuses I/O is closed; the next request opens
  // it anew (the board may have been switched off and on).
  if (Gone(r.status())) port_.Close();
  return r;
}

unsigned Requester::OtherSpeed() const { return baud_ == AUX_BAUD_TURBO ? AUX_BAUD_NORMAL : AUX_BAUD_TURBO; }

Result<Packet> Requester::Ask(uint8_t cmd, const Bytes &data, int limitMs, unsigned expectLen) {
  vlink::Outcome e = Ensure();
  if (!e) return Result<Packet>(e.status(), e.message());
  Result<Packet> r = port_.Transact(kSrc, cmd, data, limitMs);
  if (!r) {
    std::string msg = r.message();
    if (r.status() == Status::Timeout) msg += "; the device may still be working on the request";
    return Failed(Result<Packet>(r.status(), msg));
  }
  // len is three more than the number of data bytes: 3 for a reply without data, 5 for two status
  // bytes, 7 for the four version bytes. Callers index data without a check of their own, so the
  // length they pass must cover each byte they read.
  if (expectLen != 0 && r->len != expectLen)
    return Result<Packet>(Status::BadFrame, "reply of length " + std::to_string(r->len) + ", expected " +
                                                std::to_string(expectLen) + ": " + vlink::Hex(r->wire));
  return r;
}

Result<Packet> Requester::AskAnySpeed(uint8_t cmd, int limitMs, unsigned expectLen, const std::string &what) {
  // Opened here so that the byte count below belongs to the port the request goes out on; a
  // reopening inside Ask would replace the port between the two readings.
  vlink::Outcome e = Ensure();
  if (!e) return Result<Packet>(e.status(), e.message());
  const size_t seen = port_.bytesSeen();
  Result<Packet> r = Ask(cmd, {}, limitMs, expectLen);
  // A single received byte is enough to rule out the other speed, and the first result then
  // stands.
  if (r || r.status() != Status::Timeout || !port_.isOpen() || port_.bytesSeen() != seen) return r;
  // Not a sound: perhaps the device talks at the other speed (after turbo).
  // Nothing it heard at the wrong speed was a request, so asking again is safe.
  const unsigned first = baud_, other = OtherSpeed();
  if (port_.SetBaud(other)) {
    // baud_ follows the port at once, because Ensure reopens at baud_.
    baud_ = other;
    r = Ask(cmd, {}, kProbeOtherMs, expectLen);
    if (r) return r;
    if (port_.isOpen() && port_.SetBaud(first)) baud_ = first;
  }
  if (r.status() != Status::Timeout) return r;
  return Result<Packet>(Status::Timeout, "no answer to " + what + " at " + std::to_string(first) + " or " +
                                             std::to_string(other) + " bit/s on " + path_ +
                                             ": is the device connected and powered? It may also still be working "
                                             "on an earlier request");
}

Result<Identity> Requester::Hello() {
  Result<Packet> r = AskAnySpeed(CMD_GET_VERSION, kProbeMs, 7, "a version request");
  if (!r) return Result<Identity>(r.status(), r.message());
  Identity id;
  id.major = r->data[0];
  id.minor = r->data[1];
  // High byte first: the bytes 1 and 44 give build 1 * 256 + 44 = 300.
  id.build = (unsigned{r->data[2]} << 8) | r->data[3];
  // Plain Ask will do, since the version reply has just settled the speed.
  Result<Packet> m = Ask(CMD_GET_MODEL, {}, kQuickMs, 4);
  if (!m) return Result<Identity>(m.status(), "model request: " + m.message());
  id.model = m->data[0];
  return id;
}

Result<DeviceStatus> Requester::GetStatus() {
  Result<Packet> r = Ask(AIS_GETSTATUS, {}, kQuickMs, 5);
  if (!r) return Result<DeviceStatus>(r.status(), "status request: " + r.message());
  DeviceStatus st;
  st.bits = r->data[0];
  st.plateCount = r->data[1];
  return st;
}

vlink::Outcome Requester::Probe() {
  int limit = kProbeMs;
  // With 5000 ms of the busy window left, the limit becomes 1200 + 5000 = 6200 ms. The cap bounds
  // the wait and keeps the cast in range.
  const long long busyLeft = busyUntilMs_ - vlink::NowMs();
  // An earlier long request timed out: the device answers once it is done.
  if (busyLeft > 0) limit += static_cast<int>(std::min<long long>(busyLeft, 60000));
  Result<Packet> r = AskAnySpeed(AIS_GETSTATUS, limit, 5, "a status request");
  if (!r) return vlink::Fail(r.status(), r.message());
  // Cleared only by an answer; a failed probe leaves the window standing for the next one.
  busyUntilMs_ = 0;
  return vlink::Outcome();
}

Result<Packet> Requester::AskLong(uint8_t cmd, const Bytes &data, int limitMs, unsigned expectLen) {
  vlink::Outcome p = Probe();
  if (!p) return Result<Packet>(p.status(), p.message());
  Result<Packet> r = Ask(cmd, data, limitMs, expectLen);
  // The window starts at the time-out and is as long as the request's own limit, so after a limit
  // of 30500 ms an immediate Probe waits up to 31700 ms.
  if (!r && r.status() == Status::Timeout) busyUntilMs_ = vlink::NowMs() + limitMs;
  return r;
}

vlink::Outcome Requester::Capture(unsigned exposureMs, uint8_t index) {
  const unsigned ms = std::min(exposureMs, 65535u);
  // High byte first: 1000 ms goes out as 3 and 232. Without the cap at 65535 a larger value would
  // wrap to a short exposure.
  Bytes data{static_cast<uint8_t>(ms >> 8), static_cast<uint8_t>(ms & 0xFF), index};
  Result<Packet> r = AskLong(AIS_STARTCAPTURE, data, kLongMs + static_cast<int>(EffectiveExposureMs(ms)), 3);
  if (!r) return vlink::Fail(r.status(), "capture: " + r.message());
  // The capture's reply carries no status: ask for it.
  Result<DeviceStatus> st = GetStatus();
  if (!st) return vlink::Fail(st.status(), st.message());
  if (!(st->bits & AIS_STATUS_CAPTURED))
    return vlink::Fail(Status::BadFrame, "the device answered the capture but holds no captured image (status " +
                                             vlink::StatusText(st->bits) + "); see the board's console");
  return vlink::Outcome();
}

Result<DeviceStatus> Requester::Process(const Bytes &data, bool *ran) {
  *ran = false;
  // Checked before AskLong, so a refusal leaves *ran false and the device's plate as it was.
  Result<DeviceStatus> st = GetStatus();
  if (!st) return st;
  if (!(st->bits & AIS_STATUS_CAPTURED))
    return Result<DeviceStatus>(Status::BadArgument, "no image captured since the last processing run (status " +
                                                         vlink::StatusText(st->bits) + "): expose first");
  Result<Packet> r = AskLong(AIS_PROCESSIMAGE, data, kLongMs, 5);
  if (!r) return Result<DeviceStatus>(r.status(), "processing run: " + r.message());
  *ran = true;
  // *ran is true from here on whatever the status bits say, which lets the caller tell a run
  // without a plate from a request that failed.
  DeviceStatus out;
  out.bits = r->data[0];
  out.plateCount = r->data[1];
  if (!(out.bits & AIS_STATUS_PLATEVALID))
    return Result<DeviceStatus>(Status::BadArgument,
                                "processing gave no plate (no stars found, or the frame could not be loaded); status " +
                                    vlink::StatusText(out.bits),
                                out);
  return out;
}

Result<std::vector<Star>> Requester::Plate() {
  using R = Result<std::vector<Star>>;
  Result<Packet> r = Ask(AIS_GETPLATELIST, {}, kQuickMs, 5);
  if (!r) return R(r.status(), "plate request: " + r.message());
  if (!(r->data[0] & AIS_STATUS_PLATEVALID))
    return R(Status::BadArgument, "no valid plate (status " + vlink::StatusText(r->data[0]) + ")");
  // The bulk packet follows the header reply without a request of its own, so it is read straight
  // from the port.
  Result<Bytes> b = port_.ReceiveBulk(kBulkMs);
  if (!b) return Failed(R(b.status(), "the plate's bulk packet: " + b.message()));
  if (b->size() != size_t{r->data[1]} * AIS_PLATE_ENTRY_BYTES)
    return R(Status::BadFrame,
             "plate of " + std::to_string(b->size()) + " bytes for " + std::to_string(r->data[1]) + " stars");
  std::vector<Star> stars;
  // Each entry holds x at offset 0 and y at offset 4, both little-endian floats.
  for (size_t i = 0; i + AIS_PLATE_ENTRY_BYTES <= b->size(); i += AIS_PLATE_ENTRY_BYTES)
    stars.push_back({vlink::LeFloat(*b, i), vlink::LeFloat(*b, i + 4)});
  return stars;
}

Result<std::pair<unsigned, unsigned>> Requester::FocusResult() {
  Result<Packet> r = Ask(AIS_PROCESSIMAGERESULT, {}, kQuickMs, 5);
  if (!r) return Result<std::pair<unsigned, unsigned>>(r.status(), "focus result: " + r.message());
  return std::make_pair(unsigned{r->data[0]}, unsigned{r->data[1]});
}

vlink::Outcome Requester::Turbo(bool on) {
  vlink::Outcome p = Probe();
  if (!p) return p;
  // baud_ is read after Probe, which may itself have moved the port to the other speed.
  const unsigned rate = on ? AUX_BAUD_TURBO : AUX_BAUD_NORMAL, before = baud_;
  port_.Drain();
  vlink::Outcome sent = port_.Send(kSrc, CMD_TURBO, Bytes{static_cast<uint8_t>(on ? 1 : 0)});
  if (!sent) return Failed(sent);
  // The device answers at the new speed: switch before the reply comes.
  vlink::Outcome set = port_.SetBaud(rate);
  if (!set) return Failed(set);
  // The new rate stays in force even without a reply; if the device is silent there, the next
  // AskAnySpeed tries the old one.
  baud_ = rate;
  Result<Packet> r = port_.AwaitReply(kSrc, CMD_TURBO, kQuickMs);
  if (!r) {
    return Failed(vlink::Outcome(r.status(), "no reply at " + std::to_string(rate) + " bit/s to the speed change (" +
                                                 r.message() + "); the device talked at " + std::to_string(before) +
                                                 " bit/s before"));
  }
  return vlink::Outcome();
}

}  // namespace vindi
