// vantrel_ccd.h - the accessory as one INDI camera, "Vantrel": the standard
// CCD properties (the frame as FITS in CCD1), the star plate, the focus
// figures, the device's status and identity, and a pointing once the plate
// is solved on the host.
//
// Every request to the device, and every solve, runs off the event loop on
// a worker thread (worker.h); the property shows Busy meanwhile and the
// exposure is counted down. The results come back to the event loop, which
// alone touches the properties.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <libindi/connectionplugins/connectionserial.h>
#include <libindi/indiccd.h>

#include "astro.h"
#include "requester.h"
#include "worker.h"

namespace vindi {

class VantrelCcd;

// The standard serial connection (DEVICE_PORT, DEVICE_BAUD_RATE), offering
// the device's two line speeds, and opening the port as the requester tool
// does: for this process alone, so that a tool started meanwhile says busy.
class VantrelSerial : public Connection::Serial {
 public:
  VantrelSerial(VantrelCcd *ccd);
  bool Connect() override;
  bool Disconnect() override;
  uint32_t baud() override;
  // Shows `rate` as the selected speed (after a speed change).
  void ShowBaud(unsigned rate);

 protected:
  bool Connect(const char *port, uint32_t baud) override;

 private:
  VantrelCcd *ccd_;
  ISwitch speeds_[2];
};

class VantrelCcd : public INDI::CCD {
 public:
  VantrelCcd();
  ~VantrelCcd() override;

  const char *getDefaultName() override { return "Vantrel"; }
  bool initProperties() override;
  bool updateProperties() override;
  void ISGetProperties(const char *dev) override;
  bool ISNewNumber(const char *dev, const char *name, double values[], char *names[], int n) override;
  bool ISNewSwitch(const char *dev, const char *name, ISState *states, char *names[], int n) override;
  bool ISNewText(const char *dev, const char *name, char *texts[], char *names[], int n) override;

  // A client sent `text`, which is not a number, for property.element: the
  // property goes to Alert with a message (libindi dropped the value).
  void RejectNumber(const std::string &property, const std::string &element, const std::string &text);

  // The connection's halves (VantrelSerial).
  vlink::Outcome OpenPort(const std::string &path, unsigned baud);
  bool Handshake();
  void ClosePort();

 protected:
  bool Disconnect() override;
  bool StartExposure(float duration) override;
  bool UpdateCCDFrame(int x, int y, int w, int h) override;
  bool UpdateCCDBin(int hor, int ver) override;
  bool saveConfigItems(FILE *fp) override;

 private:
  struct Solution {
    bool known = false;
    astro::Wcs wcs;
    double mountRa = 0, mountDec = 0;  // the mount's pointing at the solve, when it was known
    bool mountKnown = false;
  };

  void DefineOwn();
  void DeleteOwn();
  // CCD_INFO: the frame, 16 bits, the pixel size of PIXEL_SIZE.
  void SetPixelParams();
  void ShowStatus(const DeviceStatus &st);
  void StartProcess(bool qa);
  void StartSolve();
  void StartTurbo(bool on);
  void Tick();
  // Hands a finished frame to the clients and/or the upload directory.
  void UploadFrame(const std::string &fits);
  bool SaveFrame(const std::string &fits, std::string *path, std::string *error);
  static void OnTick(void *self);
  // The WCS to put into the next frame, when a solve is known for the
  // pointing the mount reports now.
  const astro::Wcs *WcsForNextFrame();
  bool MountPointing(double *ra, double *dec) const;

  Requester link_;  // used by the device worker's jobs only
  VantrelSerial *serial_ = nullptr;
  std::unique_ptr<Worker> device_;  // requests to the device, in order
  std::unique_ptr<Worker> solver_;  // plate solves (they do not use the port)
  unsigned session_ = 0;
  bool configLoaded_ = false;  // results of an earlier connection are dropped

  // Exposure in progress.
  double exposureS_ = 0;
  long long exposureStartMs_ = 0;
  int tickTimer_ = -1;

  std::vector<Star> plate_;  // of the last processing run
  Solution solution_;
  Identity identity_;

  IBLOB frameB_;
  IBLOBVectorProperty frameBP_;
  IText storeT_[1]{};
  ITextVectorProperty storeTP_;
  INumber pixelN_[1];
  INumberVectorProperty pixelNP_;
  ISwitch processS_[2];
  ISwitchVectorProperty processSP_;
  INumber qaN_[7];
  INumberVectorProperty qaNP_;
  INumber plateN_[1];
  INumberVectorProperty plateNP_;
  IBLOB starsB_;
  IBLOBVectorProperty starsBP_;
  INumber focusN_[2];
  INumberVectorProperty focusNP_;
  ILight statusL_[5];
  ILightVectorProperty statusLP_;
  IText infoT_[2]{};
  ITextVectorProperty infoTP_;
  ISwitch speedS_[2];
  ISwitchVectorProperty speedSP_;
  ISwitch solveS_[1];
  ISwitchVectorProperty solveSP_;
  INumber solutionN_[6];
  INumberVectorProperty solutionNP_;
  std::string starsJson_;  // the BLOB's bytes
};

}  // namespace vindi
