// main.cpp - start-up in a fixed order, then the main loop for ever.
#include <malloc.h>
#include <sys/statvfs.h>
#include <cstdint>
#include <cstdio>

#include "Bsp/bsp.h"
#include "ais.h"
#include "aux1.h"
#include "console.h"
#include "eeprom.h"
#include "time.h"

// Reports the free space of the file system holding `path`: "%.2f Mb", no
// line end. Nothing is printed when the query fails or nothing is free.
void g_get_free_space(const char *path) {
  struct statvfs st;
  if (statvfs(path, &st) != 0) return;
  uint64_t freeBytes = static_cast<uint64_t>(st.f_bfree) * static_cast<uint64_t>(st.f_bsize);
  if (freeBytes == 0) return;
  CONSOLE_PRINTF("%.2f Mb", static_cast<double>(freeBytes) / 1048576.0);
}

int main() {
  // The console may be a file or a pipe: keep it line-buffered so every line
  // reaches it promptly; shell commands flush it before they start.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // The frame buffers of a processing run (2.4 MB each) must go back to the
  // system when the run ends. A fixed mapping threshold keeps the C library
  // from raising it after the first free (as it does on 64-bit hosts), which
  // would leave a frame's worth in the heap between runs.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  CONSOLE_PRINTF("VantrelAccy App: '%s %s'\n", __DATE__, __TIME__);
  Bsp_System("id");
  // The image store is what fills up on this device.
  g_get_free_space(Bsp_Path("/mnt/loop").c_str());
  Bsp_Init();
  Aux_Init();
  Ais_Init();
  Time_Init();
  Eeprom_Init();
  for (;;) {
    Aux_Mon();
    Bsp_Sleep(10000);
  }
}
