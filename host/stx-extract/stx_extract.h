// stx_extract.h - the offline extractor: one raw frame file through the
// device's loader and star-extraction pipeline, on the host.
#pragma once

// Runs the tool on its command line (argv[0] is the program name):
//
//   stx-extract [--qa BOX RADIUS R1 R2 NMIN NMAX TMAX |
//                --params BOX RADIUS R1 R2 NMIN NMAX TMAX] [--json] FRAME
//
// FRAME must be exactly one raw frame (1280 x 960 little-endian 16-bit
// pixels, 2,457,600 bytes). The pipeline starts from the module's start
// state; --qa makes it a QA run with that parameter set, --params sets the
// parameters of a plain run (both: each value 0..255, as one request byte;
// without either they are 0). Standard output carries the device's console
// (loader, then pipeline) and then the result; with --json the last thing
// printed is one JSON object
//   {"result": N, "plate_count": N, "plate": [{"x": X, "y": Y}, ...],
//    "r1": N, "r2": N}
// whose coordinates read back to the exact single-precision values.
//
// Returns the exit status: 0 when the pipeline ran (whatever its result
// code), 1 when the frame could not be loaded or the buffers allocated, 2 for
// a bad command line or a file that is missing or not one frame. Errors go
// to standard error.
int StxExtract_Main(int argc, char **argv);
