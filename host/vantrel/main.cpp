// main.cpp - vantrel, the requester's command-line tool for the camera
// accessory on the AUX bus.
//
//   vantrel [--port PATH] [--baud N] [--src ADDR] [--timeout MS] [--wait [SECONDS]] [--json] [--verbose]
//           COMMAND ...
//
// One subcommand per device command, plus `align` (capture, process and
// plate in one). Human-readable output by default, one JSON object with
// --json. Exit status: 0 done, 1 the link failed (time-out, bad checksum,
// absent device, port busy), 2 bad usage or a local file error, 3 the
// device refused or the operation failed, 4 not solved.
//
// Layout: cli.* (arguments, the command table's help, suggestions),
// session.* (the port, requests, output), commands.* (the handlers and the
// table).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "session.h"
#include "vantrel_version.h"

using namespace vtool;

namespace {

int UnknownCommand(Session &s, const std::string &name) {
  std::vector<std::string> near = Suggestions(name);
  std::string msg = "unknown command '" + name + "'";
  if (!near.empty()) {
    msg += "; did you mean";
    for (size_t i = 0; i < near.size() && i < 3; ++i) msg += (i ? " or " : " ") + near[i];
    msg += "?";
  }
  s.command.clear();
  return s.Usage(msg + " (vantrel --help lists the commands)");
}

// Seconds as flock -w takes them ("30", "0.5"), in milliseconds.
bool ParseSeconds(const std::string &w, int &ms) {
  if (w.empty() || w.find_first_not_of("0123456789.") != std::string::npos || w.find('.') != w.rfind('.') || w == ".")
    return false;
  char *end = nullptr;
  double v = strtod(w.c_str(), &end);
  if (*end != '\0' || !(v >= 0) || v > 86400.0) return false;
  ms = static_cast<int>(v * 1000.0 + 0.5);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  Session s;
  // Options of the tool may stand anywhere; the first other word is the
  // command and everything else belongs to it (its own `--opt=value` words
  // are split by Args).
  std::vector<std::string> words(argv + 1, argv + argc);
  std::vector<std::string> rest;
  std::set<std::string> given;
  bool help = false, version = false, waitGiven = false;
  bool haveCommand = false;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string a = words[i];
    // `--opt=value`: the value glued to the option.
    std::string glued;
    bool hasGlued = false;
    const size_t eq = a.find('=');
    if (a.compare(0, 2, "--") == 0 && eq != std::string::npos && eq > 2) {
      glued = a.substr(eq + 1);
      hasGlued = true;
      a = a.substr(0, eq);
    }
    static const char *const kToolOptions[] = {"--help",    "-h",     "--version", "--port",    "--baud", "--src",
                                               "--timeout", "--wait", "--json",    "--verbose", "-v"};
    bool toolOption = false;
    for (const char *o : kToolOptions) toolOption = toolOption || a == o;
    if (!toolOption) {
      if (!haveCommand && a.size() > 1 && a[0] == '-')
        return s.Usage("unknown option " + a + " (vantrel --help lists the options)");
      if (!haveCommand) {
        s.command = words[i];
        haveCommand = true;
      } else {
        rest.push_back(words[i]);
      }
      continue;
    }
    const std::string name = a == "-h" ? "--help" : (a == "-v" ? "--verbose" : a);
    if (!given.insert(name).second) return s.Usage(name + " given twice");
    auto value = [&](std::string &out) {
      if (hasGlued) {
        out = glued;
        return true;
      }
      if (i + 1 >= words.size()) return false;
      out = words[++i];
      return true;
    };
    const bool isFlag = name == "--help" || name == "--version" || name == "--json" || name == "--verbose";
    if (isFlag && hasGlued) return s.Usage(name + " takes no value");
    std::string v;
    long long n;
    if (name == "--help") {
      help = true;
    } else if (name == "--version") {
      version = true;
    } else if (name == "--port") {
      if (!value(s.portPath)) return s.Usage("--port needs a path");
    } else if (name == "--baud") {
      if (!value(v) || !ParseNumber(v, 1, 4000000, n) || (n != AUX_BAUD_NORMAL && n != AUX_BAUD_TURBO))
        return s.Usage(
            "--baud takes 19200 or 230400: the device talks at 19200 bit/s, or at 230400 after "
            "`turbo on`");
      s.baud = static_cast<unsigned>(n);
    } else if (name == "--src") {
      if (!value(v) || !ParseNumber(v, 0, 255, n)) return s.Usage("--src takes a bus address 0..255");
      s.src = static_cast<uint8_t>(n);
    } else if (name == "--timeout") {
      if (!value(v) || !ParseNumber(v, 1, 3600000, n)) return s.Usage("--timeout takes milliseconds");
      s.timeoutMs = static_cast<int>(n);
    } else if (name == "--wait") {
      // SECONDS is optional: glued, or the next word when it is a number.
      waitGiven = true;
      s.waitMs = -1;
      if (hasGlued) {
        if (!ParseSeconds(glued, s.waitMs)) return s.Usage("--wait takes seconds (as in --wait 30 or --wait=0.5)");
      } else if (i + 1 < words.size() && ParseSeconds(words[i + 1], s.waitMs)) {
        ++i;
      }
    } else if (name == "--json") {
      s.json = true;
    } else if (name == "--verbose") {
      s.verbose = true;
    }
  }
  if (version) {
    // The tool follows the firmware it was written for: its major.minor.
    printf("vantrel %d.%d\n", VANTREL_VERSION_MAJOR, VANTREL_VERSION_MINOR);
    return kExitOk;
  }
  if (s.command == "help") {
    if (rest.empty()) {
      fputs(GeneralHelp().c_str(), stdout);
      return kExitOk;
    }
    if (rest[0] == "help") {
      fputs(HelpHelp().c_str(), stdout);
      return kExitOk;
    }
    const Command *c = FindCommand(rest[0]);
    if (c == nullptr) return UnknownCommand(s, rest[0]);
    fputs(CommandHelp(*c).c_str(), stdout);
    return kExitOk;
  }
  if (!haveCommand) {
    if (help) {
      fputs(GeneralHelp().c_str(), stdout);
      return kExitOk;
    }
    s.Usage("no command given (vantrel --help lists the commands)");
    fputs(("\n" + GeneralHelp()).c_str(), stderr);
    return kExitUsage;
  }
  const Command *c = FindCommand(s.command);
  if (c == nullptr) return UnknownCommand(s, s.command);
  if (help) {
    fputs(CommandHelp(*c).c_str(), stdout);
    return kExitOk;
  }
  if (!waitGiven) {
    const char *env = getenv("VANTREL_WAIT");
    if (env != nullptr && *env != '\0' && !ParseSeconds(env, s.waitMs))
      return s.Usage(std::string("VANTREL_WAIT takes seconds, not '") + env + "'");
  }
  if (s.portPath.empty()) {
    const char *env = getenv("VANTREL_PORT");
    if (env != nullptr) s.portPath = env;
  }
  // `polar start --frames` works on frame files, with no device.
  const bool portless = s.command == "polar" && std::find(rest.begin(), rest.end(), "--frames") != rest.end();
  if (s.portPath.empty() && !portless) return s.Usage("no port: give --port PATH (or set VANTREL_PORT)");
  InstallInterruptHandler();
  Args args(rest);
  return c->run(s, args);
}
