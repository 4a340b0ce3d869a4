// result.h - what a link operation hands back: a value, or why there is none.
//
// Failures on the bus are ordinary events (a device that is switched off, a
// line at the wrong speed), so they travel as values with a message for the
// person at the console, never as exceptions.
#pragma once

#include <string>
#include <utility>

namespace vlink {

enum class Status {
  Ok,
  Timeout,       // nothing (or not enough) arrived in time
  BadChecksum,   // a packet or bulk block arrived but its checksum is wrong
  BadFrame,      // bytes that no correct sender produces (broken escape, bad length)
  DeviceAbsent,  // the port is missing or nobody holds its other end
  IoError,       // the port refused an operation
  BadArgument,   // the caller asked for something the link cannot do
  Busy,          // another program holds the port
};

// A short lower-case name: "timeout", "bad checksum", ...
const char *StatusName(Status s);

// A value of T, or a status and a message. The value is always present so
// that an operation can hand back what it got before it failed (the bytes
// that did arrive before a time-out, say).
template <typename T>
class Result {
 public:
  Result() = default;
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Status status, std::string message, T partial = T())
      : status_(status), message_(std::move(message)), value_(std::move(partial)) {}

  bool ok() const { return status_ == Status::Ok; }
  explicit operator bool() const { return ok(); }
  Status status() const { return status_; }
  const std::string &message() const { return message_; }
  const T &value() const { return value_; }
  T &value() { return value_; }
  const T &operator*() const { return value_; }
  T &operator*() { return value_; }
  const T *operator->() const { return &value_; }
  T *operator->() { return &value_; }

 private:
  Status status_ = Status::Ok;
  std::string message_;
  T value_{};
};

// The result of an operation that yields nothing but success or failure.
struct Done {};
using Outcome = Result<Done>;

inline Outcome Fail(Status status, std::string message) { return Outcome(status, std::move(message)); }

}  // namespace vlink
