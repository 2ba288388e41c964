// Confidence of the stability estimates: the equivalent degrees of freedom
// against a reference table, the chi-square bounds against closed forms,
// the noise identification on generated power-law noise, and the coverage
// of the whole chain on many noise records.
#include "sim/analysis/confidence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/analysis/adev.h"
#include "sim/rng.h"

namespace {

using sim::analysis::Deviation;

std::string dataPath(const std::string& name) {
    return std::string(GPSDO_SOURCE_DIR) + "/tests/analysis/data/" + name;
}

// Every row of the reference table: overlapping (d = 2, F = m) and
// modified (F = 1) estimators at two record lengths, m = 1 to 10000, all
// five noise types.  An empty or "nan" cell: no case in the algorithm.
TEST(Edf, GreenhallMatchesTheReferenceTable) {
    std::ifstream in(dataPath("edf_reference.csv"));
    ASSERT_TRUE(in);
    std::string line;
    bool header = true;
    int cells = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (header) {
            header = false;
            continue;
        }
        std::stringstream ss(line);
        std::string estimator, n, m;
        std::getline(ss, estimator, ',');
        std::getline(ss, n, ',');
        std::getline(ss, m, ',');
        for (int alpha = 2; alpha >= -2; --alpha) {
            std::string cell;
            std::getline(ss, cell, ',');
            SCOPED_TRACE(estimator + " N " + n + " m " + m + " alpha " + std::to_string(alpha));
            const auto got = sim::analysis::greenhallEdf(alpha, 2, std::stoul(m), std::stoul(n), estimator == "modified");
            if (cell.empty() || cell == "nan") {
                EXPECT_FALSE(got.has_value());
                continue;
            }
            ASSERT_TRUE(got.has_value());
            EXPECT_NEAR(*got, std::stod(cell), 1e-6 * std::stod(cell));
            ++cells;
        }
    }
    EXPECT_GT(cells, 80);
}

// The estimator's EDF takes the record length from the complete terms, and
// falls back to the classic white phase noise formula where the algorithm
// has none; the Hadamard deviation sees noise down to alpha = -4.
TEST(Edf, FromTermsAndFallBacks) {
    const size_t n = 21187;
    EXPECT_DOUBLE_EQ(*sim::analysis::edf(Deviation::Oadev, 0, 100, n - 200),
                     *sim::analysis::greenhallEdf(0, 2, 100, n, false));
    EXPECT_DOUBLE_EQ(*sim::analysis::edf(Deviation::Mdev, -1, 100, n - 300 + 1),
                     *sim::analysis::greenhallEdf(-1, 2, 100, n, true));
    EXPECT_DOUBLE_EQ(*sim::analysis::edf(Deviation::Tdev, -1, 100, n - 300 + 1),
                     *sim::analysis::edf(Deviation::Mdev, -1, 100, n - 300 + 1));
    const auto wpm = sim::analysis::edf(Deviation::Oadev, 2, 10000, n - 20000);
    ASSERT_TRUE(wpm.has_value());
    EXPECT_NEAR(*wpm, 21188.0 * 1187 / (2.0 * 11187), 1e-9);
    for (int alpha : {1, 0, -1, -2, -3, -4}) {
        SCOPED_TRACE(alpha);
        const auto e = sim::analysis::edf(Deviation::Ohdev, alpha, 10, 5000);
        ASSERT_TRUE(e.has_value());
        EXPECT_GT(*e, 1.0);
        EXPECT_LT(*e, 5000.0);
    }
    EXPECT_FALSE(sim::analysis::greenhallEdf(-3, 2, 10, 5000, false).has_value());  // ADEV cannot tell it
    EXPECT_FALSE(sim::analysis::edf(Deviation::Oadev, 0, 10, 0).has_value());
}

// With 2 degrees of freedom chi-square is exponential: quantile(q) =
// -2 ln(1 - q), so the bounds have a closed form; with many degrees the
// interval shrinks to about dev (1 -+ 1 / sqrt(2 edf)).
TEST(ChiSquare, BoundsMatchClosedForms) {
    const double p = (1.0 - sim::analysis::kOneSigma) / 2.0;
    const auto b = sim::analysis::chiSquareBounds(3.0, 2.0);
    EXPECT_NEAR(b.lo, 3.0 * std::sqrt(2.0 / (-2.0 * std::log(p))), 1e-9);
    EXPECT_NEAR(b.hi, 3.0 * std::sqrt(2.0 / (-2.0 * std::log(1.0 - p))), 1e-9);
    const auto wide = sim::analysis::chiSquareBounds(1.0, 1e6);
    EXPECT_NEAR(wide.lo, 1.0 - 1.0 / std::sqrt(2e6), 2e-6);
    EXPECT_NEAR(wide.hi, 1.0 + 1.0 / std::sqrt(2e6), 2e-6);
    const auto ninety = sim::analysis::chiSquareBounds(1.0, 10.0, 0.9);
    EXPECT_LT(ninety.lo, sim::analysis::chiSquareBounds(1.0, 10.0).lo);
}

// Phase with S_x(f) ~ f^(alpha - 2): white noise through the power-law
// filter h_0 = 1, h_k = h_(k-1) (k - 1 + a / 2) / k, a = 2 - alpha.
std::vector<double> powerLawPhase(int alpha, size_t n, uint64_t seed) {
    sim::Rng rng(seed);
    const double a = 2.0 - alpha;
    std::vector<double> h(n), w(n), x(n, 0.0);
    h[0] = 1.0;
    for (size_t k = 1; k < n; ++k) h[k] = h[k - 1] * (static_cast<double>(k) - 1.0 + a / 2.0) / static_cast<double>(k);
    for (auto& v : w) v = rng.normal();
    for (size_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (size_t k = 0; k <= i; ++k) s += h[k] * w[i - k];
        x[i] = 1e-9 * s;
    }
    return x;
}

TEST(NoiseId, NamesEachPowerLawNoise) {
    for (int alpha : {2, 1, 0, -1, -2}) {
        SCOPED_TRACE(alpha);
        const auto x = powerLawPhase(alpha, 4096, 100 + static_cast<uint64_t>(alpha + 2));
        for (size_t m : {1, 4}) {
            EXPECT_EQ(sim::analysis::noiseAlpha(x, m, 2), alpha) << "m " << m;
        }
    }
    // Frequency offset and drift in the phase change nothing.
    auto x = powerLawPhase(0, 4096, 7);
    for (size_t i = 0; i < x.size(); ++i) x[i] += 1e-7 * i + 1e-12 * static_cast<double>(i * i);
    EXPECT_EQ(sim::analysis::noiseAlpha(x, 2, 2), 0);
    // Too few decimated points to tell.
    EXPECT_FALSE(sim::analysis::noiseAlpha(x, x.size() / 20, 2).has_value());
}

// The 1-sigma interval of OADEV (white frequency noise) and of MDEV (white
// phase noise) holds the true value in about 68 % of records.
TEST(Confidence, CoverageOnManyRecords) {
    struct Case {
        Deviation kind;
        int alpha;
        size_t m;
        double truth;  // for unit white noise
    };
    const size_t n = 2000;
    const Case cases[] = {
        {Deviation::Oadev, 0, 10, std::sqrt(1.0 / 10.0)},       // AVAR = s^2 / tau
        {Deviation::Mdev, 2, 10, std::sqrt(3.0 / 1000.0)},      // MVAR = 3 s^2 / m^3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        sim::Rng rng(99);
        int inside = 0, identified = 0;
        const int trials = 300;
        for (int t = 0; t < trials; ++t) {
            std::vector<double> x(n + 1, 0.0);
            if (c.alpha == 0) {
                for (size_t i = 1; i <= n; ++i) x[i] = x[i - 1] + rng.normal();
            } else {
                for (auto& v : x) v = rng.normal();
            }
            const auto p = sim::analysis::deviation(c.kind, x, 1.0, c.m);
            const auto alpha = sim::analysis::noiseAlpha(x, c.m, 2);
            identified += alpha == c.alpha;
            const auto e = sim::analysis::edf(c.kind, alpha.value_or(c.alpha), c.m, p.terms);
            ASSERT_TRUE(e.has_value());
            const auto b = sim::analysis::chiSquareBounds(p.value, *e);
            inside += b.lo <= c.truth && c.truth <= b.hi;
        }
        EXPECT_GE(identified, trials * 9 / 10);
        EXPECT_GT(inside, trials * 0.60);
        EXPECT_LT(inside, trials * 0.77);
    }
}

}  // namespace
