// commands.cpp - one handler per device command, `align`, and the command
// table.
#include "commands.h"

#include "astro_cmds.h"
#include "polar_cmds.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace vtool {

namespace {

// The plate count of a status header is the current plate only while
// PLATEVALID is set; otherwise it is what an earlier run left (a capture, a
// failed run or a reset clears the bit, not the count).
std::string PlateText(uint8_t status, uint8_t count) {
  if (status & AIS_STATUS_PLATEVALID) return "plate " + std::to_string(count) + " stars";
  if (count == 0) return "no valid plate";
  return "no valid plate (the device still counts " + std::to_string(count) + " stars of an earlier run)";
}

// Keeps a leftover count out of plate_count, so a script can use that key without looking at the
// flags. A status without PLATEVALID and a count of 17 give plate_count 0 and earlier_plate_count
// 17; with a count of 0 the second key is left out.
void PlateJson(Json &j, uint8_t status, uint8_t count) {
  const bool valid = (status & AIS_STATUS_PLATEVALID) != 0;
  j.Num("plate_count", valid ? count : 0);
  if (!valid && count != 0) j.Num("earlier_plate_count", count);
}

// --- Queries ---------------------------------------------------------------
// A query sends its command without data and shows the reply. The rows
// differ only in the command, the wait and what the
// reply's data say (the JSON keys after "command" and "ok", and the text).
struct Query {
  uint8_t cmd;
  int waitMs;
  const char *what;  // what the wait is for, in a time-out's message ("": the request)
  // Adds its keys to `j` and returns the text for the same reply. The show functions index `d`
  // without testing its size, so the reply must be long enough before one is called.
  std::string (*show)(const Bytes &d, Json &j);
};

std::string ShowVersion(const Bytes &d, Json &j) {
  // The build number comes high byte first: the data bytes 1, 2, 0x01, 0x2C read as version 1.2
  // build 300.
  unsigned build = (unsigned{d[2]} << 8) | d[3];
  char text[96];
  snprintf(text, sizeof text, "version %u.%u build %u\n", d[0], d[1], build);
  j.Num("major", d[0]).Num("minor", d[1]).Num("build", build);
  return text;
}

std::string ShowModel(const Bytes &d, Json &j) {
  j.Num("model", d[0]);
  return "model " + std::to_string(d[0]) + "\n";
}

std::string ShowStatus(const Bytes &d, Json &j) {
  j.Num("status", d[0]).Raw("flags", JsonFlags(d[0]));
  PlateJson(j, d[0], d[1]);
  return "status " + StatusText(d[0]) + ", " + PlateText(d[0], d[1]) + "\n";
}

std::string ShowProgress(const Bytes &d, Json &j) {
  // The raw byte goes into "progress" even when it is 0xFF, so a reader of the JSON needs
  // "processing" to tell 255 from a real progress value.
  j.Num("status", d[0]).Num("progress", d[1]).Bool("processing", d[1] != 0xFF);
  return d[1] == 0xFF ? "progress: no processing in progress (0xFF)\n" : "progress " + std::to_string(d[1]) + "\n";
}

std::string ShowResult(const Bytes &d, Json &j) {
  j.Num("r1", d[0]).Num("r2", d[1]);
  return "focus result: R1 " + std::to_string(d[0]) + ", R2 " + std::to_string(d[1]) + " (ratios times ten)\n";
}

std::string ShowImageFull(const Bytes &d, Json &j) {
  j.Num("status", d[0]);
  PlateJson(j, d[0], d[1]);
  return "status " + StatusText(d[0]) + ", " + PlateText(d[0], d[1]) +
         " (the device sends no image data for this command)\n";
}

std::string ShowReset(const Bytes &d, Json &j) {
  j.Num("status", d[0]);
  // A reset clears PLATEVALID but not the count, so this reply can still carry the star count of
  // an earlier run. PlateJson and PlateText keep the two apart.
  PlateJson(j, d[0], d[1]);
  return "reset: status " + StatusText(d[0]) + ", " + PlateText(d[0], d[1]) + "\n";
}

std::string ShowBootswap(const Bytes &d, Json &j) {
  j.Num("status", d[0]).Num("plate_count", d[1]);
  return "boot switch script has run; status " + StatusText(d[0]) + "\n";
}

// These rows have to be objects that last for the whole run, since the handlers made by RunQuery
// hold references to them. The wait differs by what the device does: the short one for plain
// questions, longer ones where it runs a script first.
const Query kVersionQuery{CMD_GET_VERSION, kQuickMs, "", ShowVersion};
const Query kModelQuery{CMD_GET_MODEL, kQuickMs, "", ShowModel};
const Query kStatusQuery{AIS_GETSTATUS, kQuickMs, "", ShowStatus};
const Query kProgressQuery{AIS_PROCESSIMAGEPRGS, kQuickMs, "", ShowProgress};
const Query kResultQuery{AIS_PROCESSIMAGERESULT, kQuickMs, "", ShowResult};
const Query kImageFullQuery{AIS_CCDGETIMAGEFULL, kQuickMs, "", ShowImageFull};
const Query kResetQuery{AIS_RESET, kScriptMs, "", ShowReset};
const Query kBootswapQuery{AIS_BOOTSWAP, kLongMs, "the boot switch script", ShowBootswap};

// The command that runs a query: no arguments, one request, the reply shown.
std::function<int(Session &, Args &)> RunQuery(const Query &q) {
  // Captures the row by reference, so `q` must outlive the returned function. A temporary Query
  // passed here would leave the handler with a dangling reference.
  return [&q](Session &s, Args &a) {
    // The pattern of the handlers here: a helper that returns false has already reported the
    // failure through the session, and s.Failed() gives the exit status for it. Checking the words
    // first means that a mistyped call sends nothing.
    if (!a.Finish(s, 0)) return s.Failed();
    Packet r;
    if (!s.Ask(q.cmd, {}, q.waitMs, r, q.what)) return s.Failed();
    Json j = Base(s);
    // Called in its own statement, because show also fills `j` and its keys must be there before
    // Done gets it.
    const std::string text = q.show(r.data, j);
    return s.Done(j, text);
  };
}

int CmdSend(Session &s, Args &a) {
  bool bulk = a.Flag("--bulk");
  // One command byte plus as many data bytes as a packet can hold. More words are refused here,
  // before any of them is parsed.
  if (!a.Finish(s, 1 + AUX_DATA_MAX)) return s.Failed();
  const auto &w = a.All();
  if (w.empty()) return s.Usage("send needs a command byte");
  Bytes bytes;
  for (const std::string &word : w) {
    long long v;
    // All words are checked before the first is sent, so a bad byte at the end does not leave a
    // half-meant request on the line. "0x92" and "146" name the same byte.
    if (!ParseNumber(word, 0, 255, v)) return s.Usage("not a byte: " + word);
    bytes.push_back(static_cast<uint8_t>(v));
  }
  uint8_t cmd = bytes[0];
  Bytes data(bytes.begin() + 1, bytes.end());
  char label[48];
  snprintf(label, sizeof label, "the reply to command 0x%02X", cmd);
  int limit = kLongMs;
  // Needs two data bytes because they hold the exposure, high byte first. With the data 0x01 0xF4
  // 0x05 the exposure is 1 * 256 + 244 = 500 ms and the image index 5. Without the third byte the
  // index remembered is 0, as in DoCapture.
  if (cmd == AIS_STARTCAPTURE && data.size() >= 2) {
    // A capture by hand: the device's bound, and `process` takes its image.
    limit = CaptureLimitMs(EffectiveExposure(data[0] * 256 + data[1]));
    // Same order as in DoCapture: the index is remembered only once the device has answered a
    // probe, but before the request, so an interrupted capture can still be processed.
    if (!s.Probe()) return s.Failed();
    s.RememberCapture(data.size() >= 3 ? data[2] : 0);
  }
  Packet r;
  // A raw command may have a reply of any length, so no particular length is demanded. Code below
  // must therefore test the size before it reads a data byte.
  if (!s.Ask(cmd, data, limit, r, label, Session::ReplyLen::Any)) return s.Failed();
  // A plate request answered without AIS_STATUS_PLATEVALID has no bulk
  // packet behind it: nothing to wait for.
  const AuxCommandFacts *facts = AuxFindCommand(cmd);
  // True only when the fact table says that this command sends a plate and the status byte lacks
  // PLATEVALID. For a command the table does not know, --bulk waits for a packet as asked.
  bool noBulk =
      facts != nullptr && facts->bulk == AUX_BULK_PLATE && r.data.size() >= 1 && !(r.data[0] & AIS_STATUS_PLATEVALID);
  Bytes block;
  // Fetched before anything is formatted, so a bulk packet that fails to arrive ends the command
  // without showing the reply alone.
  if (bulk && !noBulk && !s.Bulk(kLongMs, block)) return s.Failed();
  char head[96];
  snprintf(head, sizeof head, "  len %u src %02X dst %02X cmd %02X data ", r.len, r.src, r.dst, r.cmd);
  std::string text = "reply: " + vlink::Hex(r.wire) + "\n" + head + vlink::Hex(r.data) + "\n";
  Json reply;
  reply.Str("wire", vlink::Hex(r.wire)).Num("len", r.len).Num("src", r.src).Num("dst", r.dst);
  reply.Num("cmd", r.cmd).Raw("data", JsonBytes(r.data));
  Json j = Base(s);
  j.Raw("reply", reply.Text());
  // The JSON key "bulk" has three states: absent without --bulk, null when the device sends none,
  // and otherwise an object with the length and the bytes.
  if (bulk && noBulk) {
    text += "bulk: none follows (the status byte has no PLATEVALID)\n";
    j.Null("bulk");
  } else if (bulk) {
    text += "bulk: " + std::to_string(block.size()) + " bytes\n";
    // Sixteen bytes to a row behind a hexadecimal offset. A block of 40 bytes gives the offsets
    // 000000, 000010 and 000020, and min cuts the last row to 8 bytes, so the dump does not read
    // past the block.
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

}  // namespace

// The exposure the device really uses for a requested `e`: 0 to 21 become 22, values above 1000
// become 1000, and the rest stay. The wait limits, messages and JSON of a capture use this value,
// while the request carries the number as typed.
long long EffectiveExposure(long long e) { return e > 1000 ? 1000 : (e <= 21 ? 22 : e); }

// Takes out -e and -n and leaves other words alone, so `align` can still take its picture and
// solving options. The caller must call Finish itself.
bool ParseCaptureArgs(Session &s, Args &a, CaptureArgs &c) {
  std::vector<std::string> v;
  bool ok = true;
  // `ok` is tested before v[0] is read, because Option leaves `v` empty when the value is missing.
  if (a.Option("-e", 1, v, ok) && (!ok || !ParseNumber(v[0], 0, 65535, c.exposure))) {
    s.Usage("-e takes an exposure of 0..65535 ms (the device uses 22..1000)");
    return false;
  }
  if (a.Option("-n", 1, v, ok) && (!ok || !ParseNumber(v[0], 0, 255, c.index))) {
    s.Usage("-n takes an image index of 0..255");
    return false;
  }
  // An exposure outside the device's range is a warning, not an error. c.exposure is not changed
  // here.
  if (EffectiveExposure(c.exposure) != c.exposure)
    s.Warn("the device limits exposures to 22..1000 ms: -e " + std::to_string(c.exposure) + " captures with " +
           std::to_string(EffectiveExposure(c.exposure)) + " ms");
  return true;
}

// Runs one capture and returns true only when the device afterwards says that it holds an image.
// On false the failure has been reported, so the caller just returns s.Failed().
bool DoCapture(Session &s, const CaptureArgs &c) {
  // The exposure goes high byte first: 500 ms is sent as 0x01 0xF4.
  Bytes data{static_cast<uint8_t>(c.exposure >> 8), static_cast<uint8_t>(c.exposure)};
  // A negative index means that none was given. The byte is then left out of the request, and 0 is
  // the index remembered and shown.
  if (c.index >= 0) data.push_back(static_cast<uint8_t>(c.index));
  // Remembered once the device is known to answer, before the request: an
  // interrupted capture still fills its image, which `process` then takes.
  if (!s.Probe()) return false;
  s.RememberCapture(c.index < 0 ? 0 : c.index);
  Packet r;
  if (!s.Ask(AIS_STARTCAPTURE, data, CaptureLimitMs(EffectiveExposure(c.exposure)), r, "the capture")) return false;
  // The capture's reply carries no status: ask for it.
  Packet st;
  if (!s.Ask(AIS_GETSTATUS, {}, kQuickMs, st)) return false;
  if (!(st.data[0] & AIS_STATUS_CAPTURED)) {
    s.Refused("the capture failed on the device: it answered but holds no captured image (status " +
              StatusText(st.data[0]) + "); see the board's console");
    return false;
  }
  return true;
}

// True means that the run was answered, not that it found stars. Callers must test PLATEVALID in
// `status` themselves before they rely on `count`. Both outputs are written only on success.
bool DoProcess(Session &s, const Bytes &data, uint8_t &status, uint8_t &count) {
  Packet st;
  // The device processes once per capture, so the CAPTURED bit is checked first. Without this
  // step, a second `process` would reach the device with nothing waiting.
  if (!s.Ask(AIS_GETSTATUS, {}, kQuickMs, st)) return false;
  if (!(st.data[0] & AIS_STATUS_CAPTURED)) {
    s.Refused("no image captured since the last processing run (status " + StatusText(st.data[0]) + "); capture first");
    return false;
  }
  Packet r;
  if (!s.Ask(AIS_PROCESSIMAGE, data, kLongMs, r, "the processing run")) return false;
  status = r.data[0];
  count = r.data[1];
  return true;
}

// Fetches the plate in two packets: a reply with the status and the star count, then a bulk packet
// with the positions. Stars are appended to `stars`, so the caller passes an empty vector.
bool DoPlate(Session &s, std::vector<Star> &stars) {
  Packet r;
  if (!s.Ask(AIS_GETPLATELIST, {}, kQuickMs, r)) return false;
  // Must come before Bulk: without PLATEVALID no bulk packet follows, and waiting for one would
  // end in a time-out instead of this message.
  if (!(r.data[0] & AIS_STATUS_PLATEVALID)) {
    s.Refused("no valid plate (status " + StatusText(r.data[0]) + "); capture and process first");
    return false;
  }
  Bytes block;
  if (!s.Bulk(kScriptMs, block, "the plate")) return false;
  // The count in the reply and the size of the bulk packet must agree exactly. A mismatch is
  // treated as a link failure, and no star of such a block reaches the caller.
  if (block.size() != size_t{r.data[1]} * AIS_PLATE_ENTRY_BYTES) {
    s.LinkFailed(Status::BadFrame,
                 "plate of " + std::to_string(block.size()) + " bytes for " + std::to_string(r.data[1]) + " stars");
    return false;
  }
  // Each entry starts with x, a little-endian float at offset 0, followed by y at offset 4. After
  // the size check the loop uses up the whole block.
  for (size_t i = 0; i + AIS_PLATE_ENTRY_BYTES <= block.size(); i += AIS_PLATE_ENTRY_BYTES)
    stars.push_back({LeFloat(block, i), LeFloat(block, i + 4)});
  return true;
}

// Stars carry no number in the JSON: their place in the array is the plate's order. The text table
// counts the same order from 1, so star 1 there is element 0 here.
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

namespace {

int CmdCapture(Session &s, Args &a) {
  CaptureArgs c;
  if (!ParseCaptureArgs(s, a, c)) return s.Failed();
  if (!a.Finish(s, 0)) return s.Failed();
  // The time covers all of DoCapture, including the probe before the request and the status query
  // after it, so it is longer than the exposure.
  long long t0 = vlink::NowMs();
  if (!DoCapture(s, c)) return s.Failed();
  long long ms = vlink::NowMs() - t0;
  // Without -n the request names no image. Index 0 is shown, the same one DoCapture remembers for
  // `process`.
  long long index = c.index < 0 ? 0 : c.index;
  char text[160];
  snprintf(text, sizeof text, "captured image %lld with %lld ms exposure in %.3f s\n", index,
           EffectiveExposure(c.exposure), Seconds(ms));
  Json j = Base(s);
  j.Num("index", index).Num("exposure_ms", EffectiveExposure(c.exposure)).Real("seconds", Seconds(ms));
  return s.Done(j, text);
}

// Builds one of two requests: seven test bytes for --qa, or a single index byte. Which image an
// index-less call means is decided last, after all words have been checked.
int CmdProcess(Session &s, Args &a) {
  std::vector<std::string> v;
  bool ok = true;
  Bytes data;
  bool qa = a.Option("--qa", 7, v, ok);
  // Tested before -n is read, because both options share `ok`. A later test could not tell which
  // of the two lacked its values.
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
  const bool given = a.Option("-n", 1, n, ok);
  if (given && (!ok || !ParseNumber(n[0], 0, 255, index))) return s.Usage("-n takes an image index of 0..255");
  // "-n 0" with --qa is allowed, since that is the image the test uses anyway. Another index would
  // be silently ignored by the request, so it is refused.
  if (qa && index != 0) return s.Usage("the QA test always processes image 0");
  if (!a.Finish(s, 0)) return s.Failed();
  // Without -n: the image this tool last captured on the port (the device
  // processes once per capture, so that is the one waiting), else image 0.
  std::string chosen;
  if (!given) {
    // Negative when no capture is remembered for this port. That is different from 0, which means
    // that image 0 was captured.
    const long long last = s.LastCapture();
    if (qa && last > 0) {
      // Only a warning, since testing image 0 after capturing another one can be intended. `index`
      // stays 0.
      s.Warn("the QA test processes image 0, not image " + std::to_string(last) + " of the last capture on this port");
    } else if (!qa) {
      // `chosen` goes into the output and into the failure message, so the user can see which
      // image was taken without having named one.
      index = last >= 0 ? last : 0;
      chosen = last >= 0 ? " (the last capture on this port)" : " (no capture by this tool on this port: image 0)";
    }
  }
  // The test request has no place for an index: its data are the seven values alone. `process -n
  // 5` sends the single byte 5.
  if (!qa) data.push_back(static_cast<uint8_t>(index));
  uint8_t status = 0, count = 0;
  long long t0 = vlink::NowMs();
  if (!DoProcess(s, data, status, count)) return s.Failed();
  long long ms = vlink::NowMs() - t0;
  // The device did answer, so this is a refusal by the device and not a link failure. The image
  // index is named because it may have been chosen for the user.
  if (!(status & AIS_STATUS_PLATEVALID))
    return s.Refused("processing image " + std::to_string(index) + chosen +
                     " gave no plate (no stars found, or the frame could not be loaded); status " + StatusText(status));
  char text[240];
  snprintf(text, sizeof text, "processed image %lld%s%s: %u stars in %.3f s, status %s\n", index, chosen.c_str(),
           qa ? " (QA test)" : "", count, Seconds(ms), StatusText(status).c_str());
  Json j = Base(s);
  j.Num("index", index).Bool("qa", qa).Num("status", status).Raw("flags", JsonFlags(status));
  j.Num("plate_count", count).Real("seconds", Seconds(ms));
  return s.Done(j, text);
}

int CmdPlate(Session &s, Args &a) {
  bool csv = a.Flag("--csv");
  // Setting the session's switch, rather than a local one, makes every later report of this
  // command JSON too. It comes before the --csv test so that --json is seen in either place.
  if (a.Flag("--json")) s.json = true;
  if (csv && s.json) return s.Usage("--csv and --json exclude each other");
  AstroArgs astroArgs;
  // Has to come before Finish, which would refuse these options as unknown if they were still
  // there.
  if (!TakeAstroArgs(s, a, astroArgs)) return s.Failed();
  if (!a.Finish(s, 0)) return s.Failed();
  std::vector<Star> stars;
  if (!DoPlate(s, stars)) return s.Failed();
  Json j = Base(s);
  std::string astroText;
  if (astroArgs.Any()) {
    // The two -1 say that exposure and index are not known: a plate fetched on its own does not
    // tell which capture it came from. `align` passes both.
    const int rc = FinishAstro(s, astroArgs, stars, -1, -1, j, astroText);
    // FinishAstro has then reported the failure and printed the plate already. Going on to Done
    // would print it a second time.
    if (rc != kExitOk) return rc;
  }
  // The CSV is printed on its own, without the star count and without astroText, so that a program
  // can read it from the header line on. Files asked for have been written by now.
  if (csv) {
    printf("index,x,y\n");
    for (size_t i = 0; i < stars.size(); ++i)
      printf("%zu,%s,%s\n", i + 1, JsonReal(stars[i].x).c_str(), JsonReal(stars[i].y).c_str());
    return kExitOk;
  }
  j.Num("plate_count", static_cast<long long>(stars.size())).Raw("plate", StarsJson(stars));
  return s.Done(j, std::to_string(stars.size()) + " stars\n" + StarsTable(stars) + astroText);
}

// Whether `path` can be written: its directory exists and is writable, and
// the file, if there, is a writable regular file.
bool Writable(const std::string &path, std::string &why) {
  // The directory part: "out.bin" gives ".", "a/b.bin" gives "a", and "/out.bin" gives an empty
  // string, which the next line turns into "/".
  std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  if (dir.empty()) dir = "/";
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    why = "no directory " + dir;
    return false;
  }
  // An existing file is judged by its own permission, because writing to it needs no right to
  // change the directory. The directory's permission counts only when the file has yet to be
  // created. Nothing is opened here, so an existing file keeps its contents if the request fails
  // later.
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      why = path + " is a directory";
      return false;
    }
    if (access(path.c_str(), W_OK) != 0) {
      why = path + " is not writable";
      return false;
    }
  } else if (access(dir.c_str(), W_OK) != 0) {
    why = "directory " + dir + " is not writable";
    return false;
  }
  return true;
}

// Checks the words, the size and the output file first, then sends one request and reads the
// pixels from the bulk packet. The raw file is written before the picture, so a picture that fails
// leaves the -o file in place.
int CmdSubframe(Session &s, Args &a) {
  std::vector<std::string> o;
  bool ok = true;
  std::string outFile;
  if (a.Option("-o", 1, o, ok)) {
    if (!ok) return s.Usage("-o needs a file name");
    outFile = o[0];
  }
  SubframePicture picture;
  if (!TakeSubframePicture(s, a, picture)) return s.Failed();
  if (!a.Finish(s, 4)) return s.Failed();
  const auto &w = a.All();
  if (w.size() != 4) return s.Usage("subframe needs X Y W H");
  long long v[4];
  for (size_t i = 0; i < 4; ++i)
    if (!ParseNumber(w[i], 0, 65535, v[i])) return s.Usage("not a 16-bit value: " + w[i]);
  // A zero size is refused here because no pixels would come back and the command would have
  // nothing to show.
  if (v[2] == 0 || v[3] == 0)
    return s.Usage("W and H are 1 or more: the device sends no pixels for a subframe of " + w[2] + " x " + w[3]);
  std::string why;
  if (!outFile.empty() && !Writable(outFile, why)) return s.Usage("cannot write -o " + outFile + ": " + why);
  // The size the device will really send. The expected byte count, the JSON, the picture and the
  // printed rows all use it: asked for 100 x 20, the tool reckons with 61 x 20.
  long long width = std::min<long long>(v[2], AIS_SUBFRAME_MAX);
  long long height = std::min<long long>(v[3], AIS_SUBFRAME_MAX);
  if (width != v[2] || height != v[3])
    s.Warn("the device sends at most " + std::to_string(AIS_SUBFRAME_MAX) + " x " + std::to_string(AIS_SUBFRAME_MAX) +
           " pixels: " + std::to_string(v[2]) + " x " + std::to_string(v[3]) + " becomes " + std::to_string(width) +
           " x " + std::to_string(height));
  // Uses the limited size, so a large W that the device cuts down does not warn without need. At x
  // 1250 a width of 61 ends at 1311, past 1280, and warns; a width of 30 just fits.
  if (width > 0 && height > 0 && (v[0] + width > AIS_FRAME_W || v[1] + height > AIS_FRAME_H))
    s.Warn("the subframe reaches past the " + std::to_string(AIS_FRAME_W) + " x " + std::to_string(AIS_FRAME_H) +
           " frame; the device sends 0 for the pixels outside");
  Bytes data;
  // X, Y, W and H as four 16-bit values, low byte first. W and H go out as typed and not as
  // limited above, since the device applies its own limit.
  for (long long x : v) PutLe16(data, static_cast<unsigned>(x));
  Packet r;
  if (!s.Ask(AIS_CCDSUBFRAME, data, kScriptMs, r, "the subframe")) return s.Failed();
  Bytes block;
  if (!s.Bulk(kScriptMs, block, "the subframe's pixels")) return s.Failed();
  std::string note;
  // Two bytes per pixel, so 61 x 61 pixels make 7442 bytes. Another size adds a note but does not
  // fail the command: what arrived is still saved and shown.
  if (block.size() != static_cast<size_t>(width * height * 2)) {
    note = "note: expected " + std::to_string(width * height * 2) + " bytes for " + std::to_string(width) + " x " +
           std::to_string(height) + " pixels\n";
  }
  if (!outFile.empty()) {
    // Written as received, without conversion, which is why the file is opened in binary mode and
    // keeps the device's byte order.
    std::ofstream out(outFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(block.data()), static_cast<std::streamsize>(block.size()));
    out.close();  // a full or failing disk shows only when the buffer goes out
    if (!out) return s.FileError("cannot write " + outFile + ": " + strerror(errno));
  }
  std::vector<unsigned> px;
  // The halved size rounds down, so an odd last byte makes no pixel and AuxGetPixel is not asked
  // to read past the block.
  for (size_t i = 0; i < block.size() / 2; i++) px.push_back(AuxGetPixel(block.data(), i));
  Json j = Base(s);
  j.Num("x", v[0]).Num("y", v[1]).Num("width", width).Num("height", height);
  j.Num("bytes", static_cast<long long>(block.size()));
  if (!outFile.empty()) j.Str("file", outFile);
  std::string pxJson = "[";
  for (size_t i = 0; i < px.size(); ++i) pxJson += (i ? "," : "") + std::to_string(px[i]);
  j.Raw("pixels", pxJson + "]");
  std::string pictureText;
  // Called without looking at whether a picture was requested; `picture` carries the file name,
  // empty when --png was not given. Any keys and lines for the picture go into `j` and
  // pictureText, so it must run before Done.
  const int pictureRc = WriteSubframePicture(s, picture, px, v[0], v[1], width, height, j, pictureText);
  if (pictureRc != kExitOk) return pictureRc;
  char head[160];
  snprintf(head, sizeof head, "subframe at %lld,%lld: %lld x %lld pixels, %zu bytes%s\n", v[0], v[1], width, height,
           block.size(), outFile.empty() ? "" : (" written to " + outFile).c_str());
  std::string text = head + note + pictureText;
  // The pixel values are printed only when they went neither to a file nor into a picture. The
  // width test protects the remainder below from a division by zero.
  if (outFile.empty() && picture.png.empty() && width > 0) {
    for (size_t i = 0; i < px.size(); ++i) {
      char cell[12];
      snprintf(cell, sizeof cell, "%6u", px[i]);
      text += cell;
      // Ends the line after each full row and also after the last pixel, so a block that stops in
      // the middle of a row still ends with a newline.
      if ((i + 1) % static_cast<size_t>(width) == 0 || i + 1 == px.size()) text += "\n";
    }
  }
  return s.Done(j, text);
}

// Runs the same steps as `capture`, `process` and `plate` through DoCapture, DoProcess and
// DoPlate, timing each one. A step that fails ends the command at once; in text mode the lines of
// the finished steps are already on the screen.
int CmdAlign(Session &s, Args &a) {
  CaptureArgs c;
  if (!ParseCaptureArgs(s, a, c)) return s.Failed();
  AstroArgs astroArgs;
  if (!TakeAstroArgs(s, a, astroArgs)) return s.Failed();
  if (!a.Finish(s, 0)) return s.Failed();
  long long index = c.index < 0 ? 0 : c.index;
  std::string steps = "[";
  // Records a finished step twice: as a line printed at once in text mode, and as an object in the
  // `steps` array for the JSON. With --json nothing may be printed here, because standard output
  // must hold a single document.
  auto step = [&](const char *name, long long ms, const std::string &what) {
    char line[200];
    snprintf(line, sizeof line, "%-8s %-44s %7.3f s\n", name, what.c_str(), Seconds(ms));
    if (!s.json) {
      fputs(line, stdout);  // each step as it ends: the whole takes a while
      fflush(stdout);
    }
    Json j;
    j.Str("step", name).Real("seconds", Seconds(ms));
    // `steps` starts as "[", so a length above 1 means that an object is already there and a comma
    // is needed.
    steps += (steps.size() > 1 ? "," : "") + j.Text();
  };
  astroArgs.dateObs = astro::FormatIsoUtc(astro::HostUtcNow());  // the start of the capture
  long long t = vlink::NowMs();
  if (!DoCapture(s, c)) return s.Failed();
  step("capture", vlink::NowMs() - t,
       "image " + std::to_string(index) + ", " + std::to_string(EffectiveExposure(c.exposure)) + " ms exposure");
  t = vlink::NowMs();
  uint8_t status = 0, count = 0;
  // Sends the index of this capture explicitly instead of going through the remembered one, so the
  // image processed is the one just captured.
  if (!DoProcess(s, Bytes{static_cast<uint8_t>(index)}, status, count)) return s.Failed();
  step("process", vlink::NowMs() - t, std::to_string(count) + " stars, status " + StatusText(status));
  // Tested after the step has been recorded, so the user sees the star count and status of the run
  // before the refusal. Without PLATEVALID there is no plate to fetch.
  if (!(status & AIS_STATUS_PLATEVALID)) return s.Refused("processing gave no plate; status " + StatusText(status));
  t = vlink::NowMs();
  std::vector<Star> stars;
  if (!DoPlate(s, stars)) return s.Failed();
  step("plate", vlink::NowMs() - t, std::to_string(stars.size()) + " stars received");
  Json j = Base(s);
  j.Num("index", index).Num("exposure_ms", EffectiveExposure(c.exposure)).Raw("steps", steps + "]");
  j.Num("plate_count", static_cast<long long>(stars.size())).Raw("plate", StarsJson(stars));
  std::string astroText;
  if (astroArgs.Any()) {
    t = vlink::NowMs();
    // Here the exposure and the index are known, and the exposure is the one the device used, not
    // the one typed. dateObs was set before the capture began.
    const int rc = FinishAstro(s, astroArgs, stars, EffectiveExposure(c.exposure), index, j, astroText);
    if (rc != kExitOk) return rc;
    if (astroArgs.request.solve) step("solve", vlink::NowMs() - t, "plate solved");
  }
  // In text mode the step lines are out already, so only the table and the solver's lines are left
  // to print. In JSON mode everything is in `j` and the text stays empty.
  if (s.json) return s.Done(j, "");
  fputs((StarsTable(stars) + astroText).c_str(), stdout);
  return kExitOk;
}

int CmdCenterRef(Session &s, Args &a) {
  // Four words are the longest form, `set X Y INDEX`. Negative coordinates pass as words because
  // IsOption does not take "-5" for an option.
  if (!a.Finish(s, 4)) return s.Failed();
  const auto &w = a.All();
  if (w.empty() || (w[0] != "get" && w[0] != "set")) return s.Usage("centerref get [INDEX] | set X Y [INDEX]");
  if (w[0] == "get") {
    if (w.size() > 2) return s.Usage("unexpected word '" + w[2] + "': centerref get [INDEX]");
    Bytes data;
    long long index = 0;
    if (w.size() == 2) {
      if (!ParseNumber(w[1], 0, 2, index)) return s.Usage("the index is 0, 1 or 2");
      // Without an index no data byte is sent, and the output names index 0, the default.
      data.push_back(static_cast<uint8_t>(index));
    }
    Packet r;
    if (!s.Ask(AIS_GETCENTERREF, data, kQuickMs, r)) return s.Failed();
    // The reply holds two signed 32-bit values, low byte first: x in bytes 0 to 3 and y in bytes 4
    // to 7.
    int32_t x = LeInt32(r.data, 0), y = LeInt32(r.data, 4);
    Json j = Base(s);
    j.Num("index", index).Num("x", x).Num("y", y);
    return s.Done(j, "centre reference " + std::to_string(index) + ": x " + std::to_string(x) + ", y " +
                         std::to_string(y) + "\n");
  }
  if (w.size() != 3 && w.size() != 4) return s.Usage("centerref set X Y [INDEX]");
  long long x, y, index = 0;
  // The whole signed 32-bit range is accepted, because the request carries full 32-bit values. A
  // point outside the frame only gives the warning below.
  if (!ParseNumber(w[1], INT32_MIN, INT32_MAX, x) || !ParseNumber(w[2], INT32_MIN, INT32_MAX, y))
    return s.Usage("X and Y are signed 32-bit values");
  if (w.size() == 4 && !ParseNumber(w[3], 0, 2, index)) return s.Usage("the index is 0, 1 or 2");
  // The message names one coordinate: x when x is outside, otherwise y. The frame ends before its
  // size, so for a width of 1280 the last x without a warning is 1279.
  if (x < 0 || x >= AIS_FRAME_W || y < 0 || y >= AIS_FRAME_H)
    s.Warn((x < 0 || x >= AIS_FRAME_W ? "x " + std::to_string(x) : "y " + std::to_string(y)) + " lies outside the " +
           std::to_string(AIS_FRAME_W) + " x " + std::to_string(AIS_FRAME_H) + " frame; the device stores it as it is");
  Bytes data;
  PutLe32(data, static_cast<int32_t>(x));
  PutLe32(data, static_cast<int32_t>(y));
  // The index byte follows the eight coordinate bytes only when it was typed, so the request is 8
  // or 9 data bytes long.
  if (w.size() == 4) data.push_back(static_cast<uint8_t>(index));
  Packet r;
  if (!s.Ask(AIS_SETCENTERREF, data, kScriptMs, r, "the configuration to be stored")) return s.Failed();
  // Whether the record was written shows only in the next status.
  Packet st;
  if (!s.Ask(AIS_GETSTATUS, {}, kQuickMs, st)) return s.Failed();
  // `before` is the bit in the reply to the set request, `after` the bit in the status asked for
  // next. Clear afterwards means stored. Clear before and set afterwards means that this request
  // raised it, because the record already held the values. Set both times leaves open which of the
  // two happened, and the text says so.
  bool before = r.data[0] & AIS_STATUS_CFGNOTWRITTEN, after = st.data[0] & AIS_STATUS_CFGNOTWRITTEN;
  std::string stored = !after ? "stored"
                              : (!before ? "unchanged (the stored record already holds these values)"
                                         : "stored or unchanged (CFGNOTWRITTEN was already set)");
  Json j = Base(s);
  j.Num("index", index).Num("x", x).Num("y", y).Num("status", st.data[0]).Raw("flags", JsonFlags(st.data[0]));
  // False covers both other cases, so a script should read it as "not known to be written" and not
  // as a failure; the command still ends normally.
  j.Bool("written", !after);
  return s.Done(j, "centre reference " + std::to_string(index) + " = x " + std::to_string(x) + ", y " +
                       std::to_string(y) + ": " + stored + "\n");
}

// Query or switch a mode: no argument queries (reply of length 4, data byte
// 0 the state), on/off sets.
int CmdMode(Session &s, Args &a, uint8_t cmd, const char *what) {
  // Only `live` looks for -e. For the other modes the option stays among the words, and Finish
  // refuses it as unknown.
  bool live = cmd == CMD_LIVE;
  std::vector<std::string> e;
  bool ok = true;
  long long exposure = -1;
  if (live && a.Option("-e", 1, e, ok) && (!ok || !ParseNumber(e[0], 0, 65535, exposure)))
    return s.Usage("-e takes an exposure of 0..65535 ms");
  if (!a.Finish(s, 1)) return s.Failed();
  const auto &w = a.All();
  if (w.size() == 1 && w[0] != "on" && w[0] != "off") return s.Usage(std::string(what) + " [on|off]");
  Json j = Base(s);
  Packet r;
  // An empty request asks for the state and changes nothing. Data byte 0 equal to 1 is on; any
  // other value is shown as off.
  if (w.empty()) {
    if (exposure >= 0) return s.Usage("-e goes with live on");
    if (!s.Ask(cmd, {}, kQuickMs, r)) return s.Failed();
    j.Bool("on", r.data[0] == 1).Bool("query", true);
    return s.Done(j, std::string(what) + ": " + (r.data[0] == 1 ? "on" : "off") + "\n");
  }
  bool on = w[0] == "on";
  // Switching sends the new state as byte 0. With an exposure two more bytes follow, high byte
  // first: `live on -e 250` sends 1, 0x00, 0xFA.
  Bytes data{static_cast<uint8_t>(on ? 1 : 0)};
  if (exposure >= 0) {
    if (!on) return s.Usage("-e goes with live on");
    data.push_back(static_cast<uint8_t>(exposure >> 8));
    data.push_back(static_cast<uint8_t>(exposure));
  }
  if (!s.Ask(cmd, data, kScriptMs, r, std::string("the device to switch ") + what)) return s.Failed();
  j.Bool("on", on).Bool("query", false);
  // Without -e no exposure is sent, and 1000 is reported in its place.
  if (live) j.Num("exposure_ms", exposure >= 0 ? exposure : 1000);
  std::string text = std::string(what) + " switched " + (on ? "on" : "off");
  if (live && on) text += " (" + std::to_string(exposure >= 0 ? exposure : 1000) + " ms exposure)";
  return s.Done(j, text + "\n");
}

int CmdDebug(Session &s, Args &a) { return CmdMode(s, a, CMD_DBG, "debug"); }
int CmdLive(Session &s, Args &a) { return CmdMode(s, a, CMD_LIVE, "live"); }
int CmdUsb(Session &s, Args &a) { return CmdMode(s, a, AIS_USB, "usb"); }

// Changes the line speed on both sides. The order matters: find the present speed, send the
// request at it, switch the port, and only then wait for the reply.
int CmdTurbo(Session &s, Args &a) {
  if (!a.Finish(s, 1)) return s.Failed();
  const auto &w = a.All();
  if (w.size() != 1 || (w[0] != "on" && w[0] != "off"))
    return s.Usage("turbo on|off (the device has no query for its line speed)");
  bool on = w[0] == "on";
  unsigned rate = on ? AUX_BAUD_TURBO : AUX_BAUD_NORMAL;
  // Find the speed the device talks at now: the request must reach it.
  if (!s.Probe()) return s.Failed();
  Port &p = s.port();
  // Kept because SetBaud changes the port's speed, and the message after a missing reply has to
  // name the old one.
  unsigned before = p.baud();
  p.Drain();
  // Sent directly rather than through Ask, because the port must change speed between the request
  // and its reply.
  vlink::Outcome sent = p.Send(s.src, CMD_TURBO, Bytes{static_cast<uint8_t>(on ? 1 : 0)});
  if (!sent) return s.Report(kExitLink, vlink::StatusName(sent.status()), sent.message());
  // The device answers at the new speed: switch before the reply comes.
  vlink::Outcome set = p.SetBaud(rate);
  if (!set) return s.Report(kExitLink, vlink::StatusName(set.status()), set.message());
  Packet r;
  // A missing reply does not show whether the device has switched, so the message names both
  // speeds. Remember is not reached, and the speed stored for this port stays as it was.
  if (!s.AwaitReply(CMD_TURBO, s.Timeout(kQuickMs), r, "the reply at " + std::to_string(rate) + " bit/s")) {
    fprintf(stderr,
            "vantrel: turbo: the device talked at %u bit/s before; it may now talk at %u bit/s (the next "
            "command tries both)\n",
            before, rate);
    return s.Failed();
  }
  // A mode query's one data byte makes a length of 4, so 5 means two data bytes. Any other length
  // is taken as a bad frame, and the speed is not remembered.
  if (r.len != 5) {
    s.LinkFailed(Status::BadFrame, "unexpected reply " + vlink::Hex(r.wire));
    return s.Failed();
  }
  // Only after a good reply at the new speed. Storing it earlier could make the next command start
  // at a speed the device does not use.
  s.Remember(rate);
  Json j = Base(s);
  j.Bool("on", on).Num("baud", rate);
  return s.Done(j, "line speed now " + std::to_string(rate) + " bit/s; later commands on " + s.portPath +
                       " use it by themselves\n");
}

}  // namespace

// Each row gives the name, synopsis, summary, details and handler, in the order of Command's
// fields. The order of the rows is the order of the command list in the help and decides between
// equally close suggestions. Limits and defaults quoted in these texts are plain strings, so they
// must be changed by hand together with the handlers.
std::vector<Command> CoreCommands() {
  return {
      {"version", "", "the firmware version", "", RunQuery(kVersionQuery)},
      {"model", "", "the model number", "", RunQuery(kModelQuery)},
      {"status", "", "the status byte and the plate's star count",
       "Status bits: READY 0x01, CAPTURED 0x02 (an image waits to be processed),\n"
       "PROCESSING 0x04, PLATEVALID 0x08 (a plate can be fetched), CFGNOTWRITTEN 0x10.\n"
       "The device's star count is the plate's only while PLATEVALID is set; otherwise\n"
       "it is an earlier run's (a capture, a failed run or a reset clears only the bit):\n"
       "the tool then says \"no valid plate\", and --json gives plate_count 0 and the\n"
       "device's count as earlier_plate_count.\n",
       RunQuery(kStatusQuery)},
      {"progress", "", "the processing progress (0xFF: none running)", "", RunQuery(kProgressQuery)},
      {"result", "", "the focus results R1 and R2 of the last processing run",
       "R1 and R2 are the focus test's ratios times ten, truncated: R1 the centre mean\n"
       "over the box mean, R2 the box peak over the centre mean (the device sends the\n"
       "low byte of each). Each processing run that gets as far as the focus test\n"
       "sets them (0 and 0 when it found no star); the limits they are judged by come\n"
       "with --qa (see `vantrel help process`).\n",
       RunQuery(kResultQuery)},
      {"getimagefull", "", "status and plate count (the device sends no image)", "", RunQuery(kImageFullQuery)},
      {"send", "CMD [BYTE...] [--bulk]", "raw request; shows the reply (and a bulk packet)",
       "Sends command byte CMD with the data bytes to the device and shows its reply.\n"
       "--bulk also waits for the bulk packet behind the reply; a plate request\n"
       "(0x92) whose reply has no PLATEVALID bit has none, and the tool does not wait.\n",
       CmdSend},
      {"capture", "[-e MS] [-n INDEX]", "expose into image INDEX (default 0)",
       "-e MS     exposure in milliseconds; the device uses 22..1000 (default 1000)\n"
       "          and the tool warns when it limits the value\n"
       "-n INDEX  image index 0..255 (default 0): the frame file\n"
       "          DIR/mnt/loop/image_NNNN.bin on the board\n"
       "The tool checks afterwards that the device reports a captured image, and\n"
       "remembers the index for `process`. It waits for the device's own bound (the\n"
       "exposure plus 30 s, after which the device ends a hung capture program), so\n"
       "a capture that fails on the device ends with exit status 3.\n",
       CmdCapture},
      {"process", "[-n INDEX] [--qa BOX RADIUS R1 R2 NMIN NMAX TMAX]",
       "extract the stars of image INDEX (default: the last capture)",
       "-n INDEX  the image to process, 0..255; without -n the image of the last\n"
       "          capture this tool made on the port (remembered per port, as the\n"
       "          line speed is), else image 0. The output says which. The device\n"
       "          processes an image once per capture.\n"
       "--qa ...  a quality and focus test on image 0 with these seven byte values;\n"
       "          `vantrel result` then gives R1 and R2 (ratios times ten).\n",
       CmdProcess},
      {"plate", "[--csv|--json] [--xylist F] [--frame FILE --fits F --png F] [--solve]",
       "the plate list of the last processing run",
       "Positions are 0-based pixel coordinates: x the column, y the row; a star\n"
       "symmetric about pixel (c, r) lies at (c, r). Stars are numbered from 1 in the\n"
       "table and in the CSV (header line: index,x,y). --json gives\n"
       "{\"plate_count\": N, \"plate\": [{\"x\": .., \"y\": ..}, ...]}.\n"
       "The plate files, pictures and solving options are those of `vantrel help solve`.\n",
       CmdPlate},
      {"subframe", "X Y W H [-o FILE] [--png FILE [--zoom N]]", "pixels of image 0 (at most 61 x 61)",
       "X Y is the top left pixel (column, row, 0-based), W H the size, 1 or more.\n"
       "The device sends at most 61 x 61 pixels and 0 for pixels outside the\n"
       "1280 x 960 frame; the tool warns when either applies. -o FILE writes the raw\n"
       "16-bit little-endian pixels, row by row; the file is checked before the\n"
       "request, and a file that cannot be written is exit status 2.\n"
       "--png FILE writes them as a picture, each pixel N x N (--zoom, default 8).\n",
       CmdSubframe},
      {"align", "[-e MS] [-n INDEX] [--solve [--scale ARCSEC]] [--frame FILE --png F ...]",
       "capture, process and plate, timed",
       "Runs capture (-e, -n as there), process and plate in turn. --json gives the\n"
       "steps and the plate with the keys of `plate --json`. --solve solves the plate\n"
       "as `vantrel solve` does (and its keys join the JSON); the other options of\n"
       "`vantrel help solve` write plate files and pictures of the frame.\n",
       CmdAlign},
      {"centerref", "get [INDEX] | set X Y [INDEX]", "centre reference 0..2 (default 0)", "", CmdCenterRef},
      {"reset", "", "reset the device's modes and status", "", RunQuery(kResetQuery)},
      {"bootswap", "", "run the boot switch script", "", RunQuery(kBootswapQuery)},
      {"debug", "[on|off]", "query or switch debug mode", "", CmdDebug},
      {"live", "[on|off] [-e MS]", "query or switch the live preview", "", CmdLive},
      {"usb", "[on|off]", "query or hand the image store to the USB host", "", CmdUsb},
      {"turbo", "on|off", "line speed 230400 / 19200 bit/s",
       "The tool remembers the speed per port (under $XDG_RUNTIME_DIR/vantrel, else\n"
       "/tmp/vantrel-UID), so later commands need no --baud; when the device does\n"
       "not answer at the remembered speed the tool tries the other one.\n",
       CmdTurbo},
  };
}

// Built once, on the first call, and the same vector is returned from then on. It must not change
// afterwards, since FindCommand hands out pointers to its rows.
const std::vector<Command> &AllCommands() {
  static const std::vector<Command> all = [] {
    // The core rows come first and FindCommand stops at the first match, so a row added below
    // under a core command's name would not be reached.
    std::vector<Command> v = CoreCommands();
    // Commands from other files are appended here.
    for (const Command &c : AstroCommands()) v.push_back(c);
    for (const Command &c : PolarCommands()) v.push_back(c);
    return v;
  }();
  return all;
}

}  // namespace vtool
