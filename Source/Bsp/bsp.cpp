// bsp.cpp - board support: GPIO lines, the bus's serial port, USB modes, the
// runtime root, shell commands and the debug dump.
#include "Bsp/bsp.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "Bsp/uart.h"

int32_t BspUartFdSL = -1;

// --- Runtime root -----------------------------------------------------------

namespace {
// The root named by the environment, without a trailing slash (which would
// double the separator in front of every path); "/" is no root at all.
std::string RootFromEnvironment() {
  const char *env = std::getenv("VANTREL_ROOT");
  std::string root = (env != nullptr) ? env : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

std::string &RootStorage() {
  static std::string root = RootFromEnvironment();
  return root;
}

}  // namespace

std::string Bsp_ShellQuote(const std::string &word) {
  std::string q = "'";
  for (char c : word) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

const std::string &Bsp_Root() { return RootStorage(); }

void Bsp_RootReload() { RootStorage() = RootFromEnvironment(); }

std::string Bsp_Path(const std::string &sysPath) {
  const std::string &root = Bsp_Root();
  if (root.empty() || sysPath.empty() || sysPath[0] != '/') return sysPath;
  return root + sysPath;
}

std::string Bsp_ShellPath(const std::string &sysPath) {
  const std::string &root = Bsp_Root();
  if (root.empty() || sysPath.empty() || sysPath[0] != '/') return sysPath;
  return Bsp_ShellQuote(root) + sysPath;
}

namespace {
BspSystemFn BspSystemPF = std::system;
}  // namespace

void Bsp_SetSystem(BspSystemFn run) { BspSystemPF = (run != nullptr) ? run : std::system; }

int Bsp_System(const std::string &cmd) {
  // The child writes to the same standard output: everything printed so far
  // must be out before it starts, or the console loses the order of events.
  fflush(stdout);
  int rc = BspSystemPF(cmd.c_str());
  fflush(stdout);
  return rc;
}

void Bsp_Sleep(unsigned usec) { usleep(usec); }

// --- GPIO lines ---------------------------------------------------------------

namespace {
BspOpenFn BspOpenPF = std::fopen;

std::string GpioPath(int line, const char *leaf) {
  char name[256];
  if (leaf != nullptr)
    snprintf(name, sizeof name, "/sys/class/gpio/gpio%d/%s", line, leaf);
  else
    snprintf(name, sizeof name, "/sys/class/gpio/gpio%d", line);
  return Bsp_Path(name);
}

int GpioReturned(int rc) {
  printf("   >  returned %d\n", rc);
  return rc;
}
}  // namespace

void Bsp_SetFileOpen(BspOpenFn open) { BspOpenPF = (open != nullptr) ? open : std::fopen; }

int Bsp_GpioValueSet(int line, unsigned value) {
  if (value > 1) return GpioReturned(BSP_GPIO_ERR_VALSET_RANGE);
  FILE *f = BspOpenPF(GpioPath(line, "value").c_str(), "a");
  if (f == nullptr) return GpioReturned(BSP_GPIO_ERR_VALSET_IO);
  fputs(value == 1 ? "1" : "0", f);
  fclose(f);
  return BSP_GPIO_OK;
}

int Bsp_GpioValueGet(int line, int *value) {
  FILE *f = BspOpenPF(GpioPath(line, "value").c_str(), "r");
  if (f == nullptr) return GpioReturned(BSP_GPIO_ERR_VALGET_IO);
  char word[16] = {0};
  int n = fscanf(f, "%15s", word);
  fclose(f);
  if (n == 1 && word[0] == '0') {
    *value = 0;
    return BSP_GPIO_OK;
  }
  if (n == 1 && word[0] == '1') {
    *value = 1;
    return BSP_GPIO_OK;
  }
  *value = -1;
  return BSP_GPIO_ERR_VALGET_FMT;
}

int Bsp_GpioConfigure(int line, unsigned direction, unsigned value) {
  int rc = BSP_GPIO_OK;
  bool exported = false;
  FILE *f = BspOpenPF(Bsp_Path("/sys/class/gpio/export").c_str(), "a");
  if (f != nullptr) {
    fprintf(f, "%d", line);
    fclose(f);
    struct stat st;
    exported = stat(GpioPath(line, nullptr).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  if (!exported) {
    rc = GpioReturned(BSP_GPIO_ERR_EXPORT);
  } else if (direction > 1) {
    puts("ERR: ERR_GPIO_DIRSET_RANGE");
    rc = GpioReturned(BSP_GPIO_ERR_DIRSET_RANGE);
  } else {
    FILE *d = BspOpenPF(GpioPath(line, "direction").c_str(), "a");
    if (d == nullptr) {
      puts("ERR: ERR_GPIO_DIRSET_IO");
      rc = GpioReturned(BSP_GPIO_ERR_DIRSET_IO);
    } else {
      fputs(direction == 1 ? "out" : "in", d);
      fclose(d);
      if (direction == 1) rc = Bsp_GpioValueSet(line, value);
    }
  }
  // Kept on purpose: a failure's "returned" line is printed a second time here.
  if (rc != BSP_GPIO_OK) GpioReturned(rc);
  return rc;
}

int Bsp_Init() {
  puts(">Bsp_Init");
  Bsp_GpioConfigure(BSP_GPIO_TXEN_A, 1, 1);
  Bsp_GpioConfigure(BSP_GPIO_BUSY, 0, 0);
  return Bsp_GpioConfigure(BSP_GPIO_TXEN_B, 1, 1);
}

// --- Serial port of the bus -------------------------------------------------

int Bsp_UartInit(unsigned port, uint32_t rate) {
  printf(">Bsp_UartInit: ");
  Bsp_GpioValueSet(BSP_GPIO_TXEN_B, 1);
  if (BspUartFdSL >= 0) {
    // A held descriptor is closed before the port is opened again, 0 included,
    // so a speed change never leaves a second descriptor of the port open.
    close(BspUartFdSL);
    BspUartFdSL = -1;
  }
  BspUartFdSL = initSerial(port, rate);
  if (BspUartFdSL < 0) {
    fflush(stdout);
    return 0;
  }
  puts("Success");
  return 1;
}

void Bsp_UartAttach(int fd) {
  if (BspUartFdSL >= 0 && BspUartFdSL != fd) close(BspUartFdSL);
  BspUartFdSL = fd;
}

int Bsp_UartRead(uint8_t *buf, int len) { return serialReadAvailable(BspUartFdSL, buf, len); }

int Bsp_UartWrite(const uint8_t *data, int len) {
  return serialWrite(BspUartFdSL, data, len, SERIAL_NO_TIMEOUT);
}

// --- Debug dump -----------------------------------------------------------------

void Bsp_DbgOutLine(const uint8_t *data, int len) {
  printf("%08" PRIXPTR ": ", static_cast<uintptr_t>(reinterpret_cast<uintptr_t>(data) & 0xFFFFFFFFu));
  int n = len < 16 ? len : 16;
  for (int i = 0; i < n; i++) printf("%02X ", data[i]);
  printf("\n");
}

void Bsp_DbgOutCnt(const uint8_t *data, int len) {
  Bsp_DbgOutLine(data, len);
  while (len > 16) {
    len -= 16;
    data += 16;
    Bsp_DbgOutLine(data, len);
  }
}

// --- USB modes and house cleaning ---------------------------------------------

int Bsp_UsbConnect(int on) {
  return Bsp_System(Bsp_ShellPath(on != 0 ? "/etc/init.d/mount_to_host.sh"
                                          : "/etc/init.d/mount_to_local.sh"));
}

void Bsp_UsbLivePreview(int32_t exposure, int on) {
  if (on != 0) {
    Bsp_System(Bsp_ShellPath("/home/root/setup_net.sh"));
    Bsp_Sleep(10000);
    char tail[64];
    snprintf(tail, sizeof tail, " -c 9999 -p 1 -e %d &\n", static_cast<int>(exposure));
    Bsp_System(Bsp_ShellPath("/home/root/morlith") + tail);
  } else {
    Bsp_System("killall morlith");
    Bsp_Sleep(10000);
    Bsp_System("rmmod g_ether");
    Bsp_Sleep(10000);
  }
}

void Bsp_HouseClean() {
  Bsp_System(Bsp_ShellPath("/etc/init.d/mount_to_host.sh"));
  puts("Cleaning house...");
  Bsp_System("rm " + Bsp_ShellPath("/mnt/loop/*"));
  Bsp_System(Bsp_ShellPath("/etc/init.d/mount_to_local.sh"));
  puts("Done...");
}
