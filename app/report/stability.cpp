/*
 * Estimates deviations with confidence bounds on a 1-2-5 grid, writes them as CSV, and keeps a
 * ring of recent frequency errors for their mean and RMS. computeStability() fills a table tau by
 * tau, with all deviations of one tau together; writeStabilityCsv() regroups the points by
 * deviation so that each curve is contiguous. Points without terms stay in the table but get no
 * row. RecentFrequency shares nothing with the tables.
 */
#include "report/stability.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sim/analysis/confidence.h"

namespace app::report {

using sim::analysis::Deviation;

// Plain "adev" is the overlapping estimator; the non-overlapping one carries the longer name.
const char* deviationName(Deviation kind) {
    switch (kind) {
    case Deviation::Adev: return "adev_nonoverlapping";
    case Deviation::Oadev: return "adev";
    case Deviation::Mdev: return "mdev";
    case Deviation::Tdev: return "tdev";
    case Deviation::Ohdev: return "hdev";
    }
    return "?";
}

// Compares tau exactly, so the caller must pass the very value stored and not a nearby one. Null
// when the table has no such point.
const StabilityPoint* StabilityTable::at(Deviation kind, double tau) const {
    for (const auto& p : points) {
        if (p.kind == kind && p.tau == tau) return &p;
    }
    return nullptr;
}

std::vector<size_t> gridFactors(size_t phasePoints) {
    std::vector<size_t> out;
    for (size_t decade = 1;; decade *= 10) {
        for (size_t step : {1, 2, 5}) {
            const size_t m = decade * step;
            // A second difference at factor m spans 2m + 1 points: 11 points give 1, 2 and 5, and
            // 10 would need 21. Fewer than 3 points give an empty grid.
            if (phasePoints < 2 * m + 1) return out;
            out.push_back(m);
        }
    }
}

void computeStability(StabilityTable& table, std::span<const std::vector<double>> segments, double tau0) {
    table.points.clear();
    size_t total = 0, known = 0;
    for (const auto& s : segments) {
        // The grid below follows the whole length, unknown (NaN) samples included; table.samples
        // counts the known ones.
        total += s.size();
        for (double v : s) known += std::isnan(v) ? 0 : 1;
    }
    table.samples = known;
    // The noise type, per estimator family: the Allan deviations see
    // alpha from +2 to -2 (two differences), the Hadamard one down to -4.
    std::optional<int> lastAllan, lastHadamard;
    // The factors rise, so lastAllan and lastHadamard hold the type from the longest tau so far
    // that gave one.
    for (size_t m : gridFactors(total)) {
        const std::optional<int> allan = sim::analysis::noiseAlpha(segments, m, 2);
        const std::optional<int> hadamard = sim::analysis::noiseAlpha(segments, m, 3);
        if (allan) lastAllan = allan;
        if (hadamard) lastHadamard = hadamard;
        for (Deviation kind : kTableDeviations) {
            const sim::analysis::DevPoint d = sim::analysis::deviation(kind, segments, tau0, m);
            StabilityPoint p;
            p.kind = kind;
            p.m = m;
            p.tau = d.tau;
            p.value = d.value;
            p.terms = d.terms;
            // At m = 100 this takes 200 terms.
            p.enough = d.terms > 0 && d.terms >= kMinTermsPerFactor * m;
            const bool isHadamard = kind == Deviation::Ohdev;
            const std::optional<int> found = isHadamard ? hadamard : allan;
            const std::optional<int> carried = isHadamard ? lastHadamard : lastAllan;
            if (d.terms > 0) {
                // Falls back from the type found here to the carried one, then to 0 (white
                // frequency noise) when no tau has given one yet. alphaCarried is set for both
                // fallbacks.
                p.alpha = found ? found : carried ? carried : std::optional<int>(0);
                p.alphaCarried = !found;
                p.edf = sim::analysis::edf(kind, *p.alpha, m, d.terms);
                // Without degrees of freedom the bounds stay empty, and so do their CSV fields.
                if (p.edf) {
                    const auto b = sim::analysis::chiSquareBounds(d.value, *p.edf);
                    p.lo = b.lo;
                    p.hi = b.hi;
                }
            }
            table.points.push_back(p);
        }
    }
}

const char* stabilityCsvHeader() {
    return "series,deviation,tau_s,value,terms,shown,noise_alpha,noise_alpha_carried,edf,lo_1sigma,hi_1sigma";
}

void writeStabilityCsv(std::ostream& out, const std::vector<StabilityTable>& tables) {
    out << stabilityCsvHeader() << '\n';
    char buf[64];
    // A missing or non-finite number leaves its field empty; the commas are written outside, so
    // the columns keep their places.
    auto num = [&](const std::optional<double>& v, const char* fmt) {
        if (v && std::isfinite(*v)) {
            std::snprintf(buf, sizeof buf, fmt, *v);
            out << buf;
        }
    };
    auto row = [&](const StabilityTable& t, const StabilityPoint& p) {
        out << t.series << ',' << deviationName(p.kind) << ',';
        num(p.tau, "%.0f");
        out << ',';
        num(p.value, "%.6e");
        out << ',' << p.terms << ',' << (p.enough ? 1 : 0) << ',';
        if (p.alpha) out << *p.alpha;
        out << ',' << (p.alphaCarried ? 1 : 0) << ',';
        num(p.edf, "%.4g");
        out << ',';
        num(p.lo, "%.6e");
        out << ',';
        num(p.hi, "%.6e");
        out << '\n';
    };
    for (const auto& t : tables) {
        if (!t.available) continue;
        for (Deviation kind : kTableDeviations) {
            for (const auto& p : t.points) {
                if (p.terms > 0 && p.kind == kind) row(t, p);
            }
        }
    }
}

void RecentFrequency::add(double y) {
    ring_[head_] = y;
    head_ = (head_ + 1) % kWindow;
    ++count_;
}

RecentFrequency::Stats RecentFrequency::last(size_t seconds) const {
    Stats s;
    // count_ goes on growing after the ring is full, so it must be capped by kWindow as well as by
    // the request.
    s.n = std::min({seconds, count_, kWindow});
    if (s.n == 0) return s;
    long double sum = 0.0L, sumSq = 0.0L;
    for (size_t i = 1; i <= s.n; ++i) {
        // i = 1 is the newest sample, just behind head_. Adding kWindow first keeps the unsigned
        // index from wrapping: head_ = 0 gives slot 3599.
        const double y = ring_[(head_ + kWindow - i) % kWindow];
        sum += y;
        sumSq += static_cast<long double>(y) * y;
    }
    s.mean = static_cast<double>(sum / s.n);
    s.rms = static_cast<double>(std::sqrt(sumSq / s.n));
    return s;
}

}  // namespace app::report
