// Least-squares fit of the phase samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "discipline/regression.h"
#include "sim/rng.h"
#include "support/trace_capture.h"

namespace {

uint32_t bitsOf(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
}

class Regression : public testing::Test {
protected:
    void SetUp() override {
        trace_capture::enable(true, true);
        trace_capture::clear();
    }
};

struct DoubleFit {
    double a, b, r, ave, sd;
};

DoubleFit fitInDouble(const std::vector<float>& y) {
    const double n = static_cast<double>(y.size());
    double sum = 0.0;
    for (float v : y) sum += v;
    const double ave = sum / n;
    const double xbar = (n - 1.0) / 2.0;
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (size_t i = 0; i < y.size(); ++i) {
        const double dx = static_cast<double>(i) - xbar;
        const double dy = y[i] - ave;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    DoubleFit f;
    f.a = sxy / sxx;
    f.b = ave - f.a * xbar;
    f.r = sxy / std::sqrt(sxx * syy);
    f.ave = ave;
    f.sd = std::sqrt(syy / n);
    return f;
}

struct FitCase {
    uint16_t n;
    double offset;  // ticks
    double slope;   // ticks per interval
    double noise;   // ticks rms
};

TEST_F(Regression, AgreesWithADoublePrecisionFit) {
    const FitCase cases[] = {
        {32, 120.0, 0.8, 3.0},        {64, -4000.0, -0.05, 2.0},    {64, 45000.0, 0.3, 20.0},
        {126, 10.0, 0.0, 5.0},        {1985, -20000.0, 0.01, 4.0},  {1985, 300.0, -0.002, 1.5},
        {2048, 49000.0, 1.5, 10.0},
    };
    sim::Rng rng(42);
    for (const FitCase& c : cases) {
        std::vector<float> y(c.n);
        for (uint16_t i = 0; i < c.n; ++i) {
            y[i] = static_cast<float>(c.offset + c.slope * i + c.noise * rng.normal());
        }
        const reg_type reg = regression(y.data(), c.n);
        const DoubleFit ref = fitInDouble(y);
        // Single-precision sums over up to 2048 terms: allow some hundred
        // float epsilons of the magnitudes involved.
        const double scale = std::fabs(c.offset) + std::fabs(c.slope) * c.n + c.noise;
        const double epsSums = 2e-5 * scale;
        EXPECT_NEAR(reg.ave, ref.ave, epsSums) << "n " << c.n;
        EXPECT_NEAR(reg.sd, ref.sd, 1e-3 * ref.sd + epsSums) << "n " << c.n;
        EXPECT_NEAR(reg.a, ref.a, 1e-3 * std::fabs(ref.a) + 12.0 * epsSums / c.n) << "n " << c.n;
        EXPECT_NEAR(reg.b, ref.b, 1e-3 * std::fabs(ref.b) + 2.0 * epsSums) << "n " << c.n;
        EXPECT_NEAR(reg.r, ref.r, 2e-3) << "n " << c.n;
    }
}

TEST_F(Regression, PerfectRampIsExactButForTheCorrelation) {
    struct Ramp {
        uint16_t n;
        float r;
    } ramps[] = {{32, 1.0000001f}, {64, 0.9999999f}};
    for (const Ramp& c : ramps) {
        std::vector<float> y(c.n);
        for (uint16_t i = 0; i < c.n; ++i) y[i] = static_cast<float>(i);
        const reg_type reg = regression(y.data(), c.n);
        EXPECT_EQ(reg.a, 1.0f);
        EXPECT_EQ(reg.b, 0.0f);
        EXPECT_EQ(reg.ave, (c.n - 1) / 2.0f);
        // Single precision: r is off 1 by one rounding step.
        EXPECT_EQ(bitsOf(reg.r), bitsOf(c.r)) << "n " << c.n << " r " << reg.r;
    }
}

TEST_F(Regression, ConstantSamplesHaveNoCorrelation) {
    std::vector<float> y(40, 777.25f);
    const reg_type reg = regression(y.data(), 40);
    EXPECT_EQ(reg.a, 0.0f);
    EXPECT_EQ(reg.sd, 0.0f);
    EXPECT_EQ(reg.ave, 777.25f);
    EXPECT_EQ(reg.b, 777.25f);
    EXPECT_TRUE(std::isnan(reg.r));
}

TEST_F(Regression, ProgressLines) {
    const float y7[] = {1.9f, -2.7f, 3.0f, 4.0f, 5.0f, -6.99f, 7.5f};
    regression(y7, 7);
    // mean 1.67285..., population sd 4.57354...
    EXPECT_EQ(trace_capture::joined(),
              "n,0, x,1\nn,5, x,-6\nn,6, x,7\nAve 167\nStd 4573\n");
    EXPECT_EQ(std::count(trace_capture::bytes().begin(), trace_capture::bytes().end(), '\0'), 5);

    trace_capture::clear();
    const float y5[] = {10.0f, 20.0f, 30.0f, 40.0f, 50.0f};
    regression(y5, 5);
    EXPECT_EQ(trace_capture::joined(), "n,0, x,10\nn,4, x,50\nAve 3000\nStd 14142\n");
}

// Values beyond the int range are written as the chip's conversion
// instruction gives them: saturated, and 0 for NaN.
TEST_F(Regression, TraceConversionsSaturate) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float sample;
        const char* text;
    } cases[] = {
        {1e12f, "n,0, x,2147483647\nAve 2147483647\nStd 0\n"},
        {-1e12f, "n,0, x,-2147483648\nAve -2147483648\nStd 0\n"},
        // inf - inf is NaN: the deviation is NaN, written as 0.
        {inf, "n,0, x,2147483647\nAve 2147483647\nStd 0\n"},
        {-inf, "n,0, x,-2147483648\nAve -2147483648\nStd 0\n"},
        {nan, "n,0, x,0\nAve 0\nStd 0\n"},
        {3e7f, "n,0, x,30000000\nAve 2147483647\nStd 0\n"},
    };
    for (const Case& c : cases) {
        trace_capture::clear();
        regression(&c.sample, 1);
        EXPECT_EQ(trace_capture::joined(), c.text) << c.sample;
    }
    // A large deviation saturates the Std line too.
    trace_capture::clear();
    const float wide[] = {-3e9f, 3e9f};
    regression(wide, 2);
    EXPECT_EQ(trace_capture::joined(),
              "n,0, x,-2147483648\nn,1, x,2147483647\nAve 0\nStd 2147483647\n");
}

// The chip's arithmetic: single precision, every product-and-add of the
// sums fused, nothing else fused or widened.  Reference sums formed both
// ways; the data are chosen so that the two differ, so a fit that matched
// the unfused (or a double) computation would fail here.
reg_type referenceFit(const std::vector<float>& y, bool fused) {
    const uint16_t n = static_cast<uint16_t>(y.size());
    const float fn = n;
    auto madd = [fused](float a, float b, float c) {
        if (fused) return std::fmaf(a, b, c);
        const float p = a * b;
        return p + c;
    };
    float sum = 0.0f;
    for (float v : y) sum += v;
    const float ave = sum / fn;
    const float xbar = static_cast<float>((n - 1.0) * 0.5);
    float syy = 0.0f, sxx = 0.0f, sxy = 0.0f;
    for (uint16_t i = 0; i < n; ++i) syy = madd(y[i] - ave, y[i] - ave, syy);
    for (uint16_t i = 0; i < n; ++i) sxx = madd(i - xbar, i - xbar, sxx);
    for (uint16_t i = 0; i < n; ++i) sxy = madd(y[i] - ave, i - xbar, sxy);
    reg_type r;
    r.a = (sxy / fn) / (sxx / fn);
    r.b = madd(-r.a, xbar, ave);
    r.r = (sxy / fn) / (std::sqrt(sxx / fn) * std::sqrt(syy / fn));
    r.ave = ave;
    r.sd = std::sqrt(syy / fn);
    return r;
}

TEST_F(Regression, SinglePrecisionWithFusedSums) {
    // Near-zero intercepts and slopes make the sums cancel, where the
    // rounding of a separate product shows.
    const FitCase sets[] = {{0, 0.0, 0.37, 0.01},  {0, 0.5, -1.3, 0.2},      {0, 100.0, 0.0, 50.0},
                            {0, -3.0, 0.001, 9.0}, {0, -31000.0, 0.37, 7.0}, {0, 40000.0, 2e-4, 3.0}};
    sim::Rng rng(3);
    int aDiffers = 0, bDiffers = 0, rDiffers = 0, doubleDiffers = 0;
    for (const FitCase& c : sets) {
        for (uint16_t n : {32, 64, 1985}) {
            std::vector<float> y(n);
            for (uint16_t i = 0; i < n; ++i) {
                y[i] = static_cast<float>(c.offset + c.slope * i + c.noise * rng.normal());
            }
            const reg_type got = regression(y.data(), n);
            const reg_type fused = referenceFit(y, true);
            const reg_type plain = referenceFit(y, false);
            EXPECT_EQ(bitsOf(got.a), bitsOf(fused.a)) << n;
            EXPECT_EQ(bitsOf(got.b), bitsOf(fused.b)) << n;
            EXPECT_EQ(bitsOf(got.r), bitsOf(fused.r)) << n;
            EXPECT_EQ(bitsOf(got.ave), bitsOf(fused.ave)) << n;
            EXPECT_EQ(bitsOf(got.sd), bitsOf(fused.sd)) << n;
            aDiffers += bitsOf(plain.a) != bitsOf(fused.a);
            bDiffers += bitsOf(plain.b) != bitsOf(fused.b);
            rDiffers += bitsOf(plain.r) != bitsOf(fused.r);
            doubleDiffers += static_cast<float>(fitInDouble(y).a) != fused.a;
        }
    }
    EXPECT_GT(aDiffers, 0);
    EXPECT_GT(bDiffers, 0);
    EXPECT_GT(rDiffers, 0);
    EXPECT_GT(doubleDiffers, 0);
}

// The build contract the arithmetic above relies on: the compiler neither
// contracts a * b + c into a fused operation nor keeps wider intermediates.
TEST(FloatBuild, NoContractionNoExcessPrecision) {
    volatile float a = 1.0f + 0x1p-13f;
    volatile float b = 1.0f - 0x1p-13f;
    volatile float c = -1.0f;
    const float plain = a * b + c;       // a*b rounds to 1: result 0
    EXPECT_EQ(plain, 0.0f);
    EXPECT_EQ(std::fmaf(a, b, c), -0x1p-26f);
    volatile float big = 16777216.0f;   // 2^24
    const float sum = big + 1.0f - big;  // 2^24 + 1 rounds back to 2^24 in float
    EXPECT_EQ(sum, 0.0f);
}

}  // namespace
