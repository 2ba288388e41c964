// Stability of the three signals the summary compares, computed while the
// run goes: the free-running oscillator, the PPS as it reaches the chip, and
// the disciplined oscillator.  Fixed memory whatever the run length.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "sim/analysis/adev.h"

namespace app::report {

// Averaging times of the summary's table, and the finer set of the plot,
// seconds.  The table's are a subset of the plot's.
inline const std::vector<size_t> kTableTaus = {1, 10, 100, 1000, 10000};
inline const std::vector<size_t> kPlotTaus = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000};
// Longer averaging times for the plot of long runs (a day and more), from
// the phase taken every kLongStep seconds: overlapping at that step rather
// than at every second, which at these averaging times changes the estimate
// by far less than its own uncertainty, and keeps the memory small (a ring
// of 3 * 1e6 / kLongStep samples instead of 3 * 1e6).
inline constexpr size_t kLongStep = 100;
inline const std::vector<size_t> kLongTaus = {20000, 50000, 100000, 200000, 500000, 1000000};

// One phase series sampled every second.  Frequency samples are integrated
// to phase.  A missing sample (a second without PPS) is skipped, so the
// stretches on either side are joined as if contiguous; the summary says
// how many seconds were missing, so a reader knows when that matters.
class StabilitySeries {
public:
    StabilitySeries();

    void addFrequency(double y);  // fractional frequency over the last second
    void addPhase(double x);      // time error, seconds
    void gap() { ++gaps_; }

    size_t samples() const { return stream_.samples(); }
    size_t gaps() const { return gaps_; }
    // At one of kPlotTaus (NaN for any other tau, and where the run is too
    // short: 2 tau + 1 seconds for ADEV, 3 tau + 1 for MDEV and TDEV).
    sim::analysis::DevPoint oadevAtTau(size_t tau) const;
    sim::analysis::DevPoint mdevAtTau(size_t tau) const;
    sim::analysis::DevPoint tdevAtTau(size_t tau) const;
    // The plot's points: at kPlotTaus, then at kLongTaus (NaN where the run
    // is too short).
    std::vector<sim::analysis::DevPoint> plotPoints() const;

private:
    void add(double x);
    sim::analysis::DevPoint atTau(sim::analysis::Deviation kind, size_t tau) const;

    sim::analysis::StreamingStability stream_;
    sim::analysis::StreamingStability long_;  // every kLongStep-th sample
    long double phase_ = 0.0L;
    bool started_ = false;
    size_t gaps_ = 0;
};

// Mean and RMS of the true frequency error over the most recent seconds.
class RecentFrequency {
public:
    static constexpr size_t kWindow = 3600;

    void add(double y);
    struct Stats {
        size_t n = 0;
        double mean = 0.0;
        double rms = 0.0;
    };
    // Over the last `seconds` samples (fewer if the run is shorter).
    Stats last(size_t seconds) const;
    size_t count() const { return count_; }

private:
    std::array<double, kWindow> ring_{};
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace app::report
