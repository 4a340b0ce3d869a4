// astro_cmds.h - vantrel's pictures, plate files and plate solving: the
// `solve` command, and the options that `plate`, `align` and `subframe` take
// for them.
#pragma once

#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "polar.h"
#include "session.h"
#include "tool.h"

namespace vtool {

// `solve`.
std::vector<Command> AstroCommands();

// The picture, plate-file and solving options of a command that fetches
// the plate, and the frame file (--frame) they picture.
struct AstroArgs {
  astro::ToolRequest request;
  std::string frame;
  std::string dateObs;  // the start of the capture (ISO 8601 UTC) when known: DATE-OBS of a raw frame
  bool Any() const { return request.Any(); }
};
// Takes those options out of `a`; false after a usage report.
bool TakeAstroArgs(Session &s, Args &a, AstroArgs &out);
// Writes the files and solves for a plate just fetched; adds the solution's
// keys to `j` and its lines to `text`. `exposureMs` and `index` go into a
// FITS frame's header when known (-1: not known). The port is released
// first: the device's part is done. Returns kExitOk, or the exit status
// after reporting the failure (a failed solve or file: 4 or 2, with the
// plate printed too; a signal during the solve: 128 + the signal).
int FinishAstro(Session &s, const AstroArgs &aa, const std::vector<Star> &stars, long long exposureMs, long long index,
                Json &j, std::string &text);
// The help lines of those options.
std::string AstroArgsHelp();

// `subframe --png FILE [--zoom N]`.
struct SubframePicture {
  std::string png;
  int zoom = 8;
};
bool TakeSubframePicture(Session &s, Args &a, SubframePicture &out);
// Writes the picture of the pixels fetched, the subframe at (x, y) of
// w x h; returns kExitOk or the status after a report.
int WriteSubframePicture(Session &s, const SubframePicture &p, const std::vector<unsigned> &px, long long x,
                         long long y, long long w, long long h, Json &j, std::string &text);

}  // namespace vtool
