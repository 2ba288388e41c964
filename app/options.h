// Command line of gpsdo-sim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/time.h"

namespace app {

struct Options {
    std::string scenario;  // empty: the default scenario
    sim::TruePs duration = 6 * 3600 * sim::kPsPerSecond;
    bool durationGiven = false;  // otherwise the scenario's own duration counts
    uint64_t seed = 1;
    bool seedGiven = false;      // otherwise the scenario's own seed counts
    std::vector<std::string> overrides;  // key=value
    std::string outDir = "gpsdo-out";
    bool quiet = false;
    std::string speed = "max";
    std::string lcdPng;
    std::string vcd;
    std::optional<sim::TruePs> vcdDuration;  // the dump's window from its start (default: to the end)
    sim::TruePs vcdFrom = 0;                 // the dump's start (default: the start of the run)
    bool vcdForce = false;                   // write a dump however large
    std::optional<sim::TruePs> analysisFrom;  // start of the analysis window (default: the locked part)
    std::string nmeaReplay;
    std::string image;  // chip image to load (default: the firmware)
    std::vector<std::string> argv;  // the command line as given, for the record of the run
    bool partsAtEdge = false;  // the bus parts act on broken timing (devices.parts_at_edge)
};

// "90s", "45m", "1.5h", "3d" (a bare number is seconds), from 1 ms to 100
// days, to the picosecond.  nullopt when bad, with the reason in `why`.
std::optional<sim::TruePs> parseDuration(const std::string& text, std::string* why = nullptr);

// A seed as scenario.seed takes it: 0 to 2^63 - 1.  nullopt when bad.
std::optional<uint64_t> parseSeed(const std::string& text);

// "max" -> 0 (as fast as it goes), "realtime" -> 1, "Nx" -> N (N >= 1).
// nullopt when bad.
std::optional<double> parseSpeed(const std::string& text);

// Parses argv.  Returns an exit code to leave with (0 for --help/--version)
// or nullopt to go on.
std::optional<int> parseOptions(int argc, char** argv, Options& out);

}  // namespace app
