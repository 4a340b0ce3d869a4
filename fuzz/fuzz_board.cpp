// fuzz_board.cpp - the scratch board shared by the fuzz targets.
#include "fuzz_board.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Bsp/bsp.h"

namespace vfuzz {

namespace {
std::string root;

void Mkdirs(const std::string &rel) {
  std::string full = root + "/" + rel;
  for (size_t pos = root.size() + 1; (pos = full.find('/', pos + 1)) != std::string::npos;)
    mkdir(full.substr(0, pos).c_str(), 0755);
  mkdir(full.c_str(), 0755);
}

void Put(const std::string &rel, const std::string &text, bool executable = false) {
  if (!WriteFile(rel, reinterpret_cast<const uint8_t *>(text.data()), text.size()))
    Fail("cannot lay out the board");
  if (executable) chmod(BoardPath(rel).c_str(), 0755);
}

void RemoveRoot() {
  if (root.empty()) return;
  std::string cmd = "rm -rf '" + root + "'";
  if (std::system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", root.c_str());
}
}  // namespace

const std::string &BoardRoot() {
  if (!root.empty()) return root;
  // In memory when the machine has it: the board's files are rewritten for
  // every input, and a disk file system would write them back each time.
  struct stat st;
  const char *base = getenv("VANTREL_FUZZ_TMP");
  if (base == nullptr) base = (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) ? "/dev/shm" : "/tmp";
  std::string tmpl = std::string(base) + "/vantrel-fuzz-XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) Fail("mkdtemp failed");
  root = tmpl;
  atexit(RemoveRoot);

  for (const char *dir : {"dev", "sys/class/gpio/gpio7", "sys/class/gpio/gpio12",
                          "sys/class/gpio/gpio13", "mnt/loop", "home/root", "etc/init.d", "bin"})
    Mkdirs(dir);
  Put("sys/class/gpio/export", "");
  Put("sys/class/gpio/gpio7/direction", "in");
  Put("sys/class/gpio/gpio7/value", "1");  // the bus is always free
  for (const char *line : {"gpio12", "gpio13"}) {
    Put(std::string("sys/class/gpio/") + line + "/direction", "out");
    Put(std::string("sys/class/gpio/") + line + "/value", "1");
  }
  const std::string noop = "#!/bin/sh\nexit 0\n";
  for (const char *prog : {"etc/init.d/mount_to_host.sh", "etc/init.d/mount_to_local.sh",
                           "home/root/morlith", "home/root/setup_net.sh", "home/root/bootswap.sh",
                           "bin/killall", "bin/rmmod"})
    Put(prog, noop, true);

  setenv("VANTREL_ROOT", root.c_str(), 1);
  const char *path = getenv("PATH");
  std::string newPath = root + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin");
  setenv("PATH", newPath.c_str(), 1);
  Bsp_RootReload();
  return root;
}

std::string BoardPath(const std::string &rel) { return BoardRoot() + "/" + rel; }

bool WriteFile(const std::string &rel, const uint8_t *data, size_t len) {
  FILE *f = fopen(BoardPath(rel).c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = len == 0 || fwrite(data, 1, len, f) == len;
  return fclose(f) == 0 && ok;
}

bool ReadFile(const std::string &rel, std::string &out) {
  out.clear();
  FILE *f = fopen(BoardPath(rel).c_str(), "rb");
  if (f == nullptr) return false;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return true;
}

void RemoveFile(const std::string &rel) { unlink(BoardPath(rel).c_str()); }

void QuietConsole() {
  const char *want = getenv("VANTREL_FUZZ_CONSOLE");
  if (want != nullptr && strcmp(want, "1") == 0) return;
  fflush(stdout);
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
}

void Fail(const char *what, long a, long b) {
  fflush(stdout);
  fprintf(stderr, "\n*** invariant broken: %s (%ld, %ld)\n", what, a, b);
  abort();
}

}  // namespace vfuzz
