// main.cpp - the driver's entry points, called by libindidriver's main loop
// on behalf of indiserver.
#include <memory>

#include <libindi/indidevapi.h>
#include <libindi/lilxml.h>

#include "vantrel_ccd.h"

namespace {
std::unique_ptr<vindi::VantrelCcd> gCcd(new vindi::VantrelCcd());
}

void ISGetProperties(const char *dev) { gCcd->ISGetProperties(dev); }

void ISNewSwitch(const char *dev, const char *name, ISState *states, char *names[], int n) {
  gCcd->ISNewSwitch(dev, name, states, names, n);
}

void ISNewText(const char *dev, const char *name, char *texts[], char *names[], int n) {
  gCcd->ISNewText(dev, name, texts, names, n);
}

void ISNewNumber(const char *dev, const char *name, double values[], char *names[], int n) {
  gCcd->ISNewNumber(dev, name, values, names, n);
}

void ISNewBLOB(const char *dev, const char *name, int sizes[], int blobsizes[], char *blobs[], char *formats[],
               char *names[], int n) {
  gCcd->ISNewBLOB(dev, name, sizes, blobsizes, blobs, formats, names, n);
}

void ISSnoopDevice(XMLEle *root) { gCcd->ISSnoopDevice(root); }
