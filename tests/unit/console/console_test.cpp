// The console: standard output while no sink is set, a set sink's bytes
// otherwise, in the order of events either way.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <string>

#include "Bsp/bsp.h"
#include "console.h"
#include "support.h"

using vtest::TempRoot;

namespace {

struct Text {
  std::string bytes;
};
void Append(void *ctx, const char *data, size_t len) { static_cast<Text *>(ctx)->bytes.append(data, len); }

TEST(Console, SinkReceivesThePrintedBytesAndIsReplacedInTurn) {
  Text outer, inner;
  const ConsoleSink outerSink = {Append, &outer}, innerSink = {Append, &inner};
  const std::string longText(300, 'x');  // past the stack buffers
  EXPECT_EQ(Console_SetSink(&outerSink), nullptr);
  CONSOLE_PRINTF("> %s: %u %02X\n", "AuxMon", 7u, 0xBu);
  CONSOLE_PUTS("Done...");
  CONSOLE_PUTCHAR('*');
  CONSOLE_PRINTF("%s|", longText.c_str());
  CONSOLE_PUTS(longText.c_str());
  CONSOLE_PRINTF("%s", "");
  EXPECT_EQ(Console_SetSink(&innerSink), &outerSink);
  CONSOLE_PUTS("inner");
  EXPECT_EQ(Console_SetSink(&outerSink), &innerSink);
  CONSOLE_PUTCHAR('\n');
  EXPECT_EQ(Console_SetSink(nullptr), &outerSink);
  EXPECT_EQ(outer.bytes, "> AuxMon: 7 0B\nDone...\n*" + longText + "|" + longText + "\n\n");
  EXPECT_EQ(inner.bytes, "inner\n");
}

TEST(Console, StandardOutputKeepsTheOrderAroundChildrenAndSinks) {
  // Fully buffered (a file), as in the board's log: what was printed to
  // standard output is out before a child runs and before the console
  // turns to a sink, and nothing the sink takes reaches the file.
  TempRoot root;
  const std::string path = root.path() + "/out.txt";
  pid_t pid = fork();
  if (pid == 0) {
    if (freopen(path.c_str(), "w", stdout) == nullptr) _exit(2);
    setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    CONSOLE_PRINTF("before %d\n", 1);
    Bsp_System("echo child");
    CONSOLE_PUTS("after");
    CONSOLE_PUTCHAR('+');
    Text taken;
    const ConsoleSink sink = {Append, &taken};
    Console_SetSink(&sink);
    CONSOLE_PUTS("to the sink");
    Bsp_System("echo second child");
    Console_SetSink(nullptr);
    CONSOLE_PRINTF("end\n");
    fflush(stdout);
    _exit(taken.bytes == "to the sink\n" ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(root.read("out.txt"), "before 1\nchild\nafter\n+second child\nend\n");
}

}  // namespace
