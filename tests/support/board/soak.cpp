// board/soak.cpp - process, file and console probes for long runs on a
// simulated board.
#include "board/soak.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "link/port.h"

namespace board {

namespace {

// Probes a running board from outside, through /proc and the files under the board's root.
// StatOf() supplies state and parent to the process probes, and SampleProcess() combines it with
// the status file, the descriptor directory and ChildProcesses(). The file probes build on
// ReadFileFrom(), which CountInFile() searches and WaitForCount() polls. No state is kept between
// calls, so each result is a snapshot that may be out of date when the caller reads it.
constexpr size_t kConfigBytes = 64;

// State letter and parent of a process from /proc/PID/stat; false when it
// is gone. The command name may hold spaces and parentheses: the fields
// that follow start after the last ')'.
bool StatOf(pid_t pid, char &state, pid_t &parent) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const size_t close = line.rfind(')');
  // In "42 (a b) S 7" the last ')' is at index 7, the state at 9 and the parent from 11, so the
  // line must reach at least close + 4.
  if (close == std::string::npos || close + 4 > line.size()) return false;
  state = line[close + 2];
  parent = static_cast<pid_t>(std::strtol(line.c_str() + close + 4, nullptr, 10));
  return true;
}

uint32_t Le32(const uint8_t *p) {
  // Each byte is widened before the shift, so a high top byte cannot overflow a signed int. The
  // bytes 78 56 34 12 give 0x12345678 on any host.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// Reports only what the file says; whether that process still runs is for ProcessAlive() to tell.
pid_t DevicePid(const std::string &root) {
  std::ifstream in(root + "/run/device.pid");
  long pid = -1;
  if (!(in >> pid) || pid <= 0) return -1;
  return static_cast<pid_t>(pid);
}

bool ProcessAlive(pid_t pid) {
  char state = 0;
  pid_t parent = 0;
  // A zombie keeps its /proc entry until its parent reaps it, so the entry alone does not prove
  // life.
  return pid > 0 && StatOf(pid, state, parent) && state != 'Z' && state != 'X';
}

std::vector<pid_t> ChildProcesses(pid_t parent, bool zombiesOnly) {
  std::vector<pid_t> out;
  DIR *d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent *e = readdir(d)) {
    char *end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries that are not wholly a number, such as "self".
    if (pid <= 0 || end == nullptr || *end != '\0') continue;
    char state = 0;
    pid_t ppid = 0;
    // A process may end between the directory read and this one; StatOf() then fails and it is
    // left out.
    if (!StatOf(static_cast<pid_t>(pid), state, ppid) || ppid != parent) continue;
    if (zombiesOnly && state != 'Z') continue;
    out.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return out;
}

ProcessSample SampleProcess(pid_t pid) {
  ProcessSample s;
  s.alive = ProcessAlive(pid);
  if (!s.alive) return s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The offset 6 is the length of "VmRSS:". strtol skips the blanks after it and stops before
    // the unit.
    if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("VmSize:", 0) == 0) s.vmKb = std::strtol(line.c_str() + 7, nullptr, 10);
  }
  if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    // Set to 0 only once the directory is open, so -1 still means that the count could not be
    // taken.
    s.fds = 0;
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') s.fds++;
    closedir(d);
  }
  for (pid_t child : ChildProcesses(pid)) {
    s.children++;
    char state = 0;
    pid_t ppid = 0;
    // The state is read anew here, so a child that vanished since the listing still counts in
    // children but not in zombies.
    if (StatOf(child, state, ppid) && state == 'Z') s.zombies++;
  }
  return s;
}

std::vector<pid_t> RecordedProcesses(const std::string &root, const std::string &name) {
  std::vector<pid_t> out;
  DIR *d = opendir((root + "/run").c_str());
  if (d == nullptr) return out;
  const std::string prefix = name + ".";
  while (dirent *e = readdir(d)) {
    const std::string f = e->d_name;
    // The length test comes before size() - 4, which would wrap for a shorter name. For the name
    // "cap", "cap.12.pid" passes and "capture.12.pid" does not.
    if (f.rfind(prefix, 0) != 0 || f.size() < 4 || f.compare(f.size() - 4, 4, ".pid") != 0) continue;
    std::ifstream in(root + "/run/" + f);
    long pid = 0;
    if ((in >> pid) && pid > 0 && ProcessAlive(static_cast<pid_t>(pid))) out.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return out;
}

ConfigFile ReadConfigFile(const std::string &root) {
  ConfigFile c;
  std::ifstream in(root + "/home/root/vantrel.eep", std::ios::binary);
  if (!in) {
    c.why = "the configuration file cannot be opened";
    return c;
  }
  c.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (c.bytes.size() != kConfigBytes) {
    c.why = "the configuration file holds " + std::to_string(c.bytes.size()) + " bytes, not 64";
    return c;
  }
  const uint8_t *b = c.bytes.data();
  uint32_t sum = 0;
  // The weights run 1, 2, 3, 4 and start over at every fourth byte. Bytes 28 to 31 hold the
  // checksum itself and stay out of the sum.
  for (unsigned i = 0; i < 28; i++) sum += static_cast<uint32_t>(b[i]) * (i % 4 + 1);
  std::memcpy(c.ver, b, 4);
  for (unsigned i = 0; i < 3; i++) {
    // The x values lie at offsets 4, 8 and 12, the y values at 16, 20 and 24.
    c.xcen[i] = static_cast<int32_t>(Le32(b + 4 + 4 * i));
    c.ycen[i] = static_cast<int32_t>(Le32(b + 16 + 4 * i));
  }
  c.csum = Le32(b + 28);
  // Unsigned addition wraps, so a matching pair gives 0: a sum of 0x10 needs the checksum
  // FFFFFFF0. The fields are filled in before this test, so a caller can inspect a record that
  // fails it.
  if (c.csum + sum != 0) {
    char why[96];
    snprintf(why, sizeof why, "record checksum %08X does not match its bytes (%08X expected)", c.csum, 0u - sum);
    c.why = why;
    return c;
  }
  c.ok = true;
  return c;
}

size_t FileSize(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<size_t>(st.st_size);
}

// An offset at or past the end gives an empty string, as a missing file does.
std::string ReadFileFrom(const std::string &path, size_t offset) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return "";
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t CountInFile(const std::string &path, const std::string &needle, size_t offset) {
  // An empty needle would match without moving `at`, and the loop below would not end.
  if (needle.empty()) return 0;
  const std::string text = ReadFileFrom(path, offset);
  size_t n = 0;
  // Matches do not overlap: "aa" occurs once in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) n++;
  return n;
}

bool WaitForCount(const std::string &path, const std::string &needle, size_t count, size_t offset, int timeoutMs) {
  const long long until = vlink::NowMs() + timeoutMs;
  for (;;) {
    // Each pass reads again everything from `offset` on, so a recent offset keeps the polling
    // cheap on a long console.
    if (CountInFile(path, needle, offset) >= count) return true;
    if (vlink::NowMs() >= until) return false;
    usleep(5000);
  }
}

}  // namespace board
