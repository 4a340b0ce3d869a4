// support.cpp - small fixtures shared by the unit tests.
#include "support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Bsp/bsp.h"
#include "console.h"

namespace vtest {

namespace {
// Gives tests a throwaway board root and captured output. TempRoot creates a directory, points
// VANTREL_ROOT at it and has the board code reload its root, then undoes this on destruction.
// Console capture swaps in a sink that appends to one shared string, while standard output goes
// through GoogleTest's capture. Each Begin needs its End, and captures of the same kind must not
// nest.
void MakeParents(const std::string &full) {
  for (size_t pos = 1; (pos = full.find('/', pos)) != std::string::npos; pos++)
    mkdir(full.substr(0, pos).c_str(), 0755);
}
}  // namespace

TempRoot::TempRoot() {
  char tmpl[] = "/tmp/vantrel-test-XXXXXX";
  char *dir = mkdtemp(tmpl);
  if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = dir;
  const char *old = std::getenv("VANTREL_ROOT");
  hadRoot_ = old != nullptr;
  // Copied now, because the setenv below may invalidate the pointer from getenv. hadRoot_ tells an
  // unset variable from an empty one.
  if (hadRoot_) savedRoot_ = old;
  setenv("VANTREL_ROOT", path_.c_str(), 1);
  Bsp_RootReload();
}

TempRoot::~TempRoot() {
  std::string cmd = "rm -rf '" + path_ + "'";
  if (std::system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
  if (hadRoot_)
    setenv("VANTREL_ROOT", savedRoot_.c_str(), 1);
  else
    unsetenv("VANTREL_ROOT");
  Bsp_RootReload();
}

std::string TempRoot::make(const std::string &rel) const {
  // A leading slash is optional: a/b and /a/b name the same file under the root.
  std::string full = path_ + (rel.empty() || rel[0] == '/' ? "" : "/") + rel;
  MakeParents(full);
  return full;
}

std::string TempRoot::write(const std::string &rel, const std::string &content, bool executable) const {
  std::string full = make(rel);
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the path is returned.
  std::ofstream(full, std::ios::binary) << content;
  if (executable) chmod(full.c_str(), 0755);
  return full;
}

std::string TempRoot::read(const std::string &rel) const {
  // A missing file reads as an empty string; exists tells the two apart.
  std::ifstream in(path_ + (rel.empty() || rel[0] == '/' ? "" : "/") + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TempRoot::exists(const std::string &rel) const {
  struct stat st;
  return stat((path_ + (rel.empty() || rel[0] == '/' ? "" : "/") + rel).c_str(), &st) == 0;
}

namespace {
// The console captured by CaptureBegin; the sink it replaced.
std::string captured;
const ConsoleSink *before = nullptr;
void Keep(void *, const char *data, size_t len) { captured.append(data, len); }
const ConsoleSink kKeep = {Keep, nullptr};
}  // namespace

std::string CaptureBegin() {
  captured.clear();
  before = Console_SetSink(&kKeep);
  return {};
}

std::string CaptureEnd() {
  Console_SetSink(before);
  before = nullptr;
  std::string text;
  text.swap(captured);
  return text;
}

void CaptureStdoutBegin() {
  // Text still in the stdio buffer would otherwise end up in the capture.
  fflush(stdout);
  testing::internal::CaptureStdout();
}

std::string CaptureStdoutEnd() {
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

}  // namespace vtest
