// vantrel_ccd.cpp - the INDI camera "Vantrel".
#include "vantrel_ccd.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include <libindi/eventloop.h>
#include <libindi/indilogger.h>

#include "auxdefs.h"
#include "tool.h"

namespace vindi {

namespace {

// Presents the device to INDI clients as a camera with extra properties for processing, plate
// solving and line speed. Slow work goes to a worker as a closure that uses link_ or copied values
// and returns a second closure, which updates properties and driver state. Device jobs share one
// worker, so their requests follow one another; solves have a second worker. A job remembers the
// session_ it was posted in, and its result is dropped once Disconnect has raised that number.
// Exposures feed processing, processing fills plate_, and a solve of plate_ gives the WCS written
// into later frames.
constexpr const char *kOwnTab = "Accessory";
constexpr uint8_t kImageIndex = 0;       // every exposure goes to image 0, which the QA test processes too
constexpr int kTickMs = 200;             // the exposure countdown's period
constexpr double kMountMovedDeg = 0.05;  // a solve holds for a mount pointing within this

// The order is that of the bytes in a QA request: StartProcess sends qaN_[0] to qaN_[6] as they
// stand, so moving a name here would attach it to another parameter.
const char *const kQaNames[7] = {"BOX", "RADIUS", "R1", "R2", "NMIN", "NMAX", "TMAX"};
const char *const kQaLabels[7] = {"Box half size (px)", "Centre radius (tenths)", "R1 min (tenths)", "R2 min (tenths)",
                                  "Pixels min (x100)",  "Pixels max (x100)",      "Total max (x100)"};
const char *const kStatusNames[5] = {"READY", "CAPTURED", "PROCESSING", "PLATEVALID", "CFGNOTWRITTEN"};
// Runs parallel to kStatusNames and statusL_: entry i is the bit behind light i, so the tables
// change together.
const uint8_t kStatusBits[5] = {AIS_STATUS_READY, AIS_STATUS_CAPTURED, AIS_STATUS_PROCESSING, AIS_STATUS_PLATEVALID,
                                AIS_STATUS_CFGNOTWRITTEN};

// What every device job hands back besides its own result: the status
// read at its end and the line speed the port ended at.
struct LinkState {
  // Stays false when the port is closed or the status request fails; the lights then keep their
  // last state.
  bool haveStatus = false;
  DeviceStatus status;
  unsigned baud = 0;
};

LinkState ReadLinkState(Requester &link) {
  LinkState s;
  if (link.isOpen()) {
    Result<DeviceStatus> st = link.GetStatus();
    if (st) {
      s.haveStatus = true;
      s.status = *st;
    }
  }
  // Valid for a closed port too, since the requester keeps the rate for the next opening.
  s.baud = link.baud();
  return s;
}

// "2026-12-31T20:35:46.123", UTC.
std::string IsoNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t;
  // The reentrant form is needed because IsoNow runs both in a device job and in SaveFrame, and
  // gmtime would share one buffer between them.
  gmtime_r(&ts.tv_sec, &t);
  char buf[64];
  // tm counts years from 1900 and months from 0. Milliseconds are cut, not rounded: 123999999 ns
  // prints as .123, which keeps the field at three digits.
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
           t.tm_min, t.tm_sec, ts.tv_nsec / 1000000);
  return buf;
}

std::string FrameFile(const std::string &store, uint8_t index) {
  char name[32];
  // Index 0 gives /image_0000.bin.
  snprintf(name, sizeof name, "/image_%04u.bin", unsigned{index});
  return store + name;
}

// Why a directory cannot serve as the image store ("" when it can).
std::string StoreProblem(const std::string &dir) {
  if (dir.empty()) return "no image store given (IMAGE_STORE.PATH: ROOT/mnt/loop on a simulated board)";
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return "image store " + dir + ": " + strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "image store " + dir + ": not a directory";
  // A directory without search permission passes stat, yet no file in it can be opened.
  if (access(dir.c_str(), R_OK | X_OK) != 0) return "image store " + dir + ": " + strerror(errno);
  return "";
}

// The frame of image `index` from the store as a FITS file in memory,
// written by the project's FITS writer.
bool FrameAsFits(const std::string &store, uint8_t index, const astro::FrameInfo &info, const astro::Wcs *wcs,
                 std::string *fits, std::string *error) {
  // Checked again for each frame, since the directory may have gone after the client set it. On
  // failure *fits stays empty and *error has the reason; the exposure job goes by the emptiness.
  std::string problem = StoreProblem(store);
  if (!problem.empty()) {
    *error = problem;
    return false;
  }
  astro::Frame frame;
  if (!astro::LoadFrame(FrameFile(store, index), &frame, error)) return false;
  const char *tmpdir = getenv("TMPDIR");
  // An unset or relative TMPDIR is passed over for /tmp. mkstemp writes the final name over the
  // six X's, which is why the template is copied into a writable, null-terminated vector.
  std::string tmpl = std::string(tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp") + "/indi_vantrel.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    *error = "cannot make a temporary file in " + tmpl + ": " + strerror(errno);
    return false;
  }
  // The writer takes a path, so the descriptor is not needed once the file exists under its own
  // name.
  close(fd);
  const std::string path(name.data());
  bool ok = astro::WriteFrameFits(path, frame.pixels, frame.w, frame.h, info, wcs, error);
  if (ok) {
    std::ifstream in(path, std::ios::binary);
    fits->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (fits->empty()) {
      *error = "the FITS frame could not be read back from " + path;
      ok = false;
    }
  }
  // Reached on success and failure alike once mkstemp has made the file, so no temporary file
  // stays behind.
  unlink(path.c_str());
  return ok;
}

}  // namespace

// --- The connection ---------------------------------------------------------------

VantrelSerial::VantrelSerial(VantrelCcd *ccd) : Connection::Serial(ccd), ccd_(ccd) {
  // Only the device's two line speeds; the names are the rates, as the
  // standard property's are.
  IUFillSwitch(&speeds_[0], "19200", "19200", ISS_ON);
  IUFillSwitch(&speeds_[1], "230400", "230400", ISS_OFF);
  IUFillSwitchVector(&BaudRateSP, speeds_, 2, ccd->getDeviceName(), "DEVICE_BAUD_RATE", "Baud Rate", CONNECTION_TAB,
                     IP_RW, ISR_1OFMANY, 60, IPS_IDLE);
  // One port, the one given: no search through the system's ports.
  AutoSearchS[0].s = ISS_OFF;
  AutoSearchS[1].s = ISS_ON;
}

uint32_t VantrelSerial::baud() {
  // The rate is read out of the switch's name, so "230400" gives 230400 and the names must stay
  // plain digits. With no switch on, the normal speed is used.
  ISwitch *on = IUFindOnSwitch(&BaudRateSP);
  return on != nullptr ? static_cast<uint32_t>(atoi(on->name)) : AUX_BAUD_NORMAL;
}

// Changes what clients see, not the port: the requester has already switched by then. A rate other
// than turbo shows as 19200.
void VantrelSerial::ShowBaud(unsigned rate) {
  IUResetSwitch(&BaudRateSP);
  speeds_[rate == AUX_BAUD_TURBO ? 1 : 0].s = ISS_ON;
  BaudRateSP.s = IPS_OK;
  IDSetSwitch(&BaudRateSP, nullptr);
}

bool VantrelSerial::Connect() {
  // Opening shows only that the port exists; the handshake shows that a device answers. If none
  // does, the port is closed again, so that this process does not go on holding it for itself.
  if (!Connect(port(), baud())) return false;
  if (!ccd_->Handshake()) {
    ccd_->ClosePort();
    return false;
  }
  return true;
}

bool VantrelSerial::Connect(const char *portPath, uint32_t rate) {
  // A null path becomes an empty string, which OpenPort refuses with a message of its own.
  vlink::Outcome o = ccd_->OpenPort(portPath != nullptr ? portPath : "", rate);
  if (!o) {
    DEBUGFDEVICE(ccd_->getDeviceName(), INDI::Logger::DBG_ERROR, "Connection failed: %s", o.message().c_str());
    return false;
  }
  return true;
}

bool VantrelSerial::Disconnect() {
  ccd_->ClosePort();
  return true;
}

// --- The camera -------------------------------------------------------------------

VantrelCcd::VantrelCcd() {
  setVersion(1, 0);
  // Two workers, so that a long solve does not hold up requests to the device.
  device_.reset(new Worker());
  solver_.reset(new Worker());
}

VantrelCcd::~VantrelCcd() {
  // The workers end before the requester they use.
  device_.reset();
  solver_.reset();
  // A timer left behind would call OnTick with a pointer to a destroyed object.
  if (tickTimer_ >= 0) IERmTimer(tickTimer_);
}

vlink::Outcome VantrelCcd::OpenPort(const std::string &path, unsigned baud) {
  if (path.empty()) return vlink::Fail(Status::BadArgument, "no port given (DEVICE_PORT.PORT)");
  return link_.Open(path, baud);
}

void VantrelCcd::ClosePort() { link_.Close(); }

bool VantrelCcd::Handshake() {
  // The worker is idle while disconnected, so the requester is free here.
  Result<Identity> id = link_.Hello();
  if (!id) {
    LOGF_ERROR("Connection failed: %s", id.message().c_str());
    return false;
  }
  // Kept for DefineOwn, which shows it once the connection is up.
  identity_ = *id;
  // Hello may have found the device at the other speed and left the port there; the connection's
  // switch then has to follow.
  if (link_.baud() != serial_->baud()) serial_->ShowBaud(link_.baud());
  LOGF_INFO("Vantrel on %s at %u bit/s: firmware %u.%u build %u, model %u", link_.path().c_str(), link_.baud(),
            id->major, id->minor, id->build, id->model);
  return true;
}

bool VantrelCcd::initProperties() {
  INDI::CCD::initProperties();
  // No abort (the device finishes a capture once begun), no binning, no subframes.
  SetCCDCapability(0);
  // The device takes 0..65535 ms and limits it to 22..1000 ms; longer values
  // are limited the same way, with a message.
  PrimaryCCD.setMinMaxStep("CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", 0, 3600, 0.001, false);

  serial_ = new VantrelSerial(this);
  registerConnection(serial_);

  // The frame's BLOB, as INDI::CCD names the primary chip's.
  IUFillBLOB(&frameB_, "CCD1", "Image", ".fits");
  IUFillBLOBVector(&frameBP_, &frameB_, 1, getDeviceName(), "CCD1", "Image Data", IMAGE_INFO_TAB, IP_RO, 60, IPS_IDLE);
  IUFillText(&storeT_[0], "PATH", "Path", "");
  IUFillTextVector(&storeTP_, storeT_, 1, getDeviceName(), "IMAGE_STORE", "Image store", OPTIONS_TAB, IP_RW, 60,
                   IPS_IDLE);
  IUFillNumber(&pixelN_[0], "SIZE", "Pixel size (um)", "%.2f", 0.1, 100, 0.01, 3.75);
  IUFillNumberVector(&pixelNP_, pixelN_, 1, getDeviceName(), "PIXEL_SIZE", "Pixel size", OPTIONS_TAB, IP_RW, 60,
                     IPS_IDLE);

  IUFillSwitch(&processS_[0], "PLAIN", "Plain", ISS_OFF);
  IUFillSwitch(&processS_[1], "QA", "QA test", ISS_OFF);
  // At most one switch may be on, so both can be off; they go back to that when a run's result
  // arrives.
  IUFillSwitchVector(&processSP_, processS_, 2, getDeviceName(), "PROCESS", "Process", kOwnTab, IP_RW, ISR_ATMOST1, 60,
                     IPS_IDLE);
  // The limits match the single byte in which each value is sent.
  for (int i = 0; i < 7; i++) IUFillNumber(&qaN_[i], kQaNames[i], kQaLabels[i], "%.0f", 0, 255, 1, 0);
  IUFillNumberVector(&qaNP_, qaN_, 7, getDeviceName(), "QA_PARAMS", "QA parameters", kOwnTab, IP_RW, 60, IPS_IDLE);
  IUFillNumber(&plateN_[0], "COUNT", "Stars", "%.0f", 0, AIS_PLATE_MAX, 1, 0);
  IUFillNumberVector(&plateNP_, plateN_, 1, getDeviceName(), "PLATE", "Plate", kOwnTab, IP_RO, 60, IPS_IDLE);
  IUFillBLOB(&starsB_, "STARS", "Stars", ".json");
  IUFillBLOBVector(&starsBP_, &starsB_, 1, getDeviceName(), "PLATE_STARS", "Plate stars", kOwnTab, IP_RO, 60, IPS_IDLE);
  IUFillNumber(&focusN_[0], "R1", "R1 (tenths)", "%.0f", 0, 255, 1, 0);
  IUFillNumber(&focusN_[1], "R2", "R2 (tenths)", "%.0f", 0, 255, 1, 0);
  IUFillNumberVector(&focusNP_, focusN_, 2, getDeviceName(), "FOCUS_RESULT", "Focus", kOwnTab, IP_RO, 60, IPS_IDLE);
  for (int i = 0; i < 5; i++) IUFillLight(&statusL_[i], kStatusNames[i], kStatusNames[i], IPS_IDLE);
  IUFillLightVector(&statusLP_, statusL_, 5, getDeviceName(), "DEVICE_STATUS", "Status", kOwnTab, IPS_IDLE);
  IUFillText(&infoT_[0], "VERSION", "Firmware", "");
  IUFillText(&infoT_[1], "MODEL", "Model", "");
  IUFillTextVector(&infoTP_, infoT_, 2, getDeviceName(), "DEVICE_INFO", "Device", kOwnTab, IP_RO, 60, IPS_IDLE);
  IUFillSwitch(&speedS_[0], "NORMAL", "19200 bit/s", ISS_ON);
  IUFillSwitch(&speedS_[1], "TURBO", "230400 bit/s (turbo)", ISS_OFF);
  IUFillSwitchVector(&speedSP_, speedS_, 2, getDeviceName(), "LINE_SPEED", "Line speed", kOwnTab, IP_RW, ISR_1OFMANY,
                     60, IPS_IDLE);
  IUFillSwitch(&solveS_[0], "SOLVE", "Solve the plate", ISS_OFF);
  IUFillSwitchVector(&solveSP_, solveS_, 1, getDeviceName(), "SOLVE", "Solve", kOwnTab, IP_RW, ISR_ATMOST1, 120,
                     IPS_IDLE);
  IUFillNumber(&solutionN_[0], "RA", "RA J2000 (deg)", "%.6f", 0, 360, 0, 0);
  IUFillNumber(&solutionN_[1], "DEC", "Dec J2000 (deg)", "%.6f", -90, 90, 0, 0);
  IUFillNumber(&solutionN_[2], "ROLL", "Roll (deg)", "%.4f", 0, 360, 0, 0);
  IUFillNumber(&solutionN_[3], "SCALE", "Scale (arcsec/px)", "%.4f", 0, 3600, 0, 0);
  IUFillNumber(&solutionN_[4], "MIRRORED", "Mirrored", "%.0f", 0, 1, 1, 0);
  IUFillNumber(&solutionN_[5], "MATCHED", "Matched stars", "%.0f", 0, 1000, 1, 0);
  IUFillNumberVector(&solutionNP_, solutionN_, 6, getDeviceName(), "SOLUTION", "Solution", kOwnTab, IP_RO, 60,
                     IPS_IDLE);

  // Comes after pixelN_ is filled, because it reads the pixel size from there.
  SetPixelParams();
  setDriverInterface(CCD_INTERFACE);
  addDebugControl();
  addConfigurationControl();
  return true;
}

void VantrelCcd::ISGetProperties(const char *dev) {
  INDI::CCD::ISGetProperties(dev);
  // The store and the pixel size are set before connecting.
  defineProperty(&storeTP_);
  defineProperty(&pixelNP_);
  // Their saved values once, when the first client asks: later clients'
  // requests must not bring back what a client has changed since.
  if (!configLoaded_) {
    configLoaded_ = true;
    loadConfig(true, "IMAGE_STORE");
    loadConfig(true, "PIXEL_SIZE");
  }
}

void VantrelCcd::DefineOwn() {
  // Reads like "1.2 build 300". The texts and the speed switch are set before the properties are
  // defined, so clients see the right values from the first definition.
  IUSaveText(&infoT_[0], (std::to_string(identity_.major) + "." + std::to_string(identity_.minor) + " build " +
                          std::to_string(identity_.build))
                             .c_str());
  IUSaveText(&infoT_[1], std::to_string(identity_.model).c_str());
  infoTP_.s = IPS_OK;
  IUResetSwitch(&speedSP_);
  speedS_[serial_->baud() == AUX_BAUD_TURBO ? 1 : 0].s = ISS_ON;
  // Separate loops, because a braced list in a range-for holds pointers of one type only.
  for (auto *p : {&processSP_, &speedSP_, &solveSP_}) defineProperty(p);
  for (auto *p : {&qaNP_, &plateNP_, &focusNP_, &solutionNP_}) defineProperty(p);
  defineProperty(&starsBP_);
  defineProperty(&statusLP_);
  defineProperty(&infoTP_);
  loadConfig(true, "QA_PARAMS");
}

void VantrelCcd::DeleteOwn() {
  // Has to name the same properties as DefineOwn. IMAGE_STORE and PIXEL_SIZE are left out, since
  // they stay available without a connection.
  for (const char *name : {"PROCESS", "LINE_SPEED", "SOLVE", "QA_PARAMS", "PLATE", "FOCUS_RESULT", "SOLUTION",
                           "PLATE_STARS", "DEVICE_STATUS", "DEVICE_INFO"})
    deleteProperty(name);
}

bool VantrelCcd::updateProperties() {
  INDI::CCD::updateProperties();
  if (isConnected()) {
    SetPixelParams();
    DefineOwn();
    // The status lights from the start.
    const unsigned session = session_;
    // Asked through the worker, because link_ is in its hands while connected and the property
    // update should not wait for the reply.
    device_->Post([this, session]() -> Worker::Done {
      LinkState ls = ReadLinkState(link_);
      return [this, session, ls] {
        if (session == session_ && ls.haveStatus) ShowStatus(ls.status);
      };
    });
  } else {
    DeleteOwn();
  }
  return true;
}

bool VantrelCcd::Disconnect() {
  // Results of this connection are dropped from now on; a request under way
  // runs to its end (the device answers nothing else meanwhile).
  session_++;
  // session_ goes up before this wait, so a job that finishes during it already counts as stale.
  // The base class's Disconnect comes last because it closes the port, which the worker must have
  // stopped using.
  device_->Drain();
  if (tickTimer_ >= 0) IERmTimer(tickTimer_);
  tickTimer_ = -1;
  // The exposure's own result is dropped as stale, so it is ended here; otherwise InExposure would
  // block exposures on the next connection.
  if (InExposure) {
    InExposure = false;
    PrimaryCCD.setExposureFailed();
  }
  // After a new connection a solve needs a new processing run, and frames carry no WCS until that
  // solve succeeds.
  plate_.clear();
  solution_ = Solution();
  return INDI::CCD::Disconnect();
}

void VantrelCcd::ShowStatus(const DeviceStatus &st) {
  for (int i = 0; i < 5; i++) statusL_[i].s = (st.bits & kStatusBits[i]) ? IPS_OK : IPS_IDLE;
  statusLP_.s = IPS_OK;
  IDSetLight(&statusLP_, nullptr);
}

void VantrelCcd::SetPixelParams() {
  const float px = static_cast<float>(pixelN_[0].value);
  // One size serves both axes, as the pixels are taken as square; 16 is the bits per pixel.
  SetCCDParams(astro::kFrameW, astro::kFrameH, 16, px, px);
}

// RA comes out in degrees: 6 h gives 90. On false the outputs are left untouched, so look at the
// result first.
bool VantrelCcd::MountPointing(double *ra, double *dec) const {
  // RA in hours, Dec in degrees as snooped from the mount; unknown values
  // lie outside these ranges.
  if (!(std::isfinite(RA) && std::isfinite(Dec) && RA >= 0 && RA <= 24 && Dec >= -90 && Dec <= 90)) return false;
  *ra = RA * 15.0;
  *dec = Dec;
  return true;
}

// Returns a pointer into solution_, or null when the next frame is to carry no WCS. The caller
// copies what it points to, since the next solve result overwrites it.
const astro::Wcs *VantrelCcd::WcsForNextFrame() {
  if (!solution_.known) return nullptr;
  double ra = 0, dec = 0;
  // If the pointing is unknown now or was unknown at the solve, there is nothing to compare and
  // the solution stays in use.
  if (solution_.mountKnown && MountPointing(&ra, &dec)) {
    const double r = M_PI / 180.0;
    // The cosine of the angle between the two pointings on the sphere. RA counts for less away
    // from the equator: at Dec 60 an RA change of 0.08 degrees is about 0.04 on the sky and stays
    // within the limit.
    double c = std::sin(dec * r) * std::sin(solution_.mountDec * r) +
               std::cos(dec * r) * std::cos(solution_.mountDec * r) * std::cos((ra - solution_.mountRa) * r);
    // Rounding can push c just past 1 for equal pointings, where acos would give NaN; the clamp
    // makes that zero degrees.
    double moved = std::acos(c > 1 ? 1 : (c < -1 ? -1 : c)) / r;
    if (moved > kMountMovedDeg) {
      LOGF_INFO("The mount moved %.2f degrees since the last solve: the frame carries no WCS until the next one",
                moved);
      // Moving back to the old place does not revive the solution; it takes a new solve.
      solution_.known = false;
      return nullptr;
    }
  }
  return &solution_.wcs;
}

// --- Exposures --------------------------------------------------------------------

bool VantrelCcd::StartExposure(float duration) {
  if (!isConnected()) {
    LOG_ERROR("Not connected");
    return false;
  }
  // exposureS_, exposureStartMs_ and tickTimer_ describe a single exposure, so a second one has to
  // wait.
  if (InExposure) {
    LOG_ERROR("An exposure is already running: wait for its frame");
    return false;
  }
  // Rounded, because a float may lie just below the decimal value: 0.7 s is held as about
  // 0.69999999, which cutting would turn into 699 ms.
  const long long requestedMs = std::llround(static_cast<double>(duration) * 1000.0);
  const unsigned ms = EffectiveExposureMs(requestedMs);
  // 2.5 s is 2500 ms and is taken as 1000; 0.005 s is 5 ms and is taken as 22. The exposure goes
  // on either way, and the accepted time is used from here on.
  if (static_cast<long long>(ms) != requestedMs)
    LOGF_WARN("The device limits exposures to 0.022..1 s: %.3f s is taken with %.3f s", static_cast<double>(duration),
              ms / 1000.0);
  exposureS_ = ms / 1000.0;
  PrimaryCCD.setExposureDuration(exposureS_);
  exposureStartMs_ = vlink::NowMs();
  InExposure = true;

  astro::FrameInfo info;
  info.exposureMs = static_cast<int>(ms);
  info.imageIndex = kImageIndex;
  // Copied by value for the job, because a solve may finish and change solution_ while the
  // exposure waits or runs.
  const astro::Wcs *known = WcsForNextFrame();
  const bool withWcs = known != nullptr;
  astro::Wcs wcs = withWcs ? *known : astro::Wcs();
  // Copied for the same reason: a client may change the store meanwhile. A null text becomes an
  // empty path, which StoreProblem explains.
  const std::string store = storeT_[0].text != nullptr ? storeT_[0].text : "";
  const unsigned session = session_;

  device_->Post([this, session, ms, info, withWcs, wcs, store]() -> Worker::Done {
    // The exposure starts now, not when it was asked for: an earlier
    // request may have held the device until this moment.
    astro::FrameInfo started = info;
    started.dateObs = IsoNow();
    vlink::Outcome captured = link_.Capture(ms, kImageIndex);
    std::string fits, noImage;
    // A frame that cannot be read does not make the capture fail: fits stays empty and noImage
    // says why.
    if (captured) FrameAsFits(store, kImageIndex, started, withWcs ? &wcs : nullptr, &fits, &noImage);
    LinkState ls = ReadLinkState(link_);
    return [this, session, captured, fits, noImage, ls, withWcs] {
      // Comes first, since the state below may already belong to a newer connection.
      if (session != session_) return;
      InExposure = false;
      // A tick left pending could fire into the next exposure and start a second chain of timers.
      if (tickTimer_ >= 0) IERmTimer(tickTimer_);
      tickTimer_ = -1;
      if (ls.haveStatus) ShowStatus(ls.status);
      if (!captured) {
        // The reason goes with the property's Alert.
        INDI::PropertyNumber exposure = getNumber("CCD_EXPOSURE");
        exposure.setState(IPS_ALERT);
        exposure.apply("Exposure failed: %s", captured.message().c_str());
        return;
      }
      if (fits.empty()) {
        storeTP_.s = IPS_ALERT;
        IDSetText(&storeTP_, "%s", noImage.c_str());
        LOGF_WARN("The exposure is done, but there is no image: %s. The device holds the capture: PROCESS works.",
                  noImage.c_str());
        PrimaryCCD.setExposureComplete();
        return;
      }
      // Sent only when the state changes, so a run of good frames does not repeat it.
      if (storeTP_.s != IPS_OK) {
        storeTP_.s = IPS_OK;
        IDSetText(&storeTP_, nullptr);
      }
      UploadFrame(fits);
      PrimaryCCD.setExposureComplete();
      LOGF_INFO("Frame of %.3f s sent%s", exposureS_, withWcs ? ", with the WCS of the last solve" : "");
    };
  });
  tickTimer_ = IEAddTimer(kTickMs, &VantrelCcd::OnTick, this);
  return true;
}

void VantrelCcd::UploadFrame(const std::string &fits) {
  // INDI::CCD would rebuild the frame with libindi's own FITS code: the
  // project's file goes out as it is, in CCD1 (the chip's BLOB, by its
  // name), and into the upload directory, as UPLOAD_MODE says.
  const bool send = UploadS[0].s == ISS_ON || UploadS[2].s == ISS_ON;
  const bool save = UploadS[1].s == ISS_ON || UploadS[2].s == ISS_ON;
  if (save) {
    std::string saved, error;
    // A failed save is reported but does not keep the frame from being sent below.
    if (SaveFrame(fits, &saved, &error)) {
      IUSaveText(&FileNameT[0], saved.c_str());
      FileNameTP.s = IPS_OK;
      IDSetText(&FileNameTP, nullptr);
      LOGF_INFO("Frame saved to %s", saved.c_str());
    } else {
      FileNameTP.s = IPS_ALERT;
      IDSetText(&FileNameTP, "%s", error.c_str());
      LOGF_ERROR("The frame was not saved: %s", error.c_str());
    }
  }
  if (send) {
    // The BLOB borrows the caller's string for this call only, and the pointer goes back to null
    // afterwards so that it cannot outlive the string. The const_cast only suits the type of
    // INDI's field.
    frameB_.blob = const_cast<char *>(fits.data());
    frameB_.bloblen = static_cast<int>(fits.size());
    frameB_.size = static_cast<int>(fits.size());
    strncpy(frameB_.format, ".fits", MAXINDIBLOBFMT - 1);
    frameBP_.s = IPS_OK;
    IDSetBLOB(&frameBP_, nullptr);
    frameB_.blob = nullptr;
  }
}

bool VantrelCcd::SaveFrame(const std::string &fits, std::string *path, std::string *error) {
  const std::string dir = UploadSettingsT[UPLOAD_DIR].text != nullptr ? UploadSettingsT[UPLOAD_DIR].text : "";
  std::string prefix = UploadSettingsT[UPLOAD_PREFIX].text != nullptr ? UploadSettingsT[UPLOAD_PREFIX].text : "";
  if (dir.empty()) {
    *error = "no upload directory (UPLOAD_SETTINGS.UPLOAD_DIR)";
    return false;
  }
  // A slash would take the file out of the upload directory itself, so such a prefix gives way to
  // the default, as an empty one does.
  if (prefix.empty() || prefix.find('/') != std::string::npos) prefix = "IMAGE_XXX";
  // Replaced before XXX is looked for, because the time is longer than the seven characters it
  // replaces and would shift a position found earlier.
  const size_t iso = prefix.find("ISO8601");
  if (iso != std::string::npos) prefix.replace(iso, 7, IsoNow());
  // XXX becomes the first number whose file is not there yet.
  const size_t xxx = prefix.find("XXX");
  // Numbers have at least three digits: 7 gives 007, 1000 stays 1000. Without XXX the first pass
  // settles the matter, as there is only one name to try.
  for (unsigned n = 1; n < 100000; n++) {
    std::string name = prefix;
    if (xxx != std::string::npos) {
      char num[16];
      snprintf(num, sizeof num, "%03u", n);
      name.replace(xxx, 3, num);
    }
    const std::string candidate = dir + "/" + name + ".fits";
    FILE *f = fopen(candidate.c_str(), "wbx");  // never over an existing file
    if (f == nullptr) {
      // A taken name leads to the next number only when the prefix has XXX; otherwise it is an
      // error, like a missing directory or a lack of permission.
      if (errno == EEXIST && xxx != std::string::npos) continue;
      *error = candidate + ": " + strerror(errno);
      return false;
    }
    const bool ok = fwrite(fits.data(), 1, fits.size(), f) == fits.size();
    // fclose stands first so that the file is closed after a short write too; its result also
    // shows data that could not be flushed.
    if (fclose(f) != 0 || !ok) {
      *error = candidate + ": cannot be written";
      return false;
    }
    *path = candidate;
    return true;
  }
  *error = "no free file name in " + dir;
  return false;
}

void VantrelCcd::OnTick(void *self) { static_cast<VantrelCcd *>(self)->Tick(); }

void VantrelCcd::Tick() {
  // The timer that led here has fired and is spent; its id is forgotten so that nothing tries to
  // remove it later.
  tickTimer_ = -1;
  if (!InExposure) return;
  // For 0.5 s, 0.3 s are left after 200 ms. From 500 ms on, zero is shown until the result closure
  // ends the exposure, which includes the transfer and the FITS writing.
  double left = exposureS_ - static_cast<double>(vlink::NowMs() - exposureStartMs_) / 1000.0;
  PrimaryCCD.setExposureLeft(left > 0 ? left : 0);
  tickTimer_ = IEAddTimer(kTickMs, &VantrelCcd::OnTick, this);
}

bool VantrelCcd::UpdateCCDFrame(int x, int y, int w, int h) {
  // Refused before the base class sees it, so the chip's stored frame stays the full one.
  if (x != 0 || y != 0 || w != astro::kFrameW || h != astro::kFrameH) {
    LOG_ERROR("The device takes the full frame only (0, 0, 1280, 960)");
    return false;
  }
  return INDI::CCD::UpdateCCDFrame(x, y, w, h);
}

bool VantrelCcd::UpdateCCDBin(int hor, int ver) {
  if (hor != 1 || ver != 1) {
    LOG_ERROR("The device does not bin");
    return false;
  }
  return INDI::CCD::UpdateCCDBin(hor, ver);
}

// --- Processing, solving, line speed ----------------------------------------------

void VantrelCcd::StartProcess(bool qa) {
  Bytes data;
  if (qa) {
    // Seven bytes ask for the QA test, a single index byte for a plain run. The cast loses
    // nothing, because ISNewNumber accepts whole numbers of 0..255 only.
    for (int i = 0; i < 7; i++) data.push_back(static_cast<uint8_t>(qaN_[i].value));
  } else {
    data.push_back(kImageIndex);
  }
  IUResetSwitch(&processSP_);
  processS_[qa ? 1 : 0].s = ISS_ON;
  processSP_.s = IPS_BUSY;
  IDSetSwitch(&processSP_, "%s", qa ? "QA test of the last capture" : "Processing the last capture");
  const unsigned session = session_;
  device_->Post([this, session, data, qa]() -> Worker::Done {
    bool ran = false;
    Result<DeviceStatus> run = link_.Process(data, &ran);
    // Both start as failures and stay so when the run fails, since the plate and the focus are
    // then not asked for.
    Result<std::vector<Star>> stars(Status::BadArgument, "");
    Result<std::pair<unsigned, unsigned>> focus(Status::BadArgument, "");
    if (run) {
      // Fetched in the same job as the run, so no other device job can come between and replace
      // the plate.
      stars = link_.Plate();
      focus = link_.FocusResult();
    }
    LinkState ls = ReadLinkState(link_);
    return [this, session, run, ran, stars, focus, ls, qa] {
      if (session != session_) return;
      if (ls.haveStatus) ShowStatus(ls.status);
      IUResetSwitch(&processSP_);
      // A run that ended without a plate replaced the device's plate.
      if (run && focus) {
        focusN_[0].value = focus->first;
        focusN_[1].value = focus->second;
        focusNP_.s = IPS_OK;
        IDSetNumber(&focusNP_, nullptr);
      }
      if (!run || !stars) {
        // plate_ is dropped only when the run is known to have taken place; after a refusal it
        // still stands for the plate in the device.
        if (ran) {
          plate_.clear();
          plateN_[0].value = 0;
          plateNP_.s = IPS_ALERT;
          IDSetNumber(&plateNP_, nullptr);
        }
        processSP_.s = IPS_ALERT;
        IDSetSwitch(&processSP_, "%s", (!run ? run.message() : stars.message()).c_str());
        return;
      }
      plate_ = *stars;
      std::vector<astro::PlatePoint> points;
      for (const Star &s : plate_) points.push_back({static_cast<double>(s.x), static_cast<double>(s.y)});
      plateN_[0].value = static_cast<double>(plate_.size());
      plateNP_.s = IPS_OK;
      IDSetNumber(&plateNP_, nullptr);
      // The text is a member because starsB_ goes on pointing to it after this closure ends.
      // Pointer and sizes are set again each time, as the assignment may move the buffer.
      starsJson_ = astro::PlateJson(points) + "\n";
      starsB_.blob = &starsJson_[0];
      starsB_.bloblen = static_cast<int>(starsJson_.size());
      starsB_.size = static_cast<int>(starsJson_.size());
      strncpy(starsB_.format, ".json", MAXINDIBLOBFMT - 1);
      starsBP_.s = IPS_OK;
      IDSetBLOB(&starsBP_, nullptr);
      processSP_.s = IPS_OK;
      IDSetSwitch(&processSP_, "%s: %zu stars", qa ? "QA test" : "Processed", plate_.size());
    };
  });
}

void VantrelCcd::StartSolve() {
  IUResetSwitch(&solveSP_);
  if (plate_.empty()) {
    solveSP_.s = IPS_ALERT;
    IDSetSwitch(&solveSP_, "No plate to solve: expose, then PROCESS");
    return;
  }
  solveS_[0].s = ISS_ON;
  solveSP_.s = IPS_BUSY;
  IDSetSwitch(&solveSP_, "Solving a plate of %zu stars", plate_.size());
  if (plate_.size() < astro::kFewStars)
    LOGF_WARN("Only %zu plate stars: plates of fewer than about %zu stars often fail to solve", plate_.size(),
              astro::kFewStars);
  std::vector<astro::PlatePoint> points;
  // Copied for the solver, because a processing run can replace plate_ while the solve is under
  // way.
  for (const Star &s : plate_) points.push_back({static_cast<double>(s.x), static_cast<double>(s.y)});
  Solution at;
  // Noted when the solve is asked for, not when it ends, so WcsForNextFrame also notices a mount
  // that moved during the solve.
  at.mountKnown = MountPointing(&at.mountRa, &at.mountDec);
  const unsigned session = session_;
  solver_->Post([this, session, points, at]() -> Worker::Done {
    // The solve of `vantrel solve`: its request, options and run.
    astro::ToolRequest request;
    request.solve = true;
    astro::ToolReport rep = astro::RunTool(request, points, nullptr);
    return [this, session, rep, at] {
      if (session != session_) return;
      IUResetSwitch(&solveSP_);
      if (!rep.solved) {
        // A failed solve also drops an earlier solution, so frames carry no WCS until one
        // succeeds.
        solution_.known = false;
        solveSP_.s = IPS_ALERT;
        IDSetSwitch(&solveSP_, "%s", rep.error.c_str());
        return;
      }
      const astro::Pointing &p = rep.solution.pointing;
      solutionN_[0].value = p.ra;
      solutionN_[1].value = p.dec;
      solutionN_[2].value = p.roll;
      solutionN_[3].value = p.scale;
      solutionN_[4].value = p.mirrored ? 1 : 0;
      solutionN_[5].value = rep.solution.matched;
      solutionNP_.s = IPS_OK;
      IDSetNumber(&solutionNP_, nullptr);
      // `at` brings the mount's pointing from the time of the request, and the two lines below
      // complete it; together they replace the old solution as a whole.
      solution_ = at;
      solution_.known = true;
      solution_.wcs = rep.solution.wcs;
      solveSP_.s = IPS_OK;
      IDSetSwitch(&solveSP_, "Solved: RA %s Dec %s, roll %.2f, %.3f\"/px, %d stars matched",
                  astro::FormatRa(p.ra).c_str(), astro::FormatDec(p.dec).c_str(), p.roll, p.scale,
                  rep.solution.matched);
    };
  });
}

void VantrelCcd::StartTurbo(bool on) {
  speedSP_.s = IPS_BUSY;
  IDSetSwitch(&speedSP_, nullptr);
  const unsigned session = session_;
  device_->Post([this, session, on]() -> Worker::Done {
    vlink::Outcome o = link_.Turbo(on);
    LinkState ls = ReadLinkState(link_);
    return [this, session, o, ls] {
      if (session != session_) return;
      if (ls.haveStatus) ShowStatus(ls.status);
      IUResetSwitch(&speedSP_);
      // Both speed switches follow the rate the port ended at, not the one asked for, so they
      // agree with the port after a failure too.
      speedS_[ls.baud == AUX_BAUD_TURBO ? 1 : 0].s = ISS_ON;
      serial_->ShowBaud(ls.baud);
      speedSP_.s = o ? IPS_OK : IPS_ALERT;
      IDSetSwitch(&speedSP_, "%s",
                  o ? ("Line speed " + std::to_string(ls.baud) + " bit/s").c_str() : o.message().c_str());
    };
  });
}

// --- Clients' requests ------------------------------------------------------------

bool VantrelCcd::ISNewText(const char *dev, const char *name, char *texts[], char *names[], int n) {
  if (dev != nullptr && strcmp(dev, getDeviceName()) == 0 && strcmp(name, storeTP_.name) == 0) {
    IUUpdateText(&storeTP_, texts, names, n);
    // The path is kept even when it cannot serve; the alert gives the reason.
    const std::string problem = StoreProblem(storeT_[0].text);
    storeTP_.s = problem.empty() ? IPS_OK : IPS_ALERT;
    if (problem.empty())
      IDSetText(&storeTP_, nullptr);
    else
      IDSetText(&storeTP_, "%s", problem.c_str());
    return true;
  }
  return INDI::CCD::ISNewText(dev, name, texts, names, n);
}

bool VantrelCcd::ISNewNumber(const char *dev, const char *name, double values[], char *names[], int n) {
  if (dev != nullptr && strcmp(dev, getDeviceName()) == 0) {
    if (strcmp(name, qaNP_.name) == 0) {
      // All values are checked before the first is stored, so one bad value leaves the whole set
      // as it was. Written as a negation, the test also refuses NaN; 12.5 fails on the floor
      // comparison.
      for (int i = 0; i < n; i++) {
        const double v = values[i];
        if (!(v >= 0 && v <= 255 && v == std::floor(v))) {
          qaNP_.s = IPS_ALERT;
          IDSetNumber(&qaNP_, "QA_PARAMS.%s takes a whole number of 0..255, not %g", names[i], v);
          return false;
        }
      }
      if (IUUpdateNumber(&qaNP_, values, names, n) != 0) return false;
      qaNP_.s = IPS_OK;
      IDSetNumber(&qaNP_, nullptr);
      return true;
    }
    if (strcmp(name, pixelNP_.name) == 0) {
      if (IUUpdateNumber(&pixelNP_, values, names, n) != 0) return false;
      // The chip's parameters hold their own copy of the size, so a new value has to be passed on.
      SetPixelParams();
      pixelNP_.s = IPS_OK;
      IDSetNumber(&pixelNP_, nullptr);
      return true;
    }
  }
  return INDI::CCD::ISNewNumber(dev, name, values, names, n);
}

void VantrelCcd::RejectNumber(const std::string &property, const std::string &element, const std::string &text) {
  INDI::PropertyNumber p = getNumber(property.c_str());
  if (!p.isValid()) return;
  // An exposure under way keeps its state: it still ends as it ends.
  if (property == "CCD_EXPOSURE" && InExposure) {
    LOGF_ERROR("CCD_EXPOSURE.%s takes a number of seconds, not '%s'", element.c_str(), text.c_str());
    return;
  }
  p.setState(IPS_ALERT);
  p.apply("%s.%s takes a number, not '%s'", property.c_str(), element.c_str(), text.c_str());
}

bool VantrelCcd::ISNewSwitch(const char *dev, const char *name, ISState *states, char *names[], int n) {
  if (dev != nullptr && strcmp(dev, getDeviceName()) == 0) {
    const bool process = strcmp(name, processSP_.name) == 0, solve = strcmp(name, solveSP_.name) == 0,
               speed = strcmp(name, speedSP_.name) == 0;
    if (process || solve || speed) {
      // Ends up as the last switch sent as on. It stays null when the request only turns switches
      // off, which is accepted without starting anything.
      const char *on = nullptr;
      for (int i = 0; i < n; i++)
        if (states[i] == ISS_ON) on = names[i];
      ISwitchVectorProperty *sp = process ? &processSP_ : solve ? &solveSP_ : &speedSP_;
      if (!isConnected()) {
        sp->s = IPS_ALERT;
        IDSetSwitch(sp, "Not connected");
        return false;
      }
      if (on == nullptr) return true;
      // Each property guards only itself: a speed change asked for during a processing run is not
      // refused but waits behind it on the device worker.
      if (sp->s == IPS_BUSY) {
        IDSetSwitch(sp, "Still busy with the last request");
        return false;
      }
      if (process) StartProcess(strcmp(on, "QA") == 0);
      if (solve) StartSolve();
      if (speed) StartTurbo(strcmp(on, "TURBO") == 0);
      return true;
    }
  }
  return INDI::CCD::ISNewSwitch(dev, name, states, names, n);
}

bool VantrelCcd::saveConfigItems(FILE *fp) {
  INDI::CCD::saveConfigItems(fp);
  // These three are the ones read back: IMAGE_STORE and PIXEL_SIZE in ISGetProperties, QA_PARAMS
  // in DefineOwn.
  IUSaveConfigText(fp, &storeTP_);
  IUSaveConfigNumber(fp, &pixelNP_);
  IUSaveConfigNumber(fp, &qaNP_);
  return true;
}

}  // namespace vindi
