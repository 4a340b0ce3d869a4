// stx_extract.cpp - the offline extractor: command line, frame file checks,
// the run on buffers laid out as the device lays them out, and the result.
#include "stx_extract.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ais.h"
#include "aisstx.h"
#include "auxdefs.h"
#include "stx_astro.h"

namespace {

const char kUsage[] =
    "usage: stx-extract [--qa BOX RADIUS R1 R2 NMIN NMAX TMAX |\n"
    "                    --params BOX RADIUS R1 R2 NMIN NMAX TMAX] [--json] FRAME\n";

constexpr int kParams = 7;

struct Options {
  bool qa = false;
  bool haveParams = false;
  bool json = false;
  uint32_t params[kParams] = {};
  const char *frame = nullptr;
};

int Usage(const char *why) {
  fprintf(stderr, "stx-extract: %s\n%s", why, kUsage);
  return 2;
}

// One parameter: a decimal number 0..255, as the device takes it from one
// request byte.
bool ParseByte(const char *text, uint32_t *value) {
  if (text == nullptr || *text == '\0') return false;
  for (const char *p = text; *p != '\0'; p++)
    if (*p < '0' || *p > '9') return false;
  if (strlen(text) > 3) return false;
  const unsigned long v = strtoul(text, nullptr, 10);
  if (v > 255) return false;
  *value = uint32_t(v);
  return true;
}

int Parse(int argc, char **argv, Options *opt) {
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--qa" || a == "--params") {
      if (opt->haveParams) return Usage("only one of --qa and --params, once");
      opt->haveParams = true;
      opt->qa = a == "--qa";
      for (int k = 0; k < kParams; k++) {
        if (i + 1 >= argc || !ParseByte(argv[i + 1], &opt->params[k]))
          return Usage((a + " takes seven numbers 0..255").c_str());
        i++;
      }
    } else if (a == "--json") {
      opt->json = true;
    } else if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      fputs(StxAstro_Help().c_str(), stdout);
      return 0;
    } else if (StxAstro_OptionWords(a.c_str()) >= 0) {
      // Pictures, plate files and solving (stx_astro.cpp).
      const int n = StxAstro_OptionWords(a.c_str());
      if (argc - 1 - i < n) return Usage((a + " needs a value").c_str());
      const std::string err = StxAstro_Take(a.c_str(), n > 0 ? argv[i + 1] : nullptr);
      if (!err.empty()) return Usage(err.c_str());
      i += n;
    } else if (a.size() > 1 && a[0] == '-') {
      return Usage(("unknown option " + a).c_str());
    } else if (opt->frame != nullptr) {
      return Usage("one frame file only");
    } else {
      opt->frame = argv[i];
    }
  }
  if (opt->frame == nullptr) return Usage("no frame file given");
  return -1;  // go on
}

// The offline tool takes exactly one frame: anything else is refused before
// the loader sees it.
bool CheckFrameFile(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    fprintf(stderr, "stx-extract: %s: %s\n", path, strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    fprintf(stderr, "stx-extract: %s: not a regular file\n", path);
    return false;
  }
  if (st.st_size != off_t(AIS_FRAME_BYTES)) {
    fprintf(stderr, "stx-extract: %s: %lld bytes; a frame is exactly %u bytes (%u x %u, 16-bit)\n",
            path, static_cast<long long>(st.st_size), AIS_FRAME_BYTES, AIS_FRAME_W, AIS_FRAME_H);
    return false;
  }
  return true;
}

const char *ResultText(uint32_t code) {
  static char text[64];
  if (code == AIS_RSLT_NOIMAGE) return "Frame Not Loaded";
  if (code == AIS_RSLT_COMPLETE) code = 9;  // the table's completion row
  else if (code > 8) return "Unknown Result";
  // The table's texts end in a carriage return.
  snprintf(text, sizeof text, "%s", AisProcRsltTextAUB[code]);
  const size_t n = strlen(text);
  if (n > 0 && text[n - 1] == '\r') text[n - 1] = '\0';
  return text;
}

void PrintResult(uint32_t result, bool json, const std::string &astroText, const std::string &astroJson) {
  printf("Result: %u (%s)\n", result, ResultText(result));
  printf("Plate: %u stars\n", AisPlateCntUB);
  for (uint32_t i = 0; i < AisPlateCntUB; i++)
    printf("  %3u  column %10.4f  row %10.4f\n", i, double(Plate[i].x), double(Plate[i].y));
  printf("Focus: R1 %u  R2 %u\n", AisR1ResultUT, AisR2ResultUT);
  fputs(astroText.c_str(), stdout);
  if (!json) return;
  // %.9g gives every single-precision value back exactly.
  printf("{\"result\": %u, \"plate_count\": %u, \"plate\": [", result, AisPlateCntUB);
  for (uint32_t i = 0; i < AisPlateCntUB; i++)
    printf("%s{\"x\": %.9g, \"y\": %.9g}", i == 0 ? "" : ", ", double(Plate[i].x),
           double(Plate[i].y));
  printf("], \"r1\": %u, \"r2\": %u%s}\n", AisR1ResultUT, AisR2ResultUT, astroJson.c_str());
}

}  // namespace

int StxExtract_Main(int argc, char **argv) {
  Options opt;
  const int parsed = Parse(argc, argv, &opt);
  if (parsed >= 0) return parsed;
  // A FITS frame is read here and served to the loader; the raw form is checked.
  const int fitsFrame = StxAstro_PrepareFrame(opt.frame);
  if (fitsFrame < 0 || (fitsFrame == 0 && !CheckFrameFile(opt.frame))) return 2;

  // The run starts from the module's start state with the request's
  // parameters, as AIS_PROCESSIMAGE sets them.
  Stx_Init();
  AisQaTestB = opt.qa ? 1 : 0;
  uint32_t *const params[kParams] = {&AisBoxUT, &AisRadiusUT, &AisR1UT, &AisR2UT,
                                     &AisNMinUT, &AisNMaxUT,   &AisTMaxUT};
  for (int k = 0; k < kParams; k++) *params[k] = opt.params[k];

  // The device's buffers of one run, allocated in its order.
  AisImgInPUW = static_cast<uint16_t *>(malloc(AIS_FRAME_BYTES));
  AisImgHistPSD = static_cast<int32_t *>(malloc(AIS_HIST_BYTES));
  AisImgOutPUW = static_cast<uint16_t *>(malloc(AIS_FRAME_BYTES));
  int status = 0;
  uint32_t result = AIS_RSLT_NOIMAGE;
  if (AisImgInPUW == nullptr || AisImgHistPSD == nullptr || AisImgOutPUW == nullptr) {
    fprintf(stderr, "stx-extract: no memory for the frame buffers\n");
    status = 1;
  } else if (Ais_ImageFileLoadPath(opt.frame, AisImgInPUW) == 0) {
    fflush(stdout);
    fprintf(stderr, "stx-extract: %s: the frame could not be loaded\n", opt.frame);
    status = 1;
  } else {
    result = Stx_StarXtract(AisImgInPUW, AisImgHistPSD, AisImgOutPUW);
  }
  free(AisImgInPUW);
  free(AisImgHistPSD);
  free(AisImgOutPUW);
  AisImgInPUW = nullptr;
  AisImgHistPSD = nullptr;
  AisImgOutPUW = nullptr;

  // The files and the solve of stx_astro.cpp, for the plate of this run.
  std::string astroText, astroJson;
  int astroStatus = 0;
  if (status == 0) {
    std::vector<float> xs, ys;
    for (uint32_t k = 0; k < AisPlateCntUB; k++) {
      xs.push_back(Plate[k].x);
      ys.push_back(Plate[k].y);
    }
    astroStatus = StxAstro_Finish(opt.frame, xs.data(), ys.data(), AisPlateCntUB, &astroText, &astroJson);
  }
  if (status == 0 || result == AIS_RSLT_NOIMAGE) PrintResult(result, opt.json, astroText, astroJson);
  fflush(stdout);
  // Solving failed: 4; a file of stx_astro.cpp not written: 2.
  if (status == 0 && astroStatus != 0) return astroStatus == 1 ? 2 : astroStatus;
  return status;
}
