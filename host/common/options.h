// options.h - the command-line option table of the host tools (vantrel-sim,
// morlith, stx-extract): each option is a row with its name, the number of
// words that follow it, and what it does with them. Each tool keeps its own
// loop round the table, for its own messages and its own arguments that are
// not options.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace vopt {

template <typename Options>
struct Option {
  const char *name;
  int words;  // the words that follow the option, its values
  // Takes the option's values into *o: an error text, or "" when taken.
  std::string (*take)(Options *o, const char *name, char **words);
};

// The row named `arg`, or nullptr when the table has none.
template <typename Options, size_t N>
const Option<Options> *Find(const Option<Options> (&rows)[N], const char *arg) {
  for (const Option<Options> &row : rows)
    if (std::strcmp(arg, row.name) == 0) return &row;
  return nullptr;
}

// Whether argv[i] of argc words has `words` more after it.
inline bool HasWords(int argc, int i, int words) { return argc - 1 - i >= words; }

}  // namespace vopt
