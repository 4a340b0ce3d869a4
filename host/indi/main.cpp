// main.cpp - the driver's entry points, called by libindidriver's main loop
// on behalf of indiserver, and a tap on the messages indiserver sends.
//
// libindi's dispatcher drops a number it cannot read ("abc") with no more
// than a message, leaving the property's state as it was. A client must see
// that its request failed, so the driver's standard input passes through a
// tap first: a thread reads it, hands every byte on unchanged to the
// library's main loop (through a pipe in place of standard input), and
// notes each number vector for this device holding a value that is not a
// number; the event loop then turns that property to Alert with a message.
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <libindi/indicom.h>
#include <libindi/indidevapi.h>
#include <libindi/lilxml.h>

#include "vantrel_ccd.h"

namespace {

std::unique_ptr<vindi::VantrelCcd> gCcd(new vindi::VantrelCcd());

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

class InputTap {
 public:
  InputTap() {
    int in[2], note[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(note, O_CLOEXEC | O_NONBLOCK) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    source_ = fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (source_ < 0 || dup2(in[0], 0) < 0) return;  // without a tap the library reads standard input itself
    close(in[0]);
    sink_ = in[1];
    noteRead_ = note[0];
    noteWrite_ = note[1];
    IEAddCallback(noteRead_, &InputTap::OnNote, this);
    std::thread([this] { Pump(); }).detach();
  }

 private:
  struct Bad {
    std::string property, element, text;
  };

  // Copies standard input to the library, looking at every element on the way.
  void Pump() {
    LilXML *parser = newLilXML();
    char buf[16384];
    for (;;) {
      const ssize_t n = read(source_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = write(sink_, buf + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        off += w;
      }
      for (ssize_t i = 0; i < n; i++) {
        char err[MAXRBUF] = "";
        XMLEle *root = readXMLEle(parser, buf[i], err);
        if (root == nullptr) continue;
        Bad bad;
        if (BadNumber(root, &bad.property, &bad.element, &bad.text)) {
          {
            std::lock_guard<std::mutex> lock(mu_);
            bad_.push_back(bad);
          }
          const char b = 1;
          ssize_t ignored = write(noteWrite_, &b, 1);
          (void)ignored;
        }
        delXMLEle(root);
      }
    }
    delLilXML(parser);
    close(sink_);  // the library sees the end of its input, as it would have
  }

  static void OnNote(int fd, void *self) {
    auto *tap = static_cast<InputTap *>(self);
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {}
    std::deque<Bad> ready;
    {
      std::lock_guard<std::mutex> lock(tap->mu_);
      ready.swap(tap->bad_);
    }
    for (const Bad &b : ready) gCcd->RejectNumber(b.property, b.element, b.text);
  }

  int source_ = -1, sink_ = -1, noteRead_ = -1, noteWrite_ = -1;
  std::mutex mu_;
  std::deque<Bad> bad_;
};

// Never destroyed: its thread may still read standard input while the
// process ends.
InputTap *const gTap = new InputTap();

}  // namespace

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
