/*
 * Estimates Allan-family frequency stability from evenly spaced phase samples, in batch or as
 * samples arrive. The batch path checks that the record holds at least one term, sums squared
 * phase differences for the chosen kind, then normalises sum and count into a deviation. Sums and
 * counts stay separate until that last step, so segments divided by gaps can be pooled. The
 * streaming class keeps a ring of recent phase and running sums per averaging factor, and applies
 * the same normalisation on request. With no terms the result is NaN with count 0.
 */
#include "sim/analysis/adev.h"

#include <cmath>
#include <algorithm>
#include <limits>
#include <stdexcept>

namespace sim::analysis {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A missing sample is NaN and makes each difference that touches it NaN, which the batch sums test
// for and skip. The caller guarantees that i + 2m is inside the record.
double secondDiff(std::span<const double> x, size_t i, size_t m) {
    return x[i + 2 * m] - 2.0 * x[i + m] + x[i];
}

// The third difference also cancels a quadratic phase, so a constant frequency drift does not
// contribute to the Hadamard deviation.
double thirdDiff(std::span<const double> x, size_t i, size_t m) {
    return x[i + 3 * m] - 3.0 * x[i + 2 * m] + 3.0 * x[i + m] - x[i];
}

// Sum of the squared terms and their number, before normalisation.
struct Sums {
    long double sum = 0.0L;
    size_t terms = 0;
};

Sums adevNonOverlapping(std::span<const double> x, size_t m) {
    // Decimate to every m-th phase point, then second differences.
    Sums s;
    // The subtraction relies on a non-empty record, which the termSpan checks in both deviation
    // overloads ensure. With 10 points and m = 3 the points 0, 3, 6 and 9 remain, giving two
    // terms.
    const size_t n = (x.size() - 1) / m + 1;
    for (size_t k = 0; k + 2 < n; ++k) {
        const double d = secondDiff(x, k * m, m);
        if (std::isnan(d)) continue;
        s.sum += static_cast<long double>(d) * d;
        ++s.terms;
    }
    return s;
}

Sums oadev(std::span<const double> x, size_t m) {
    Sums s;
    for (size_t i = 0; i + 2 * m < x.size(); ++i) {
        const double d = secondDiff(x, i, m);
        if (std::isnan(d)) continue;
        s.sum += static_cast<long double>(d) * d;
        ++s.terms;
    }
    return s;
}

Sums ohdev(std::span<const double> x, size_t m) {
    Sums s;
    for (size_t i = 0; i + 3 * m < x.size(); ++i) {
        const double d = thirdDiff(x, i, m);
        if (std::isnan(d)) continue;
        s.sum += static_cast<long double>(d) * d;
        ++s.terms;
    }
    return s;
}

Sums mdev(std::span<const double> x, size_t m) {
    // Term j is the sum of the m second differences d[j] ... d[j + m - 1];
    // it is complete when none of them touches a missing sample.  A sliding
    // sum of the complete differences and a count of the incomplete ones in
    // the window give every term in one pass.
    Sums s;
    // Checked before the unsigned subtraction below, which would wrap on a shorter record.
    if (x.size() < 2 * m + 1) return s;
    const size_t diffs = x.size() - 2 * m;
    long double window = 0.0L;
    size_t missing = 0;
    for (size_t k = 0; k < diffs; ++k) {
        const double d = secondDiff(x, k, m);
        if (std::isnan(d)) ++missing; else window += d;
        // The leaving difference is recomputed from the same samples, so it is NaN exactly when it
        // was counted as missing on entry, and the count balances.
        if (k >= m) {
            const double gone = secondDiff(x, k - m, m);
            if (std::isnan(gone)) --missing; else window -= gone;
        }
        // The window first holds m differences at k = m - 1. For 10 points and m = 3 there are 4
        // differences, and terms end at k = 2 and 3.
        if (k + 1 >= m && missing == 0) {
            s.sum += window * window;
            ++s.terms;
        }
    }
    return s;
}

Sums sums(Deviation kind, std::span<const double> x, size_t m) {
    switch (kind) {
    case Deviation::Adev: return adevNonOverlapping(x, m);
    case Deviation::Oadev: return oadev(x, m);
    case Deviation::Mdev:
    case Deviation::Tdev: return mdev(x, m);
    case Deviation::Ohdev: return ohdev(x, m);
    }
    return {};
}

// Mdev terms are sums of m differences, not averages, hence the extra division by m squared. Tdev
// shares that variance and is scaled by tau / sqrt(3) at the end.
DevPoint finish(Deviation kind, const Sums& s, double tau, size_t m) {
    if (s.terms == 0) return {tau, kNaN, 0};
    const long double t2 = static_cast<long double>(tau) * tau;
    const long double mm = static_cast<long double>(m);
    long double var = 0.0L;
    switch (kind) {
    case Deviation::Adev:
    case Deviation::Oadev: var = s.sum / (2.0L * s.terms * t2); break;
    case Deviation::Ohdev: var = s.sum / (6.0L * s.terms * t2); break;
    case Deviation::Mdev:
    case Deviation::Tdev: var = s.sum / (2.0L * mm * mm * t2 * s.terms); break;
    }
    double v = static_cast<double>(std::sqrt(var));
    if (kind == Deviation::Tdev) v *= tau / std::sqrt(3.0);
    return {tau, v, s.terms};
}

}  // namespace

// N frequency values give N + 1 phase points, starting at 0. A NaN would carry into every later
// point; phaseWithoutMean is the variant that handles gaps.
std::vector<double> phaseFromFrequency(std::span<const double> y, double tau0) {
    std::vector<double> x;
    x.reserve(y.size() + 1);
    long double acc = 0.0L;
    x.push_back(0.0);
    for (double v : y) {
        acc += static_cast<long double>(v) * tau0;
        x.push_back(static_cast<double>(acc));
    }
    return x;
}

// One mean over all known values is removed, and each gap starts a new segment at phase 0; the
// unknown offset between segments is harmless because differences are taken only within one. For y
// = {1, 3, NaN, 2} and tau0 = 1 the mean is 2 and the segments are {0, -1, 0} and {0, 0}.
std::vector<std::vector<double>> phaseWithoutMean(std::span<const double> y, double tau0) {
    long double sum = 0.0L;
    size_t known = 0;
    for (double v : y) {
        if (std::isnan(v)) continue;
        sum += v;
        ++known;
    }
    const long double mean = known > 0 ? sum / known : 0.0L;
    std::vector<std::vector<double>> segments;
    bool open = false;
    long double acc = 0.0L;
    for (double v : y) {
        if (std::isnan(v)) {
            open = false;
            continue;
        }
        if (!open) {
            segments.emplace_back(1, 0.0);
            acc = 0.0L;
            open = true;
        }
        acc += (static_cast<long double>(v) - mean) * tau0;
        segments.back().push_back(static_cast<double>(acc));
    }
    return segments;
}

// Smallest number of phase points that yields one term. For Mdev the last of the m differences
// starts at m - 1 and reaches 3m - 1, hence 3m points.
size_t termSpan(Deviation kind, size_t m) {
    switch (kind) {
    case Deviation::Adev:
    case Deviation::Oadev:
        return 2 * m + 1;
    case Deviation::Mdev:
    case Deviation::Tdev:
        return 3 * m;
    case Deviation::Ohdev:
        return 3 * m + 1;
    }
    return 0;
}

DevPoint deviation(Deviation kind, std::span<const double> phase, double tau0, size_t m) {
    const double tau = tau0 * static_cast<double>(m);
    if (m == 0 || phase.size() < termSpan(kind, m)) return {tau, kNaN, 0};
    return finish(kind, sums(kind, phase, m), tau, m);
}

// Pools sums and counts before normalising, so each segment weighs by its number of terms;
// segments too short for one term are passed over.
DevPoint deviation(Deviation kind, std::span<const std::vector<double>> segments, double tau0, size_t m) {
    const double tau = tau0 * static_cast<double>(m);
    if (m == 0) return {tau, kNaN, 0};
    Sums total;
    for (const auto& x : segments) {
        if (x.size() < termSpan(kind, m)) continue;
        const Sums s = sums(kind, x, m);
        total.sum += s.sum;
        total.terms += s.terms;
    }
    return finish(kind, total, tau, m);
}

std::vector<DevPoint> deviations(Deviation kind, std::span<const double> phase, double tau0,
                                 std::span<const size_t> factors) {
    std::vector<DevPoint> out;
    out.reserve(factors.size());
    for (size_t m : factors) out.push_back(deviation(kind, phase, tau0, m));
    return out;
}

// Factors run 1, 2, 5, 10, 20 and so on, until 3m + minTerms exceeds the record. 100 points with
// minTerms 10 give 1, 2, 5, 10, 20, since 50 would need 160.
std::vector<size_t> decadeFactors(size_t phasePoints, size_t minTerms) {
    std::vector<size_t> out;
    for (size_t decade = 1;; decade *= 10) {
        for (size_t step : {1, 2, 5}) {
            const size_t m = decade * step;
            if (phasePoints < 3 * m + minTerms) return out;
            out.push_back(m);
        }
    }
}

StreamingStability::StreamingStability(double tau0, std::vector<size_t> factors)
    : tau0_(tau0), factors_(std::move(factors)) {
    size_t mMax = 1;
    for (size_t m : factors_) {
        if (m == 0) throw std::invalid_argument("averaging factor 0");
        mMax = std::max(mMax, m);
        PerFactor p;
        p.m = m;
        per_.push_back(p);
    }
    // addPhase looks back as far as 3m samples, so the largest factor needs 3m + 1 slots including
    // the newest.
    ring_.assign(3 * mMax + 1, 0.0);
}

// Adding n before subtracting keeps the unsigned index from wrapping: with n = 7, head 1 and back
// 3 the slot is 5.
double StreamingStability::at(size_t back) const {
    const size_t n = ring_.size();
    return ring_[(head_ + n - back % n) % n];
}

// Samples must be consecutive and free of NaN: unlike the batch sums this skips nothing, and a NaN
// would stay in the running sums.
void StreamingStability::addPhase(double x) {
    head_ = count_ == 0 ? 0 : (head_ + 1) % ring_.size();
    ring_[head_] = x;
    ++count_;
    const size_t newest = count_ - 1;  // index of x in the whole record
    for (PerFactor& p : per_) {
        const size_t m = p.m;
        if (newest < 2 * m) continue;
        // Second difference ending at the newest sample: d[newest - 2m].
        const double d = at(0) - 2.0 * at(m) + at(2 * m);
        p.sumSq2 += static_cast<long double>(d) * d;
        ++p.n2;
        p.window += d;
        if (newest >= 3 * m) {
            // Drop d[newest - 3m], the difference that left the window.
            p.window -= at(m) - 2.0 * at(2 * m) + at(3 * m);
        }
        // The window fills one sample before the first difference is dropped. For m = 2, samples 4
        // and 5 bring in d[0] and d[1] and complete the first term; sample 6 adds d[2] and removes
        // d[0].
        if (newest + 1 >= 3 * m) {
            p.sumSqMod += p.window * p.window;
            ++p.nMod;
        }
    }
}

// The index is the position in the factor list given to the constructor; one outside it throws
// std::out_of_range.
DevPoint StreamingStability::oadev(size_t index) const {
    const PerFactor& p = per_.at(index);
    const double tau = tau0_ * static_cast<double>(p.m);
    if (p.n2 == 0) return {tau, kNaN, 0};
    const long double var = p.sumSq2 / (2.0L * p.n2 * tau * tau);
    return {tau, static_cast<double>(std::sqrt(var)), p.n2};
}

DevPoint StreamingStability::mdev(size_t index) const {
    const PerFactor& p = per_.at(index);
    const double tau = tau0_ * static_cast<double>(p.m);
    if (p.nMod == 0) return {tau, kNaN, 0};
    const long double mm = static_cast<long double>(p.m);
    const long double var = p.sumSqMod / (2.0L * mm * mm * tau * tau * p.nMod);
    return {tau, static_cast<double>(std::sqrt(var)), p.nMod};
}

DevPoint StreamingStability::tdev(size_t index) const {
    DevPoint p = mdev(index);
    p.value *= p.tau / std::sqrt(3.0);
    return p;
}

}  // namespace sim::analysis
