// commands.h - the steps that several commands share (a capture, a
// processing run, fetching the plate), for the command files to build on.
#pragma once

#include <string>
#include <vector>

#include "cli.h"
#include "session.h"

namespace vtool {

// The device commands and `align`.
std::vector<Command> CoreCommands();

// A plate entry: 0-based pixel coordinates (column, row).
struct Star {
  float x, y;
};

struct CaptureArgs {
  long long exposure = 1000;
  long long index = -1;  // -1: not sent (the device takes 0)
};

// -e and -n of capture and align; warns when the device will limit -e.
bool ParseCaptureArgs(Session &s, Args &a, CaptureArgs &c);
// The exposure the device actually uses.
long long EffectiveExposure(long long e);
// Captures and checks with a status request that the device holds a capture.
bool DoCapture(Session &s, const CaptureArgs &c);
// Runs a processing request; refuses when nothing was captured since the
// last run (the device would answer with its header and do nothing).
bool DoProcess(Session &s, const Bytes &data, uint8_t &status, uint8_t &count);
// Fetches the plate; refuses when the device holds no valid plate.
bool DoPlate(Session &s, std::vector<Star> &stars);
// "[{"x":..,"y":..},...]" and the text table (numbered from 1).
std::string StarsJson(const std::vector<Star> &stars);
std::string StarsTable(const std::vector<Star> &stars);

}  // namespace vtool
