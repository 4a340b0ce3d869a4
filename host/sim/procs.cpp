// procs.cpp - finding and stopping the processes that belong to one board.
#include "procs.h"

#include <dirent.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <set>

namespace sim {

namespace {

// The NUL-separated words of /proc/PID/<leaf>.
std::vector<std::string> ProcWords(pid_t pid, const char *leaf) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + leaf, std::ios::binary);
  std::string all;
  try {
    all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception &) {
    // The process ended between the open and the read (ESRCH, which the
    // stream buffer throws as a failure): it has no words any more.
    return {};
  }
  std::vector<std::string> words;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      words.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(cur);
  return words;
}

bool NamesBoardPath(const std::string &word, const std::string &root) {
  if (word == root) return true;
  return word.find(root + "/") != std::string::npos;
}

std::vector<pid_t> AllPids() {
  std::vector<pid_t> pids;
  DIR *d = opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent *e = readdir(d)) {
    const char *n = e->d_name;
    if (!isdigit(static_cast<unsigned char>(n[0]))) continue;
    pids.push_back(static_cast<pid_t>(atol(n)));
  }
  closedir(d);
  return pids;
}

}  // namespace

bool Alive(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

bool BelongsToBoard(pid_t pid, const std::string &root) {
  if (root.empty() || root == "/") return false;
  // A process that names its board in its environment belongs to that one
  // alone, whatever its command line mentions (boards may nest).
  for (const std::string &w : ProcWords(pid, "environ"))
    if (w.compare(0, 13, "VANTREL_ROOT=") == 0) return w.compare(13, std::string::npos, root) == 0;
  for (const std::string &w : ProcWords(pid, "cmdline"))
    if (NamesBoardPath(w, root)) return true;
  return false;
}

bool HasName(pid_t pid, const std::string &name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  // The kernel keeps 15 characters of the command name.
  if (!comm.empty() && comm == name.substr(0, 15)) return true;
  std::vector<std::string> argv = ProcWords(pid, "cmdline");
  if (argv.empty()) return false;
  std::string base = argv[0].substr(argv[0].find_last_of('/') + 1);
  return base == name;
}

std::vector<pid_t> BoardProcesses(const std::string &root, const std::string &name) {
  std::set<pid_t> found;
  const pid_t self = getpid();
  // Pid files first: they also catch a process whose environment was wiped.
  const std::string run = root + "/run";
  if (DIR *d = opendir(run.c_str())) {
    const std::string prefix = name + ".";
    while (dirent *e = readdir(d)) {
      std::string f = e->d_name;
      if (f.compare(0, prefix.size(), prefix) != 0 || f.size() < 4 || f.substr(f.size() - 4) != ".pid") continue;
      std::ifstream in(run + "/" + f);
      long pid = 0;
      in >> pid;
      if (pid > 0 && pid != self && Alive(static_cast<pid_t>(pid)) && HasName(static_cast<pid_t>(pid), name) &&
          BelongsToBoard(static_cast<pid_t>(pid), root)) {
        found.insert(static_cast<pid_t>(pid));
      } else {
        unlink((run + "/" + f).c_str());  // stale
      }
    }
    closedir(d);
  }
  for (pid_t pid : AllPids()) {
    if (pid == self || found.count(pid) != 0) continue;
    if (Alive(pid) && HasName(pid, name) && BelongsToBoard(pid, root)) found.insert(pid);
  }
  return std::vector<pid_t>(found.begin(), found.end());
}

int SignalBoardProcesses(const std::string &root, const std::string &name, int sig) {
  int n = 0;
  for (pid_t pid : BoardProcesses(root, name))
    if (kill(pid, sig) == 0) ++n;
  return n;
}

int StopBoardProcesses(const std::string &root, const std::string &name, int graceMs) {
  std::vector<pid_t> pids = BoardProcesses(root, name);
  for (pid_t pid : pids) kill(pid, SIGTERM);
  for (int waited = 0; waited < graceMs; waited += 10) {
    bool any = false;
    for (pid_t pid : pids) any = any || Alive(pid);
    if (!any) break;
    usleep(10000);
  }
  for (pid_t pid : pids)
    if (Alive(pid) && BelongsToBoard(pid, root)) kill(pid, SIGKILL);
  return static_cast<int>(pids.size());
}

}  // namespace sim
