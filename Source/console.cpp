// console.cpp - the sink side of the console (see console.h).
#include "console.h"

#include <cstdarg>
#include <cstring>
#include <vector>

const ConsoleSink *ConsoleSinkP = nullptr;

const ConsoleSink *Console_SetSink(const ConsoleSink *sink) {
  const ConsoleSink *before = ConsoleSinkP;
  // What standard output holds so far goes out before the console turns
  // elsewhere, so the two keep the order of events.
  if (before == nullptr) std::fflush(stdout);
  ConsoleSinkP = sink;
  return before;
}

void Console_SinkPrintf(const char *fmt, ...) {
  // Formatted on the stack; a longer piece (none of the console's lines is)
  // is formatted again into a buffer of its size.
  char text[256];
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  const size_t len = static_cast<size_t>(n);
  if (len < sizeof text) {
    va_end(again);
    ConsoleSinkP->write(ConsoleSinkP->ctx, text, len);
    return;
  }
  std::vector<char> big(len + 1);
  std::vsnprintf(big.data(), big.size(), fmt, again);
  va_end(again);
  ConsoleSinkP->write(ConsoleSinkP->ctx, big.data(), len);
}

void Console_SinkPuts(const char *s) {
  // puts: the text and a line end, as one piece when it fits the stack.
  const size_t len = std::strlen(s);
  char line[256];
  if (len < sizeof line) {
    std::memcpy(line, s, len);
    line[len] = '\n';
    ConsoleSinkP->write(ConsoleSinkP->ctx, line, len + 1);
    return;
  }
  ConsoleSinkP->write(ConsoleSinkP->ctx, s, len);
  ConsoleSinkP->write(ConsoleSinkP->ctx, "\n", 1);
}

void Console_SinkPutchar(int c) {
  const char ch = static_cast<char>(c);
  ConsoleSinkP->write(ConsoleSinkP->ctx, &ch, 1);
}
