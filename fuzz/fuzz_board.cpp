// fuzz_board.cpp - the scratch board shared by the fuzz targets.
#include "fuzz_board.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "Bsp/bsp.h"

extern "C" int __wrap_system(const char *cmd) { return vfuzz::StandInShell(cmd); }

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

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

void RemoveRoot() {
  if (root.empty()) return;
  if (nftw(root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) != 0)
    fprintf(stderr, "could not remove %s\n", root.c_str());
}

std::string shellLog;

// Words of a command line as the shell splits them, quotes removed.
std::vector<std::string> Words(const char *cmd) {
  std::vector<std::string> words;
  std::string w;
  bool inWord = false;
  for (const char *c = cmd; *c != '\0'; c++) {
    if (*c == '\'') {
      inWord = true;
      for (c++; *c != '\0' && *c != '\''; c++) w += *c;
      if (*c == '\0') Fail("unterminated quote in a shell command");
    } else if (*c == '\\' && c[1] != '\0') {
      inWord = true;
      w += *++c;
    } else if (*c == ' ' || *c == '\t' || *c == '\n' || *c == '&' || *c == ';') {
      if (inWord) words.push_back(w);
      w.clear();
      inWord = false;
    } else {
      inWord = true;
      w += *c;
    }
  }
  if (inWord) words.push_back(w);
  return words;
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

int StandInShell(const char *cmd) {
  if (cmd == nullptr) return 1;  // "is there a shell": yes
  shellLog += cmd;
  shellLog += '\n';
  std::vector<std::string> words = Words(cmd);
  const std::string prefix = BoardRoot() + "/";
  for (const std::string &w : words)
    if (w.find('/') != std::string::npos && w.compare(0, prefix.size(), prefix) != 0) {
      fprintf(stderr, "\n*** shell command reaches outside the board: %s\n", cmd);
      Fail("path outside the runtime root in a shell command");
    }
  if (!words.empty() && words[0] == "rm") {
    for (size_t i = 1; i < words.size(); i++) {
      glob_t g;
      if (glob(words[i].c_str(), GLOB_NOCHECK, nullptr, &g) == 0) {
        for (size_t k = 0; k < g.gl_pathc; k++) unlink(g.gl_pathv[k]);
      }
      globfree(&g);
    }
  }
  return 0;
}

std::string TakeShellLog() {
  std::string log;
  log.swap(shellLog);
  return log;
}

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
