// PNG plots through gnuplot, run as a separate program on a generated
// script.  The data comes from truth.csv on disk, so nothing is held in
// memory for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "report/stability.h"

namespace app::report {

struct PlotInput {
    std::string dir;        // output directory (holds truth.csv)
    double duration = 0.0;  // simulated seconds
    unsigned long rows = 0; // rows of truth.csv
    // Which truth.csv columns have at least one value: gnuplot gives up on
    // a plot whose every point is undefined.
    bool haveFreq = false, haveTimeError = false, havePps = false, haveControl = false, haveMode = false;
    // The stability tables (the points shown, with their bounds).
    const std::vector<StabilityTable>* stability = nullptr;
    std::string adevSpan;  // shown in the stability plot's title
    std::optional<double> zoomFrom;  // s: the analysis window's start; panels repeated from there, zoomed
    // Timeline events, marked on every time axis (a band for those with a
    // duration, a line for the others).
    struct Event {
        double at = 0.0, duration = 0.0;
        std::string label;
    };
    std::vector<Event> events;
    // Fractional frequency of one DAC step of the control value (around the
    // middle of the range), for the control axis' label.
    std::optional<double> freqPerStep;
};

// The script; every PNG is written as "<name>.png.part".
std::string plotScript(const PlotInput& in, std::vector<std::string>& pngNames);

// Full path of an executable found on PATH, or empty.
std::string findOnPath(const std::string& program);

// Runs gnuplot on the script and renames what it wrote.  Returns the PNG
// names written; a reason in `note` when plotting was skipped or failed.
std::vector<std::string> makePlots(const PlotInput& in, std::string& note);

}  // namespace app::report
