// stx_astro.h - stx-extract's pictures, plate files and plate solving, and
// its FITS frames. On a build without the host astronomy library (the board's
// cross build) the options are refused and FITS frames are not read.
#pragma once

#include <string>

// The number of words an option takes after its name (0 or 1); -1 when the
// name is not one of these options.
int StxAstro_OptionWords(const char *name);
// Takes an option; returns why not, or "" when taken.
std::string StxAstro_Take(const char *name, const char *value);
// The help lines of the options.
std::string StxAstro_Help();
// Refuses an output option naming the frame file itself (the same device
// and inode): the reason, or "" when none does.
std::string StxAstro_CheckOutputs(const char *framePath);
// A FITS frame (a 1280 x 960 16-bit image, BZERO honoured): read and served
// to the device's loader under its own name. Returns 1 when `path` is such
// a frame and is ready, 0 when it is no FITS file (the raw form), -1 when it
// cannot be used (said on standard error).
int StxAstro_PrepareFrame(const char *path);
// After the run, for the plate it left (the device's plate list): writes the
// files asked for and solves. The lines for the text output go to *text, the
// keys for the JSON document (", \"ra\": ..." or "") to *jsonKeys. Returns 0,
// or the exit status of a failure, which has been said on standard error:
// 2 a file, 4 not solved (the text and keys of what was done are given all
// the same), 128 + the signal that ended the solve.
int StxAstro_Finish(const char *framePath, std::string *text, std::string *jsonKeys);
