# Cross build for the board: 32-bit ARM, EABI with software floating point
# (Debian's armel toolchain). Every floating-point operation becomes a call
# into the compiler's soft-float routines, as on the device itself.
#
#   cmake --preset arm          (or -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake)
#
# Programs built here run on this machine only through qemu-arm; CTest and
# the test discovery use it as the cross-compiling emulator. The board's
# program vantrel-accy is linked statically (VANTREL_STATIC_PROGRAM, in the
# top-level CMakeLists.txt) and runs under qemu-arm without a prefix; the
# other binaries (the tests, stx-extract) are linked dynamically against the
# armel sysroot, which qemu-arm is told with -L.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(VANTREL_ARM_TRIPLE arm-linux-gnueabi)
set(VANTREL_ARM_SYSROOT /usr/${VANTREL_ARM_TRIPLE} CACHE PATH "Target libraries for qemu-arm -L")

set(CMAKE_C_COMPILER ${VANTREL_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VANTREL_ARM_TRIPLE}-g++)

# ARMv5TE, ARM state, no floating-point unit at all: the board's processor
# class and the armel baseline. -mfloat-abi=soft also keeps the calling
# convention free of VFP registers.
set(VANTREL_ARM_FLAGS "-march=armv5te -marm -mfloat-abi=soft")
set(CMAKE_C_FLAGS_INIT "${VANTREL_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${VANTREL_ARM_FLAGS}")

set(CMAKE_FIND_ROOT_PATH ${VANTREL_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pxa250 is an ARMv5TE core without VFP: should a floating-point instruction
# slip in anyway, it traps (SIGILL) under the emulator instead of running.
set(VANTREL_QEMU_CPU pxa250 CACHE STRING "CPU model qemu-arm emulates")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu ${VANTREL_QEMU_CPU} -L ${VANTREL_ARM_SYSROOT})

set(CMAKE_OBJDUMP ${VANTREL_ARM_TRIPLE}-objdump CACHE FILEPATH "")
set(CMAKE_READELF ${VANTREL_ARM_TRIPLE}-readelf CACHE FILEPATH "")
