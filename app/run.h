// One run of gpsdo-sim: the board, the chip, what is attached to it, and
// every output.  main() parses the command line and calls run().
#pragma once

#include "options.h"

namespace app {

// Exit status: 0 done, 1 the run failed, 2 bad input (options, scenario,
// files), 130 stopped by the user (outputs are still written, the summary
// says so).
int run(const Options& opt);

}  // namespace app
