// stx_extract_test.cpp - the offline extractor: command line, frame file
// checks, the run against the pipeline called directly, the JSON result, and
// the built program itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "aisstx.h"
#include "auxdefs.h"
#include "package.h"
#include "stx_astro.h"
#include "stx_console.h"
#include "stx_extract.h"
#include "stx_frames.h"

namespace {

// Drives the extractor's entry point in-process on frames written to a fresh temporary directory,
// and compares its exit status, standard output and standard error with fixed texts, with the
// pipeline called directly and with the built program. A test writes its input with WriteField or
// WriteFile, calls Tool, then reads out_ and err_, which the next Tool call overwrites. The
// pipeline keeps its parameters, plate and results in globals, so a test can read them after a run
// but must copy what it wants to keep before another. Exit status 0 stands for a completed run, 1
// for a failed pipeline result, 2 for a refused command line or file.
class StxExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/stx-extract-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // The order matters: rmdir removes only an empty directory, so the files go first, then the
  // subdirectory, then the directory itself. Where a test made no subdirectory that rmdir simply
  // fails, and its result is ignored. The pipeline's globals are reset last, so that one test's
  // run does not carry over into the next.
  void TearDown() override {
    for (const std::string &f : files_) unlink(f.c_str());
    rmdir((dir_ + "/subdir").c_str());
    rmdir(dir_.c_str());
    Stx_ResetState();
  }
  // Creates or overwrites a file in the test directory and returns its full path. A file that was
  // opened is noted in files_ so that TearDown unlinks it; if the open fails, the path is returned
  // all the same and the test is marked as failed. The checks are EXPECT because the ASSERT macros
  // return without a value and cannot be used here.
  std::string WriteFile(const std::string &name, const void *data, size_t size) {
    const std::string path = dir_ + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return path;
    // With size 0 nothing is written and data is not read, which leaves an empty file.
    if (size > 0) {
      EXPECT_EQ(fwrite(data, 1, size, f), size);
    }
    fclose(f);
    files_.push_back(path);
    return path;
  }
  // A star field frame as the capture program writes it (little-endian).
  // A dark sky (100, flat) suits a QA run on the raw frame.
  std::string WriteField(std::vector<uint16_t> *frame, bool dark = false) {
    // Filled to exactly one frame before rendering. The vector belongs to the caller, who can
    // later compare the pixels in memory with the file or feed them to the pipeline directly.
    frame->assign(size_t(AIS_FRAME_W) * AIS_FRAME_H, 0);
    const std::vector<StxStar> stars = StxMakeStars(21, 25, 150000.0, 0.9, 1.4, 60.0, 30.0);
    StxSky sky;
    if (dark) {
      sky.base = 100;
      sky.gxMilli = sky.gyMilli = 0;
    }
    StxRenderField(frame->data(), sky, stars, 5);
    return WriteFile("field.bin", frame->data(), AIS_FRAME_BYTES);
  }
  // Runs the tool in-process; returns its exit status.
  int Tool(std::vector<std::string> args) {
    // The program name becomes argv[0]. It is inserted before any pointers are taken, because
    // inserting moves the strings and would leave earlier pointers dangling.
    args.insert(args.begin(), "stx-extract");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    // The terminating null follows the C convention for argv and is not an argument, hence the
    // size minus one passed as argc below.
    argv.push_back(nullptr);
    // Starts at a value that no test expects, so a status that was not set cannot pass for a real
    // one.
    int status = -1;
    testing::internal::CaptureStderr();
    out_ = vtest::CaptureStdout([&] { status = StxExtract_Main(int(argv.size() - 1), argv.data()); });
    err_ = testing::internal::GetCapturedStderr();
    return status;
  }
  std::string dir_;
  std::vector<std::string> files_;
  std::string out_, err_;
};

// Returns the last line without its newline. One trailing newline is dropped first: for "a\nb\n"
// end becomes 3, the search backwards from index 2 finds the newline at 1, and the result is "b".
// The test for end == 0 keeps end - 1 from wrapping round on empty text.
std::string LastLine(const std::string &text) {
  size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') end--;
  const size_t nl = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
  const size_t start = nl == std::string::npos ? 0 : nl + 1;
  return text.substr(start, end - start);
}

// The plate of the JSON object, read back with strtof.
std::vector<PlateEntry> JsonPlate(const std::string &json) {
  std::vector<PlateEntry> plate;
  size_t p = json.find("\"plate\": [");
  // Without a plate array the result is empty, which the caller notices by comparing the size with
  // the expected count.
  if (p == std::string::npos) return plate;
  for (p = json.find("{\"x\": ", p); p != std::string::npos; p = json.find("{\"x\": ", p)) {
    // The 6 is the length of the opening {"x": and the 7 below that of the separator , "y": so
    // both must change with the JSON layout. strtof leaves end just behind the number, and the
    // search for the next star resumes there. A star whose separator does not match ends the
    // reading, and the stars before it are kept.
    const char *s = json.c_str() + p + 6;
    char *end = nullptr;
    PlateEntry e;
    e.x = strtof(s, &end);
    if (strncmp(end, ", \"y\": ", 7) != 0) break;
    e.y = strtof(end + 7, &end);
    plate.push_back(e);
    p = size_t(end - json.c_str());
  }
  return plate;
}

// One refused command line; message is a fragment looked for in the error output, not the whole
// text.
struct UsageCase {
  const char *name;
  std::vector<std::string> args;  // "FRAME" stands for a valid frame file
  const char *message;
};

TEST_F(StxExtractTest, BadCommandLinesAreRefused) {
  std::vector<uint16_t> frame;
  const std::string path = WriteField(&frame);
  const UsageCase cases[] = {
      {"no frame", {}, "no frame file given"},
      {"no frame after --json", {"--json"}, "no frame file given"},
      {"too few numbers", {"--qa", "1", "2", "FRAME"}, "--qa takes seven numbers"},
      {"value above a byte",
       {"--params", "1", "2", "3", "4", "5", "6", "256", "FRAME"},
       "--params takes seven numbers"},
      {"not a number", {"--qa", "1", "2", "3", "x4", "5", "6", "7", "FRAME"}, "--qa takes"},
      {"both forms",
       {"--qa", "1", "2", "3", "4", "5", "6", "7", "--params", "1", "2", "3", "4", "5", "6", "7", "FRAME"},
       "only one of --qa and --params"},
      {"unknown option", {"--fast", "FRAME"}, "unknown option --fast"},
      {"two frames", {"FRAME", "FRAME"}, "one frame file only"},
      {"json and csv", {"--json", "--csv", "FRAME"}, "only one of --json and --csv"},
      {"repeat without a number", {"FRAME", "--repeat"}, "--repeat needs a value"},
  };
  for (const UsageCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const and shared, so the placeholder is replaced in a copy. The path is that of
    // a real, full-sized frame, so a refusal comes from the command line and not from the file.
    std::vector<std::string> args = c.args;
    for (std::string &a : args)
      if (a == "FRAME") a = path;
    EXPECT_EQ(Tool(args), 2);
    EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
    EXPECT_NE(err_.find("usage: stx-extract"), std::string::npos);
    EXPECT_EQ(out_, "") << "nothing loaded, nothing run";
  }
}

TEST_F(StxExtractTest, OnlyAFileOfExactlyOneFrameIsLoaded) {
  // One byte more than a frame, so that the empty, the short and the oversized file can all be
  // written as prefixes of the same buffer.
  const std::vector<uint8_t> bytes(AIS_FRAME_BYTES + 1, 0);
  struct FileCase {
    const char *name;
    std::string path;
    const char *message;
  };
  // Not entered in files_, since unlink does not remove a directory; TearDown removes it by this
  // name.
  mkdir((dir_ + "/subdir").c_str(), 0700);
  const FileCase cases[] = {
      {"missing", dir_ + "/absent.bin", "No such file or directory"},
      {"empty", WriteFile("empty.bin", bytes.data(), 0), "0 bytes; a frame is exactly 2457600"},
      {"short", WriteFile("short.bin", bytes.data(), AIS_FRAME_BYTES - 1), "2457599 bytes; a frame is exactly 2457600"},
      {"oversized", WriteFile("long.bin", bytes.data(), AIS_FRAME_BYTES + 1),
       "2457601 bytes; a frame is exactly 2457600"},
      {"directory", dir_ + "/subdir", "not a regular file"},
  };
  for (const FileCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Tool({"--json", c.path}), 2);
    EXPECT_NE(err_.find(c.path + ": " + c.message), std::string::npos) << err_;
    EXPECT_EQ(out_, "");
  }
}

TEST_F(StxExtractTest, RunsThePipelineOnTheLoadedFrameAndPrintsItsResult) {
  std::vector<uint16_t> frame;
  const std::string path = WriteField(&frame);
  // The seven numbers are box, radius, R1, R2, NMin, NMax and TMax. The checks below look at the
  // first and the last of them, 3 and 60, to show that the sequence arrived unshifted, and at the
  // QA flag, which --params leaves at 0.
  ASSERT_EQ(Tool({"--params", "3", "12", "20", "10", "0", "1", "60", path}), 0) << err_;
  EXPECT_EQ(err_, "");
  EXPECT_EQ(AisQaTestB, 0u);
  EXPECT_EQ(AisBoxUT, 3u);
  EXPECT_EQ(AisTMaxUT, 60u);
  const std::string tool = out_;
  // Copies of the results, taken now because the direct run below writes to the same globals.
  const uint32_t count = AisPlateCntUB;
  const uint32_t r1 = AisR1ResultUT, r2 = AisR2ResultUT;
  const std::vector<PlateEntry> plate(Plate, Plate + count);

  // The same pipeline called directly on the same pixels.
  StxRunBuffers b;
  b.in = frame;
  Stx_Init();
  uint32_t rc = 0;
  const std::string direct = StxConsole([&] { rc = Stx_StarXtract(b.in.data(), b.hist.data(), b.out.data()); });
  ASSERT_EQ(rc, uint32_t(AIS_RSLT_COMPLETE));
  // Enough stars for the comparisons of the first and the last plate entry to be about two
  // different stars, and for the indices 0 and count - 1 to exist.
  ASSERT_GT(count, 20u);

  // Loader lines first, then the pipeline's, then the result.
  const std::string loader = "opening file: " + path + "\nRead 2457600 to buffer\nopening file: " + path + "\n";
  ASSERT_EQ(tool.compare(0, loader.size(), loader), 0) << tool.substr(0, 200);
  // The line with the frame's minimum must follow the loader lines without a gap. Its figures are
  // not compared; the text from the next line on must equal the direct run's console.
  const size_t minMax = tool.find("Min: ", loader.size());
  ASSERT_EQ(minMax, loader.size());
  const size_t pipe = tool.find('\n', minMax) + 1;
  ASSERT_EQ(tool.compare(pipe, direct.size(), direct), 0);
  // What is left is the printed result. From here on tool.size() - rest.size() is the length of
  // the console part alone, which the --json and --csv checks use to compare the console without
  // the result.
  const std::string rest = tool.substr(pipe + direct.size());
  char head[128];
  snprintf(head, sizeof head, "Result: 10 (Processing Complete)\nPlate: %u stars\n", count);
  EXPECT_EQ(rest.compare(0, strlen(head), head), 0) << rest.substr(0, 200);
  // The stars are numbered from 1, brightest first.
  snprintf(head, sizeof head, "    1  column %10.4f  row %10.4f\n", double(plate[0].x), double(plate[0].y));
  EXPECT_NE(rest.find(head), std::string::npos) << rest.substr(0, 200);
  // The word Focus in the pattern shows that the list ends with star number count; the check after
  // the next one shows that no star is numbered 0.
  snprintf(head, sizeof head, "  %3u  column %10.4f  row %10.4f\nFocus", count, double(plate[count - 1].x),
           double(plate[count - 1].y));
  EXPECT_NE(rest.find(head), std::string::npos);
  EXPECT_EQ(rest.find("    0  column"), std::string::npos);
  snprintf(head, sizeof head, "Focus: R1 %u  R2 %u\n", r1, r2);
  EXPECT_NE(rest.find(head), std::string::npos);

  // --json: one document alone on standard output, the console on standard
  // error; the coordinates read back to the very floats of the plate.
  ASSERT_EQ(Tool({"--params", "3", "12", "20", "10", "0", "1", "60", "--json", path}), 0) << err_;
  EXPECT_EQ(err_.compare(0, tool.size() - rest.size(), tool, 0, tool.size() - rest.size()), 0)
      << "the same console, on standard error";
  // Equal length on top of the equal prefix: nothing but the console went to standard error.
  EXPECT_EQ(err_.size(), tool.size() - rest.size());
  const std::string json = out_;
  ASSERT_FALSE(json.empty());
  // The first newline is also the last character, so the document is a single terminated line.
  EXPECT_EQ(json.find('\n'), json.size() - 1) << "one line: " << json;
  char start[96];
  snprintf(
      start, sizeof start,
      "{\"result\": 10, \"result_name\": \"Processing Complete\", \"plate_count\": %u, \"plate\": [{\"x\": ", count);
  EXPECT_EQ(json.compare(0, strlen(start), start), 0) << json;
  snprintf(start, sizeof start, "], \"r1\": %u, \"r2\": %u}\n", r1, r2);
  EXPECT_EQ(json.substr(json.size() - strlen(start)), start);
  const std::vector<PlateEntry> back = JsonPlate(json);
  ASSERT_EQ(back.size(), size_t(count));
  // Compared by bytes, not within a tolerance. The first check covers the printed text against the
  // plate of the first run, the second against the plate that the --json run itself left in the
  // globals, so the two runs must also agree with each other.
  for (uint32_t i = 0; i < count; i++) {
    EXPECT_EQ(memcmp(&back[i], &plate[i], sizeof(PlateEntry)), 0) << i;
    EXPECT_EQ(memcmp(&back[i], &Plate[i], sizeof(PlateEntry)), 0) << i;
  }

  // --csv: the console, then a header line and one line per star from 1.
  ASSERT_EQ(Tool({"--params", "3", "12", "20", "10", "0", "1", "60", "--csv", path}), 0) << err_;
  // Unlike --json, --csv leaves the console on standard output, ahead of the table.
  ASSERT_EQ(out_.compare(0, tool.size() - rest.size(), tool, 0, tool.size() - rest.size()), 0);
  const std::string csv = out_.substr(tool.size() - rest.size());
  ASSERT_EQ(csv.compare(0, 10, "index,x,y\n"), 0) << csv.substr(0, 100);
  size_t lines = 0;
  for (char ch : csv) lines += ch == '\n';
  // One newline for the header and one for each star.
  EXPECT_EQ(lines, size_t(count) + 1);
  // Nine significant digits are enough to tell any two floats apart. The pattern starts with the
  // newline that ends the header, which is at index 9 of "index,x,y\n", so finding it there puts
  // star 1 directly below the header.
  snprintf(head, sizeof head, "\n1,%.9g,%.9g\n", double(plate[0].x), double(plate[0].y));
  EXPECT_EQ(csv.find(head), 9u) << csv.substr(0, 100);
}

TEST_F(StxExtractTest, QaRunWorksOnTheRawFrame) {
  std::vector<uint16_t> frame;
  const std::string path = WriteField(&frame, true);
  ASSERT_EQ(Tool({"--qa", "4", "15", "20", "10", "0", "255", "255", "--json", path}), 0) << err_;
  EXPECT_EQ(AisQaTestB, 1u);
  EXPECT_EQ(AisRadiusUT, 15u);
  // The background step announces itself on the console; its absence shows that the QA run took
  // the pixels as they were loaded.
  EXPECT_EQ(err_.find("Removing Background"), std::string::npos);
  // The spelling is that of the console output and has to match it letter for letter.
  EXPECT_NE(err_.find("Box=4, Readius=15\n"), std::string::npos);
  EXPECT_GT(AisR1ResultUT, 10u);
  char tail[64];
  // No newline at the end, because LastLine has already taken it off.
  snprintf(tail, sizeof tail, "], \"r1\": %u, \"r2\": %u}", AisR1ResultUT, AisR2ResultUT);
  const std::string json = LastLine(out_);
  EXPECT_EQ(json.substr(json.size() - strlen(tail)), tail);
  // 52 is the length of the expected text up to and including the comma after the result name.
  EXPECT_EQ(json.compare(0, 52, "{\"result\": 10, \"result_name\": \"Processing Complete\","), 0) << json;
}

TEST_F(StxExtractTest, ExitStatusFollowsTheResultCode) {
  // The sloping sky of the ordinary field (800 and up) puts the QA
  // threshold above 700: result 3, a failed run.
  std::vector<uint16_t> frame;
  const std::string bright = WriteField(&frame);
  // Status 1, not 2: the command line and the file were accepted, and it is the pipeline that
  // ended with a result other than complete.
  ASSERT_EQ(Tool({"--qa", "4", "15", "20", "10", "0", "255", "255", bright}), 1) << err_;
  EXPECT_NE(out_.find("Result: 3 (Image Background Threshold Out of Range)\nPlate: 0 stars\n"), std::string::npos);
  EXPECT_EQ(out_.find('{'), std::string::npos) << "no JSON without --json";
  ASSERT_EQ(Tool({"--json", "--qa", "4", "15", "20", "10", "0", "255", "255", bright}), 1);
  // A failed run still gives a whole JSON document, with an empty plate and both focus figures 0.
  // The options also stand in the other order here, --json before --qa.
  EXPECT_EQ(out_,
            "{\"result\": 3, \"result_name\": \"Image Background Threshold Out of Range\", \"plate_count\": 0, "
            "\"plate\": [], \"r1\": 0, \"r2\": 0}\n");

  // A flat frame without stars: every attempt finds nothing (result 4).
  const std::vector<uint16_t> flat(size_t(AIS_FRAME_W) * AIS_FRAME_H, 300);
  const std::string none = WriteFile("flat.bin", flat.data(), AIS_FRAME_BYTES);
  EXPECT_EQ(Tool({none}), 1);
  EXPECT_NE(out_.find("Result: 4 (No Sigma Solution Found)\n"), std::string::npos) << out_.substr(0, 300);

  // Help: exit 0 and the conventions.
  EXPECT_EQ(Tool({"--help"}), 0);
  for (const char *text : {"exit status: 0", "0-based pixel coordinates", "(c, r)", "tenths",
                           "DIR/mnt/loop/image_NNNN.bin", "NMAX", "--params", "index,x,y"})
    EXPECT_NE(out_.find(text), std::string::npos) << text;
  // R1 and R2 are ratios, times ten: not lengths.
  EXPECT_NE(out_.find("ratios (no unit"), std::string::npos);
  EXPECT_EQ(out_.find("of a pixel"), std::string::npos);
}

// The option as a word of its own (not "--solve" in "--solve-time").
bool NamesOption(const std::string &text, const std::string &option) {
  // A hit followed by another character, such as the hyphen in "--solve-time" when looking for
  // "--solve", is passed over and the search goes on one character further. The end of the text
  // counts as a newline, so an option standing last is found too.
  for (size_t at = text.find(option); at != std::string::npos; at = text.find(option, at + 1)) {
    const char next = at + option.size() < text.size() ? text[at + option.size()] : '\n';
    if (next == ' ' || next == ']' || next == '|' || next == '\n') return true;
  }
  return false;
}

// The usage that a bad command line gets names every option the tool
// takes; --version says the version of the device program it runs.
TEST_F(StxExtractTest, UsageListsEveryOptionAndVersionIsSaid) {
  EXPECT_EQ(Tool({"--no-such-option"}), 2);
  const size_t usage = err_.find("usage: stx-extract");
  ASSERT_NE(usage, std::string::npos) << err_;
  // Only the text from the usage line on is searched, so that an option named in the error message
  // before it does not count.
  const std::string text = err_.substr(usage);
  for (const char *option :
       {"--qa", "--params", "--json", "--csv", "--repeat", "--help", "--version", "--xylist", "--plate-csv",
        "--plate-json", "--fits", "--png", "--solve", "--scale", "--solve-time", "--wcs", "--index-dir"})
    EXPECT_TRUE(NamesOption(text, option)) << option << " in\n" << text;
  EXPECT_EQ(Tool({"--version"}), 0);
  char want[64];
  snprintf(want, sizeof want, "stx-extract %u.%u build %u\n", unsigned(AppInfoSt.major), unsigned(AppInfoSt.minor),
           unsigned(AppInfoSt.build));
  EXPECT_EQ(out_, want);
}

TEST_F(StxExtractTest, RepeatPrintsTheFirstRunAndMedianTimes) {
  std::vector<uint16_t> frame;
  const std::string path = WriteField(&frame);
  ASSERT_EQ(Tool({path}), 0);
  // Copied because the repeated run replaces out_.
  const std::string once = out_;
  ASSERT_EQ(Tool({"--repeat", "3", path}), 0) << err_;
  EXPECT_EQ(out_, once) << "the output of one run, once";
  // One line per stage, the median of the whole run last.
  for (const char *stage :
       {"load", "background", "subtract", "sigma pass 1", "sigma pass 2", "region scan", "star list", "focus"})
    EXPECT_NE(err_.find(std::string("  ") + stage + " "), std::string::npos) << stage << "\n" << err_;
  const std::string last = LastLine(err_);
  double ms = -1;
  int runs = 0;
  char tail[32] = "";
  // The last conversion takes whatever is attached to "run", here the plural s. With a bare "run"
  // it would convert nothing and the count would be 2 instead of 3. The width 31 leaves room for
  // the terminator in tail.
  ASSERT_EQ(sscanf(last.c_str(), "median %lf ms over %d run%31s", &ms, &runs, tail), 3) << last;
  EXPECT_EQ(runs, 3);
  EXPECT_STREQ(tail, "s");
  EXPECT_GT(ms, 0.0);
  const size_t dot = last.find('.');
  // In "12.345 ms" the point is at 2 and the space at 6, which is dot + 4 with exactly three
  // decimals.
  EXPECT_EQ(last.find(' ', dot), dot + 4) << "three decimals: " << last;

  // Zero, a negative number, a word, a number above the accepted range and an empty argument; the
  // frame is valid each time, so only the count can be the reason for the refusal.
  for (const char *bad : {"0", "-1", "x", "10001", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Tool({"--repeat", bad, path}), 2);
    EXPECT_NE(err_.find("--repeat takes a number of runs"), std::string::npos) << err_;
  }
}

#ifdef STX_EXTRACT_BIN
// Runs the built program with its output in files, for at most 30 s (then
// the status is 124); returns the exit status.
int RunProgram(const std::string &args, const std::string &dir, std::string *out, std::string *err) {
  // The program and output paths are quoted here, but args goes to the shell as it is, so callers
  // put their own quotes around paths and may pass several options. Standard input is /dev/null,
  // so the program cannot wait for a terminal.
  const std::string cmd = std::string("timeout 30 '") + STX_EXTRACT_BIN + "' " + args + " >'" + dir + "/out.txt' 2>'" +
                          dir + "/err.txt' </dev/null";
  // Writes out the test's own buffered output before the shell starts, which keeps the two in
  // order.
  fflush(stdout);
  const int st = system(cmd.c_str());
  auto slurp = [](const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  };
  *out = slurp(dir + "/out.txt");
  *err = slurp(dir + "/err.txt");
  // Removed here because these files are not in files_, and TearDown could not remove a directory
  // that still holds them.
  unlink((dir + "/out.txt").c_str());
  unlink((dir + "/err.txt").c_str());
  // A program ended by a signal has no exit status; -1 keeps that case apart from the statuses the
  // tests expect.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(StxExtractTest, BuiltProgramGivesTheSameJsonAndExitStatus) {
  std::vector<uint16_t> frame;
  const std::string path = WriteField(&frame);
  // The in-process run supplies the reference, so any difference below comes from running the tool
  // as a program of its own.
  ASSERT_EQ(Tool({"--json", path}), 0);
  const std::string expect = out_;
  std::string out, err;
  EXPECT_EQ(RunProgram("--json '" + path + "'", dir_, &out, &err), 0) << err;
  EXPECT_EQ(out, expect) << "the same result";
  EXPECT_EQ(out.find("opening file"), std::string::npos) << "the console is on standard error";
  EXPECT_NE(err.find("opening file: " + path), std::string::npos);
  EXPECT_EQ(RunProgram("'" + dir_ + "/absent.bin'", dir_, &out, &err), 2);
  EXPECT_NE(err.find("absent.bin: No such file or directory"), std::string::npos) << err;
  EXPECT_EQ(RunProgram("", dir_, &out, &err), 2);
  EXPECT_NE(err.find("usage: stx-extract"), std::string::npos);
}

// A FIFO is refused at once rather than waited on (the program runs under a
// time limit so that a wait shows as a failure, not a hung test).
TEST_F(StxExtractTest, BuiltProgramRefusesAFifoAtOnce) {
  const std::string fifo = dir_ + "/frame.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // unlink removes a FIFO as it does a file, so TearDown can deal with it through the same list.
  files_.push_back(fifo);
  std::string out, err;
  // Each non-empty entry ends with a space, because the quoted path is appended to it directly.
  for (const char *options : {"", "--json ", "--solve --png x.png "}) {
    SCOPED_TRACE(options);
    const int rc = RunProgram(std::string(options) + "'" + fifo + "'", dir_, &out, &err);
    EXPECT_EQ(rc, 2) << err;
    EXPECT_NE(err.find(fifo + ": not a regular file"), std::string::npos) << err;
  }
}
#endif

// An output that is the frame itself, by its own name or another (a hard
// link, a symbolic one), is refused before anything runs; the frame stays
// as it was.
TEST_F(StxExtractTest, AnOutputThatIsTheFrameIsRefusedBeforeAnyWork) {
  if (StxAstro_Help().empty()) GTEST_SKIP() << "this build has no FITS, PNG or solver support (the board's build)";
  std::vector<uint16_t> frame;
  const std::string path = WriteField(&frame);
  const std::string hard = dir_ + "/hard.bin", soft = dir_ + "/soft.bin";
  // The hard link is a second name for the same file, while the symbolic link is a file of its own
  // that leads to it. Neither has the frame's name, so comparing path strings alone would not
  // recognise them.
  ASSERT_EQ(link(path.c_str(), hard.c_str()), 0);
  ASSERT_EQ(symlink(path.c_str(), soft.c_str()), 0);
  files_.push_back(hard);
  files_.push_back(soft);
  const std::vector<std::vector<std::string>> cases = {{"--fits", path, path},
                                                       {"--png", hard, path},
                                                       {"--xylist", soft, "--json", path},
                                                       {"--plate-csv", path, path},
                                                       {"--plate-json", hard, "--csv", path},
                                                       {"--solve", "--wcs", soft, path}};
  for (const std::vector<std::string> &c : cases) {
    SCOPED_TRACE(c[0] + " " + c[1]);
    EXPECT_EQ(Tool(c), 2);
    EXPECT_NE(err_.find("is the input frame"), std::string::npos) << err_;
    EXPECT_EQ(out_, "") << "nothing run";
    // Read back after each case, so that damage is reported under the output option that caused
    // it.
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Stops the test on a size mismatch, since memcmp below takes its length from the file and
    // must stay within the frame's pixels.
    ASSERT_EQ(bytes.size(), size_t(AIS_FRAME_BYTES));
    EXPECT_EQ(memcmp(bytes.data(), frame.data(), bytes.size()), 0) << "the frame is unchanged";
  }
}

}  // namespace
