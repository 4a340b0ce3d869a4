// morlith.cpp - stand-in capture program of the simulated board: renders a
// synthetic sky into the image store (or streams until stopped). Host only.
#include "sky.h"

int main(int argc, char **argv) { return sky::MorlithMain(argc, argv); }
