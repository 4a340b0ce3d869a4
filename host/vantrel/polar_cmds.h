// polar_cmds.h - `vantrel polar`: the polar axis of the mount from three
// solved frames taken while the mount turns about its RA axis, then the
// remaining error frame by frame while the user turns the knobs.
#pragma once

#include <vector>

#include "cli.h"

namespace vtool {

// `polar` (start, refresh, or both in turn).
std::vector<Command> PolarCommands();

}  // namespace vtool
