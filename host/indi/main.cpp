// main.cpp - the driver's process: the messages indiserver sends on standard
// input go to libindi's dispatcher, which calls the entry points below.
//
// The dispatcher drops a number it cannot read ("abc") with no more than a
// message, leaving the property's state as it was. A client must see that
// its request failed, so every number vector is looked at first and a bad
// value turns the property to Alert, with a message, after the dispatch.
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <libindi/indicom.h>
#include <libindi/indidevapi.h>
#include <libindi/indidriver.h>
#include <libindi/eventloop.h>
#include <libindi/lilxml.h>

#include "vantrel_ccd.h"

namespace {

std::unique_ptr<vindi::VantrelCcd> gCcd(new vindi::VantrelCcd());
LilXML *gParser = nullptr;

// The first element of a newNumberVector whose value is not a number.
bool BadNumber(XMLEle *root, std::string *property, std::string *element, std::string *text) {
  if (strcmp(tagXMLEle(root), "newNumberVector") != 0) return false;
  const char *dev = findXMLAttValu(root, "device");
  if (dev[0] != '\0' && strcmp(dev, gCcd->getDeviceName()) != 0) return false;
  for (XMLEle *ep = nextXMLEle(root, 1); ep != nullptr; ep = nextXMLEle(root, 0)) {
    if (strcmp(tagXMLEle(ep), "oneNumber") != 0) continue;
    double v = 0;
    if (f_scansexa(pcdataXMLEle(ep), &v) < 0) {
      *property = findXMLAttValu(root, "name");
      *element = findXMLAttValu(ep, "name");
      *text = pcdataXMLEle(ep);
      return true;
    }
  }
  return false;
}

void OnInput(int fd, void *) {
  char buf[8192];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n == 0) exit(0);  // indiserver went away
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return;
    fprintf(stderr, "%s: standard input: %s\n", me, strerror(errno));
    exit(1);
  }
  for (ssize_t i = 0; i < n; i++) {
    char err[MAXRBUF] = "";
    XMLEle *root = readXMLEle(gParser, buf[i], err);
    if (root == nullptr) {
      if (err[0] != '\0') fprintf(stderr, "%s: XML error: %s\n", me, err);
      continue;
    }
    std::string property, element, text;
    const bool bad = BadNumber(root, &property, &element, &text);
    char msg[MAXRBUF] = "";
    if (dispatch(root, msg) < 0) fprintf(stderr, "%s: dispatch error: %s\n", me, msg);
    delXMLEle(root);
    if (bad) gCcd->RejectNumber(property, element, text);
  }
}

}  // namespace

int main(int, char *argv[]) {
  me = argv[0];
  setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  gParser = newLilXML();
  IEAddCallback(0, OnInput, nullptr);
  eventLoop();
  return 1;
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
