// Acceptance check of a gpsdo-sim run against its ground truth (truth.csv).
//
// It looks only at what the simulation knows for certain, never at what the
// firmware says about itself:
//
//  - the mode ladder: the first second at which each mode shows in the
//    `mode` column; the modes must come in order, every one up to the
//    required top mode must be reached, and once the loop is in the long
//    modes it must not step back more often than allowed;
//  - in each long mode, the true fractional frequency error (`freq_error`)
//    measured against that mode's fall-back limit, translated into a bound
//    on the true error (below).
//
// The fall-back condition and its bound on the true error.  At the end of a
// run of mode m (N = captureNum seconds) the loop counts the timer ticks
// between the run's first and last PPS edge, T, and steps back a mode when
// |T - N x 1e8| exceeds the mode's fall-back limit L (in ticks).  The timer
// runs at ten times the oscillator's frequency, so over the run
//
//     T - N x 1e8  =  1e8 x N x ybar  +  (e_N - e_0) / 10 ns  +  q
//
// with ybar the true fractional error averaged over the run, e_0 and e_N the
// errors of the two PPS edges and q the counting quantisation (within one
// tick).  With a perfect PPS the loop steps back exactly when
//
//     |ybar| > L / (N x 1e8),
//
// which is the bound used here: 4e-8 in mode 0, 1.25e-9 in mode 7,
// 2.93e-11 in mode 11.  ybar is the mean of `freq_error` over N consecutive
// seconds of the mode (every such window, not only the firmware's own runs,
// so the result does not hang on where the runs happen to start).  A single
// second's error can be well above the bound without harm; what matters is
// the run's mean.  "Well inside" means that the worst run mean uses at most
// a stated fraction of the bound (default one half): the rest of the count's
// budget is left to the PPS jitter and the quantisation, which the loop
// cannot tell from a frequency error.  The PPS part is shown beside it
// (the worst |e_N - e_0| over the same windows, in ticks) for the reader to
// judge the margin.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace acceptance {

constexpr int kModes = 12;

// The loop's run lengths and fall-back limits, one row per mode.  Kept here
// on purpose instead of taken from the firmware: the check must not follow
// the code it checks if that code's table changes by mistake.
struct ModeRow {
    int captureNum;     // seconds per run
    int fallbackLimit;  // ticks over the run
};
constexpr std::array<ModeRow, kModes> kModeTable = {{
    {1, 4}, {2, 4}, {4, 4}, {8, 4}, {16, 4}, {32, 10},
    {64, 12}, {128, 16}, {256, 15}, {512, 15}, {1024, 8}, {2048, 6},
}};
constexpr double kTicksPerSecond = 1e8;

// The fall-back limit as a bound on the run's mean true fractional error.
inline double trueErrorBound(int mode) {
    const ModeRow& r = kModeTable.at(static_cast<size_t>(mode));
    return r.fallbackLimit / (r.captureNum * kTicksPerSecond);
}

struct TruthSample {
    int64_t second = 0;
    std::optional<double> freqError;
    std::optional<double> ppsErrorNs;
    std::optional<int> mode;
};

// Reads truth.csv: columns are found by their header names (t_s,
// freq_error, pps_error_ns, mode); rows must come in increasing t_s.
// False with the reason in `error`.
bool readTruth(std::istream& in, std::vector<TruthSample>& rows, std::string& error);

struct CheckOptions {
    int topMode = 11;       // every mode up to this one must be reached
    int fromMode = 7;       // the first long mode: error and fall-backs are checked from here on
    double fraction = 0.5;  // worst run mean / bound must stay below this
    int maxFallbacks = 0;   // mode decreases allowed once fromMode has been reached
};

struct ModeFigures {
    std::optional<int64_t> firstReached;  // t_s of the first row in this mode
    int64_t seconds = 0;                  // rows in this mode with a known freq_error
    double rms = 0;                       // of the per-second error
    double worstSecond = 0;               // largest per-second |error|
    int64_t windows = 0;                  // complete run-length windows inside the mode
    double worstRunMean = 0;              // largest |mean| over those windows
    int64_t worstRunEnd = 0;              // t_s of the last second of that window
    std::optional<double> worstPpsTicks;  // largest |e_N - e_0| over the windows, ticks
    double bound = 0;                     // trueErrorBound(mode)
    double used() const { return worstRunMean / bound; }
};

struct CheckResult {
    std::array<ModeFigures, kModes> modes{};
    int64_t rows = 0;
    std::optional<int> finalMode;
    int fallbacksInLongModes = 0;
    std::vector<std::string> failures;  // empty: the run passes
    bool passed() const { return failures.empty(); }
};

CheckResult check(const std::vector<TruthSample>& rows, const CheckOptions& options);

// The figures as a table and the verdict, for a person to read.
void printReport(std::ostream& out, const CheckResult& result, const CheckOptions& options);

}  // namespace acceptance
