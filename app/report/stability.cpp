#include "report/stability.h"

#include <algorithm>
#include <cmath>

namespace app::report {

namespace {
std::vector<size_t> longFactors() {
    std::vector<size_t> m;
    for (size_t tau : kLongTaus) m.push_back(tau / kLongStep);
    return m;
}
}  // namespace

StabilitySeries::StabilitySeries() : stream_(1.0, kPlotTaus), long_(static_cast<double>(kLongStep), longFactors()) {}

std::vector<sim::analysis::DevPoint> StabilitySeries::plotPoints() const {
    std::vector<sim::analysis::DevPoint> points;
    for (size_t i = 0; i < kPlotTaus.size(); ++i) points.push_back(stream_.oadev(i));
    for (size_t i = 0; i < kLongTaus.size(); ++i) points.push_back(long_.oadev(i));
    return points;
}

void StabilitySeries::add(double x) {
    if (stream_.samples() % kLongStep == 0) long_.addPhase(x);
    stream_.addPhase(x);
}

sim::analysis::DevPoint StabilitySeries::atTau(sim::analysis::Deviation kind, size_t tau) const {
    for (size_t i = 0; i < kPlotTaus.size(); ++i) {
        if (kPlotTaus[i] != tau) continue;
        switch (kind) {
            case sim::analysis::Deviation::Mdev: return stream_.mdev(i);
            case sim::analysis::Deviation::Tdev: return stream_.tdev(i);
            default: return stream_.oadev(i);
        }
    }
    sim::analysis::DevPoint none;
    none.tau = static_cast<double>(tau);
    none.value = std::nan("");
    return none;
}

sim::analysis::DevPoint StabilitySeries::oadevAtTau(size_t tau) const {
    return atTau(sim::analysis::Deviation::Oadev, tau);
}
sim::analysis::DevPoint StabilitySeries::mdevAtTau(size_t tau) const {
    return atTau(sim::analysis::Deviation::Mdev, tau);
}
sim::analysis::DevPoint StabilitySeries::tdevAtTau(size_t tau) const {
    return atTau(sim::analysis::Deviation::Tdev, tau);
}

void StabilitySeries::addFrequency(double y) {
    if (!started_) {
        add(0.0);
        started_ = true;
    }
    phase_ += static_cast<long double>(y);
    add(static_cast<double>(phase_));
}

void StabilitySeries::addPhase(double x) {
    started_ = true;
    add(x);
}

void RecentFrequency::add(double y) {
    ring_[head_] = y;
    head_ = (head_ + 1) % kWindow;
    ++count_;
}

RecentFrequency::Stats RecentFrequency::last(size_t seconds) const {
    Stats s;
    s.n = std::min({seconds, count_, kWindow});
    if (s.n == 0) return s;
    long double sum = 0.0L, sumSq = 0.0L;
    for (size_t i = 1; i <= s.n; ++i) {
        const double y = ring_[(head_ + kWindow - i) % kWindow];
        sum += y;
        sumSq += static_cast<long double>(y) * y;
    }
    s.mean = static_cast<double>(sum / s.n);
    s.rms = static_cast<double>(std::sqrt(sumSq / s.n));
    return s;
}

}  // namespace app::report
