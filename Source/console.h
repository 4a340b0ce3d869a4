// console.h - the device's console: every line the program prints goes
// through here to one sink, standard output unless another is set.
//
// With no sink set, CONSOLE_PRINTF, CONSOLE_PUTS and CONSOLE_PUTCHAR are
// printf, puts and putchar themselves (the compiler still turns a printf of
// a plain line into a puts): the same bytes, in the same order, on the same
// stream as always, which main() makes line-buffered and Bsp_System flushes
// before a child runs. A set sink (a test, a fuzz target, a host tool that
// wants the console elsewhere) receives the formatted bytes instead, at
// once and in order; the stream standard output is then not written.
#pragma once

#include <cstddef>
#include <cstdio>

// Where the console goes instead of standard output. `write` receives each
// piece as it is printed (a formatted printf, a line with its end, one
// character); `ctx` is handed back to it.
struct ConsoleSink {
  void (*write)(void *ctx, const char *data, size_t len);
  void *ctx;
};

// The sink in use; null means standard output.
extern const ConsoleSink *ConsoleSinkP;

// Sets the sink (it must outlive its use) and returns the one it replaces;
// null sends the console to standard output again.
const ConsoleSink *Console_SetSink(const ConsoleSink *sink);

// The sink's side of the three forms (not called with no sink set).
void Console_SinkPrintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Console_SinkPuts(const char *s);
void Console_SinkPutchar(int c);

#define CONSOLE_PRINTF(...) (ConsoleSinkP == nullptr ? (void)std::printf(__VA_ARGS__) : Console_SinkPrintf(__VA_ARGS__))
#define CONSOLE_PUTS(s) (ConsoleSinkP == nullptr ? (void)std::puts(s) : Console_SinkPuts(s))
#define CONSOLE_PUTCHAR(c) (ConsoleSinkP == nullptr ? (void)std::putchar(c) : Console_SinkPutchar(c))
