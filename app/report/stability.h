// Stability tables of the three signals the summary compares (the
// free-running oscillator, the PPS as it reaches the chip and the
// disciplined oscillator): overlapping ADEV, MDEV, TDEV and overlapping
// Hadamard deviation on a 1-2-5 grid of averaging times, each with its
// number of terms, the noise type found there, its equivalent degrees of
// freedom and 1-sigma chi-square bounds.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "sim/analysis/adev.h"

namespace app::report {

// A tau is shown in the summary and the plots only with at least
// kMinTermsPerFactor * m terms (m = tau / tau0): fewer than that rest on
// less than two independent stretches of the record, and the estimate says
// little however it is drawn.  stability.csv keeps them, marked.
inline constexpr size_t kMinTermsPerFactor = 2;

// The deviations of the tables, in the order of stability.csv.
inline constexpr std::array<sim::analysis::Deviation, 4> kTableDeviations = {
    sim::analysis::Deviation::Oadev, sim::analysis::Deviation::Mdev, sim::analysis::Deviation::Tdev,
    sim::analysis::Deviation::Ohdev};
// "adev" (overlapping), "mdev", "tdev", "hdev" (overlapping).
const char* deviationName(sim::analysis::Deviation kind);

struct StabilityPoint {
    sim::analysis::Deviation kind = sim::analysis::Deviation::Oadev;
    size_t m = 0;
    double tau = 0.0;         // s
    double value = 0.0;       // NaN without terms
    size_t terms = 0;         // complete terms averaged
    bool enough = false;      // terms >= kMinTermsPerFactor * m
    std::optional<int> alpha; // noise type used for the bounds
    bool alphaCarried = false;  // too few points to tell at this tau: taken from the longest tau that could
    std::optional<double> edf;
    std::optional<double> lo, hi;  // 1-sigma bounds
};

struct StabilityTable {
    std::string series;  // "free-running", "pps", "disciplined"
    std::string title;   // for people
    bool available = false;
    std::string missingReason;
    size_t samples = 0;  // known samples in the window
    size_t missing = 0;  // unknown samples in the window (PPS seconds without an edge)
    std::vector<StabilityPoint> points;  // by tau, then in kTableDeviations order

    const StabilityPoint* at(sim::analysis::Deviation kind, double tau) const;
};

// Averaging factors 1, 2, 5, 10, ... up to the largest with at least one
// term in `phasePoints` points.
std::vector<size_t> gridFactors(size_t phasePoints);

// Every deviation of kTableDeviations at gridFactors() of the record (its
// segments laid end to end), each from the complete terms of the segments,
// with its confidence.  Fills table.points and table.samples.
void computeStability(StabilityTable& table, std::span<const std::vector<double>> segments, double tau0);

// stability.csv: one row per series, deviation and tau, in that order
// (so each curve is one block of rows).
void writeStabilityCsv(std::ostream& out, const std::vector<StabilityTable>& tables);
const char* stabilityCsvHeader();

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
