// Frequency-stability statistics: Allan deviation (non-overlapping and
// overlapping), modified Allan deviation, time deviation and overlapping
// Hadamard deviation.
//
// All of them work on phase data x[i] (time error in seconds, one sample
// every tau0 seconds); fractional-frequency data y[i] is integrated to phase
// first (x[0] = 0, x[i+1] = x[i] + y[i] * tau0), so both forms of a data set
// give the same numbers.  The averaging time is tau = m * tau0.  No bias
// correction is applied.
//
// A missing phase sample is a NaN.  The batch estimators then average the
// complete terms only: a term that needs a missing sample is left out, and
// the stretches on either side of a gap are never joined.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace sim::analysis {

enum class Deviation {
    Adev,   // Allan deviation, non-overlapping samples
    Oadev,  // overlapping Allan deviation
    Mdev,   // modified Allan deviation
    Tdev,   // time deviation, tau * MDEV / sqrt(3)
    Ohdev,  // overlapping Hadamard deviation (third differences of phase)
};

// Phase samples one term of the overlapping estimator spans at averaging
// factor m: 2m + 1 (OADEV), 3m (MDEV, TDEV), 3m + 1 (OHDEV).
size_t termSpan(Deviation kind, size_t m);

struct DevPoint {
    double tau = 0.0;    // seconds
    double value = 0.0;  // NaN when the data is too short for this tau
    size_t terms = 0;    // number of terms averaged (0 when NaN)
};

// Phase from fractional frequency: y.size() + 1 points starting at 0.
std::vector<double> phaseFromFrequency(std::span<const double> y, double tau0);

// Frequency with its mean taken out, integrated to phase.  The deviations
// are the same as from phaseFromFrequency() in exact arithmetic; without the
// mean the phase stays near zero, so its differences keep every digit (a
// 1e-7 offset integrated over hours would otherwise cost the short-tau
// terms digits).  An unknown sample (NaN) leaves the phase after it unknown
// by a constant, so the record is cut there: one phase segment (starting at
// 0) per stretch of known samples.
std::vector<std::vector<double>> phaseWithoutMean(std::span<const double> y, double tau0);

// One deviation at tau = m * tau0 from phase data.  Needs at least
// termSpan(kind, m) phase points; returns NaN (terms 0) otherwise.
DevPoint deviation(Deviation kind, std::span<const double> phase, double tau0, size_t m);

// The same over several segments of phase: the complete terms of every
// segment together (no term spans two segments).
DevPoint deviation(Deviation kind, std::span<const std::vector<double>> segments, double tau0, size_t m);

// The same at several averaging factors.
std::vector<DevPoint> deviations(Deviation kind, std::span<const double> phase, double tau0,
                                 std::span<const size_t> factors);

// Averaging factors 1, 2, 5, 10, 20, 50, ... that the data can carry
// (at least `minTerms` terms for the overlapping estimators).
std::vector<size_t> decadeFactors(size_t phasePoints, size_t minTerms = 10);

// Overlapping ADEV, MDEV and TDEV computed while the phase samples arrive,
// in memory fixed by the largest averaging factor (a ring of 3 m_max + 1
// samples), so a month-long run does not hold its whole phase record.
// Gives the same numbers as deviation() on the full record.
class StreamingStability {
public:
    StreamingStability(double tau0, std::vector<size_t> factors);

    void addPhase(double x);
    size_t samples() const { return count_; }

    const std::vector<size_t>& factors() const { return factors_; }
    DevPoint oadev(size_t index) const;
    DevPoint mdev(size_t index) const;
    DevPoint tdev(size_t index) const;

private:
    struct PerFactor {
        size_t m = 0;
        long double sumSq2 = 0.0L;     // sum of squared second differences (OADEV)
        size_t n2 = 0;
        long double window = 0.0L;     // running sum of the last m second differences
        long double sumSqMod = 0.0L;   // sum of squared window sums (MDEV)
        size_t nMod = 0;
    };
    double at(size_t back) const;  // sample `back` steps before the newest

    double tau0_;
    std::vector<size_t> factors_;
    std::vector<PerFactor> per_;
    std::vector<double> ring_;
    size_t head_ = 0;  // index of the newest sample
    size_t count_ = 0;
};

}  // namespace sim::analysis
