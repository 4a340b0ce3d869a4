// result.cpp - names of the link's outcomes.
#include "link/result.h"

namespace vlink {

// Turns a status into a string literal, so the pointer stays valid for the whole run and the
// caller must not free it.
const char *StatusName(Status s) {
  switch (s) {
    case Status::Ok:
      return "ok";
    case Status::Timeout:
      return "timeout";
    case Status::BadChecksum:
      return "bad checksum";
    case Status::BadFrame:
      return "bad frame";
    case Status::DeviceAbsent:
      return "device absent";
    case Status::IoError:
      return "i/o error";
    case Status::BadArgument:
      return "bad argument";
    case Status::Busy:
      return "port busy";
  }
  // Reached only by a value outside the enumerators, such as Status cast from 99; without a
  // default label, compilers can warn when a new enumerator lacks a case.
  return "unknown";
}

}  // namespace vlink
