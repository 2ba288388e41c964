#include "sim/analysis/adev.h"

#include <cmath>
#include <algorithm>
#include <limits>
#include <stdexcept>

namespace sim::analysis {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double secondDiff(std::span<const double> x, size_t i, size_t m) {
    return x[i + 2 * m] - 2.0 * x[i + m] + x[i];
}

DevPoint adevNonOverlapping(std::span<const double> x, double tau, size_t m) {
    // Decimate to every m-th phase point, then second differences.
    const size_t n = (x.size() - 1) / m + 1;
    if (n < 3) return {tau, kNaN, 0};
    long double sum = 0.0L;
    for (size_t k = 0; k + 2 < n; ++k) {
        const double d = secondDiff(x, k * m, m);
        sum += static_cast<long double>(d) * d;
    }
    const size_t terms = n - 2;
    const long double var = sum / (2.0L * terms * tau * tau);
    return {tau, static_cast<double>(std::sqrt(var)), terms};
}

DevPoint oadev(std::span<const double> x, double tau, size_t m) {
    if (x.size() < 2 * m + 1) return {tau, kNaN, 0};
    const size_t terms = x.size() - 2 * m;
    long double sum = 0.0L;
    for (size_t i = 0; i < terms; ++i) {
        const double d = secondDiff(x, i, m);
        sum += static_cast<long double>(d) * d;
    }
    const long double var = sum / (2.0L * terms * tau * tau);
    return {tau, static_cast<double>(std::sqrt(var)), terms};
}

DevPoint mdev(std::span<const double> x, double tau, size_t m) {
    if (x.size() < 3 * m) return {tau, kNaN, 0};
    const size_t terms = x.size() - 3 * m + 1;
    // Sliding sum of m consecutive second differences.
    long double window = 0.0L;
    for (size_t i = 0; i < m; ++i) window += secondDiff(x, i, m);
    long double sum = window * window;
    for (size_t j = 1; j < terms; ++j) {
        window += secondDiff(x, j + m - 1, m);
        window -= secondDiff(x, j - 1, m);
        sum += window * window;
    }
    const long double mm = static_cast<long double>(m);
    const long double var = sum / (2.0L * mm * mm * tau * tau * terms);
    return {tau, static_cast<double>(std::sqrt(var)), terms};
}

}  // namespace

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

DevPoint deviation(Deviation kind, std::span<const double> phase, double tau0, size_t m) {
    const double tau = tau0 * static_cast<double>(m);
    if (m == 0 || phase.empty()) return {tau, kNaN, 0};
    switch (kind) {
    case Deviation::Adev:
        return adevNonOverlapping(phase, tau, m);
    case Deviation::Oadev:
        return oadev(phase, tau, m);
    case Deviation::Mdev:
        return mdev(phase, tau, m);
    case Deviation::Tdev: {
        DevPoint p = mdev(phase, tau, m);
        p.value *= tau / std::sqrt(3.0);
        return p;
    }
    }
    return {tau, kNaN, 0};
}

std::vector<DevPoint> deviations(Deviation kind, std::span<const double> phase, double tau0,
                                 std::span<const size_t> factors) {
    std::vector<DevPoint> out;
    out.reserve(factors.size());
    for (size_t m : factors) out.push_back(deviation(kind, phase, tau0, m));
    return out;
}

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
    ring_.assign(3 * mMax + 1, 0.0);
}

double StreamingStability::at(size_t back) const {
    const size_t n = ring_.size();
    return ring_[(head_ + n - back % n) % n];
}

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
        if (newest + 1 >= 3 * m) {
            p.sumSqMod += p.window * p.window;
            ++p.nMod;
        }
    }
}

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
