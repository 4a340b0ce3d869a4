// package.cpp - the application information record, kept in read-only data.
// Its version is that of project() in the top-level CMakeLists.txt.
#include "package.h"

#include "vantrel_version.h"

const AppInfo AppInfoSt = {
    0xAA55AA55u,
    0x99999999u,
    VANTREL_VERSION_BUILD,
    VANTREL_VERSION_MINOR,
    VANTREL_VERSION_MAJOR,
    {0x22, 0x02, 0x00, 0x01, 0x01, 0x00, 0x01, 0x01},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
    0x00,
};
