// bsp.h - board support: GPIO lines, the bus's serial port, USB modes, the
// runtime root, shell commands and the debug dump.
#pragma once

#include <cstdint>
#include <string>

#include "Bsp/board_ops.h"

// GPIO result codes (0 is success).
enum {
  BSP_GPIO_OK = 0,
  BSP_GPIO_ERR_EXPORT = 1,     // export unusable or line directory missing
  BSP_GPIO_ERR_DIRSET_IO = 3,  // direction file cannot be opened
  BSP_GPIO_ERR_DIRSET_RANGE = 4,
  BSP_GPIO_ERR_VALSET_IO = 7,
  BSP_GPIO_ERR_VALSET_RANGE = 8,
  BSP_GPIO_ERR_VALGET_IO = 9,
  BSP_GPIO_ERR_VALGET_FMT = 10,
};

constexpr int BSP_GPIO_BUSY = 7;     // input: sending waits until it reads non-zero
constexpr int BSP_GPIO_TXEN_A = 12;  // outputs: low while the device transmits
constexpr int BSP_GPIO_TXEN_B = 13;
constexpr unsigned BSP_AUX_PORT = 2;

// How a port that this layer opened by name is doing. It failed (an
// error, a hang-up): it is closed and opened again every retry period until
// that works. A reopened port is on trial until it carries a byte, or has
// stayed sound for the trial period: failing again meanwhile is the same
// outage. So an outage prints one line when it starts and one when the port
// works again, however long it lasts and however often the port comes back
// only to fail.
enum class BspUartState { kOk, kLost, kTrial };

// One serial port instance: everything this layer keeps of the bus's
// port, so that a fresh port is one assignment of BspUartPort{}.
struct BspUartPort {
  int32_t fd = -1;  // the descriptor in use; -1: none
  // The descriptor as this layer opened it by name (port, rate), so that it
  // can open it again when it fails: one handed in from elsewhere (-1 here)
  // is never reopened.
  int32_t ownFd = -1;
  unsigned port = BSP_AUX_PORT;
  uint32_t rate = 0;
  BspUartState state = BspUartState::kOk;
  long long retryAtMs = 0;
  long long trialEndMs = 0;
};

// The bus's serial port; BspUartFdSL is its descriptor (BspUartSt.fd).
extern BspUartPort BspUartSt;
extern int32_t &BspUartFdSL;

int Bsp_Init();
int Bsp_UartInit(unsigned port, uint32_t rate);
// Makes `fd` the bus's port without opening or setting anything up: a held
// descriptor other than `fd` is closed first; -1 leaves no port. For tests,
// fuzz targets and board stand-ins that hand the device one end of a pipe.
void Bsp_UartAttach(int fd);
// Closes the port's descriptor, when one is held, and starts the port afresh
// (no descriptor, no outage, the default port), as at program start.
void Bsp_UartReset();
// The port's reads and writes go through the uartRead and uartWrite entries
// of the board's table (the serial layer's own where null).
int Bsp_UartRead(uint8_t *buf, int len);
int Bsp_UartWrite(const uint8_t *data, int len);
// The GPIO files (export, direction, value, and the check that an exported
// line's directory exists) are reached through the file entries of the
// board's table; every call opens and closes its file.
int Bsp_GpioConfigure(int line, unsigned direction, unsigned value);
// BSP_GPIO_OK with *value 0 or 1; BSP_GPIO_ERR_VALGET_IO (value untouched)
// or BSP_GPIO_ERR_VALGET_FMT (*value -1) otherwise.
int Bsp_GpioValueGet(int line, int *value);
int Bsp_GpioValueSet(int line, unsigned value);
// Hex dump of memory, one line per started 16 bytes. Part of the board
// layer's interface for debugging; the running program does not call it.
void Bsp_DbgOutLine(const uint8_t *data, int len);
void Bsp_DbgOutCnt(const uint8_t *data, int len);

// USB modes.
int Bsp_UsbConnect(int on);
void Bsp_UsbLivePreview(int32_t exposure, int on);

// House cleaning: hand the image store to the host, empty it, take it back.
void Bsp_HouseClean();

// --- Runtime root -----------------------------------------------------------
// On the board every path is the system's own. Off the board the environment
// variable VANTREL_ROOT (when set and not empty) names a directory that stands
// in for "/", and every absolute path the program opens, checks or hands to
// the shell lies under it. This is the only place that mapping is made.

// The root in force ("" on the board). Read from the environment once.
const std::string &Bsp_Root();
// Re-reads VANTREL_ROOT; for tests that change it.
void Bsp_RootReload();
// sysPath ("/mnt/loop/image_0006.bin") as a path to open.
std::string Bsp_Path(const std::string &sysPath);
// A word single-quoted for the shell ('it'\''s'), so that nothing in it is
// expanded or split.
std::string Bsp_ShellQuote(const std::string &word);
// sysPath for a shell command line: the root single-quoted, then sysPath as
// it stands, so that a wildcard in sysPath still expands.
std::string Bsp_ShellPath(const std::string &sysPath);

// Runs a command line through the shell (the run entry of the board's table)
// and waits for it. Standard output is flushed first so the console keeps the
// order of events around the child's own output. Returns the shell's status.
int Bsp_System(const std::string &cmd);
// Sleeps for the given number of microseconds (the board's table's sleep).
void Bsp_Sleep(unsigned usec);

// Result of Bsp_SystemTimed when the command was still running at its bound.
constexpr int BSP_SYSTEM_TIMEDOUT = BOARD_ERR_TIMEDOUT;

// Runs a command line through /bin/sh like Bsp_System, in a process group of
// its own, and waits at most timeoutMs for it. A command still running then
// is ended by its group's id (SIGTERM, then SIGKILL a second later), never by
// a name other programs could share, and reaped. Returns the shell's status,
// BOARD_ERR_IO when it could not be started, BSP_SYSTEM_TIMEDOUT when it was
// ended.
int Bsp_SystemTimed(const std::string &cmd, unsigned timeoutMs);

// How long a capture program may run beyond its exposure before it counts as
// hung: 30 s. The environment variable VANTREL_CAPTURE_GRACE_MS (read once)
// can only shorten it; the simulated board's tests use that.
unsigned Bsp_CaptureGraceMs();

// Outcome of one single-frame capture: 0 or a negative result of the board
// layer (Bsp/board_ops.h).
constexpr int BSP_CAPTURE_OK = BOARD_OK;
constexpr int BSP_CAPTURE_TIMEDOUT = BOARD_ERR_TIMEDOUT;  // still running at exposure + grace; ended
constexpr int BSP_CAPTURE_NOFRAME = BOARD_ERR_NOFRAME;    // no frame file, or still the one from before
constexpr int BSP_CAPTURE_SHORT = BOARD_ERR_SHORTFRAME;   // a new file, but shorter than one frame

// Runs the capture command `cmd` (a whole command line) for one frame of
// exposureMs and judges what it left at frameSysPath: the capture is done
// only when the program ended within the bound and the file there is not the
// one that was there before and holds at least frameBytes. Anything else is
// reported with one "ERR: capture failed" line. The capture program's exit
// status is not trusted either way: only the frame file counts.
int Bsp_Capture(const std::string &cmd, const std::string &frameSysPath, unsigned frameBytes, unsigned exposureMs);
