// Stability statistics against the NBS14 reference data sets and against
// closed forms.
#include "sim/analysis/adev.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/rng.h"

namespace {

using sim::analysis::Deviation;

std::string dataPath(const std::string& name) {
    return std::string(GPSDO_SOURCE_DIR) + "/tests/analysis/data/" + name;
}

std::vector<double> readColumn(const std::string& file) {
    std::ifstream in(dataPath(file));
    EXPECT_TRUE(in) << "cannot open " << dataPath(file);
    std::vector<double> v;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        v.push_back(std::stod(line));
    }
    return v;
}

struct Expected {
    std::string dataset;
    Deviation kind;
    size_t tau;
    double value;
    double tolerance;  // half a unit of the last printed digit
    std::string text;
};

// Half a unit in the last digit of a number as printed ("91.22945",
// "2.922319e-01").
double halfLastDigit(const std::string& s) {
    const size_t e = s.find_first_of("eE");
    const std::string mant = s.substr(0, e);
    const int exp10 = e == std::string::npos ? 0 : std::stoi(s.substr(e + 1));
    const size_t dot = mant.find('.');
    const int decimals = dot == std::string::npos ? 0 : static_cast<int>(mant.size() - dot - 1);
    return 0.5 * std::pow(10.0, exp10 - decimals);
}

std::vector<Expected> readExpected() {
    const std::map<std::string, Deviation> kinds = {
        {"ADEV", Deviation::Adev}, {"OADEV", Deviation::Oadev},
        {"MDEV", Deviation::Mdev}, {"TDEV", Deviation::Tdev}, {"OHDEV", Deviation::Ohdev}};
    std::ifstream in(dataPath("nbs14_expected.csv"));
    EXPECT_TRUE(in);
    std::vector<Expected> rows;
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (header) {
            header = false;
            continue;
        }
        std::stringstream ss(line);
        std::string dataset, kind, tau, value, note;
        std::getline(ss, dataset, ',');
        std::getline(ss, kind, ',');
        std::getline(ss, tau, ',');
        std::getline(ss, value, ',');
        std::getline(ss, note);
        auto k = kinds.find(kind);
        if (k == kinds.end() || note.rfind("published", 0) != 0) continue;
        rows.push_back({dataset, k->second, static_cast<size_t>(std::stoul(tau)), std::stod(value),
                        halfLastDigit(value), value});
    }
    return rows;
}

TEST(Nbs14, PhaseAndFrequencyFormsGiveThePublishedDeviations) {
    const auto rows = readExpected();
    // The file carries ADEV, OADEV, MDEV, TDEV and OHDEV rows for both sets.
    ASSERT_GE(rows.size(), 25u);
    std::map<std::string, std::vector<double>> phase, fromFreq;
    for (const char* set : {"nbs14_10pt", "nbs14_1000pt"}) {
        phase[set] = readColumn(std::string(set) + "_phase.txt");
        const auto y = readColumn(std::string(set) + "_freq.txt");
        fromFreq[set] = sim::analysis::phaseFromFrequency(y, 1.0);
        ASSERT_EQ(phase[set].size(), y.size() + 1) << set;
    }
    for (const auto& r : rows) {
        for (const auto* form : {&phase, &fromFreq}) {
            SCOPED_TRACE(r.dataset + " " + r.text + " tau " + std::to_string(r.tau) +
                         (form == &phase ? " (phase)" : " (frequency)"));
            const auto p = sim::analysis::deviation(r.kind, form->at(r.dataset), 1.0, r.tau);
            // A little room for the rounding of the phase file's own digits.
            EXPECT_NEAR(p.value, r.value, r.tolerance * 1.01 + 1e-12 * r.value);
            EXPECT_GT(p.terms, 0u);
        }
    }
}

// A linear frequency drift D gives sigma = D tau / sqrt(2) for ADEV, OADEV
// and MDEV alike, exactly.
TEST(Deviations, LinearDriftMatchesClosedForm) {
    const double drift = 3e-9;  // per sample
    std::vector<double> y(400);
    for (size_t i = 0; i < y.size(); ++i) y[i] = 1e-6 + drift * static_cast<double>(i);
    const auto x = sim::analysis::phaseFromFrequency(y, 2.0);  // tau0 = 2 s
    const double d = drift / 2.0;                              // per second
    for (Deviation kind : {Deviation::Adev, Deviation::Oadev, Deviation::Mdev}) {
        for (size_t m : {1u, 3u, 10u, 50u}) {
            const auto p = sim::analysis::deviation(kind, x, 2.0, m);
            EXPECT_DOUBLE_EQ(p.tau, 2.0 * m);
            EXPECT_NEAR(p.value, d * p.tau / std::sqrt(2.0), 1e-9 * d * p.tau)
                << static_cast<int>(kind) << " m " << m;
        }
    }
}

TEST(Deviations, TooShortDataGivesNaN) {
    const std::vector<double> x = {0, 1, 3, 4, 8, 9};  // 6 points
    EXPECT_FALSE(std::isnan(sim::analysis::deviation(Deviation::Oadev, x, 1, 2).value));
    EXPECT_TRUE(std::isnan(sim::analysis::deviation(Deviation::Oadev, x, 1, 3).value));
    EXPECT_FALSE(std::isnan(sim::analysis::deviation(Deviation::Mdev, x, 1, 2).value));
    EXPECT_TRUE(std::isnan(sim::analysis::deviation(Deviation::Mdev, x, 1, 3).value));
    EXPECT_TRUE(std::isnan(sim::analysis::deviation(Deviation::Adev, x, 1, 0).value));
    EXPECT_EQ(sim::analysis::deviation(Deviation::Tdev, x, 1, 3).terms, 0u);
}

// A missing phase sample takes out exactly the terms that need it: at
// m = 10 with sample 50 of 100 missing, OADEV loses the three second
// differences through it, MDEV the 30 windows over it, OHDEV four third
// differences; an estimate over a gap uses the complete terms only.
TEST(Deviations, GapsTakeOutTheTermsThatNeedThem) {
    std::vector<double> x(100);
    for (size_t i = 0; i < x.size(); ++i) x[i] = 1e-9 * std::sin(0.3 * static_cast<double>(i));
    struct Case {
        Deviation kind;
        size_t full, withGap;
    };
    for (const Case& c : {Case{Deviation::Oadev, 80, 77}, Case{Deviation::Mdev, 71, 41},
                          Case{Deviation::Tdev, 71, 41}, Case{Deviation::Ohdev, 70, 66}}) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        EXPECT_EQ(sim::analysis::deviation(c.kind, x, 1.0, 10).terms, c.full);
        auto gapped = x;
        gapped[50] = std::nan("");
        const auto p = sim::analysis::deviation(c.kind, gapped, 1.0, 10);
        EXPECT_EQ(p.terms, c.withGap);
        EXPECT_FALSE(std::isnan(p.value));
    }
}

// White frequency noise with 300 s missing in the middle: the estimate from
// complete terms stays with the full record's, where joining the two sides
// as if contiguous does not (the phase runs on during the gap).
TEST(Deviations, AcrossAGapFromCompleteTermsOnly) {
    sim::Rng rng(5);
    std::vector<double> x(20001, 0.0);
    for (size_t i = 1; i < x.size(); ++i) x[i] = x[i - 1] + 1e-8 + 1e-11 * rng.normal();
    auto gapped = x, joined = x;
    for (size_t i = 10000; i < 10300; ++i) gapped[i] = std::nan("");
    joined.erase(joined.begin() + 10000, joined.begin() + 10300);
    for (Deviation kind : {Deviation::Oadev, Deviation::Mdev, Deviation::Ohdev}) {
        for (size_t m : {10u, 100u, 1000u}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + " m " + std::to_string(m));
            const double full = sim::analysis::deviation(kind, x, 1.0, m).value;
            EXPECT_NEAR(sim::analysis::deviation(kind, gapped, 1.0, m).value, full, 0.1 * full);
            if (m == 1000) {
                EXPECT_GT(sim::analysis::deviation(kind, joined, 1.0, m).value, 1.5 * full);
            }
        }
    }
}

// A large frequency offset, taken out before the integration, leaves the
// deviations of the noise alone to 1e-10 (integrated as it is, a 1e-7
// offset cost some 2.5e-9); an unknown frequency sample cuts
// the record (the phase after it is off by an unknown constant).
TEST(Deviations, FrequencyOffsetRemovedBeforeIntegrating) {
    sim::Rng rng(3);
    std::vector<double> noise(20000), offset(20000);
    for (size_t i = 0; i < noise.size(); ++i) {
        noise[i] = 1e-12 * rng.normal();
        offset[i] = 1e-7 + noise[i];
    }
    const auto a = sim::analysis::phaseWithoutMean(noise, 1.0);
    const auto b = sim::analysis::phaseWithoutMean(offset, 1.0);
    ASSERT_EQ(b.size(), 1u);
    for (Deviation kind : {Deviation::Oadev, Deviation::Mdev, Deviation::Ohdev}) {
        for (size_t m : {1u, 10u, 1000u}) {
            const double want = sim::analysis::deviation(kind, std::span(a), 1.0, m).value;
            EXPECT_NEAR(sim::analysis::deviation(kind, std::span(b), 1.0, m).value, want, 1e-10 * want)
                << static_cast<int>(kind) << " m " << m;
        }
    }
    offset[100] = std::nan("");
    const auto cut = sim::analysis::phaseWithoutMean(offset, 1.0);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0].size(), 101u);  // samples 0 ... 99 integrated
    EXPECT_EQ(cut[1].size(), 19900u);
    EXPECT_EQ(sim::analysis::deviation(Deviation::Oadev, std::span(cut), 1.0, 1).terms, 99u + 19898u);
}

TEST(StreamingStability, MatchesFullRecord) {
    sim::Rng rng(7);
    std::vector<double> x;
    double walk = 0.0, phase = 0.0;
    for (int i = 0; i < 3000; ++i) {
        walk += 1e-12 * rng.normal();
        phase += 5e-8 + walk + 1e-11 * rng.normal();
        x.push_back(phase);
    }
    const std::vector<size_t> ms = {1, 2, 5, 10, 100, 1000};
    sim::analysis::StreamingStability s(0.5, ms);
    for (double v : x) s.addPhase(v);
    ASSERT_EQ(s.samples(), x.size());
    for (size_t i = 0; i < ms.size(); ++i) {
        SCOPED_TRACE(ms[i]);
        const auto a = sim::analysis::deviation(Deviation::Oadev, x, 0.5, ms[i]);
        const auto b = s.oadev(i);
        EXPECT_EQ(a.terms, b.terms);
        EXPECT_NEAR(b.value, a.value, 1e-9 * a.value);
        const auto c = sim::analysis::deviation(Deviation::Mdev, x, 0.5, ms[i]);
        const auto d = s.mdev(i);
        EXPECT_EQ(c.terms, d.terms);
        EXPECT_NEAR(d.value, c.value, 1e-9 * c.value);
        const auto t = sim::analysis::deviation(Deviation::Tdev, x, 0.5, ms[i]);
        EXPECT_NEAR(s.tdev(i).value, t.value, 1e-9 * t.value);
    }
    // 1000 needs 3001 points for one MDEV term: not there yet.
    EXPECT_TRUE(std::isnan(sim::analysis::StreamingStability(1.0, {1000}).mdev(0).value));
}

TEST(DecadeFactors, StopWhereTheDataEnds) {
    EXPECT_EQ(sim::analysis::decadeFactors(1000),
              (std::vector<size_t>{1, 2, 5, 10, 20, 50, 100, 200}));
    EXPECT_TRUE(sim::analysis::decadeFactors(5).empty());
}

}  // namespace
