// Board layer: GPIO lines with their result codes and messages, the runtime
// root mapping, shell commands and the hex dump.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Bsp/bsp.h"
#include "served_files.h"
#include "support.h"

using vtest::Capture;
using vtest::TempRoot;

namespace {

// Exports the given lines in a temporary sysfs tree.
void MakeGpio(const TempRoot &root, std::initializer_list<int> lines, const char *value7 = "1") {
  root.write("sys/class/gpio/export", "");
  for (int line : lines) {
    std::string dir = "sys/class/gpio/gpio" + std::to_string(line);
    root.write(dir + "/direction", "");
    root.write(dir + "/value", line == 7 ? value7 : "");
  }
}

TEST(BspGpio, SetWritesTheValueAndRejectsOutOfRange) {
  TempRoot root;
  MakeGpio(root, {12});
  EXPECT_EQ(Bsp_GpioValueSet(12, 1), 0);
  EXPECT_EQ(Bsp_GpioValueSet(12, 0), 0);
  EXPECT_EQ(root.read("sys/class/gpio/gpio12/value"), "10");
  std::string out = Capture([] { EXPECT_EQ(Bsp_GpioValueSet(12, 2), 8); });
  EXPECT_EQ(out, "   >  returned 8\n");
  out = Capture([] { EXPECT_EQ(Bsp_GpioValueSet(14, 1), 7); });
  EXPECT_EQ(out, "   >  returned 7\n");
}

TEST(BspGpio, GetReadsFirstCharacterOfFirstWord) {
  TempRoot root;
  MakeGpio(root, {7});
  struct Case {
    const char *content;
    int rc;
    int value;
  } cases[] = {
      {"1\n", 0, 1}, {"0", 0, 0}, {"1", 0, 1}, {"x1", 10, -1}, {"", 10, -1}, {"  0\n", 0, 0},
  };
  for (const Case &c : cases) {
    root.write("sys/class/gpio/gpio7/value", c.content);
    int value = 42;
    std::string out = Capture([&] { EXPECT_EQ(Bsp_GpioValueGet(7, &value), c.rc) << c.content; });
    EXPECT_EQ(value, c.value) << c.content;
    EXPECT_EQ(out, "") << c.content;
  }
  int value = 42;
  std::string out = Capture([&] { EXPECT_EQ(Bsp_GpioValueGet(9, &value), 9); });
  EXPECT_EQ(value, 42);
  EXPECT_EQ(out, "   >  returned 9\n");
}

// Lines held in memory in place of their value files: a board table serves
// every line's value file, the other GPIO files stay on the disk.
struct HeldLines {
  int next = '1';          // what a read of any line returns (-1: the file cannot be opened)
  std::vector<int> reads;  // lines read
  std::vector<std::pair<int, unsigned>> writes;
  bool writable = true;
};
HeldLines held;

// The line of a ".../gpioN/value" path, or -1 for any other file.
int ValueLine(const std::string &path) {
  const std::string leaf = "/value";
  const size_t gpio = path.rfind("/gpio");
  if (gpio == std::string::npos || path.size() < leaf.size() ||
      path.compare(path.size() - leaf.size(), leaf.size(), leaf) != 0)
    return -1;
  return std::atoi(path.c_str() + gpio + 5);
}

int ServeHeld(const std::string &path, BoardFileMode mode, std::string *content) {
  const int line = ValueLine(path);
  if (line < 0) return vhost::ServedFiles::kPassOn;
  if (mode != BoardFileMode::kRead) return held.writable ? BOARD_OK : BOARD_ERR_IO;
  held.reads.push_back(line);
  if (held.next < 0) return BOARD_ERR_NOENT;
  if (held.next > 0) *content = std::string(1, static_cast<char>(held.next));
  return BOARD_OK;
}

void HeldWritten(const std::string &path, const std::string &written) {
  if (!written.empty()) held.writes.emplace_back(ValueLine(path), written == "1" ? 1u : 0u);
}

TEST(BspGpio, ValueOpsReplaceTheValueFilesAndKeepTheResultCodes) {
  TempRoot root;
  MakeGpio(root, {7, 12}, "0");
  held = HeldLines();
  auto served = std::make_unique<vhost::ServedFiles>(ServeHeld, HeldWritten);
  // What a read yields, as the file's first character would.
  struct Case {
    int first;
    int rc;
    int value;
    const char *console;
  } cases[] = {
      {'1', 0, 1, ""}, {'0', 0, 0, ""}, {'x', 10, -1, ""}, {0, 10, -1, ""}, {-1, 9, 42, "   >  returned 9\n"},
  };
  for (const Case &c : cases) {
    held.next = c.first;
    int value = 42;
    std::string out = Capture([&] { EXPECT_EQ(Bsp_GpioValueGet(7, &value), c.rc) << c.first; });
    EXPECT_EQ(value, c.value) << c.first;
    EXPECT_EQ(out, c.console) << c.first;
  }
  EXPECT_EQ(held.reads, std::vector<int>(5, 7));
  EXPECT_EQ(Bsp_GpioValueSet(12, 0), 0);
  EXPECT_EQ(Bsp_GpioValueSet(12, 1), 0);
  // The range check comes first: the served file never sees a bad value.
  std::string out = Capture([] { EXPECT_EQ(Bsp_GpioValueSet(12, 2), 8); });
  EXPECT_EQ(out, "   >  returned 8\n");
  held.writable = false;
  out = Capture([] { EXPECT_EQ(Bsp_GpioValueSet(12, 1), 7); });
  EXPECT_EQ(out, "   >  returned 7\n");
  EXPECT_EQ(held.writes, (std::vector<std::pair<int, unsigned>>{{12, 0}, {12, 1}}));
  // Configuring an output sets its value through the served file too; export and
  // direction still go to their files.
  held.writable = true;
  EXPECT_EQ(Bsp_GpioConfigure(12, 1, 0), 0);
  EXPECT_EQ(held.writes.back(), (std::pair<int, unsigned>{12, 0}));
  EXPECT_EQ(root.read("sys/class/gpio/gpio12/direction"), "out");
  // The files were never touched by a value; null puts them back.
  EXPECT_EQ(root.read("sys/class/gpio/gpio12/value"), "");
  served.reset();
  int value = 42;
  EXPECT_EQ(Bsp_GpioValueGet(7, &value), 0);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(Bsp_GpioValueSet(12, 1), 0);
  EXPECT_EQ(root.read("sys/class/gpio/gpio12/value"), "1");
  EXPECT_EQ(held.reads.size(), 5u);
}

TEST(BspGpio, ConfigureResultCodesAndMessages) {
  TempRoot root;
  MakeGpio(root, {7, 12});
  // Input: direction written, the value file never touched.
  std::string out = Capture([] { EXPECT_EQ(Bsp_GpioConfigure(7, 0, 0), 0); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(root.read("sys/class/gpio/gpio7/direction"), "in");
  EXPECT_EQ(root.read("sys/class/gpio/gpio7/value"), "1");
  EXPECT_EQ(root.read("sys/class/gpio/export"), "7");
  // Output: direction, then the value.
  EXPECT_EQ(Bsp_GpioConfigure(12, 1, 1), 0);
  EXPECT_EQ(root.read("sys/class/gpio/gpio12/direction"), "out");
  EXPECT_EQ(root.read("sys/class/gpio/gpio12/value"), "1");
  // Direction out of range: the error line and the result twice.
  out = Capture([] { EXPECT_EQ(Bsp_GpioConfigure(7, 2, 0), 4); });
  EXPECT_EQ(out, "ERR: ERR_GPIO_DIRSET_RANGE\n   >  returned 4\n   >  returned 4\n");
  // A line that does not appear after the export.
  out = Capture([] { EXPECT_EQ(Bsp_GpioConfigure(20, 1, 1), 1); });
  EXPECT_EQ(out, "   >  returned 1\n   >  returned 1\n");
  // A value out of range is found inside the value setter.
  out = Capture([] { EXPECT_EQ(Bsp_GpioConfigure(12, 1, 5), 8); });
  EXPECT_EQ(out, "   >  returned 8\n   >  returned 8\n");
  // The direction file cannot be opened.
  root.make("sys/class/gpio/gpio30/");
  root.make("sys/class/gpio/gpio30/direction/");
  out = Capture([] { EXPECT_EQ(Bsp_GpioConfigure(30, 0, 0), 3); });
  EXPECT_EQ(out, "ERR: ERR_GPIO_DIRSET_IO\n   >  returned 3\n   >  returned 3\n");
}

TEST(BspGpio, ConfigureWithoutExportFile) {
  TempRoot root;
  std::string out = Capture([] { EXPECT_EQ(Bsp_GpioConfigure(12, 1, 1), 1); });
  EXPECT_EQ(out, "   >  returned 1\n   >  returned 1\n");
}

TEST(BspGpio, InitConfiguresTwelveSevenThirteen) {
  TempRoot root;
  MakeGpio(root, {7, 12, 13});
  std::string out = Capture([] { EXPECT_EQ(Bsp_Init(), 0); });
  EXPECT_EQ(out, ">Bsp_Init\n");
  EXPECT_EQ(root.read("sys/class/gpio/export"), "12713");
  EXPECT_EQ(root.read("sys/class/gpio/gpio12/value"), "1");
  EXPECT_EQ(root.read("sys/class/gpio/gpio13/value"), "1");
  EXPECT_EQ(root.read("sys/class/gpio/gpio7/direction"), "in");
}

TEST(BspRoot, PathsLieUnderTheRootOrAreTheSystemsOwn) {
  {
    TempRoot root;
    EXPECT_EQ(Bsp_Path("/mnt/loop/image_0006.bin"), root.path() + "/mnt/loop/image_0006.bin");
    EXPECT_EQ(Bsp_ShellPath("/mnt/loop/*"), "'" + root.path() + "'/mnt/loop/*");
    EXPECT_EQ(Bsp_Path("relative"), "relative");
  }
  const char *saved = std::getenv("VANTREL_ROOT");
  std::string keep = saved ? saved : "";
  for (const char *value : std::initializer_list<const char *>{"", nullptr}) {
    if (value)
      setenv("VANTREL_ROOT", value, 1);
    else
      unsetenv("VANTREL_ROOT");
    Bsp_RootReload();
    EXPECT_EQ(Bsp_Path("/dev/ttyS2"), "/dev/ttyS2");
    EXPECT_EQ(Bsp_ShellPath("/etc/init.d/mount_to_host.sh"), "/etc/init.d/mount_to_host.sh");
  }
  if (saved) setenv("VANTREL_ROOT", keep.c_str(), 1);
  Bsp_RootReload();
}

TEST(BspRoot, ShellCommandsSurviveAwkwardAndLongRoots) {
  TempRoot base;
  // A root with blanks, a quote and a glob character, nested deep enough to be
  // far longer than any fixed command buffer.
  std::string rel = "it's a [board]";
  for (int i = 0; i < 12; i++) rel += "/a-rather-long-directory-name-" + std::to_string(i);
  std::string full = base.make(rel + "/");
  full.pop_back();
  setenv("VANTREL_ROOT", full.c_str(), 1);
  Bsp_RootReload();
  std::string log = full + "/commands.log";
  base.write(rel + "/etc/init.d/mount_to_host.sh", "#!/bin/sh\necho \"host $0\" >> \"$VANTREL_ROOT/commands.log\"\n",
             true);
  base.write(rel + "/mnt/loop/image_0001.bin", "x");
  base.write(rel + "/mnt/loop/image_0002.bin", "y");
  base.write(rel + "/etc/init.d/mount_to_local.sh", "#!/bin/sh\necho local >> \"$VANTREL_ROOT/commands.log\"\n", true);
  std::string out = Capture([] { Bsp_HouseClean(); });
  EXPECT_EQ(out, "Cleaning house...\nDone...\n");
  EXPECT_FALSE(base.exists(rel + "/mnt/loop/image_0001.bin"));
  EXPECT_FALSE(base.exists(rel + "/mnt/loop/image_0002.bin"));
  EXPECT_TRUE(base.exists(rel + "/mnt/loop"));
  std::ifstream in(log);
  std::string l1, l2;
  std::getline(in, l1);
  std::getline(in, l2);
  EXPECT_EQ(l1, "host " + full + "/etc/init.d/mount_to_host.sh");
  EXPECT_EQ(l2, "local");
}

TEST(BspSystem, ConsoleKeepsOrderAroundChildOutput) {
  // With standard output fully buffered (a file), a line printed before the
  // command must still come before the child's own output.
  TempRoot root;
  std::string path = root.path() + "/out.txt";
  // Run in a child process so the test's own stdout is not disturbed.
  pid_t pid = fork();
  if (pid == 0) {
    FILE *f = freopen(path.c_str(), "w", stdout);
    if (f == nullptr) _exit(2);
    setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    printf("before\n");
    Bsp_System("echo child");
    printf("after\n");
    fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(root.read("out.txt"), "before\nchild\nafter\n");
}

// A recorder in place of the shell: what the device's commands would have been.
std::vector<std::string> recorded;
int Record(void *, const char *cmd, unsigned) {
  recorded.push_back(cmd);
  return 7;
}

TEST(BspSystem, ReplacedRunnerSeesTheDevicesCommandsOnly) {
  recorded.clear();
  BoardOps ops = {};
  ops.run = Record;
  Board_OpsInstall(&ops);
  std::string out = vtest::CaptureStdout([] {
    printf("line before");
    EXPECT_EQ(Bsp_System("rm '/r o'/mnt/loop/*"), 7);
  });
  // The console is still flushed in front of the command.
  EXPECT_EQ(out, "line before");
  // The process's own system() is not the device's and is not recorded.
  EXPECT_EQ(std::system("exit 0"), 0);
  EXPECT_EQ(recorded, std::vector<std::string>{"rm '/r o'/mnt/loop/*"});
  Board_OpsInstall(nullptr);
  int rc = Bsp_System("exit 3");
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 3) << rc;
  EXPECT_EQ(recorded.size(), 1u);
}

TEST(BspUart, AttachTakesADescriptorAndClosesTheOneItReplaces) {
  int a[2], b[2];
  ASSERT_EQ(pipe(a), 0);
  ASSERT_EQ(pipe(b), 0);
  Bsp_UartAttach(a[1]);
  EXPECT_EQ(BspUartFdSL, a[1]);
  Bsp_UartAttach(a[1]);  // the same one again: kept open
  EXPECT_NE(fcntl(a[1], F_GETFD), -1);
  Bsp_UartAttach(b[1]);
  EXPECT_EQ(fcntl(a[1], F_GETFD), -1);  // closed
  const uint8_t bytes[] = {0x3B, 0x03};
  EXPECT_EQ(Bsp_UartWrite(bytes, 2), 2);
  uint8_t got[2] = {0, 0};
  EXPECT_EQ(read(b[0], got, 2), 2);
  EXPECT_EQ(got[0], 0x3B);
  Bsp_UartAttach(-1);
  EXPECT_EQ(BspUartFdSL, -1);
  EXPECT_EQ(fcntl(b[1], F_GETFD), -1);
  close(a[0]);
  close(b[0]);
}

TEST(BspDump, OneLinePerStartedSixteenBytes) {
  uint8_t data[40];
  for (int i = 0; i < 40; i++) data[i] = static_cast<uint8_t>(0xA0 + i);
  auto lines = [&](int len) {
    std::string out = Capture([&] { Bsp_DbgOutCnt(data, len); });
    std::vector<std::string> v;
    size_t start = 0, nl;
    while ((nl = out.find('\n', start)) != std::string::npos) {
      v.push_back(out.substr(start, nl - start));
      start = nl + 1;
    }
    return v;
  };
  char addr[16];
  snprintf(addr, sizeof addr, "%08X: ", static_cast<unsigned>(reinterpret_cast<uintptr_t>(data) & 0xFFFFFFFFu));
  auto zero = lines(0);
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero[0], std::string(addr));
  auto seventeen = lines(17);
  ASSERT_EQ(seventeen.size(), 2u);
  EXPECT_EQ(seventeen[0], std::string(addr) + "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF ");
  EXPECT_EQ(seventeen[1].substr(10), "B0 ");
  EXPECT_EQ(lines(32).size(), 2u);
  EXPECT_EQ(lines(33).size(), 3u);
  EXPECT_EQ(lines(5)[0].substr(10), "A0 A1 A2 A3 A4 ");
}

}  // namespace
