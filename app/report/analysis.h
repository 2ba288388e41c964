// What a run achieved, worked out after it from the per-second figures:
// the part of the run the stability and error figures cover (the locked
// part by default), the pull-in before it, the holdover through every
// outage of the timeline, and the verdicts a reader looks for first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report/logs.h"
#include "report/seconds.h"
#include "report/stability.h"
#include "sim/world/timeline.h"

namespace app::report {

// The loop's top rung, and the first mode steered by the phase alone (the
// long modes): what the acceptance check asks of a run.
inline constexpr int kTopMode = 11;
inline constexpr int kFirstLongMode = 7;

struct ErrorStats {
    size_t n = 0;
    double mean = 0.0, rms = 0.0;
    double worst = 0.0;      // largest |value|
    int64_t worstAt = 0;     // second of it
    double min = 0.0, max = 0.0;
    void add(int64_t second, double v);
    void finish();

private:
    long double sum_ = 0.0L, sumSq_ = 0.0L;
};

struct AnalysisWindow {
    int64_t from = 1, to = 0;  // seconds k, inclusive
    bool chosen = false;       // by --analysis-from
    std::optional<int> mode;   // the mode whose first report starts it
    bool locked = false;       // that mode is a long one
    std::string how;           // one sentence: which seconds and why
};

struct Outage {
    std::string type;  // as in the scenario ("pps_outage", "fix_loss")
    double at = 0.0, duration = 0.0;
    std::optional<int64_t> ppsBackAt;        // first second with an edge after it (it may outlast the event)
    std::optional<int> modeBefore;           // when it began
    std::optional<int> lowestMode;           // during it and until relocked
    std::optional<double> timeErrorBeforeNs, timeErrorEndNs;  // before its first missing edge, at its last
    std::optional<double> freqBefore;        // mean over the minute before it
    std::optional<double> freqEnd;           // mean over its last minute
    ErrorStats freq;                         // during it
    std::optional<double> relockAfter;       // s from its end to the mode it began in (0: never left it)
    bool pastEnd = false;                    // the run ended before it did
    double timeErrorDriftNs() const {
        return timeErrorBeforeNs && timeErrorEndNs ? *timeErrorEndNs - *timeErrorBeforeNs : 0.0;
    }
};

struct TimelineEntry {
    std::string type;
    double at = 0.0, duration = 0.0;
    std::string what;  // fields beyond the time, for people
};

struct Verdict {
    std::string id;          // stable name for scripts
    std::optional<bool> ok;  // none: a figure to read, not a pass or fail
    std::string text;        // one line for people
};

struct RunAnalysis {
    AnalysisWindow window;
    // Pull-in: power-on to the window's start.
    int64_t pullInEnd = 0;
    ErrorStats pullInFreq, pullInTimeNs;
    // Over the window.
    ErrorStats freq, timeNs;
    std::vector<StabilityTable> stability;  // free-running, PPS, disciplined
    // Loop behaviour.
    std::optional<int> highestMode;
    int fallbacksInWindow = 0;
    std::vector<double> worseThanFree;  // taus where the disciplined ADEV is above the free-running one
    // Frequency error against the long modes' fall-back bounds, as the
    // acceptance check judges it.
    struct ModeBound {
        int mode = 0;
        int64_t windows = 0;
        double worstRunMean = 0.0, bound = 0.0;
    };
    std::vector<ModeBound> modeBounds;
    std::vector<std::string> acceptanceFailures;
    std::vector<Outage> outages;
    std::vector<TimelineEntry> timeline;
    std::vector<Verdict> verdicts;
    std::string error;  // the analysis could not be done (the summary says so)
};

struct AnalysisInput {
    std::optional<int64_t> from;  // --analysis-from, seconds
    const sim::world::Timeline* timeline = nullptr;
    std::array<std::optional<double>, kModes> firstReached{};
    bool haveFree = false, havePps = false, haveFreq = false;
};

// Reads the run's seconds back from the store (twice: for the window's
// frequency means, then for the tables).  Holds one series of the window
// in memory at a time.
RunAnalysis analyseRun(SecondsStore& store, const AnalysisInput& in);

// The window rule on its own: the first report of the highest mode reached
// and held (kept, or a higher one, for a whole run of that mode, 2^mode s),
// to the end.  `modes` is the mode of each second (index 0 = second 1),
// -1 before the first report.
AnalysisWindow chooseWindow(const std::vector<int8_t>& modes, std::optional<int64_t> from);

}  // namespace app::report
