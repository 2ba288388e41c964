// One run of gpsdo-sim: the board, the chip, what is attached to it, and
// every output.  main() parses the command line and calls run().
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "options.h"
#include "sim/time.h"

namespace app {

// What the world models tell the report beyond the board's own pins and
// bytes.  Every member may be left empty: the report then says the value is
// not known instead of inventing it.
struct WorldFace {
    int64_t utcStart = 0;  // UTC (seconds since 1970) of true time 0
    // Mean true fractional frequency error over [from, to) of the
    // oscillator the chip runs on, and of a free-running twin of it.
    std::function<std::optional<double>(sim::TruePs from, sim::TruePs to)> freqError;
    std::function<std::optional<double>(sim::TruePs from, sim::TruePs to)> freeRunningError;
    std::function<std::optional<double>(sim::TruePs)> temperatureC;
    std::function<std::optional<int>(sim::TruePs)> satellites;
    // The LCD module, if one is on the board.
    std::function<std::optional<std::array<std::string, 4>>()> lcdRows;
    std::function<bool()> lcdBacklight;
};

// Exit status: 0 done, 1 the run failed, 2 bad input (options, scenario,
// files), 130 stopped by the user (outputs are still written, the summary
// says so).
int run(const Options& opt);

}  // namespace app
