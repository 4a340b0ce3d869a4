// polar_e2e_test.cpp - polar alignment on the simulated board: the board's
// camera rides a simulated equatorial mount whose axis is off the pole by a
// known error; `vantrel polar start` turns its RA axis through the
// simulator (--rotate-cmd), measures the axis from three solved frames, and
// must find the simulator's truth (`vantrel-sim mount status --json`)
// within 0.25'. Then the knobs, the refresh, the file form and bad input.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "e2e_common.h"

namespace e2e {
namespace {

constexpr double kTolArcmin = 0.25;

bool SolverInstalled() {
  for (const char *p : {"/usr/bin/solve-field", "/usr/bin/query-starkd"})
    if (access(p, X_OK) != 0) return false;
  return access("/usr/share/astrometry/index-tycho2-10.littleendian.fits", R_OK) == 0;
}

// The number after "key": in a JSON document; NaN when absent. `from`
// starts the search further in (the n-th frame of a list).
double Number(const std::string &json, const std::string &key, size_t from = 0) {
  size_t at = json.find("\"" + key + "\":", from);
  if (at == std::string::npos) return NAN;
  at += key.size() + 3;
  while (at < json.size() && json[at] == ' ') at++;
  return std::strtod(json.c_str() + at, nullptr);
}

// Every string value of "key", in order.
std::vector<std::string> Strings(const std::string &json, const std::string &key) {
  std::vector<std::string> out;
  const std::string k = "\"" + key + "\":";
  for (size_t at = json.find(k); at != std::string::npos; at = json.find(k, at + 1)) {
    size_t q = json.find('"', at + k.size());
    size_t e = json.find('"', q + 1);
    if (q == std::string::npos || e == std::string::npos) break;
    out.push_back(json.substr(q + 1, e - q - 1));
  }
  return out;
}

// One mount: the site, the axis error (arcminutes), the tube's first hour
// angle and declination in the mount's frame (degrees; in the south the
// elevated pole's declination is negative), the camera roll, the turn
// between frames (degrees, either way), the pause before each turn
// (seconds: the frames come that much plus about a second apart), and
// refraction drawn (and then asked for).
struct Mount {
  const char *name;
  double lat, lon, altErr, azErr, ha, dec, roll, angle, pauseS;
  bool refraction;
};

void PrintTo(const Mount &m, std::ostream *os) { *os << m.name; }

std::string SkyFile(const Mount &m, double timeOffset = 0) {
  std::ostringstream s;
  s.precision(12);
  s << "mount = 1\nsite_lat = " << m.lat << "\nsite_lon = " << m.lon << "\naxis_alt_error = " << m.altErr
    << "\naxis_az_error = " << m.azErr << "\nmount_ha = " << m.ha << "\nmount_dec = " << m.dec
    << "\ncamera_roll = " << m.roll << "\nscale = 20\nrefraction = " << (m.refraction ? 1 : 0)
    << "\ntime_offset = " << timeOffset << "\n";
  return s.str();
}

class PolarBoard : public BoardCase {
 protected:
  void SetUp() override {
    if (!SolverInstalled())
      GTEST_SKIP() << "astrometry.net or its Tycho-2 index files are not installed (scripts/deps)";
    BoardCase::SetUp();
    board_.port().Close();  // the tool opens the line itself
    // The measurement kept per port goes under the board, not the user's.
    setenv("XDG_RUNTIME_DIR", board_.root().c_str(), 1);
    unsetenv("VANTREL_SITE");
    // The sky of one fixed evening, whenever the test runs: the stars in
    // each field, and so the centroids' small errors, are the same from run
    // to run (the sky file and the tool get the same offset).
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    offset_ = kSkyEpoch - (static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9);
  }
  static constexpr double kSkyEpoch = 1798754400;  // 2026-12-31T22:00:00 UTC
  double offset_ = 0;
  void PutSky(const std::string &sky) { std::ofstream(board_.root() + "/home/root/sky.conf", std::ios::trunc) << sky; }
  std::string Sim() const { return board_.BinDir() + "/vantrel-sim"; }
  // The rotate command: a pause, then the simulator's turn of the RA axis.
  std::string RotateCmd(double pauseS) const {
    std::ostringstream c;
    c << "sleep " << pauseS << "; '" << Sim() << "' --root '" << board_.root() << "' mount rotate";
    return c.str();
  }
  int Vantrel(std::vector<std::string> args, std::string &out, std::string &err) {
    const std::string errFile = board_.root() + "/tool.err";
    std::vector<std::string> argv{
        "/bin/sh",       "-c", "exec \"$0\" \"$@\" 2>\"$VANTREL_ERR\"", board_.BinDir() + "/vantrel", "--port",
        board_.HostTty()};
    argv.insert(argv.end(), args.begin(), args.end());
    setenv("VANTREL_ERR", errFile.c_str(), 1);
    const int rc = board::SimBoard::Run(argv, out, false, 240000);
    std::ifstream in(errFile);
    err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return rc;
  }
  // The simulator's truth now.
  std::string Truth() {
    std::string out;
    EXPECT_EQ(board::SimBoard::Run({Sim(), "--root", board_.root(), "mount", "status", "--json"}, out, true), 0) << out;
    return out;
  }
  void Knobs(double alt, double az) {
    std::string out;
    ASSERT_EQ(board::SimBoard::Run(
                  {Sim(), "--root", board_.root(), "mount", "knobs", JsonRealText(alt), JsonRealText(az)}, out, true),
              0)
        << out;
  }
  static std::string JsonRealText(double v) {
    char t[40];
    snprintf(t, sizeof t, "%.6f", v);
    return t;
  }
  // polar start on the board for mount m; the JSON document.
  std::string Start(const Mount &m, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--json",
                                  "polar",
                                  "start",
                                  "--lat",
                                  JsonRealText(m.lat),
                                  "--lon",
                                  JsonRealText(m.lon),
                                  "--angle",
                                  JsonRealText(m.angle),
                                  "--rotate-cmd",
                                  RotateCmd(m.pauseS),
                                  "--scale",
                                  "20",
                                  "-e",
                                  "200",
                                  "--time-offset",
                                  JsonRealText(offset_)};
    if (m.refraction) args.push_back("--refraction");
    args.insert(args.end(), more.begin(), more.end());
    std::string out, err;
    EXPECT_EQ(Vantrel(args, out, err), 0) << err << out;
    lastErr_ = err;
    return out;
  }
  // The reported errors against the truth now.
  void ExpectTruth(const std::string &reported, const std::string &what) {
    const std::string truth = Truth();
    EXPECT_NEAR(Number(reported, "alt_error"), Number(truth, "axis_alt_error"), kTolArcmin) << what << "\n"
                                                                                            << reported << "\n"
                                                                                            << truth;
    EXPECT_NEAR(Number(reported, "az_error"), Number(truth, "axis_az_error"), kTolArcmin) << what << "\n"
                                                                                          << reported << "\n"
                                                                                          << truth;
    std::printf("%s: alt_error %+.3f' (truth %+.3f'), az_error %+.3f' (truth %+.3f')\n", what.c_str(),
                Number(reported, "alt_error"), Number(truth, "axis_alt_error"), Number(reported, "az_error"),
                Number(truth, "axis_az_error"));
  }
  std::string lastErr_;
};

// At least 20 mounts: latitudes from -50 to +65, start declinations from 0
// to 88, errors from 2' to 5 degrees in every quadrant, turns of 15 to 60
// degrees either way, frames some 2 to 15 s apart.
const Mount kMounts[] = {
    {"North45Small", 45, 7.5, 2, 3, -30, 40, 0, 30, 1, false},
    {"North45Large", 45, 7.5, -300, 300, -30, 60, 20, 30, 2, false},
    {"North45TurnedEast", 45, 7.5, 120, -200, 30, 20, 0, -30, 1, false},
    {"North65", 65, -147.7, 45, 60, -40, 30, 90, 40, 4, false},
    {"North65NearThePole", 65, 25, -20, -30, 0, 88, 0, 45, 1, false},
    {"North52Equator", 52, 0, 200, 10, -60, 0, 0, 60, 1, false},
    {"North30", 30, -110, -5, 250, -15, 10, 45, 15, 9, false},
    {"North20", 20, 155.5, 90, -90, 20, 50, 270, -20, 3, false},
    {"North10", 10, 80, -150, -40, -25, 70, 0, 25, 5, false},
    {"North2", 2, 36.8, 30, 30, -30, 5, 0, 30, 2, false},
    {"North40Slow", 40, -3.7, -8, 15, 15, 80, 0, -15, 14, false},
    {"North48", 48, 11, 60, -5, -35, 35, 200, 35, 6, false},
    {"North58", 58, 150, -90, -120, 20, 55, 0, -20, 11, false},
    {"North35Equator", 35, 139, -40, 80, -45, 0, 0, 45, 1, false},
    {"South5", -5, -40, 10, -10, -20, -30, 0, 20, 1, false},
    {"South20", -20, 30, -60, 120, -30, -45, 180, 30, 2, false},
    {"South34", -33.9, 18.4, 300, -250, 30, -60, 30, -30, 7, false},
    {"South45Small", -45, 170, -2, -2.5, -20, -20, 0, 40, 1, false},
    {"South50NearThePole", -50, -70.25, 45, 300, -45, -88, 0, 45, 4, false},
    {"South50Slow", -50, -70.25, -250, -80, 0, -10, 300, 15, 14, false},
    {"South25", -25, 135, 150, 150, -60, -40, 60, 60, 1, false},
    {"South40", -40, 145, 3, 200, -15, -75, 90, 50, 3, false},
    // Refraction drawn, and asked for.
    {"Refraction20", 20, -70, 40, -60, -30, 30, 0, 30, 1, true},
    {"Refraction45", 45, 7.5, -30, 45, -30, 40, 0, 30, 1, true},
    {"Refraction45South", -45, 170, 20, 25, -30, -40, 0, 30, 1, true},
};

class PolarTable : public PolarBoard, public ::testing::WithParamInterface<Mount> {};

TEST_P(PolarTable, FindsTheAxisErrorWithinAQuarterArcminute) {
  const Mount &m = GetParam();
  PutSky(SkyFile(m, offset_));
  const std::string out = Start(m);
  ASSERT_FALSE(std::isnan(Number(out, "alt_error"))) << out;
  ExpectTruth(out, m.name);
  EXPECT_LT(std::fabs(std::fabs(Number(out, "rotation")) - 2 * std::fabs(m.angle)), 1.0) << out;
  EXPECT_EQ(Number(out, "rotation") > 0, m.angle > 0) << out;
  const std::vector<std::string> utc = Strings(out, "utc");
  ASSERT_EQ(utc.size(), 3u) << out;
  EXPECT_EQ(Number(out, "pole_az"), m.lat >= 0 ? 0 : 180) << out;
  // The frames' times are those of the captures the simulator drew.
  for (int i = 1; i <= 3; ++i) {
    const std::string drawn = board_.ReadFile("var/morlith/mount_000" + std::to_string(i) + ".json");
    const std::vector<std::string> t = Strings(drawn, "utc");
    ASSERT_FALSE(t.empty()) << drawn;
    double a = 0, b = 0;
    ASSERT_EQ(sscanf(t[0].c_str() + 11, "%*d:%*d:%lf", &a), 1);
    ASSERT_EQ(sscanf(utc[static_cast<size_t>(i - 1)].c_str() + 11, "%*d:%*d:%lf", &b), 1);
    EXPECT_LT(std::fabs(std::fmod(a - b + 90, 60) - 30), 0.5) << t[0] << " " << utc[static_cast<size_t>(i - 1)];
  }
}

INSTANTIATE_TEST_SUITE_P(Mounts, PolarTable, ::testing::ValuesIn(kMounts),
                         [](const ::testing::TestParamInfo<Mount> &i) { return std::string(i.param.name); });

// The closed loop: half a correction is reported as half the error, the
// rest brings the axis to the pole; the file form gives the board form's
// result on the board's frames.
class PolarLoop : public PolarBoard, public ::testing::WithParamInterface<Mount> {};

TEST_P(PolarLoop, HalfThenTheWholeCorrectionAndTheFileForm) {
  const Mount &m = GetParam();
  PutSky(SkyFile(m, offset_));
  const std::string start = Start(m);
  ASSERT_FALSE(std::isnan(Number(start, "alt_error"))) << start;
  ExpectTruth(start, std::string(m.name) + " start");
  const double alt = Number(start, "alt_error"), az = Number(start, "az_error");

  // The file form on the same frames and times.
  const std::vector<std::string> utc = Strings(start, "utc");
  ASSERT_EQ(utc.size(), 3u);
  const std::string loop = board_.root() + "/mnt/loop/";
  std::vector<std::string> file{"--json",
                                "polar",
                                "start",
                                "--frames",
                                loop + "image_0001.bin," + loop + "image_0002.bin," + loop + "image_0003.bin",
                                "--times",
                                utc[0] + "," + utc[1] + "," + utc[2],
                                "--lat",
                                JsonRealText(m.lat),
                                "--lon",
                                JsonRealText(m.lon),
                                "--scale",
                                "20"};
  if (m.refraction) file.push_back("--refraction");
  std::string fromFiles, err;
  ASSERT_EQ(Vantrel(file, fromFiles, err), 0) << err << fromFiles;
  for (const char *k : {"alt_error", "az_error", "total_error", "axis_alt", "axis_az", "rotation"})
    EXPECT_NEAR(Number(fromFiles, k), Number(start, k), 1e-6) << k << "\n" << fromFiles << "\n" << start;

  // Half the correction.
  Knobs(-alt / 2, -az / 2);
  std::string half;
  ASSERT_EQ(Vantrel({"--json", "polar", "refresh", "--count", "1"}, half, err), 0) << err << half;
  ExpectTruth(half, std::string(m.name) + " half corrected");
  EXPECT_NEAR(Number(half, "alt_error"), alt / 2, kTolArcmin) << half;
  EXPECT_NEAR(Number(half, "az_error"), az / 2, kTolArcmin) << half;

  // The rest of it, as reported now.
  Knobs(-Number(half, "alt_error"), -Number(half, "az_error"));
  std::string done;
  ASSERT_EQ(Vantrel({"--json", "polar", "refresh", "--count", "1"}, done, err), 0) << err << done;
  ExpectTruth(done, std::string(m.name) + " corrected");
  EXPECT_LE(Number(done, "total_error"), 0.3) << done;
  EXPECT_LE(Number(Truth(), "total_error"), 0.3 + kTolArcmin);
}

const Mount kLoops[] = {
    {"North45", 45, 7.5, -150, 220, -30, 50, 0, 30, 1, false},
    {"South33", -33.9, 18.4, 80, -40, 30, -35, 0, -30, 1, false},
    {"North20Refraction", 20, -70, 25, 35, -30, 30, 0, 30, 1, true},
};

INSTANTIATE_TEST_SUITE_P(Mounts, PolarLoop, ::testing::ValuesIn(kLoops),
                         [](const ::testing::TestParamInfo<Mount> &i) { return std::string(i.param.name); });

// The file form with frames ten minutes apart and explicit times: each
// frame a capture of its own with the sky ten minutes on (the mount started
// afresh at the turned hour angle), its time the one the simulator drew.
TEST_F(PolarBoard, FileFormWithFramesTenMinutesApart) {
  Mount m{"TenMinutes", 38, -9, -70, 110, -30, 30, 0, 30, 0, false};
  std::string files, out, err;
  std::vector<std::string> times;
  for (int i = 0; i < 3; ++i) {
    Mount k = m;
    k.ha = m.ha + m.angle * i;
    PutSky(SkyFile(k, 600.0 * i));
    const std::string n = std::to_string(i + 1);
    ASSERT_EQ(Vantrel({"capture", "-e", "200", "-n", n}, out, err), 0) << err;
    const std::vector<std::string> t = Strings(board_.ReadFile("var/morlith/mount_000" + n + ".json"), "utc");
    ASSERT_FALSE(t.empty());
    files += (i ? "," : "") + board_.root() + "/mnt/loop/image_000" + n + ".bin";
    times.push_back(t[0]);
  }
  ASSERT_EQ(Vantrel({"--json", "polar", "start", "--frames", files, "--times",
                     times[0] + "," + times[1] + "," + times[2], "--lat", "38", "--lon", "-9", "--scale", "20"},
                    out, err),
            0)
      << err << out;
  ExpectTruth(out, "ten minutes apart");
  // The same frames with the times in the wrong order.
  EXPECT_EQ(Vantrel({"polar", "start", "--frames", files, "--times", times[1] + "," + times[0] + "," + times[2],
                     "--lat", "38", "--lon", "-9"},
                    out, err),
            2);
  EXPECT_NE(err.find("go backwards"), std::string::npos) << err;
}

// FITS frames written by `align --fits` carry DATE-OBS and the site; the
// file form takes its times from them.
TEST_F(PolarBoard, FileFormFromFitsFramesWithTheirDateObs) {
  Mount m{"Fits", -28, 27, 60, -30, -30, -50, 0, 30, 0, false};
  PutSky(SkyFile(m));
  setenv("VANTREL_SITE", "-28,27", 1);
  std::string files, out, err;
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i), fits = board_.root() + "/f" + n + ".fits";
    ASSERT_EQ(Vantrel({"align", "-e", "200", "-n", n, "--frame", board_.root() + "/mnt/loop/image_000" + n + ".bin",
                       "--fits", fits},
                      out, err),
              0)
        << err;
    files += (i > 1 ? "," : "") + fits;
    if (i < 3) {
      ASSERT_EQ(board::SimBoard::Run({Sim(), "--root", board_.root(), "mount", "rotate", "30"}, out, true), 0);
    }
  }
  std::ofstream(board_.root() + "/keys.py") << R"(
import sys
from astropy.io import fits
h = fits.getheader(sys.argv[1])
print(len(h['DATE-OBS']), h['DATE-OBS'][10], h['SITELAT'], h['SITELONG'])
)";
  ASSERT_EQ(
      board::SimBoard::Run({"/usr/bin/python3", board_.root() + "/keys.py", board_.root() + "/f1.fits"}, out, true), 0)
      << out;
  EXPECT_EQ(out, "23 T -28.0 27.0\n");
  ASSERT_EQ(Vantrel({"--json", "polar", "start", "--frames", files, "--scale", "20"}, out, err), 0) << err << out;
  ExpectTruth(out, "FITS frames");
}

// Bad input: each a clear message, nothing kept as a measurement.
TEST_F(PolarBoard, BadInputIsRefusedAndNoMeasurementIsKept) {
  Mount m{"Bad", 45, 7.5, 30, -20, -30, 40, 0, 30, 0, false};
  PutSky(SkyFile(m, offset_));
  std::string out, err;
  // A refresh with no start.
  EXPECT_EQ(Vantrel({"polar", "refresh"}, out, err), 2);
  EXPECT_NE(err.find("run `vantrel polar start` first"), std::string::npos) << err;
  // No site: before anything is sent (no capture reaches the board).
  const size_t commandsBefore = board_.CommandLines().size();
  EXPECT_EQ(Vantrel({"--json", "polar", "start", "--rotate-cmd", RotateCmd(0)}, out, err), 2);
  EXPECT_NE(err.find("no site"), std::string::npos) << err;
  EXPECT_NE(out.find("\"ok\":false"), std::string::npos) << out;
  EXPECT_EQ(board_.CommandLines().size(), commandsBefore);
  EXPECT_FALSE(board_.Exists("mnt/loop/image_0001.bin"));
  // Less than 5 degrees asked for, and less than 5 turned (the command
  // turns nothing).
  EXPECT_EQ(Vantrel({"polar", "start", "--lat", "45", "--lon", "7.5", "--angle", "4"}, out, err), 2);
  EXPECT_NE(err.find("at least 5 degrees"), std::string::npos) << err;
  // A measurement first, so that the failures below must remove it.
  Start(m);
  EXPECT_EQ(
      Vantrel({"polar", "start", "--lat", "45", "--lon", "7.5", "--rotate-cmd", "true", "--scale", "20", "-e", "200"},
              out, err),
      3);
  EXPECT_NE(err.find("at least 5 degrees"), std::string::npos) << err;
  EXPECT_EQ(Vantrel({"polar", "refresh"}, out, err), 2) << "a failed start leaves no measurement behind";
  // The turning command fails.
  Start(m);
  EXPECT_EQ(Vantrel({"polar", "start", "--lat", "45", "--lon", "7.5", "--rotate-cmd", "echo stuck >&2; false",
                     "--scale", "20", "-e", "200"},
                    out, err),
            3);
  EXPECT_NE(err.find("--rotate-cmd failed"), std::string::npos) << err;
  EXPECT_NE(err.find("stuck"), std::string::npos) << err;
  EXPECT_EQ(Vantrel({"polar", "refresh"}, out, err), 2);
  // A frame that does not solve (the scale is wrong): one more capture, then 4.
  Start(m);
  EXPECT_EQ(Vantrel({"polar", "start", "--lat", "45", "--lon", "7.5", "--rotate-cmd", RotateCmd(0), "--scale", "60",
                     "--solve-time", "3", "-e", "200"},
                    out, err),
            4);
  EXPECT_NE(err.find("once more"), std::string::npos) << err;
  EXPECT_NE(err.find("did not solve"), std::string::npos) << err;
  EXPECT_EQ(Vantrel({"polar", "refresh"}, out, err), 2);
}

// A field at the zenith: the azimuth knob hardly moves it, and the tool
// says so; the measurement still holds.
TEST_F(PolarBoard, WarnsNearTheZenith) {
  Mount m{"Zenith", 45, 7.5, 20, 30, -60, 45, 0, 30, 0, false};
  PutSky(SkyFile(m, offset_));
  const std::string out = Start(m);
  EXPECT_NE(lastErr_.find("near the zenith"), std::string::npos) << lastErr_;
  ExpectTruth(out, "zenith");
}

// The text form: the words follow the signs in both hemispheres.
TEST_F(PolarBoard, TheWordsFollowTheSigns) {
  // North: the axis too high and east of the pole: lower it, turn it west.
  Mount m{"Words", 45, 7.5, 30, 40, -30, 40, 0, 30, 0, false};
  PutSky(SkyFile(m));
  std::string out, err;
  ASSERT_EQ(Vantrel({"polar", "start", "--lat", "45", "--lon", "7.5", "--rotate-cmd", RotateCmd(0), "--scale", "20",
                     "-e", "200"},
                    out, err),
            0)
      << err;
  EXPECT_NE(out.find("lower the axis by "), std::string::npos) << out;
  EXPECT_NE(out.find("turn it west by "), std::string::npos) << out;
  // South: the axis too low and west of the pole (azimuth above 180):
  // raise it, turn it east.
  Mount s{"WordsSouth", -30, 20, -30, 40, -30, -40, 0, 30, 0, false};
  PutSky(SkyFile(s));
  ASSERT_EQ(Vantrel({"polar", "start", "--lat", "-30", "--lon", "20", "--rotate-cmd", RotateCmd(0), "--scale", "20",
                     "-e", "200"},
                    out, err),
            0)
      << err;
  EXPECT_NE(out.find("raise the axis by "), std::string::npos) << out;
  EXPECT_NE(out.find("turn it east by "), std::string::npos) << out;
}

}  // namespace
}  // namespace e2e
