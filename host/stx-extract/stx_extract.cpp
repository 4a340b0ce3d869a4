// stx_extract.cpp - the offline extractor: command line, frame file checks,
// the device's processing run on the file, the result, and timed repeats.
#include "stx_extract.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ais.h"
#include "aisstx.h"
#include "auxdefs.h"
#include "console.h"
#include "options.h"
#include "package.h"
#include "stx_astro.h"

namespace {

const char kUsage[] =
    "usage: stx-extract [--qa BOX RADIUS R1 R2 NMIN NMAX TMAX |\n"
    "                    --params BOX RADIUS R1 R2 NMIN NMAX TMAX]\n"
    "                   [--json | --csv] [--repeat N]\n"
    "                   [--xylist F] [--plate-csv F] [--plate-json F] [--fits F] [--png F]\n"
    "                   [--solve] [--scale ARCSEC] [--solve-time S] [--wcs F] [--index-dir DIR]\n"
    "                   FRAME\n"
    "       stx-extract --help | --version\n";

const char kHelp[] =
    "Runs the device's processing run (loader with its read-back check, background\n"
    "estimate and removal, detection, star list, plate, focus test) on one raw frame\n"
    "file on this machine, and prints the device's console and the result.\n"
    "\n"
    "FRAME  exactly one raw frame: 1280 x 960 pixels, 16-bit little-endian, row-major,\n"
    "       2,457,600 bytes, no header (or a FITS frame, below). A board keeps its\n"
    "       frames at DIR/mnt/loop/image_NNNN.bin (DIR: the board's root, NNNN the\n"
    "       image index). It must be a regular file.\n"
    "\n"
    "options:\n"
    "  --qa BOX RADIUS R1 R2 NMIN NMAX TMAX\n"
    "         a QA-test run, as the QA form of the processing request: no background\n"
    "         removal (the focus test works on the raw frame), detection factor 3.0,\n"
    "         the first attempt is taken; the seven values are the focus test's\n"
    "         parameters.\n"
    "  --params BOX RADIUS R1 R2 NMIN NMAX TMAX\n"
    "         an ordinary run (background removed, factor 3.25, up to five attempts)\n"
    "         whose focus test uses these parameters, as a device does after an\n"
    "         earlier QA request. Without --qa or --params all seven are 0.\n"
    "         Each value is one request byte, 0..255:\n"
    "           BOX     half size of the focus box, pixels (2 * BOX columns and rows)\n"
    "           RADIUS  centre disc: pixels closer than RADIUS / 10 + 1 pixel\n"
    "           R1      the ratio R1 (centre disc's mean / box's mean) must exceed R1 / 10\n"
    "           R2      the ratio R2 (box's peak / centre disc's mean) must reach R2 / 10\n"
    "           NMIN    the star's pixel count must be at least NMIN * 100\n"
    "           NMAX    the star's pixel count must be at most NMAX * 100\n"
    "           TMAX    the star's total must not exceed TMAX * 100 counts\n"
    "  --json   standard output holds exactly one JSON document:\n"
    "           {\"result\": N, \"result_name\": TEXT, \"plate_count\": N,\n"
    "            \"plate\": [{\"x\": X, \"y\": Y}, ...],\n"
    "            \"r1\": N, \"r2\": N}; the console goes to standard error.\n"
    "  --csv    the plate as CSV after the console: a header line \"index,x,y\", then\n"
    "           one line per star, numbered from 1.\n"
    "  --repeat N\n"
    "           runs the whole processing run N times (1..10000), loading the file with\n"
    "           its check each time; the output is that of the first run (later runs\n"
    "           print their console to nowhere). Standard error gets the median time\n"
    "           of each stage, and as its last line \"median X.XXX ms over N runs\".\n"
    "\n"
    "conventions:\n"
    "  The plate holds 0-based pixel coordinates, column x and row y, where a star\n"
    "  symmetric about the pixel (c, r) lies at (c, r); brightest star first; the text\n"
    "  and CSV output number the stars from 1. JSON coordinates read back to the\n"
    "  exact single-precision values. R1 and R2, the focus results, are those two\n"
    "  ratios (no unit; pixel values counted up to 4096) times ten, truncated: in\n"
    "  tenths, 31 for 3.1, as the processing-result request returns them.\n"
    "\n"
    "  --version  the version of the tool (that of the device program it runs).\n"
    "\n"
    "exit status: 0 the run completed (result 10), 1 the run ended with another\n"
    "result code (2..8) or the frame could not be loaded (9), 2 bad usage or a file\n"
    "that is missing, not a regular file or not exactly one frame, or that cannot be\n"
    "written; 4 not solved (--solve); 128 + N the signal N ended a solve.\n";

constexpr int kRepeatMax = 10000;

struct Options {
  bool qa = false;
  bool haveParams = false;
  bool json = false;
  bool csv = false;
  bool help = false;
  bool version = false;
  int repeat = 0;  // 0: a plain run
  uint8_t params[STX_QA_PARAMS] = {};
  const char *frame = nullptr;
};

int Usage(const std::string &why) {
  fprintf(stderr, "stx-extract: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// One parameter: a decimal number 0..255, as the device takes it from one
// request byte.
bool ParseByte(const char *text, uint8_t *value) {
  if (text == nullptr || *text == '\0' || strlen(text) > 3) return false;
  for (const char *p = text; *p != '\0'; p++)
    if (*p < '0' || *p > '9') return false;
  const unsigned long v = strtoul(text, nullptr, 10);
  if (v > 255) return false;
  *value = uint8_t(v);
  return true;
}

// --- Options -----------------------------------------------------------------
// Every option is one row of the host tools' option table (options.h): its
// name, how many words follow it, and what it does with them.
using OptionRow = vopt::Option<Options>;

std::string TakeParams(Options *opt, const char *name, char **words) {
  if (opt->haveParams) return "only one of --qa and --params, once";
  opt->haveParams = true;
  opt->qa = strcmp(name, "--qa") == 0;
  for (int k = 0; k < STX_QA_PARAMS; k++)
    if (!ParseByte(words[k], &opt->params[k])) return std::string(name) + " takes seven numbers 0..255";
  return "";
}

std::string TakeRepeat(Options *opt, const char *, char **words) {
  const char *t = words[0];
  char *end = nullptr;
  errno = 0;
  const long n = strtol(t, &end, 10);
  if (*t == '\0' || *end != '\0' || errno != 0 || n < 1 || n > kRepeatMax)
    return "--repeat takes a number of runs, 1.." + std::to_string(kRepeatMax);
  opt->repeat = int(n);
  return "";
}

const OptionRow kOptions[] = {
    {"--qa", STX_QA_PARAMS, TakeParams},
    {"--params", STX_QA_PARAMS, TakeParams},
    {"--json", 0,
     [](Options *o, const char *, char **) {
       o->json = true;
       return std::string();
     }},
    {"--csv", 0,
     [](Options *o, const char *, char **) {
       o->csv = true;
       return std::string();
     }},
    {"--repeat", 1, TakeRepeat},
    {"--help", 0,
     [](Options *o, const char *, char **) {
       o->help = true;
       return std::string();
     }},
    {"-h", 0,
     [](Options *o, const char *, char **) {
       o->help = true;
       return std::string();
     }},
    {"--version", 0,
     [](Options *o, const char *, char **) {
       o->version = true;
       return std::string();
     }},
};

int Parse(int argc, char **argv, Options *opt) {
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    const OptionRow *row = vopt::Find(kOptions, a);
    if (row != nullptr) {
      if (!vopt::HasWords(argc, i, row->words)) {
        if (row->take == TakeParams) return Usage(std::string(a) + " takes seven numbers 0..255");
        return Usage(std::string(a) + " needs a value");
      }
      const std::string err = row->take(opt, a, argv + i + 1);
      if (!err.empty()) return Usage(err);
      i += row->words;
    } else if (StxAstro_OptionWords(a) >= 0) {
      // Pictures, plate files and solving (stx_astro.cpp).
      const int n = StxAstro_OptionWords(a);
      if (!vopt::HasWords(argc, i, n)) return Usage(std::string(a) + " needs a value");
      const std::string err = StxAstro_Take(a, n > 0 ? argv[i + 1] : nullptr);
      if (!err.empty()) return Usage(err);
      i += n;
    } else if (a[0] == '-' && a[1] != '\0') {
      return Usage(std::string("unknown option ") + a);
    } else if (opt->frame != nullptr) {
      return Usage("one frame file only");
    } else {
      opt->frame = a;
    }
  }
  if (opt->version) {
    printf("stx-extract %u.%u build %u\n", unsigned(AppInfoSt.major), unsigned(AppInfoSt.minor),
           unsigned(AppInfoSt.build));
    return 0;
  }
  if (opt->help) {
    fputs(kUsage, stdout);
    fputs(kHelp, stdout);
    fputs(StxAstro_Help().c_str(), stdout);
    return 0;
  }
  if (opt->json && opt->csv) return Usage("only one of --json and --csv");
  if (opt->frame == nullptr) return Usage("no frame file given");
  return -1;  // go on
}

// The frame is a regular file: a FIFO or a device would block a reader or
// feed it without end. Checked before anything opens it.
bool CheckRegularFile(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    fprintf(stderr, "stx-extract: %s: %s\n", path, strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    fprintf(stderr, "stx-extract: %s: not a regular file\n", path);
    return false;
  }
  return true;
}

// The offline tool takes exactly one frame: anything else is refused before
// the loader sees it.
bool CheckFrameFile(const char *path) {
  struct stat st;
  if (!CheckRegularFile(path) || stat(path, &st) != 0) return false;
  if (st.st_size != off_t(AIS_FRAME_BYTES)) {
    fprintf(stderr, "stx-extract: %s: %lld bytes; a frame is exactly %u bytes (%u x %u, 16-bit)\n", path,
            static_cast<long long>(st.st_size), AIS_FRAME_BYTES, AIS_FRAME_W, AIS_FRAME_H);
    return false;
  }
  return true;
}

const char *ResultText(uint32_t code) {
  static char text[64];
  if (code == AIS_RSLT_NOIMAGE) return "Frame Not Loaded";
  if (code == AIS_RSLT_COMPLETE)
    code = 9;  // the table's completion row
  else if (code > 8)
    return "Unknown Result";
  // The table's texts end in a carriage return.
  snprintf(text, sizeof text, "%s", AisProcRsltTextAUB[code]);
  const size_t n = strlen(text);
  if (n > 0 && text[n - 1] == '\r') text[n - 1] = '\0';
  return text;
}

// Not inlined: the instruction count of scripts/bench --arm ends the run here.
__attribute__((noinline)) void PrintResult(FILE *out, uint32_t result, const Options &opt,
                                           const std::string &solution) {
  if (opt.json) {
    // %.9g gives every single-precision value back exactly.
    fprintf(out, "{\"result\": %u, \"result_name\": \"%s\", \"plate_count\": %u, \"plate\": [", result,
            ResultText(result), AisPlateCntUB);
    for (uint32_t i = 0; i < AisPlateCntUB; i++)
      fprintf(out, "%s{\"x\": %.9g, \"y\": %.9g}", i == 0 ? "" : ", ", double(Plate[i].x), double(Plate[i].y));
    fprintf(out, "], \"r1\": %u, \"r2\": %u%s}\n", AisR1ResultUT, AisR2ResultUT, solution.c_str());
    return;
  }
  if (opt.csv) {
    fprintf(out, "index,x,y\n");
    for (uint32_t i = 0; i < AisPlateCntUB; i++)
      fprintf(out, "%u,%.9g,%.9g\n", i + 1, double(Plate[i].x), double(Plate[i].y));
    return;
  }
  fprintf(out, "Result: %u (%s)\n", result, ResultText(result));
  fprintf(out, "Plate: %u stars\n", AisPlateCntUB);
  for (uint32_t i = 0; i < AisPlateCntUB; i++)
    fprintf(out, "  %3u  column %10.4f  row %10.4f\n", i + 1, double(Plate[i].x), double(Plate[i].y));
  fprintf(out, "Focus: R1 %u  R2 %u\n", AisR1ResultUT, AisR2ResultUT);
}

// --- The console's destination ---------------------------------------------------
// The device prints its console to standard output; for --json it goes to
// standard error, and the repeats of --repeat drop it: a console sink of
// this tool's own for the run's duration (null: dropped).
class ConsoleTo {
 public:
  explicit ConsoleTo(FILE *to) : sink_{Write, to} { before_ = Console_SetSink(&sink_); }
  ~ConsoleTo() { Console_SetSink(before_); }
  ConsoleTo(const ConsoleTo &) = delete;
  ConsoleTo &operator=(const ConsoleTo &) = delete;

 private:
  static void Write(void *to, const char *data, size_t len) {
    if (to != nullptr) fwrite(data, 1, len, static_cast<FILE *>(to));
  }
  ConsoleSink sink_;
  const ConsoleSink *before_ = nullptr;
};

// --- Stage timing (--repeat) -----------------------------------------------------
using Clock = std::chrono::steady_clock;

const char *const kStageNames[] = {"load",         "background",  "subtract",  "sigma pass 1",
                                   "sigma pass 2", "region scan", "star list", "focus"};
constexpr int kStages = 8;  // index 0: the loader, then STX_STAGE_BACKGROUND..STX_STAGE_FOCUS

struct RunTimes {
  Clock::time_point start, stageStart;
  double stage[kStages] = {};
  bool firstStageSeen = false;
};
RunTimes *gRun = nullptr;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The stages follow each other without a gap: each one's time runs from the
// previous stage's end (the run's start for the loader) to its own end, so
// that work between stages is counted too (the sigma figures of both passes,
// taken before the first pass's console, count to "sigma pass 1").
void TimeStage(uint32_t stage, int32_t pos) {
  if (gRun == nullptr || stage < 1 || stage >= uint32_t(kStages)) return;
  // Only a stage's start and end are timed; the progress positions between
  // them cost nothing.
  if (pos != STX_POS_START && pos != STX_POS_DONE) return;
  const Clock::time_point now = Clock::now();
  if (pos == STX_POS_START && !gRun->firstStageSeen) {
    gRun->stage[0] += Ms(now - gRun->start);
    gRun->firstStageSeen = true;
    gRun->stageStart = now;
  } else if (pos == STX_POS_DONE) {
    gRun->stage[stage] += Ms(now - gRun->stageStart);
    gRun->stageStart = now;
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// One processing run on the frame, from the module's start state with the
// request's parameters, as AIS_PROCESSIMAGE sets them.
uint32_t Run(const Options &opt) {
  Stx_Init();
  AisQaTestB = opt.qa ? 1 : 0;
  Stx_SetQaParams(opt.params);
  return Ais_SxPath(opt.frame);
}

}  // namespace

int StxExtract_Main(int argc, char **argv) {
  Options opt;
  const int parsed = Parse(argc, argv, &opt);
  if (parsed >= 0) return parsed;
  if (!CheckRegularFile(opt.frame)) return 2;
  // No output may be the frame itself: refused before any work.
  const std::string sameFile = StxAstro_CheckOutputs(opt.frame);
  if (!sameFile.empty()) {
    fprintf(stderr, "stx-extract: %s\n", sameFile.c_str());
    return 2;
  }
  // A FITS frame is read here and served to the loader; the raw form is checked.
  const int fitsFrame = StxAstro_PrepareFrame(opt.frame);
  if (fitsFrame < 0 || (fitsFrame == 0 && !CheckFrameFile(opt.frame))) return 2;
  int astroStatus = 0;

  const int runs = opt.repeat > 0 ? opt.repeat : 1;
  std::vector<double> total;
  std::vector<double> stages[kStages];
  uint32_t result = AIS_RSLT_NOIMAGE;
  FILE *out = stdout;
  int outFd = -1;
  if (opt.json) {
    // The JSON document alone on standard output: the console goes to
    // standard error.
    fflush(stdout);
    outFd = dup(1);
    out = outFd >= 0 ? fdopen(outFd, "w") : nullptr;
    if (out == nullptr) {
      fprintf(stderr, "stx-extract: %s\n", strerror(errno));
      return 1;
    }
  }
  // Repeats keep the run's buffers in the heap: each run after the first
  // then times the processing, not the kernel handing out and zeroing fresh
  // pages for every frame buffer (which the first run, and the device's
  // every run, pays).
  if (runs > 1) {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
  }
  if (opt.repeat > 0) Stx_SetStageHook(TimeStage);
  for (int i = 0; i < runs; i++) {
    RunTimes times;
    gRun = opt.repeat > 0 ? &times : nullptr;
    times.start = Clock::now();
    uint32_t rc;
    if (i > 0) {
      ConsoleTo quiet(nullptr);
      rc = Run(opt);
    } else if (opt.json) {
      ConsoleTo toErr(stderr);
      rc = Run(opt);
    } else {
      rc = Run(opt);
    }
    const double ms = Ms(Clock::now() - times.start);
    gRun = nullptr;
    if (i == 0) {
      result = rc;
      if (result == AIS_RSLT_NOIMAGE) {
        fflush(stdout);
        fprintf(stderr, "stx-extract: %s: the frame could not be loaded\n", opt.frame);
      }
      // The files and the solve of stx_astro.cpp, for the plate of this run.
      std::string astroText, astroJson;
      astroStatus = StxAstro_Finish(opt.frame, &astroText, &astroJson);
      // A signal ended the solve: the tool ends at once.
      if (astroStatus > 128) {
        if (out != stdout) fclose(out);
        Stx_SetStageHook(nullptr);
        return astroStatus;
      }
      PrintResult(out, result, opt, astroJson);
      if (!opt.json && !opt.csv) fputs(astroText.c_str(), out);
      fflush(out);
    }
    total.push_back(ms);
    for (int s = 0; s < kStages; s++) stages[s].push_back(times.stage[s]);
  }
  Stx_SetStageHook(nullptr);
  if (out != stdout) fclose(out);
  fflush(stdout);

  if (opt.repeat > 0) {
    for (int s = 0; s < kStages; s++) fprintf(stderr, "  %-13s %9.3f ms\n", kStageNames[s], Median(stages[s]));
    fprintf(stderr, "median %.3f ms over %d runs\n", Median(total), runs);
  }
  // Solving failed: 4; a file of stx_astro.cpp not written: 2.
  if (astroStatus != 0) return astroStatus;
  return result == AIS_RSLT_COMPLETE ? 0 : 1;
}
