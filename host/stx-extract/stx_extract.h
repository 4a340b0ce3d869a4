// stx_extract.h - the offline extractor: one raw frame file through the
// device's processing run (loader with its read-back check, pipeline), on
// the host.
#pragma once

// Runs the tool on its command line (argv[0] is the program name):
//
//   stx-extract [--qa BOX RADIUS R1 R2 NMIN NMAX TMAX |
//                --params BOX RADIUS R1 R2 NMIN NMAX TMAX]
//               [--json | --csv] [--repeat N] FRAME
//
// FRAME must be exactly one raw frame (1280 x 960 little-endian 16-bit
// pixels, 2,457,600 bytes). The run starts from the module's start state;
// --qa makes it a QA run with that parameter set, --params sets the
// parameters of a plain run (both: each value 0..255, as one request byte;
// without either they are 0). Standard output carries the device's console
// and then the result (plate numbered from 1); with --json standard output
// holds exactly one JSON object
//   {"result": N, "result_name": "Processing Complete", "plate_count": N,
//    "plate": [{"x": X, "y": Y}, ...], "r1": N, "r2": N}
// whose coordinates read back to the exact single-precision values, and the
// console goes to standard error; --csv prints the plate as "index,x,y"
// lines after the console. --repeat N runs the whole processing run N times
// (the output is the first run's) and prints median stage times to
// standard error, the last line "median X.XXX ms over N runs". --help
// prints the usage with units and conventions.
//
// Returns the exit status: 0 when the run completed (result 10), 1 when it
// ended with another result code or the frame could not be loaded, 2 for a
// bad command line, a file that is missing, not regular or not one frame, or
// an output that cannot be written or is the frame itself; 4 not solved;
// 128 + the signal that ended a solve. Errors go to standard error.
int StxExtract_Main(int argc, char **argv);
