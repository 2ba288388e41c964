// summary.md: what one run did, for a person.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "report/analysis.h"
#include "report/bus_timing.h"
#include "report/health.h"
#include "report/logs.h"
#include "report/provenance.h"
#include "report/stability.h"

namespace app::report {

struct RunSummary {
    std::string scenario;   // file, or "default"
    uint64_t seed = 1;
    std::string image;      // chip image loaded
    Provenance provenance;  // what was run (overrides, revision, hashes)
    int64_t utcStart = 0;   // UTC of true time 0
    double requested = 0.0; // simulated seconds asked for
    double simulated = 0.0; // simulated seconds run
    double wall = 0.0;      // wall-clock seconds
    bool interrupted = false;

    std::array<std::optional<double>, kModes> firstReached{};  // seconds since start
    bool modesFromTrace = true;
    std::optional<int> finalMode;

    RecentFrequency::Stats lastHour, last1000;
    bool frequencyKnown = false;

    double powerUpAt = 0.0;  // s: when the board's first power-up reached the chip

    // Window, pull-in, stability tables, holdover and verdicts.
    RunAnalysis analysis;

    unsigned resets = 0;    // chip resets other than the first power-up
    unsigned powerUps = 0;
    std::vector<LoopEvents::Fault> faults;
    uint64_t records = 0, consoleBytes = 0, traceCalls = 0, truthRows = 0;
    std::string lastRecord;

    std::optional<std::string> lcdScreen;  // final screen, rows joined by LF
    std::optional<bool> ledLit;

    HealthMonitor::Figures health;
    BusTiming busTiming;
    long peakMemoryKb = 0;  // the simulator's, at the end

    std::vector<std::string> plots;  // file names written
    std::vector<std::string> notes;  // things the reader must know (missing models, gnuplot absent)
};

void writeSummary(std::ostream& out, const RunSummary& s);

// summary.json: the same figures for programs (docs/outputs.md lists the
// fields).
void writeSummaryJson(std::ostream& out, const RunSummary& s);

// "1 h 02 min 03 s" style for a duration in seconds.
std::string formatDuration(double seconds);

}  // namespace app::report
