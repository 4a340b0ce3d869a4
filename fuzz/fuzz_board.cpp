// fuzz_board.cpp - the scratch board shared by the fuzz targets.
#include "fuzz_board.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <ftw.h>
#include <sanitizer/asan_interface.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Bsp/bsp.h"
#include "auxdefs.h"
#include "console.h"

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
  if (!WriteFile(rel, reinterpret_cast<const uint8_t *>(text.data()), text.size())) Fail("cannot lay out the board");
  if (executable) chmod(BoardPath(rel).c_str(), 0755);
}

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

void RemoveRoot() {
  if (root.empty()) return;
  if (nftw(root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) != 0)
    fprintf(stderr, "could not remove %s\n", root.c_str());
}

// Words of a command line as the shell splits them, quotes removed, into
// `words` (its first `count` entries; the strings keep their capacity from
// one command to the next, so a command costs no allocation).
size_t Words(const char *cmd, std::vector<std::string> &words) {
  size_t count = 0;
  bool inWord = false;
  auto word = [&]() -> std::string & {
    if (!inWord) {
      if (words.size() == count) words.emplace_back();
      words[count++].clear();
      inWord = true;
    }
    return words[count - 1];
  };
  for (const char *c = cmd; *c != '\0'; c++) {
    if (*c == '\'') {
      std::string &w = word();
      const char *end = c + 1;
      while (*end != '\0' && *end != '\'') end++;
      if (*end == '\0') Fail("unterminated quote in a shell command");
      w.append(c + 1, static_cast<size_t>(end - c - 1));
      c = end;
    } else if (*c == '\\' && c[1] != '\0') {
      word() += *++c;
    } else if (*c == ' ' || *c == '\t' || *c == '\n' || *c == '&' || *c == ';') {
      inWord = false;
    } else {
      // A run of plain characters, appended at once (this one taken as it
      // is: a backslash that ends the line is a plain character).
      const char *end = c + 1;
      while (*end != '\0' && *end != '\'' && *end != '\\' && *end != ' ' && *end != '\t' && *end != '\n' &&
             *end != '&' && *end != ';')
        end++;
      word().append(c, static_cast<size_t>(end - c));
      c = end - 1;
    }
  }
  return count;
}

// The board's own comparisons of names must not reach libFuzzer's memcmp and
// strncmp hooks, which would take the board's names for values the device
// compares: they compare eight bytes at a time as words, then the rest.
uint64_t Word8(const char *p) {
  uint64_t w;
  memcpy(&w, p, sizeof w);  // (a fixed-size copy: a load, no call)
  return w;
}

// <0, 0, >0 as a and b (of equal length n) order: by words, which is not the
// order of the bytes but is an order.
int CompareN(const char *a, const char *b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t x = Word8(a + i), y = Word8(b + i);
    if (x != y) return x < y ? -1 : 1;
  }
  for (; i < n; i++)
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  return 0;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && CompareN(s.data(), prefix.data(), prefix.size()) == 0;
}

// <0, 0, >0 as a and b (of equal length n) order from their ends: by words
// from the last, then the bytes in front of them. The board's names share
// long beginnings ("sys/class/gpio/gpio", "mnt/loop/image_") and differ near
// their ends, so this settles a comparison in a word or two.
int CompareFromEnd(const char *a, const char *b, size_t n) {
  size_t i = n;
  for (; i >= 8; i -= 8) {
    const uint64_t x = Word8(a + i - 8), y = Word8(b + i - 8);
    if (x != y) return x < y ? -1 : 1;
  }
  for (; i > 0; i--)
    if (a[i - 1] != b[i - 1])
      return static_cast<unsigned char>(a[i - 1]) < static_cast<unsigned char>(b[i - 1]) ? -1 : 1;
  return 0;
}

bool Same(std::string_view a, std::string_view b) { return a.size() == b.size() && StartsWith(a, b); }
}  // namespace

bool SameName(std::string_view a, std::string_view b) { return Same(a, b); }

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

  for (const char *dir : {"dev", "mnt/loop", "home/root", "etc/init.d", "bin"}) Mkdirs(dir);
  // The GPIO files and the lines' directories (which the export check looks
  // for) in memory.
  auto memPut = [](const std::string &rel, const char *text) {
    mem::Put(rel, reinterpret_cast<const uint8_t *>(text), strlen(text));
  };
  memPut("sys/class/gpio/export", "");
  for (const char *line : {"gpio7", "gpio12", "gpio13"}) mem::MakeDir(std::string("sys/class/gpio/") + line);
  memPut("sys/class/gpio/gpio7/direction", "in");
  memPut("sys/class/gpio/gpio7/value", "1");  // the bus is always free
  for (const char *line : {"gpio12", "gpio13"}) {
    memPut(std::string("sys/class/gpio/") + line + "/direction", "out");
    memPut(std::string("sys/class/gpio/") + line + "/value", "1");
  }
  const std::string noop = "#!/bin/sh\nexit 0\n";
  for (const char *prog : {"etc/init.d/mount_to_host.sh", "etc/init.d/mount_to_local.sh", "home/root/morlith",
                           "home/root/setup_net.sh", "home/root/bootswap.sh", "bin/killall", "bin/rmmod"})
    Put(prog, noop, true);

  setenv("VANTREL_ROOT", root.c_str(), 1);
  const char *path = getenv("PATH");
  std::string newPath = root + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin");
  setenv("PATH", newPath.c_str(), 1);
  Bsp_RootReload();
  Board_OpsInstall(&BoardTable());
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

namespace {
CaptureFn captureFn = nullptr;

// The frame index of a single-frame capture ("-c 1 ... -n N"), or -1.
long CaptureIndex(const std::vector<std::string> &words, size_t count) {
  bool single = false;
  long index = -1;
  for (size_t i = 1; i + 1 < count; i++) {
    if (Same(words[i], "-c")) single = Same(words[i + 1], "1");
    if (Same(words[i], "-n")) index = strtol(words[i + 1].c_str(), nullptr, 10);
  }
  return single ? index : -1;
}
}  // namespace

void SetCapture(CaptureFn capture) { captureFn = capture; }

int StandInShell(const char *cmd) {
  if (cmd == nullptr) return 1;  // "is there a shell": yes
  static std::vector<std::string> words;
  const size_t count = Words(cmd, words);
  static const std::string prefix = BoardRoot() + "/";
  for (size_t i = 0; i < count; i++)
    if (words[i].find('/') != std::string::npos && !StartsWith(words[i], prefix)) {
      fprintf(stderr, "\n*** shell command reaches outside the board: %s\n", cmd);
      Fail("path outside the runtime root in a shell command");
    }
  static const std::string capture = prefix + "home/root/morlith";
  if (count > 0 && captureFn != nullptr && Same(words[0], capture)) {
    const long index = CaptureIndex(words, count);
    if (index >= 0) captureFn(static_cast<unsigned>(index));
  }
  if (count > 0 && Same(words[0], "rm")) {
    // Every file the device writes lives in memory (the board's disk holds
    // only its layout and the stand-in programs): no glob of the disk.
    for (size_t i = 1; i < count; i++) {
      if (!StartsWith(words[i], prefix)) Fail("rm of a name outside the runtime root");
      mem::RemoveMatching(words[i].c_str() + prefix.size());
    }
  }
  return 0;
}

namespace {
// Formatted (so that the sanitizers still check every line's arguments) and
// dropped.
void Discard(void *, const char *, size_t) {}
const ConsoleSink kDiscard = {Discard, nullptr};
}  // namespace

void QuietConsole() {
  const char *want = getenv("VANTREL_FUZZ_CONSOLE");
  if (want != nullptr && strcmp(want, "1") == 0) return;
  Console_SetSink(&kDiscard);
}

void Fail(const char *what, long a, long b) {
  fflush(stdout);
  fprintf(stderr, "\n*** invariant broken: %s (%ld, %ld)\n", what, a, b);
  abort();
}

// Allocation stacks of four frames are enough to place a fault in the device's
// code; the default of thirty made recording them a tenth of every run.
extern "C" const char *__asan_default_options() { return "malloc_context_size=4"; }

// --- Files in memory ---------------------------------------------------------------

namespace mem {
namespace {

// A file's bytes: those stored, then `zeros` bytes of zeros that are not
// (a sparse tail, as a sparse file on disk has: a whole frame of zeros costs
// nothing until it is written to).
struct Bytes : std::vector<uint8_t> {
  size_t zeros = 0;
};
using Data = std::shared_ptr<Bytes>;

size_t SizeOf(const Bytes &b) { return b.size() + b.zeros; }

// Reads up to n bytes at pos into buf; returns how many there were.
size_t ReadAt(const Bytes &b, size_t pos, void *buf, size_t n) {
  const size_t size = SizeOf(b);
  const size_t k = (pos < size) ? std::min(n, size - pos) : 0;
  const size_t stored = (pos < b.size()) ? std::min(k, b.size() - pos) : 0;
  if (stored > 0) memcpy(buf, b.data() + pos, stored);
  if (k > stored) memset(static_cast<uint8_t *>(buf) + stored, 0, k - stored);
  return k;
}

// Stores the sparse tail, before a write.
void Materialize(Bytes &b) {
  if (b.zeros == 0) return;
  b.resize(b.size() + b.zeros, 0);
  b.zeros = 0;
}

// An open file: the board's handle behind a BoardFile pointer.
struct Handle {
  uint32_t tag = 0;  // kHandleTag while open
  Data data;         // shared with the file: writes are seen at once, as with a descriptor
  size_t pos = 0;
  bool writable = false;
  bool append = false;  // every write goes to the end
  bool dir = false;
};
constexpr uint32_t kHandleTag = 0x48616e64u;

// A name holds a file (data) or a directory (no data).
struct Entry {
  Data data;
  bool dir = false;
  uint64_t stamp = 0;  // its "inode" (see Stat)
};
uint64_t stamps = 0;
// Names ordered by length, then by CompareFromEnd: most lookups are settled
// by the length. Looked up by string_view, so a name is found without building
// a string.
struct NameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return a.size() < b.size();
    return CompareFromEnd(a.data(), b.data(), a.size()) < 0;
  }
  static bool Same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CompareFromEnd(a.data(), b.data(), a.size()) == 0;
  }
};
using Files = std::map<std::string, Entry, NameLess>;
Files files;
// Nodes of removed names, kept for the next new name: the store's every
// change creates its new image under a name of its own and renames it.
std::vector<Files::node_type> spareNodes;
constexpr size_t kSpareNodesMax = 32;

// Spare handles, so that an open costs no allocation (never destroyed: the
// records stay reachable for the leak check at exit).
std::vector<Handle *> &spareHandles = *new std::vector<Handle *>();

// A large file's storage (a frame) kept when the file goes, for the next one:
// a fresh multi-megabyte block would cost its page faults on every input.
Data spare;
constexpr size_t kSpareMin = 1u << 20;
// Small files' storage kept likewise, emptied, so that a new file costs no
// allocation.
std::vector<Data> spareSmall;
constexpr size_t kSpareSmallMax = 32;

Handle *NewHandle() {
  if (spareHandles.empty()) return new Handle;
  Handle *h = spareHandles.back();
  spareHandles.pop_back();
  *h = Handle();
  return h;
}

void FreeHandle(Handle *h) {
  h->tag = 0;
  h->data.reset();
  spareHandles.push_back(h);
}

// Keeps the storage of a file that goes, when nothing else holds it.
void Drop(Entry &e) {
  if (!e.data || e.data.use_count() != 1) return;
  if (e.data->capacity() >= kSpareMin) {
    spare = std::move(e.data);
  } else if (spareSmall.size() < kSpareSmallMax) {
    e.data->clear();
    e.data->zeros = 0;
    spareSmall.push_back(std::move(e.data));
  }
}

// Empty storage for a new file.
Data NewData() {
  if (spareSmall.empty()) return std::make_shared<Bytes>();
  Data d = std::move(spareSmall.back());
  spareSmall.pop_back();
  return d;
}

// The name found last: the device asks for the same file several times in a
// row (open, then the store's rename onto it, the harness's look at it), and
// one comparison with it is cheaper than a walk down the tree. Forgotten
// whenever a node leaves the tree.
Files::iterator lastFound = files.end();

Files::iterator Find(std::string_view rel) {
  if (lastFound != files.end() && NameLess::Same(lastFound->first, rel)) return lastFound;
  auto it = files.find(rel);
  if (it != files.end()) lastFound = it;
  return it;
}

// Takes a node out of the tree.
Files::node_type Extract(Files::iterator it) {
  lastFound = files.end();
  return files.extract(it);
}

// Removes a name (its storage kept by Drop, its node for the next name).
Files::iterator Erase(Files::iterator it) {
  Drop(it->second);
  auto next = std::next(it);
  Files::node_type node = Extract(it);
  node.mapped() = Entry();
  if (spareNodes.size() < kSpareNodesMax) spareNodes.push_back(std::move(node));
  return next;
}

// Adds a name that is not there.
Files::iterator Insert(std::string_view rel, Entry e) {
  e.stamp = ++stamps;
  if (spareNodes.empty()) return files.emplace(std::string(rel), std::move(e)).first;
  Files::node_type node = std::move(spareNodes.back());
  spareNodes.pop_back();
  node.key().assign(rel.data(), rel.size());
  node.mapped() = std::move(e);
  return files.insert(std::move(node)).position;
}

// Sets a name to `e`, replacing a file or directory of that name.
void Set(std::string_view rel, Entry e) {
  auto it = Find(rel);
  if (it == files.end()) {
    Insert(rel, std::move(e));
    return;
  }
  if (it->second.data != e.data) Drop(it->second);
  e.stamp = ++stamps;
  it->second = std::move(e);
}

// Storage for a file of `rel` that is (re)written: the old file's when no
// handle holds it, the spare for a large one, else new.
Data Storage(const std::string &rel, size_t len) {
  auto it = Find(rel);
  if (it != files.end() && it->second.data && it->second.data.use_count() == 1) return it->second.data;
  if (len >= kSpareMin && spare) {
    Data d = std::move(spare);
    return d;
  }
  return NewData();
}

const std::string &Prefix() {
  static const std::string prefix = BoardRoot() + "/";
  return prefix;
}

// The name below the root, or an empty view for a path outside it.
std::string_view Rel(const char *path) {
  if (path == nullptr) return {};
  const std::string_view p(path);
  if (!StartsWith(p, Prefix())) return {};
  return p.substr(Prefix().size());
}

Handle *H(BoardFile *file) {
  Handle *h = reinterpret_cast<Handle *>(file);
  if (h == nullptr || h->tag != kHandleTag) Fail("a handle that is not the board's reached its file entries");
  return h;
}

int Open(void *, const char *path, BoardFileMode mode, BoardFile **file) {
  *file = nullptr;
  const std::string_view rel = Rel(path);
  if (rel.empty()) return BOARD_ERR_NOENT;
  auto it = Find(rel);
  const bool isDir = it != files.end() && it->second.dir;
  if (mode == BoardFileMode::kRead && it == files.end()) return BOARD_ERR_NOENT;
  if (mode != BoardFileMode::kRead && isDir) return BOARD_ERR_IO;  // (EISDIR)
  Handle *h = NewHandle();
  h->tag = kHandleTag;
  if (mode == BoardFileMode::kRead) {
    h->dir = isDir;
    // A directory reads as nothing: every handle on one shares one empty record.
    static const Data noData = std::make_shared<Bytes>();
    h->data = isDir ? noData : it->second.data;
  } else if (mode == BoardFileMode::kAppend) {
    if (it == files.end()) {
      Entry e;
      e.data = NewData();
      it = Insert(rel, std::move(e));
    }
    h->data = it->second.data;
    h->pos = SizeOf(*h->data);
    h->writable = true;
    h->append = true;
  } else {
    if (it != files.end() && it->second.data && it->second.data.use_count() == 1) {
      it->second.data->clear();  // emptied in place: no handle holds it
      it->second.data->zeros = 0;
      it->second.stamp = ++stamps;
    } else {
      Entry e;
      e.data = NewData();
      e.stamp = ++stamps;
      if (it != files.end())
        it->second = std::move(e);  // (a handle still holds the old storage)
      else
        it = Insert(rel, std::move(e));
    }
    h->data = it->second.data;
    h->writable = true;
  }
  *file = reinterpret_cast<BoardFile *>(h);
  return BOARD_OK;
}

long Read(void *, BoardFile *file, void *buf, size_t bytes) {
  Handle *h = H(file);
  if (h->dir) return BOARD_ERR_IO;  // (EISDIR)
  const size_t k = ReadAt(*h->data, h->pos, buf, bytes);
  h->pos += k;
  return static_cast<long>(k);
}

long Write(void *, BoardFile *file, const void *buf, size_t bytes) {
  Handle *h = H(file);
  if (!h->writable) return BOARD_ERR_IO;
  Bytes &d = *h->data;
  Materialize(d);
  if (h->append) h->pos = d.size();
  if (d.size() < h->pos + bytes) d.resize(h->pos + bytes);
  if (bytes > 0) memcpy(d.data() + h->pos, buf, bytes);
  h->pos += bytes;
  return static_cast<long>(bytes);
}

int Seek(void *, BoardFile *file, long offset) {
  Handle *h = H(file);
  if (offset < 0) return BOARD_ERR_INVAL;
  h->pos = static_cast<size_t>(offset);
  return BOARD_OK;
}

long Size(void *, BoardFile *file) {
  Handle *h = H(file);
  if (h->dir) return BOARD_ERR_INVAL;  // as on tmpfs: a directory's end cannot be sought
  return static_cast<long>(SizeOf(*h->data));
}

int Flush(void *, BoardFile *file) {
  H(file);
  return BOARD_OK;
}

int Sync(void *, BoardFile *file) {
  H(file);
  return BOARD_OK;
}

int Close(void *, BoardFile *file) {
  FreeHandle(H(file));
  return BOARD_OK;
}

int Rename(void *, const char *from, const char *to) {
  auto src = Find(Rel(from));
  if (src == files.end() || Rel(to).empty()) return BOARD_ERR_NOENT;
  auto dst = Find(Rel(to));
  if (dst != files.end() && dst->second.dir && !src->second.dir) return BOARD_ERR_IO;  // (EISDIR)
  if (dst == src) return BOARD_OK;
  if (dst != files.end()) {
    Drop(dst->second);
    dst->second = std::move(src->second);
    src->second = Entry();
    Erase(src);
  } else {
    // The node moves to its new name: nothing is allocated.
    Files::node_type node = Extract(src);
    const std::string_view name = Rel(to);
    node.key().assign(name.data(), name.size());
    files.insert(std::move(node));
  }
  return BOARD_OK;
}

int RemoveFile(void *, const char *path) {
  auto it = Find(Rel(path));
  if (it == files.end()) return BOARD_ERR_NOENT;
  Erase(it);
  return BOARD_OK;
}

int SyncDir(void *, const char *) { return BOARD_OK; }

int Stat(void *, const char *path, struct stat *st) {
  auto it = Find(Rel(path));
  if (it == files.end()) return BOARD_ERR_NOENT;
  memset(st, 0, sizeof *st);
  st->st_dev = 1;
  st->st_ino = static_cast<ino_t>(it->second.stamp);
  st->st_nlink = 1;
  st->st_mode = it->second.dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  st->st_size = it->second.dir ? 0 : static_cast<off_t>(SizeOf(*it->second.data));
  return BOARD_OK;
}

}  // namespace

void Put(const std::string &rel, const uint8_t *data, size_t len) {
  Entry e;
  e.data = Storage(rel, len);
  e.data->assign(data, data + len);
  e.data->zeros = 0;
  Set(rel, std::move(e));
}

uint8_t *PutZeros(const std::string &rel, size_t len) {
  Entry e;
  e.data = Storage(rel, len);
  e.data->assign(len, 0);
  e.data->zeros = 0;
  uint8_t *bytes = e.data->data();
  Set(rel, std::move(e));
  return bytes;
}

void PutSparse(const std::string &rel, const uint8_t *head, size_t headLen, size_t len) {
  Entry e;
  e.data = NewData();
  e.data->assign(head, head + headLen);
  e.data->zeros = len > headLen ? len - headLen : 0;
  Set(rel, std::move(e));
}

void MakeDir(const std::string &rel) {
  Entry e;
  e.dir = true;
  Set(rel, std::move(e));
}

void Remove(const std::string &rel) {
  auto it = Find(rel);
  if (it == files.end()) return;
  Erase(it);
}

bool Get(const std::string &rel, std::string &out) {
  out.clear();
  auto it = Find(rel);
  if (it == files.end() || it->second.dir) return false;
  const Bytes &d = *it->second.data;
  out.assign(reinterpret_cast<const char *>(d.data()), d.size());  // (from iterators it would build a copy first)
  out.append(d.zeros, '\0');
  return true;
}

bool IsFile(const std::string &rel) {
  auto it = Find(rel);
  return it != files.end() && !it->second.dir;
}

void RemoveMatching(const char *pattern) {
  for (auto it = files.begin(); it != files.end();) {
    if (fnmatch(pattern, it->first.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0)
      it = Erase(it);
    else
      ++it;
  }
}

}  // namespace mem

// --- Frame buffers ------------------------------------------------------------------

namespace {
constexpr int kPoolBlocks = 2;
void *pool[kPoolBlocks];
bool poolUsed[kPoolBlocks];

void *Alloc(void *, size_t bytes) {
  if (bytes == AIS_FRAME_BYTES) {
    for (int i = 0; i < kPoolBlocks; i++) {
      if (poolUsed[i]) continue;
      if (pool[i] == nullptr) pool[i] = malloc(AIS_FRAME_BYTES);
      if (pool[i] == nullptr) return nullptr;
      poolUsed[i] = true;
      ASAN_UNPOISON_MEMORY_REGION(pool[i], AIS_FRAME_BYTES);
      return pool[i];
    }
  }
  return malloc(bytes);
}

void Release(void *, void *block) {
  for (int i = 0; i < kPoolBlocks; i++) {
    if (block == pool[i] && block != nullptr) {
      if (!poolUsed[i]) Fail("frame buffer freed twice");
      poolUsed[i] = false;
      ASAN_POISON_MEMORY_REGION(pool[i], AIS_FRAME_BYTES);
      return;
    }
  }
  free(block);
}

int Run(void *, const char *cmd, unsigned) { return StandInShell(cmd); }
void NoSleep(void *, unsigned) {}
}  // namespace

const BoardOps &BoardTable() {
  static const BoardOps table = [] {
    const BoardOps &sys = Board_SystemOps();
    BoardOps t = {};
    t.open = mem::Open;
    t.read = mem::Read;
    t.write = mem::Write;
    t.seek = mem::Seek;
    t.size = mem::Size;
    t.flush = mem::Flush;
    t.sync = mem::Sync;
    t.close = mem::Close;
    t.rename = mem::Rename;
    t.remove = mem::RemoveFile;
    t.syncDir = mem::SyncDir;
    t.stat = mem::Stat;
    t.run = Run;
    t.sleep = NoSleep;
    t.uartRead = sys.uartRead;
    t.uartWrite = sys.uartWrite;
    t.alloc = Alloc;
    t.release = Release;
    return t;
  }();
  return table;
}

}  // namespace vfuzz
