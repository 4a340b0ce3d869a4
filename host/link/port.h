// port.h - the requester's end of the AUX bus: a raw serial port, requests
// from a chosen source address, replies and bulk packets with time limits.
//
// Bytes read but not yet taken by a receive call stay buffered in the Port,
// so a bulk packet that arrives in the same read as its announcing reply is
// not lost. Every operation reports failure as a value (result.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link/frame.h"
#include "link/result.h"

namespace vlink {

// Line speeds the device can be set to (and so the only ones worth opening
// a port with): 50 to 230400 bit/s.
bool BaudSupported(unsigned baud);
// Those speeds, lowest first.
std::vector<unsigned> SupportedBauds();

// The address replies come from.
constexpr uint8_t kDeviceAddress = AUX_ADDR_VANTREL;
// The requester address used when none is chosen.
constexpr uint8_t kDefaultSource = 0x20;

class Port {
 public:
  Port() = default;
  ~Port();
  Port(Port &&other) noexcept;
  Port &operator=(Port &&other) noexcept;
  Port(const Port &) = delete;
  Port &operator=(const Port &) = delete;

  // Opens a serial device raw (8N1, no flow control, no echo) at `baud` and
  // discards whatever waited in it. `exclusive`: take the port for this
  // process alone (an advisory lock on it plus the terminal's exclusive
  // mode); a port another program holds that way fails with Status::Busy.
  static Result<Port> Open(const std::string &path, unsigned baud, bool exclusive = false);

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string &path() const { return path_; }
  unsigned baud() const { return baud_; }
  void Close();

  // Changes the line speed once everything written so far is on the line.
  Outcome SetBaud(unsigned baud);

  // --- Raw bytes ----------------------------------------------------------
  // Writes every byte (or fails).
  Outcome Write(const Bytes &bytes);
  // Waits until `count` bytes have arrived or `timeoutMs` has passed. On a
  // time-out the status is Timeout and the value holds what did arrive.
  Result<Bytes> Read(size_t count, int timeoutMs);
  // Everything that arrives until the line has been quiet for `quietMs`
  // (or `maxMs` has passed in all).
  Result<Bytes> ReadUntilQuiet(int quietMs, int maxMs);
  // Drops buffered and waiting input.
  void DiscardInput();

  // --- Packets ------------------------------------------------------------
  // Sends a normal packet: 3B len src dst cmd data checksum.
  Outcome Send(uint8_t src, uint8_t cmd, const Bytes &data = {}, uint8_t dst = kDeviceAddress);
  // Waits for a normal packet addressed to `to`; packets for other addresses
  // are skipped. A packet for `to` with a wrong checksum is reported.
  Result<Packet> ReceiveReply(uint8_t to, int timeoutMs);
  // Waits for a bulk packet, undoes its escape and checks its checksum.
  Result<Bytes> ReceiveBulk(int timeoutMs);
  // Send, then ReceiveReply for `src`; a reply that does not echo `cmd` or
  // does not come from the device is a BadFrame.
  Result<Packet> Request(uint8_t src, uint8_t cmd, const Bytes &data, int timeoutMs);

  // Told about each whole packet a transaction skips, and about bytes it
  // dropped before sending (a text for people).
  using SkipNote = std::function<void(const std::string &)>;
  // A request that only its own reply answers: drops whatever waits on the
  // port, sends, then waits for a packet from the device to `src` that
  // echoes `cmd`. Other whole packets on the way (late replies to earlier
  // requests, bulk packets nobody waits for any more, packets for other
  // addresses) are skipped and reported to `skipped`.
  Result<Packet> Transact(uint8_t src, uint8_t cmd, const Bytes &data, int timeoutMs,
                          const SkipNote &skipped = SkipNote());
  // The second half of Transact: waits for the device's reply to `cmd`,
  // skipping other whole packets (for a request sent by hand, or one after
  // which the line speed changes).
  Result<Packet> AwaitReply(uint8_t src, uint8_t cmd, int timeoutMs, const SkipNote &skipped = SkipNote());
  // Drops buffered input and whatever the port holds right now; returns
  // how many bytes that was.
  size_t Drain();
  // Called about every `periodMs` while a receive call waits (to show that
  // something is being waited for); an empty hook turns it off.
  void SetWaitHook(std::function<void()> hook, int periodMs = 100) {
    waitHook_ = std::move(hook);
    waitPeriodMs_ = periodMs;
  }
  // Bytes received since the port was opened (noise included): tells a
  // silent line from one that carries something.
  size_t bytesSeen() const { return bytesSeen_; }

 private:
  // Reads what the port has into rx_, waiting until `deadlineMs` (a
  // monotonic clock value) for the first byte.
  Outcome Fill(long long deadlineMs);

  int fd_ = -1;
  bool exclusive_ = false;
  size_t bytesSeen_ = 0;
  std::string path_;
  unsigned baud_ = 0;
  Bytes rx_;  // received, not yet taken
  std::function<void()> waitHook_;
  int waitPeriodMs_ = 100;
  long long lastWriteMs_ = 0;  // when the last write was handed to the port
  size_t lastWriteBytes_ = 0;
};

// Milliseconds of a monotonic clock.
long long NowMs();

}  // namespace vlink
