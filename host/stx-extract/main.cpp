// main.cpp - stx-extract: runs the device's star-extraction pipeline on a
// raw frame file.
#include "stx_extract.h"

int main(int argc, char **argv) { return StxExtract_Main(argc, argv); }
