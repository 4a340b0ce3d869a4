// support.h - small fixtures shared by the unit tests.
#pragma once

#include <string>

namespace vtest {

// A fresh directory that stands in for the board's root; removed on
// destruction. Sets VANTREL_ROOT to it for the test's duration.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot &) = delete;
  TempRoot &operator=(const TempRoot &) = delete;

  const std::string &path() const { return path_; }
  // path() + rel, with the parent directories created.
  std::string make(const std::string &rel) const;
  // Writes a file (parents created) and returns its full path.
  std::string write(const std::string &rel, const std::string &content, bool executable = false) const;
  std::string read(const std::string &rel) const;
  bool exists(const std::string &rel) const;

 private:
  std::string path_;
  std::string savedRoot_;
  bool hadRoot_ = false;
};

// Runs fn with the device's console captured (a console sink of its own;
// standard output is not touched) and returns what it printed.
template <typename Fn>
std::string Capture(Fn fn);

std::string CaptureBegin();
std::string CaptureEnd();

// Runs fn with this process's standard output captured (a host program's
// own output, or the console on its default sink together with what else
// reaches standard output, in order) and returns it.
template <typename Fn>
std::string CaptureStdout(Fn fn);

void CaptureStdoutBegin();
std::string CaptureStdoutEnd();

template <typename Fn>
std::string Capture(Fn fn) {
  CaptureBegin();
  fn();
  return CaptureEnd();
}

template <typename Fn>
std::string CaptureStdout(Fn fn) {
  CaptureStdoutBegin();
  fn();
  return CaptureStdoutEnd();
}

}  // namespace vtest
