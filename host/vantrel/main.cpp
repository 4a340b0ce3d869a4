// main.cpp - vantrel, the requester's command-line tool for the camera
// accessory on the AUX bus.
//
//   vantrel [--port PATH] [--baud N] [--src ADDR] [--timeout MS] [--json] [--verbose] COMMAND ...
//
// One subcommand per device command, plus `align` (capture, process and
// plate in one). Human-readable output by default, one JSON object with
// --json. Exit status: 0 done, 1 the link failed (time-out, bad checksum,
// absent device, port busy), 2 bad usage, 3 the device refused or the
// operation failed.
//
// Layout: cli.* (arguments, the command table's help, suggestions),
// session.* (the port, requests, output), commands.* (the handlers and the
// table).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "session.h"

#ifndef VANTREL_VERSION
#define VANTREL_VERSION "0.0"
#endif

using namespace vtool;

namespace {

std::string AcceptedSpeeds() {
  std::string out;
  for (unsigned b : vlink::SupportedBauds()) out += (out.empty() ? "" : ", ") + std::to_string(b);
  return out;
}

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

}  // namespace

int main(int argc, char **argv) {
  Session s;
  // Options of the tool may stand anywhere; the first other word is the
  // command and everything else belongs to it.
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    size_t eq = a.find('=');
    if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      words.push_back(a.substr(0, eq));
      words.push_back(a.substr(eq + 1));
    } else {
      words.push_back(a);
    }
  }
  std::vector<std::string> rest;
  bool help = false, version = false;
  bool haveCommand = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string &a = words[i];
    auto value = [&](std::string &out) {
      if (i + 1 >= words.size()) return false;
      out = words[++i];
      return true;
    };
    std::string v;
    long long n;
    if (a == "--help" || a == "-h") {
      help = true;
    } else if (a == "--version") {
      version = true;
    } else if (a == "--port") {
      if (!value(s.portPath)) return s.Usage("--port needs a path");
    } else if (a == "--baud") {
      if (!value(v) || !ParseNumber(v, 1, 4000000, n) || !vlink::BaudSupported(static_cast<unsigned>(n)))
        return s.Usage("--baud takes one of " + AcceptedSpeeds() +
                       " bit/s (the device talks at 19200, or 230400 after `turbo on`)");
      s.baud = static_cast<unsigned>(n);
    } else if (a == "--src") {
      if (!value(v) || !ParseNumber(v, 0, 255, n)) return s.Usage("--src takes a bus address 0..255");
      s.src = static_cast<uint8_t>(n);
    } else if (a == "--timeout") {
      if (!value(v) || !ParseNumber(v, 1, 3600000, n)) return s.Usage("--timeout takes milliseconds");
      s.timeoutMs = static_cast<int>(n);
    } else if (a == "--json") {
      s.json = true;
    } else if (a == "--verbose" || a == "-v") {
      s.verbose = true;
    } else if (!haveCommand && a.size() > 1 && a[0] == '-') {
      fputs(GeneralHelp().c_str(), stderr);
      return s.Usage("unknown option " + a);
    } else if (!haveCommand) {
      s.command = a;
      haveCommand = true;
    } else {
      rest.push_back(a);
    }
  }
  if (version) {
    printf("vantrel %s\n", VANTREL_VERSION);
    return kExitOk;
  }
  if (s.command == "help") {
    if (rest.empty()) {
      fputs(GeneralHelp().c_str(), stdout);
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
    fputs(GeneralHelp().c_str(), stderr);
    return kExitUsage;
  }
  const Command *c = FindCommand(s.command);
  if (c == nullptr) return UnknownCommand(s, s.command);
  if (help) {
    fputs(CommandHelp(*c).c_str(), stdout);
    return kExitOk;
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
