// frame.cpp - normal and bulk packets, checksums, the start-byte escape.
#include "link/frame.h"

#include "auxwire.h"

#include <cstdio>
#include <cstring>

namespace vlink {

namespace {

// A bulk block larger than this is taken for garbage in the length field.
constexpr uint32_t kBulkMax = 16u * 1024u * 1024u;

// The escape byte 02 is itself below 3, so a data byte 02 behind a 3B also gets escaped. A bare 02
// in that place can therefore only begin an escape.
bool NeedsEscape(uint8_t b) { return b < 3 || b > 15; }

// Undoes the escape one raw byte at a time.
class Unescaper {
 public:
  enum class Step { Byte, Nothing, Error };

  // `out` is set only when the step is Byte, and `message` only on Error. The state carries over
  // between calls, so one object must see the bytes of a single stream in order.
  Step Feed(uint8_t raw, uint8_t &out, std::string &message) {
    switch (state_) {
      case State::Plain:
        if (raw == AUX_SOM) state_ = State::AfterSom;
        out = raw;
        return Step::Byte;
      case State::AfterSom:
        if (raw == AUX_ESC) {
          state_ = State::FirstEsc;
          return Step::Nothing;
        }
        if (!NeedsEscape(raw)) {
          state_ = State::Plain;
          out = raw;
          return Step::Byte;
        }
        message = "byte " + Hex(&raw, 1) + " behind 3B without its escape";
        return Step::Error;
      case State::FirstEsc:
        if (raw == AUX_ESC) {
          state_ = State::SecondEsc;
          return Step::Nothing;
        }
        message = "escape 02 not followed by 02 (got " + Hex(&raw, 1) + ")";
        return Step::Error;
      case State::SecondEsc:
        if (!NeedsEscape(raw)) {
          message = "escape in front of byte " + Hex(&raw, 1) + ", which needs none";
          return Step::Error;
        }
        // The escaped byte never opens a new escape, even when it is a 3B.
        state_ = State::Plain;
        out = raw;
        return Step::Byte;
    }
    return Step::Error;
  }

  // A 3B as the last byte does not count: it is complete by itself, and an escape would only
  // follow if another byte did.
  bool MidEscape() const { return state_ == State::FirstEsc || state_ == State::SecondEsc; }

 private:
  enum class State { Plain, AfterSom, FirstEsc, SecondEsc };
  State state_ = State::Plain;
};

}  // namespace

// The sum wraps at 8 bits: 05 and FF add up to 104 hex, kept as 04, which gives FC. A sum of 0
// gives 100 hex, which the cast turns into 0.
uint8_t Checksum(const uint8_t *p, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + p[i]);
  return static_cast<uint8_t>(0x100 - sum);
}

Bytes EncodePacket(uint8_t src, uint8_t dst, uint8_t cmd, const Bytes &data) {
  Bytes out;
  out.reserve(data.size() + 6);
  out.push_back(AUX_SOM);
  // The length is a single byte, so `data` may hold at most 252 bytes (3 + 252 = 255).
  out.push_back(static_cast<uint8_t>(3 + data.size()));
  out.push_back(src);
  out.push_back(dst);
  out.push_back(cmd);
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(Checksum(out.data() + 1, out.size() - 1));
  return out;
}

Bytes EscapeBulk(const Bytes &stream) {
  Bytes out;
  out.reserve(stream.size() + stream.size() / 8 + 2);
  bool haveSom = false;
  for (uint8_t b : stream) {
    if (haveSom) {
      // Cleared before the byte is looked at, so a 3B behind a 3B does not count as a start byte
      // again: 3B 3B 20 becomes 3B 02 02 3B 20, with the 20 left bare.
      haveSom = false;
      if (NeedsEscape(b)) {
        out.push_back(AUX_ESC);
        out.push_back(AUX_ESC);
      }
    } else if (b == AUX_SOM) {
      haveSom = true;
    }
    out.push_back(b);
  }
  return out;
}

Bytes EncodeBulk(const Bytes &block) {
  const uint32_t len = static_cast<uint32_t>(block.size());
  Bytes stream;
  stream.reserve(block.size() + 5);
  stream.push_back(static_cast<uint8_t>(len >> 24));
  stream.push_back(static_cast<uint8_t>(len >> 16));
  stream.push_back(static_cast<uint8_t>(len >> 8));
  stream.push_back(static_cast<uint8_t>(len));
  stream.insert(stream.end(), block.begin(), block.end());
  // Summed before escaping, so a receiver has to undo the escape before it checks. A block of the
  // one byte 3B gives the stream 00 00 00 01 3B C4 and goes out as 3C 00 00 00 01 3B 02 02 C4.
  stream.push_back(Checksum(stream));
  Bytes out{AUX_SOM_EX};
  Bytes escaped = EscapeBulk(stream);
  out.insert(out.end(), escaped.begin(), escaped.end());
  return out;
}

Scan ScanPacket(const uint8_t *buf, size_t n, size_t &used, Packet &out) {
  size_t i = 0;
  for (;;) {
    while (i < n && buf[i] != AUX_SOM) ++i;  // noise
    // Also taken when no start byte was found: i equals n then and the whole buffer is given up as
    // noise. A lone 3B at the end is kept until its length byte arrives.
    if (n - i < 2) {
      used = i;
      return Scan::NeedMore;
    }
    const uint8_t len = buf[i + 1];
    if (len < 3) {  // no sender frames this: the 3B was noise
      ++i;
      continue;
    }
    // The length leaves out the start byte, itself and the checksum: a packet without data has len
    // 3 and takes 6 bytes.
    const size_t total = static_cast<size_t>(len) + 3;
    if (n - i < total) {
      used = i;
      return Scan::NeedMore;
    }
    const uint8_t *p = buf + i;
    out.len = len;
    out.src = p[2];
    out.dst = p[3];
    out.cmd = p[4];
    // With len 5 this copies p[5] and p[6]; with len 3 the range is empty.
    out.data.assign(p + 5, p + 2 + len);
    out.csum = p[total - 1];
    out.wire.assign(p, p + total);
    used = i + total;
    uint8_t sum = 0;
    // The checksum byte is part of the sum, so an intact packet gives 0. `out` is filled in either
    // way, which lets a caller show the packet that failed.
    for (size_t k = 1; k < total; ++k) sum = static_cast<uint8_t>(sum + p[k]);
    return sum == 0 ? Scan::Packet : Scan::BadChecksum;
  }
}

Scan ScanBulk(const uint8_t *buf, size_t n, size_t &used, Bytes &block, std::string &message) {
  size_t i = 0;
  while (i < n && buf[i] != AUX_SOM_EX) ++i;  // noise
  // An unfinished packet stays in the buffer from its 3C on. Nothing decoded is kept between
  // calls, so the next call starts again at that 3C with a fresh Unescaper.
  used = i;
  if (i == n) return Scan::NeedMore;
  Unescaper unesc;
  Bytes stream;
  uint32_t len = 0;
  for (size_t k = i + 1; k < n; ++k) {
    uint8_t b = 0;
    Unescaper::Step step = unesc.Feed(buf[k], b, message);
    if (step == Unescaper::Step::Error) {
      used = k + 1;
      return Scan::BadFrame;
    }
    if (step == Unescaper::Step::Nothing) continue;
    stream.push_back(b);
    // True once per packet, when the fourth decoded byte completes the length. The limit is tested
    // before the reserve, so a garbled length cannot ask for gigabytes.
    if (stream.size() == 4) {
      len =
          (uint32_t{stream[0]} << 24) | (uint32_t{stream[1]} << 16) | (uint32_t{stream[2]} << 8) | uint32_t{stream[3]};
      if (len > kBulkMax) {
        used = k + 1;
        message = "bulk length " + std::to_string(len) + " is not believable";
        return Scan::BadFrame;
      }
      stream.reserve(size_t{len} + 5);
    }
    // Counts decoded bytes, not raw ones: 4 for the length, the data and 1 for the checksum. An
    // empty block is thus complete at 5.
    if (stream.size() >= 5 && stream.size() == size_t{len} + 5) {
      used = k + 1;
      // Filled before the checksum is tested, so after BadChecksum `block` holds the damaged data
      // and must not be used as a result.
      block.assign(stream.begin() + 4, stream.end() - 1);
      uint8_t sum = 0;
      for (uint8_t s : stream) sum = static_cast<uint8_t>(sum + s);
      if (sum != 0) {
        message =
            "bulk checksum " + Hex(&stream.back(), 1) + " does not match its " + std::to_string(len) + " data bytes";
        return Scan::BadChecksum;
      }
      return Scan::Packet;
    }
  }
  return Scan::NeedMore;
}

// Neither length nor checksum is looked at here. On failure `stream` keeps what was decoded up to
// that point.
bool UnescapeBulk(const Bytes &escaped, Bytes &stream, std::string &message) {
  Unescaper unesc;
  stream.clear();
  for (uint8_t raw : escaped) {
    uint8_t b = 0;
    Unescaper::Step step = unesc.Feed(raw, b, message);
    if (step == Unescaper::Step::Error) return false;
    if (step == Unescaper::Step::Byte) stream.push_back(b);
  }
  if (unesc.MidEscape()) {
    message = "stream ends inside an escape";
    return false;
  }
  return true;
}

std::string Hex(const uint8_t *p, size_t n) {
  std::string s;
  s.reserve(n * 3);
  char tmp[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(tmp, sizeof tmp, "%02X", p[i]);
    if (i != 0) s += ' ';
    s += tmp;
  }
  return s;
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
    // Bits without a name in the table are left out here; they show only in the hex value
    // StatusText puts in front.
    if (s & b.bit) out += (out.empty() ? "" : " ") + std::string(b.name);
  }
  return out;
}

std::string StatusText(uint8_t s) {
  char hex[8];
  snprintf(hex, sizeof hex, "0x%02X", s);
  return std::string(hex) + " (" + StatusFlags(s) + ")";
}

float LeFloat(const Bytes &d, size_t at) {
  // The caller makes sure that four bytes exist from `at` on.
  const uint32_t v = AuxGetLE32(d.data() + at);
  float f;
  // Copies the bit pattern instead of converting the number: the bytes 00 00 80 3F become 1.0.
  memcpy(&f, &v, sizeof f);
  return f;
}

}  // namespace vlink
