// cli.h - the command line of vantrel: numbers, command arguments, the
// command table and the help built from it.
//
// Every command is one row of the table (name, synopsis, help, handler).
// A source file that adds commands hands its rows to AllCommands() in
// commands.cpp; the help, `vantrel help COMMAND` and the suggestions for a
// mistyped name all come from the table.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace vtool {

class Session;
class Args;

// Decimal or 0x-prefixed hexadecimal, optionally signed, within [lo, hi].
bool ParseNumber(const std::string &s, long long lo, long long hi, long long &out);

struct Command {
  const char *name;
  const char *synopsis;  // the arguments, as the usage shows them
  const char *summary;   // one line for the command list
  const char *details;   // more lines for `vantrel help NAME` (may be empty)
  std::function<int(Session &, Args &)> run;
};

// The words after the command name. Options may stand anywhere among the
// words, `--opt=value` is the same as `--opt value`. A handler takes its
// options and words out, then calls Finish(), which refuses what is left.
class Args {
 public:
  explicit Args(const std::vector<std::string> &words);
  // Removes a flag; true when it was there. A value glued to it
  // (`--csv=1`) is a usage error that Finish reports.
  bool Flag(const char *name);
  // Removes an option and its `count` values; false when absent. `ok` turns
  // false when values are missing.
  bool Option(const char *name, size_t count, std::vector<std::string> &values, bool &ok);
  // The words that are not options, in order (options not taken yet stay
  // among them until Finish).
  std::vector<std::string> Words() const;
  // Everything still there, options included.
  const std::vector<std::string> &All() const { return a_; }
  // Refuses any option left (one already taken: given twice), and more
  // than `maxWords` plain words. Returns false after reporting the usage
  // error through `s`.
  bool Finish(Session &s, size_t maxWords) const;

 private:
  void Erase(size_t at, size_t count);

  std::vector<std::string> a_;
  std::vector<bool> glued_;      // a_[i] was glued to a_[i - 1] by '='
  std::set<std::string> taken_;  // options and flags taken out
  std::string error_;            // a flag with a value
};

// The whole table: the core commands and any added ones.
const std::vector<Command> &AllCommands();
const Command *FindCommand(const std::string &name);
// Names close to a mistyped one ("status" for "staus"), best first.
std::vector<std::string> Suggestions(const std::string &name);

// Help texts.
std::string GeneralHelp();
std::string HelpHelp();  // `vantrel help help`
std::string CommandHelp(const Command &c);
// One line: "usage: vantrel [OPTIONS] NAME SYNOPSIS".
std::string CommandUsage(const Command &c);

}  // namespace vtool
