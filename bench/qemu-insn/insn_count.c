/* insn_count.c - a qemu-user TCG plugin that counts the guest instructions a
 * program executes, split into stages and into classes of code.
 *
 *   qemu-arm -plugin ./libinsn_count.so,map=MAP,out=REPORT  PROGRAM ARGS...
 *
 * MAP is a text file of lines (addresses are ELF virtual addresses of the
 * named file, in hexadecimal; FILE is matched against the base name of the
 * files the guest has mapped):
 *
 *   mark NAME FILE ADDR          entering ADDR starts stage NAME
 *   range CLASS FILE ADDR SIZE   instructions in ADDR..ADDR+SIZE-1 count
 *                                towards CLASS as well
 *
 * Stages follow each other in time: every instruction executed after the
 * guest entered a mark's address, up to the next mark, belongs to that mark's
 * stage ("start" before the first mark). Classes are by address (say, the
 * soft-float routines of libgcc), counted within each stage.
 *
 * REPORT gets, at exit, one line per stage seen, in order of first entry:
 *   stage NAME entries N insns N CLASS N ...
 *
 * The plugin API is that of the installed qemu (plugin API version 1); its
 * header is not shipped by the distribution, so the few declarations this
 * file uses are written out below. Only user-mode emulation is supported:
 * guest code addresses are turned into file addresses through the host's
 * mappings of the guest's files (guest address = host address - guest base).
 */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* --- The plugin API, version 1 (qemu 4.2 to 8.1) --------------------------- */
typedef uint64_t qemu_plugin_id_t;
typedef struct {
  const char *target_name;
  struct {
    int min;
    int cur;
  } version;
  bool system_emulation;
  union {
    struct {
      int smp_vcpus;
      int max_vcpus;
    } system;
  };
} qemu_info_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_CB_R_REGS, QEMU_PLUGIN_CB_RW_REGS };
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void *userdata);
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb *tb, qemu_plugin_vcpu_udata_cb_t cb,
                                          enum qemu_plugin_cb_flags flags, void *userdata);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb *tb, enum qemu_plugin_op op, void *ptr,
                                              uint64_t imm);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb *tb);
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn *insn);
void *qemu_plugin_insn_haddr(const struct qemu_plugin_insn *insn);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void *userdata);

#define EXPORT __attribute__((visibility("default")))
EXPORT int qemu_plugin_version = 1;

/* --- Tables ------------------------------------------------------------------ */
enum { MAX_CLASSES = 8, MAX_STAGES = 32, MAX_FILES = 16, MAX_RANGES = 4096, MAX_MAPS = 512 };

struct File {
  char name[128]; /* base name */
  bool mapped;
  uint64_t bias; /* guest address of the file's address 0 */
};
struct Range {
  int file, cls;
  uint64_t start, end; /* file addresses, end exclusive */
};
struct Mark {
  int file, stage;
  uint64_t addr;
};
struct Map {
  uint64_t start, end; /* guest addresses */
};

static struct File files[MAX_FILES];
static int nFiles;
static struct Range ranges[MAX_RANGES];
static int nRanges;
static struct Mark marks[MAX_STAGES];
static int nMarks;
static char classNames[MAX_CLASSES][128];
static int nClasses;
static char stageNames[MAX_STAGES][128];
static int nStages = 1; /* stage 0: before the first mark */
static struct Map maps[MAX_MAPS];
static int nMaps;
static bool haveBase;
static uint64_t guestBase;
static const char *outPath;

/* Counters bumped by the translated code: [0] every instruction, [1 + k]
 * those of class k. */
static uint64_t counter[1 + MAX_CLASSES];
static uint64_t last[1 + MAX_CLASSES];
static uint64_t perStage[MAX_STAGES][1 + MAX_CLASSES];
static uint64_t entries[MAX_STAGES];
static int order[MAX_STAGES], nOrder;
static bool seen[MAX_STAGES];
static int current;

static int FileIndex(const char *name) {
  for (int i = 0; i < nFiles; i++)
    if (strcmp(files[i].name, name) == 0) return i;
  if (nFiles == MAX_FILES) return -1;
  snprintf(files[nFiles].name, sizeof files[nFiles].name, "%s", name);
  return nFiles++;
}

static int ClassIndex(const char *name) {
  for (int i = 0; i < nClasses; i++)
    if (strcmp(classNames[i], name) == 0) return i;
  if (nClasses == MAX_CLASSES) return -1;
  snprintf(classNames[nClasses], sizeof classNames[nClasses], "%s", name);
  return nClasses++;
}

static int StageIndex(const char *name) {
  for (int i = 1; i < nStages; i++)
    if (strcmp(stageNames[i], name) == 0) return i;
  if (nStages == MAX_STAGES) return -1;
  snprintf(stageNames[nStages], sizeof stageNames[nStages], "%s", name);
  return nStages++;
}

static bool LoadMap(const char *path) {
  FILE *f = fopen(path, "r");
  if (f == NULL) {
    fprintf(stderr, "insn_count: cannot open %s\n", path);
    return false;
  }
  char line[512];
  while (fgets(line, sizeof line, f) != NULL) {
    char kind[16], a[128], b[128];
    unsigned long long addr = 0, size = 0;
    if (sscanf(line, "%15s", kind) != 1 || kind[0] == '#') continue;
    if (strcmp(kind, "mark") == 0 && sscanf(line, "%*s %127s %127s %llx", a, b, &addr) == 3) {
      int st = StageIndex(a), fi = FileIndex(b);
      if (st < 0 || fi < 0 || nMarks == MAX_STAGES) continue;
      marks[nMarks].file = fi;
      marks[nMarks].stage = st;
      marks[nMarks].addr = addr;
      nMarks++;
    } else if (strcmp(kind, "range") == 0 && sscanf(line, "%*s %127s %127s %llx %llx", a, b, &addr, &size) == 4) {
      int cl = ClassIndex(a), fi = FileIndex(b);
      if (cl < 0 || fi < 0 || nRanges == MAX_RANGES || size == 0) continue;
      ranges[nRanges].file = fi;
      ranges[nRanges].cls = cl;
      ranges[nRanges].start = addr;
      ranges[nRanges].end = addr + size;
      nRanges++;
    }
  }
  fclose(f);
  return true;
}

/* Rereads the host's mappings: every file-backed range becomes a known guest
 * range, and a file of the map table mapped from offset 0 gets its bias. */
static void ReadMaps(void) {
  FILE *f = fopen("/proc/self/maps", "r");
  if (f == NULL) return;
  nMaps = 0;
  char line[1024];
  while (fgets(line, sizeof line, f) != NULL) {
    unsigned long long s, e, off;
    char perms[8];
    int pathAt = 0;
    if (sscanf(line, "%llx-%llx %7s %llx %*s %*s %n", &s, &e, perms, &off, &pathAt) < 4 || pathAt == 0) continue;
    char *path = line + pathAt;
    path[strcspn(path, "\n")] = '\0';
    if (path[0] != '/') continue;
    if (s < guestBase) continue;
    const uint64_t gs = s - guestBase, ge = e - guestBase;
    if (ge > 0x100000000ull) continue; /* not guest memory of a 32-bit guest */
    if (nMaps < MAX_MAPS) {
      maps[nMaps].start = gs;
      maps[nMaps].end = ge;
      nMaps++;
    }
    if (off != 0) continue;
    const char *base = strrchr(path, '/');
    base = base != NULL ? base + 1 : path;
    for (int i = 0; i < nFiles; i++)
      if (!files[i].mapped && strcmp(files[i].name, base) == 0) {
        files[i].mapped = true;
        files[i].bias = gs;
      }
  }
  fclose(f);
}

static bool KnownMapping(uint64_t va) {
  for (int i = 0; i < nMaps; i++)
    if (va >= maps[i].start && va < maps[i].end) return true;
  return false;
}

static int ClassOf(uint64_t va) {
  for (int i = 0; i < nRanges; i++) {
    const struct File *fl = &files[ranges[i].file];
    if (!fl->mapped) continue;
    if (va >= fl->bias + ranges[i].start && va < fl->bias + ranges[i].end) return ranges[i].cls;
  }
  return -1;
}

/* Closes the running stage's share and opens the stage of the mark. */
static void EnterStage(unsigned int vcpu, void *udata) {
  (void)vcpu;
  const int st = (int)(intptr_t)udata;
  for (int k = 0; k <= nClasses; k++) {
    perStage[current][k] += counter[k] - last[k];
    last[k] = counter[k];
  }
  current = st;
  entries[st]++;
  if (!seen[st]) {
    seen[st] = true;
    order[nOrder++] = st;
  }
}

static void Translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
  (void)id;
  const size_t n = qemu_plugin_tb_n_insns(tb);
  if (n == 0) return;
  const uint64_t va = qemu_plugin_tb_vaddr(tb);
  if (!haveBase) {
    struct qemu_plugin_insn *first = qemu_plugin_tb_get_insn(tb, 0);
    guestBase = (uint64_t)(uintptr_t)qemu_plugin_insn_haddr(first) - qemu_plugin_insn_vaddr(first);
    haveBase = true;
  }
  if (!KnownMapping(va)) ReadMaps();

  for (int m = 0; m < nMarks; m++) {
    const struct File *fl = &files[marks[m].file];
    if (fl->mapped && fl->bias + marks[m].addr == va)
      qemu_plugin_register_vcpu_tb_exec_cb(tb, EnterStage, QEMU_PLUGIN_CB_NO_REGS, (void *)(intptr_t)marks[m].stage);
  }
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &counter[0], n);
  uint64_t perClass[MAX_CLASSES] = {0};
  for (size_t i = 0; i < n; i++) {
    const int c = ClassOf(qemu_plugin_insn_vaddr(qemu_plugin_tb_get_insn(tb, i)));
    if (c >= 0) perClass[c]++;
  }
  for (int c = 0; c < nClasses; c++)
    if (perClass[c] != 0)
      qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &counter[1 + c], perClass[c]);
}

static void AtExit(qemu_plugin_id_t id, void *udata) {
  (void)id;
  (void)udata;
  EnterStage(0, (void *)(intptr_t)0);
  FILE *out = outPath != NULL ? fopen(outPath, "w") : NULL;
  if (out == NULL) out = stderr;
  int list[MAX_STAGES + 1], nList = 0;
  list[nList++] = 0;
  for (int i = 0; i < nOrder; i++)
    if (order[i] != 0) list[nList++] = order[i];
  for (int i = 0; i < nList; i++) {
    const int st = list[i];
    fprintf(out, "stage %s entries %llu insns %llu", st == 0 ? "start" : stageNames[st],
            (unsigned long long)(st == 0 ? 1 : entries[st]), (unsigned long long)perStage[st][0]);
    for (int k = 0; k < nClasses; k++) fprintf(out, " %s %llu", classNames[k], (unsigned long long)perStage[st][1 + k]);
    fputc('\n', out);
  }
  for (int i = 0; i < nFiles; i++)
    if (!files[i].mapped) fprintf(out, "unmapped %s\n", files[i].name);
  if (out != stderr) fclose(out);
}

EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv) {
  if (info->system_emulation) {
    fprintf(stderr, "insn_count: user-mode emulation only\n");
    return -1;
  }
  const char *mapPath = NULL;
  for (int i = 0; i < argc; i++) {
    if (strncmp(argv[i], "map=", 4) == 0)
      mapPath = argv[i] + 4;
    else if (strncmp(argv[i], "out=", 4) == 0)
      outPath = argv[i] + 4;
    else {
      fprintf(stderr, "insn_count: unknown argument %s\n", argv[i]);
      return -1;
    }
  }
  if (mapPath != NULL && !LoadMap(mapPath)) return -1;
  qemu_plugin_register_vcpu_tb_trans_cb(id, Translate);
  qemu_plugin_register_atexit_cb(id, AtExit, NULL);
  return 0;
}
