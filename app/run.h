// One run of gpsdo-sim: the board, the chip, what is attached to it, and
// every output.  main() parses the command line and calls run().
#pragma once

#include "options.h"

namespace app {

// Exit status: 0 done, 1 the run failed (a write the system refused: the
// previous outputs stay), 2 bad input (options, scenario, files; found before
// the output directory is touched) or the directory in use by another run,
// 130 stopped by Ctrl-C, 143 by SIGTERM (outputs are still written, the
// summary says so).
int run(const Options& opt);

}  // namespace app
