// cli.cpp - numbers, command arguments, the help built from the command
// table, and suggestions for a mistyped command.
#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "session.h"

namespace vtool {

// `out` is written only on success, so a default the caller put there survives a refused word.
bool ParseNumber(const std::string &s, long long lo, long long hi, long long &out) {
  if (s.empty()) return false;
  const char *p = s.c_str();
  bool neg = false;
  if (*p == '-' || *p == '+') {
    neg = *p == '-';
    ++p;
  }
  // The base is chosen here rather than left to strtoull, so a leading zero does not mean octal:
  // "010" is 10 and "0x10" is 16.
  int base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  // A bare sign or a bare "0x" has no digits left at this point. strtoull would turn it into 0
  // without setting errno.
  if (*p == '\0') return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(p, &end, base);
  // Three refusals: a value past 64 bits (errno), a tail such as the "a" of "12a", and a magnitude
  // above the largest signed value. The last keeps the cast and the negation below defined. It
  // also stops a second sign: for "--5" strtoull reads "-5" and wraps it to 2^64 - 5, far above
  // the limit.
  if (errno != 0 || *end != '\0' || v > 0x7FFFFFFFFFFFFFFFull) return false;
  long long sv = neg ? -static_cast<long long>(v) : static_cast<long long>(v);
  if (sv < lo || sv > hi) return false;
  out = sv;
  return true;
}

namespace {

// "-x" or "--name": a word that is an option rather than a value. Negative
// numbers ("-1") are values.
bool IsOption(const std::string &w) {
  // A lone "-" counts as a plain word. Only a digit after the dash makes a negative number, so
  // "-5" is a value and "-.5" an option.
  if (w.size() < 2 || w[0] != '-') return false;
  return !(w[1] >= '0' && w[1] <= '9');
}

}  // namespace

// Splits `--name=value` at its first '=', so "--png=a=b" becomes "--png" and "a=b", with glued_
// false and true. "--=x" stays whole because no name stands before the '='. Short options are not
// split: "-n=3" stays one word.
Args::Args(const std::vector<std::string> &words) {
  for (const std::string &w : words) {
    size_t eq = w.find('=');
    if (w.compare(0, 2, "--") == 0 && eq != std::string::npos && eq > 2) {
      a_.push_back(w.substr(0, eq));
      glued_.push_back(false);
      a_.push_back(w.substr(eq + 1));
      glued_.push_back(true);
    } else {
      a_.push_back(w);
      glued_.push_back(false);
    }
  }
}

// a_ and glued_ must keep the same length and order, so removals go through both here. An entry
// dropped from one alone would shift the glued marks onto the wrong words.
void Args::Erase(size_t at, size_t count) {
  a_.erase(a_.begin() + static_cast<long>(at), a_.begin() + static_cast<long>(at + count));
  glued_.erase(glued_.begin() + static_cast<long>(at), glued_.begin() + static_cast<long>(at + count));
}

// Takes out the first occurrence only. A second one stays in a_, where Finish finds its name in
// taken_ and reports it as given twice.
bool Args::Flag(const char *name) {
  for (size_t i = 0; i < a_.size(); ++i) {
    if (a_[i] == name) {
      taken_.insert(name);
      // The glued value leaves together with the flag, so it is not counted later as a stray word.
      // The result is still true: the error waits in error_ until Finish, and the first such error
      // is the one kept.
      if (i + 1 < a_.size() && glued_[i + 1]) {
        if (error_.empty()) error_ = std::string(name) + " takes no value";
        Erase(i, 2);
      } else {
        Erase(i, 1);
      }
      return true;
    }
  }
  return false;
}

// True means the option was present, not that it was usable: the caller must also look at `ok`,
// which has to start as true because it is never set to true here. The values are taken as they
// stand, even when they look like options, so "-o --png" yields the file name "--png".
bool Args::Option(const char *name, size_t count, std::vector<std::string> &values, bool &ok) {
  for (size_t i = 0; i < a_.size(); ++i) {
    if (a_[i] != name) continue;
    taken_.insert(name);
    // Counts the words behind the name: with `count` 1 and the name in the last place, i + 1
    // equals the size and the value is missing. `values` is then left unchanged, so it must not be
    // indexed before `ok` is tested.
    if (i + count >= a_.size()) {
      ok = false;
      return true;
    }
    values.assign(a_.begin() + static_cast<long>(i) + 1, a_.begin() + static_cast<long>(i + count) + 1);
    Erase(i, count + 1);
    return true;
  }
  return false;
}

std::vector<std::string> Args::Words() const {
  std::vector<std::string> w;
  for (const std::string &x : a_)
    if (!IsOption(x)) w.push_back(x);
  return w;
}

// Reports one problem at most: first a flag with a value, then the first option left, then too
// many words. Handlers call it after taking their options and before sending anything.
bool Args::Finish(Session &s, size_t maxWords) const {
  if (!error_.empty()) {
    s.Usage(error_ + " (see: vantrel help " + s.command + ")");
    return false;
  }
  for (const std::string &x : a_) {
    if (IsOption(x)) {
      if (taken_.count(x) != 0)
        s.Usage(x + " given twice (see: vantrel help " + s.command + ")");
      else
        s.Usage("unknown option " + x + " for " + s.command + " (see: vantrel help " + s.command + ")");
      return false;
    }
  }
  // The loop above has returned for any option, so a_ now holds plain words only and its size is
  // their number.
  if (a_.size() > maxWords) {
    std::string extra;
    for (size_t i = maxWords; i < a_.size(); ++i) extra += (extra.empty() ? "" : " ") + a_[i];
    s.Usage("unexpected " + std::string(a_.size() - maxWords > 1 ? "words" : "word") + " '" + extra +
            "'; nothing was sent (see: vantrel help " + s.command + ")");
    return false;
  }
  return true;
}

// The pointer leads into the static table that AllCommands keeps, so it stays valid for the rest
// of the run. Null means that no row has this exact name.
const Command *FindCommand(const std::string &name) {
  for (const Command &c : AllCommands())
    if (name == c.name) return &c;
  return nullptr;
}

namespace {

// Edit distance with two rows of the table: prev belongs to the first i - 1 letters of `a`, cur to
// the first i. Row 0 is the cost of inserting the letters of `b`.
size_t EditDistance(const std::string &a, const std::string &b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
      // A swap of two neighbours counts as one edit.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) cur[j] = std::min(cur[j], prev[j - 1]);
    }
    // After the swap the finished row is in prev, which is why the result is read from there. With
    // an empty `a` the loop does not run and row 0 gives the length of `b`.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace

std::vector<std::string> Suggestions(const std::string &name) {
  std::vector<std::pair<size_t, std::string>> scored;
  for (const Command &c : AllCommands()) {
    std::string n = c.name;
    size_t d = EditDistance(name, n);
    // A typed beginning of two or more letters counts as distance 0. "st" is four edits from
    // "status" and would otherwise miss the limit.
    bool prefix = name.size() >= 2 && n.compare(0, name.size(), name) == 0;
    // Up to three letters allow one edit, longer names two. Two edits on a three-letter word would
    // match almost unrelated names.
    size_t limit = name.size() <= 3 ? 1 : 2;
    if (prefix) d = 0;
    if (d <= limit) scored.emplace_back(d, n);
  }
  // The stable sort keeps table order among equal distances: for "re", "result" comes before
  // "reset", as in the table.
  std::stable_sort(scored.begin(), scored.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
  std::vector<std::string> out;
  for (const auto &s : scored) out.push_back(s.second);
  return out;
}

std::string CommandUsage(const Command &c) {
  std::string syn = c.synopsis;
  return std::string("usage: vantrel [OPTIONS] ") + c.name + (syn.empty() ? "" : " " + syn) + "\n";
}

std::string CommandHelp(const Command &c) {
  std::string text = CommandUsage(c) + "\n" + c.summary + "\n";
  std::string details = c.details;
  if (!details.empty()) text += "\n" + details;
  text += "\nOptions of every command: see `vantrel --help`.\n";
  return text;
}

std::string HelpHelp() {
  return "usage: vantrel help [COMMAND]\n"
         "       vantrel COMMAND --help\n"
         "\n"
         "Without COMMAND: the options and the list of commands (as vantrel --help).\n"
         "With COMMAND: its arguments and what it does.\n";
}

std::string GeneralHelp() {
  std::string text =
      "usage: vantrel [OPTIONS] COMMAND [ARGS...]\n"
      "       vantrel help [COMMAND] | vantrel COMMAND --help | vantrel --version\n"
      "\n"
      "Talks to the camera accessory (bus address 0xB4) over the serial port PATH\n"
      "(or $VANTREL_PORT). Options may stand before or after the command, and\n"
      "--opt=value is the same as --opt value. Numbers are decimal or\n"
      "0x-prefixed hexadecimal.\n"
      "  --port PATH    the serial port; the tool holds it alone while it runs\n"
      "  --baud N       line speed, 19200 or 230400; by default the speed that last\n"
      "                 worked on this port (19200 at first, 230400 after `turbo on`),\n"
      "                 and the other of the two when the device does not answer\n"
      "  --src ADDR     this requester's bus address (default 0x20)\n"
      "  --timeout MS   reply time limit (default 2000 for queries, 10000 for commands\n"
      "                 that run the board's scripts, 30000 for process, bootswap and\n"
      "                 send; a capture waits for the device's own bound: the exposure\n"
      "                 plus 30 s, and 8 s more)\n"
      "  --wait [SECONDS]\n"
      "                 wait for a port another program holds, up to SECONDS (as\n"
      "                 flock -w; without SECONDS, as long as it takes); SECONDS is\n"
      "                 the next word when it is a number, or --wait=SECONDS. The\n"
      "                 environment variable VANTREL_WAIT=SECONDS does the same.\n"
      "                 Without either a busy port fails at once.\n"
      "  --json         print one JSON document instead of text\n"
      "  --verbose      say what the tool does on the line (skipped packets, speeds)\n"
      "An option given twice is an error.\n"
      "\n"
      "commands:\n";
  for (const Command &c : AllCommands()) {
    // Summaries start in column 36. A shorter head is padded up to it ("  version" has 9
    // characters and gets 27 spaces). A head of 36 or more, such as the one of `subframe`, puts
    // its summary on the next line at the same column.
    std::string head = std::string("  ") + c.name + (std::string(c.synopsis).empty() ? "" : " ") + c.synopsis;
    if (head.size() < 36)
      head.resize(36, ' ');
    else
      head += "\n" + std::string(36, ' ');
    text += head + c.summary + "\n";
  }
  text +=
      "\n"
      "Conventions: plate positions are 0-based pixel coordinates (x the column,\n"
      "y the row of the 1280 x 960 frame); a star symmetric about pixel (c, r) lies\n"
      "at (c, r). Stars are numbered from 1 in text and CSV output. The focus\n"
      "results R1 and R2 are ratios times ten (see `vantrel help result`). Image\n"
      "INDEX is the frame file DIR/mnt/loop/image_NNNN.bin on the board (NNNN the\n"
      "index, 4 digits); `process` without -n takes the last capture on the port.\n"
      "\n"
      "Before a request that may take longer than 2 s the tool checks with a status\n"
      "request that the device answers. After an interrupted or timed-out capture or\n"
      "processing run every command first waits for the device to finish it. When\n"
      "standard error is a terminal, a line there shows what the tool waits for.\n"
      "\n"
      "exit status: 0 done, 1 link failure (time-out, bad checksum, absent device,\n"
      "port busy), 2 bad usage or a local file error, 3 refused by the device or\n"
      "failed there, 4 not solved.\n";
  return text;
}

}  // namespace vtool
