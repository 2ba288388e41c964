/*
 * Estimates how uncertain a stability figure is, in three stages that a caller chains.
 * noiseAlpha() reads the phase and names the dominant power-law noise; edf() takes that alpha and
 * the number of averaged terms, rebuilds the matching record length and asks greenhallEdf() for
 * the degrees of freedom; chiSquareBounds() turns those into a lower and an upper bound. The first
 * two answer nullopt where they have no result and the last takes a plain number, so the caller
 * has to check in between.
 */
#include "sim/analysis/confidence.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <boost/math/distributions/chi_squared.hpp>

namespace sim::analysis {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- noise identification

// Least-squares fit of a + b t + c t^2 over the known points, taken out.
void removeQuadratic(std::vector<double>& z) {
    const size_t n = z.size();
    if (n < 3) return;
    // t scaled to [-1, 1] keeps the normal equations well conditioned.
    const long double half = (static_cast<long double>(n) - 1.0L) / 2.0L;
    // s[k] sums t^k and r[k] sums t^k z over the known points. For n = 5 without gaps, t runs -1,
    // -0.5, 0, 0.5, 1 and s becomes 5, 0, 2.5, 0, 2.125.
    long double s[5] = {}, r[3] = {};
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(z[i])) continue;
        const long double t = (static_cast<long double>(i) - half) / half;
        long double p = 1.0L;
        for (int k = 0; k < 5; ++k) {
            s[k] += p;
            if (k < 3) r[k] += p * z[i];
            p *= t;
        }
    }
    // Solve [s0 s1 s2; s1 s2 s3; s2 s3 s4] c = r by Cramer's rule.
    auto det3 = [](long double a, long double b, long double c, long double d, long double e, long double f,
                   long double g, long double h, long double i) {
        return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    };
    const long double D = det3(s[0], s[1], s[2], s[1], s[2], s[3], s[2], s[3], s[4]);
    if (D == 0.0L || s[0] < 3) return;
    const long double c0 = det3(r[0], s[1], s[2], r[1], s[2], s[3], r[2], s[3], s[4]) / D;
    const long double c1 = det3(s[0], r[0], s[2], s[1], r[1], s[3], s[2], r[2], s[4]) / D;
    const long double c2 = det3(s[0], s[1], r[0], s[1], s[2], r[1], s[2], s[3], r[2]) / D;
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(z[i])) continue;
        const long double t = (static_cast<long double>(i) - half) / half;
        z[i] = static_cast<double>(z[i] - (c0 + c1 * t + c2 * t * t));
    }
}

struct Lag1 {
    long double num = 0.0L, den = 0.0L;
    size_t points = 0;
};

// Each segment is measured from its own mean, so a step between segments does not pass for
// correlation. A product needs both neighbours known: 1, 2, 3 gives den 2 and num 0.
void addLag1(const std::vector<double>& z, Lag1& acc) {
    long double sum = 0.0L;
    size_t n = 0;
    for (double v : z) {
        if (std::isnan(v)) continue;
        sum += v;
        ++n;
    }
    if (n == 0) return;
    const long double mean = sum / n;
    for (size_t i = 0; i < z.size(); ++i) {
        if (std::isnan(z[i])) continue;
        const long double a = z[i] - mean;
        acc.den += a * a;
        if (i + 1 < z.size() && !std::isnan(z[i + 1])) acc.num += a * (z[i + 1] - mean);
    }
    acc.points += n;
}

std::vector<double> differenced(const std::vector<double>& z) {
    std::vector<double> out;
    if (z.size() < 2) return out;
    out.reserve(z.size() - 1);
    for (size_t i = 0; i + 1 < z.size(); ++i) out.push_back(z[i + 1] - z[i]);  // NaN if either is
    return out;
}

// ---- Greenhall's EDF algorithm (d-th differences, filter factor F,
// stride factor S), from the generalised autocovariance of the estimator's
// filter for pure power-law noise.

double sw(double t, int alpha) {
    const double a = std::fabs(t);
    switch (alpha) {
    case 2: return -a;
    // The limit at zero is written out because 0 * log(0) would give NaN.
    case 1: return t == 0 ? 0.0 : t * t * std::log(a);
    case 0: return a * a * a;
    case -1: return t == 0 ? 0.0 : t * t * t * t * std::log(a);
    case -2: return a * a * a * a * a;
    case -3: return t == 0 ? 0.0 : std::pow(t, 6) * std::log(a);
    case -4: return std::pow(a, 7);
    }
    return std::numeric_limits<double>::quiet_NaN();
}

// Second difference of sw with step 1/F, times F^2. For infinite F the limit is used without its
// constant factor (for alpha = 0, -|t| in place of -6|t|), which cancels when basic() divides by
// z0^2. That form needs alpha <= 0, or sw() returns NaN.
double sx(double t, double F, int alpha) {
    if (std::isinf(F)) return sw(t, alpha + 2);
    return F * F * (2.0 * sw(t, alpha) - sw(t - 1.0 / F, alpha) - sw(t + 1.0 / F, alpha));
}

double sz(double t, double F, int alpha, int d) {
    // The binomial d-th difference of sx: 1 -2 1, 1 -4 6 -4 1, ...
    static constexpr std::array<std::array<double, 4>, 4> kCoef = {{
        {{0, 0, 0, 0}}, {{2, -1, 0, 0}}, {{6, -4, 1, 0}}, {{20, -15, 6, -1}},
    }};
    // A row stores the centre and one side of a symmetric difference: d = 2 gives 6 sx(t) - 4
    // (sx(t-1) + sx(t+1)) + sx(t-2) + sx(t+2).
    double s = kCoef[d][0] * sx(t, F, alpha);
    for (int k = 1; k <= d; ++k) s += kCoef[d][k] * (sx(t - k, F, alpha) + sx(t + k, F, alpha));
    return s;
}

// Sums squared autocovariances over lags -J to J with weight 1 - |j| / M; the factor 2 folds in
// the negative lags. With J = M = 1 only z0^2 is left, which makes one term one degree of freedom.
double basicSum(double J, double M, double S, double F, int alpha, int d) {
    const double z0 = sz(0, F, alpha, d);
    double sum = z0 * z0;
    const double zJ = sz(J / S, F, alpha, d);
    sum += (1.0 - J / M) * zJ * zJ;
    for (int j = 1; j < static_cast<int>(J); ++j) {
        const double z = sz(j / S, F, alpha, d);
        sum += 2.0 * (1.0 - j / M) * z * z;
    }
    return sum;
}

struct Pair {
    double a0, a1;
};
constexpr Pair kNone{-1, -1};

// a0, a1 for the modified estimators (F = 1), rows alpha = 2 ... -4,
// columns d = 1 ... 3.
constexpr Pair kTable1[7][3] = {
    {{2.0 / 3, 1.0 / 3}, {7.0 / 9, 1.0 / 2}, {22.0 / 25, 2.0 / 3}},
    {{0.840, 0.345}, {0.997, 0.616}, {1.141, 0.843}},
    {{1.079, 0.368}, {1.033, 0.607}, {1.184, 0.848}},
    {kNone, {1.048, 0.534}, {1.180, 0.816}},
    {kNone, {1.302, 0.535}, {1.175, 0.777}},
    {kNone, kNone, {1.194, 0.703}},
    {kNone, kNone, {1.489, 0.702}},
};
// a0, a1 for the unmodified estimators (F = m).
constexpr Pair kTable2[7][3] = {
    {{3.0 / 2, 1.0 / 2}, {35.0 / 18, 1.0}, {231.0 / 100, 3.0 / 2}},
    {{78.6, 25.2}, {790.0, 410.0}, {9950.0, 6520.0}},
    {{2.0 / 3, 1.0 / 6}, {2.0 / 3, 1.0 / 3}, {7.0 / 9, 1.0 / 2}},
    {kNone, {0.852, 0.375}, {0.997, 0.617}},
    {kNone, {1.079, 0.368}, {1.033, 0.607}},
    {kNone, kNone, {1.053, 0.553}},
    {kNone, kNone, {1.302, 0.535}},
};
// b0, b1 for flicker phase noise of the unmodified estimators, d = 1 ... 3.
constexpr Pair kTable3[3] = {{6.0, 4.0}, {15.23, 12.0}, {47.8, 40.0}};

// Inverts 1 / edf = (a0 - a1 / r) / r: a0 = 2/3, a1 = 1/3 and r = 10 give 1 / 0.0633 = 15.8.
std::optional<double> fromTable(const Pair& p, double r) {
    if (p.a0 < 0) return std::nullopt;
    return 1.0 / ((p.a0 - p.a1 / r) / r);
}

double binomial(int n, int k) {
    double b = 1.0;
    for (int i = 1; i <= k; ++i) b = b * (n - k + i) / i;
    return b;
}

}  // namespace

std::optional<int> noiseAlpha(std::span<const std::vector<double>> segments, size_t m, int dmax) {
    if (m == 0) return std::nullopt;
    std::vector<std::vector<double>> z;
    size_t points = 0;
    for (const auto& x : segments) {
        std::vector<double> dec;
        // Gaps stay in as NaN, so neighbours in dec are always m samples apart.
        for (size_t i = 0; i < x.size(); i += m) dec.push_back(x[i]);
        removeQuadratic(dec);
        for (double v : dec) points += std::isnan(v) ? 0 : 1;
        z.push_back(std::move(dec));
    }
    if (points < kNoiseIdMinPoints) return std::nullopt;
    for (int d = 0;; ++d) {
        Lag1 acc;
        for (const auto& s : z) addLag1(s, acc);
        if (acc.den <= 0.0L || acc.points < 3) return std::nullopt;
        const double r1 = static_cast<double>(acc.num / acc.den);
        const double rho = r1 / (1.0 + r1);
        if (rho < 0.25 || d >= dmax) {
            // Each differencing lowers alpha by 2 and rho settles the rest. r1 = 0.9 gives rho
            // 0.47 and asks for a difference; if r1 is then -0.3, rho is -0.43, 2 rho rounds to -1
            // and alpha is 2 - 2 + 1 = 1. The clamp stops at -2 for dmax 2 and at -4 for dmax 3.
            const int alpha = 2 - 2 * d - static_cast<int>(std::lround(2.0 * rho));
            return std::clamp(alpha, 2 - 2 * dmax, 2);
        }
        for (auto& s : z) s = differenced(s);
    }
}

std::optional<int> noiseAlpha(std::span<const double> phase, size_t m, int dmax) {
    const std::vector<std::vector<double>> one{std::vector<double>(phase.begin(), phase.end())};
    return noiseAlpha(std::span<const std::vector<double>>(one), m, dmax);
}

std::optional<double> greenhallEdf(int alpha, int d, size_t mIn, size_t nIn, bool modified) {
    // These limits also keep row and d - 1 inside the tables.
    if (d < 1 || d > 3 || alpha > 2 || alpha < -4 || alpha + 2 * d <= 1 || mIn == 0) return std::nullopt;
    const double m = static_cast<double>(mIn), N = static_cast<double>(nIn);
    const double F = modified ? 1.0 : m;  // filter factor
    const double S = m;                   // stride factor: overlapping
    const double L = m / F + m * d;       // phase samples one term spans
    if (N < L) return std::nullopt;
    // With S = m this is the number of overlapping terms, N - L + 1. OADEV at m = 10 and N = 1000
    // has L = 21, M = 980, J = 30 and r = 98.
    const double M = 1.0 + std::floor(S * (N - L) / m);
    const double J = std::min(M, (d + 1) * S);
    constexpr double kJmax = 100.0;
    const double r = M / S;
    const int row = 2 - alpha;
    auto basic = [&](double Jv, double Mv, double Sv, double Fv) {
        const double z0 = sz(0, Fv, alpha, d);
        return 1.0 / (basicSum(Jv, Mv, Sv, Fv, alpha, d) / (z0 * z0 * Mv));
    };
    if (modified) {
        if (J <= kJmax) return basic(J, M, S, 1.0);
        if (r > d + 1) return fromTable(kTable1[row][d - 1], r);
        return basic(kJmax, kJmax, kJmax / r, 1.0);
    }
    if (alpha <= 0) {
        if (J <= kJmax) return basic(J, M, S, m * (d + 1) <= kJmax ? m : kInf);
        if (r > d + 1) return fromTable(kTable2[row][d - 1], r);
        // Too many lags to sum, too few strides for the table: the problem is shrunk to 100 terms
        // with M / S kept. For d = 2, m = 100 and N = 400, M = 200 and r = 2, so the stride
        // becomes 50.
        return basic(kJmax, kJmax, kJmax / r, kInf);
    }
    if (alpha == 1) {
        const Pair b = kTable3[d - 1];
        if (J <= kJmax) return basic(J, M, S, m);
        // For flicker phase sx(0) is 2 ln F and grows without bound, so kInf cannot be used;
        // scale, linear in ln m, takes the place of z0.
        const double scale = b.a0 + b.a1 * std::log(m);
        if (r > d + 1) {
            const Pair a = kTable2[row][d - 1];
            return 1.0 / ((a.a0 - a.a1 / r) / (scale * scale * r));
        }
        const double mp = kJmax / r;
        return 1.0 / (basicSum(kJmax, kJmax, mp, mp, 1, d) / (scale * scale * kJmax));
    }
    // White phase noise, unmodified.
    if (std::ceil(r) <= d) return std::nullopt;
    const double a0 = binomial(4 * d, 2 * d) / std::pow(binomial(2 * d, d), 2);
    const double a1 = d / 2.0;
    return 1.0 / ((a0 - a1 / r) / M);
}

std::optional<double> edf(Deviation kind, int alpha, size_t m, size_t terms) {
    if (terms == 0 || m == 0) return std::nullopt;
    // 980 OADEV terms at m = 10 give back 980 + 21 - 1 = 1000 points.
    const size_t n = terms + termSpan(kind, m) - 1;
    const bool modified = kind == Deviation::Mdev || kind == Deviation::Tdev;
    const int d = kind == Deviation::Ohdev ? 3 : 2;
    if (kind == Deviation::Adev) return std::nullopt;  // the overlapping estimators only
    if (auto e = greenhallEdf(alpha, d, m, n, modified)) return e;
    if (alpha == 2 && kind == Deviation::Oadev) {
        const double N = static_cast<double>(n), M = static_cast<double>(m);
        // At least one term means N >= 2m + 1, so the result is positive. 200 terms at m = 100
        // give N = 400 and 401 * 200 / 600 = 133.7.
        return (N + 1.0) * (N - 2.0 * M) / (2.0 * (N - M));
    }
    return std::nullopt;
}

Bounds chiSquareBounds(double dev, double edfValue, double ci) {
    const boost::math::chi_squared_distribution<double> chi2(edfValue);
    const double p = (1.0 - ci) / 2.0;
    // The larger quantile yields the lower bound. The bounds are lopsided for small edfValue: one
    // degree of freedom at the default ci gives about 0.71 dev and 5.0 dev.
    return {dev * std::sqrt(edfValue / boost::math::quantile(chi2, 1.0 - p)),
            dev * std::sqrt(edfValue / boost::math::quantile(chi2, p))};
}

}  // namespace sim::analysis
