// FIR low-pass filter: coefficient table and the filter's response.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "discipline/filter.h"
#include "sim/rng.h"

namespace {

uint32_t bitsOf(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
}

double formulaTap(int n) {
    const double pi = 3.14159265358979323846;
    const int m = n - 31;
    const double h = m == 0 ? 0.1 : std::sin(2.0 * pi * 0.05 * m) / (pi * m);
    const double w = 0.42 - 0.5 * std::cos(2.0 * pi * n / 62.0) + 0.08 * std::cos(4.0 * pi * n / 62.0);
    return h * w;
}

TEST(FirCoefficients, AreTheWindowedSincRoundedToSingle) {
    double sum = 0.0;
    for (int n = 0; n < FIR_TAPS; ++n) {
        EXPECT_EQ(bitsOf(fir_coef[n]), bitsOf(static_cast<float>(formulaTap(n)))) << "tap " << n;
        EXPECT_EQ(bitsOf(fir_coef[n]), bitsOf(fir_coef[FIR_TAPS - 1 - n])) << "tap " << n;
        sum += fir_coef[n];
    }
    EXPECT_EQ(bitsOf(fir_coef[31]), 0x3DCCCCCDu);
    EXPECT_FLOAT_EQ(fir_coef[30], 0.0979497507f);
    EXPECT_FLOAT_EQ(fir_coef[18], -0.00941681396f);  // m = -13, the most negative
    for (int n = 0; n < FIR_TAPS; ++n) {
        EXPECT_GE(fir_coef[n], fir_coef[18]);
    }
    EXPECT_NEAR(fir_coef[0], 4.4e-20f, 0.1e-20f);
    EXPECT_NEAR(fir_coef[21], 2.5e-18f, 0.1e-18f);   // m = -10
    EXPECT_NEAR(fir_coef[11], -5.9e-19f, 0.1e-19f);  // m = -20
    EXPECT_NEAR(sum, 0.99976, 0.000005);
}

class FirFilter : public testing::Test {
protected:
    void SetUp() override { init_filter(); }
};

TEST_F(FirFilter, ImpulseReturnsTheTapsNewestFirst) {
    EXPECT_EQ(filter(1.0f), fir_coef[62]);
    for (int k = 61; k >= 0; --k) {
        EXPECT_EQ(filter(0.0f), fir_coef[k]) << "tap " << k;
    }
    for (int i = 0; i < 70; ++i) {
        EXPECT_EQ(filter(0.0f), 0.0f);
    }
}

TEST_F(FirFilter, StepReturnsThePartialSums) {
    float partial = 0.0f;
    for (int j = 0; j < FIR_TAPS; ++j) {
        // After j+1 ones the newest taps 62-j..62 see them, summed in
        // increasing tap order.
        partial = 0.0f;
        for (int k = 62 - j; k < FIR_TAPS; ++k) {
            partial += fir_coef[k];
        }
        EXPECT_EQ(filter(1.0f), partial) << "output " << j;
    }
    EXPECT_NEAR(partial, 0.99976f, 0.000005f);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(filter(1.0f), partial);
    }
    for (int i = 0; i < 62; ++i) {
        filter(-12345.0f);
    }
    for (int i = 0; i < 100; ++i) {
        EXPECT_NEAR(filter(-12345.0f), -12345.0f * 0.99976f, 0.07f);
    }
}

TEST_F(FirFilter, HistoryCarriesOverUntilInit) {
    for (int i = 0; i < 100; ++i) {
        filter(1000.0f);
    }
    // A new run of zeros still sees the previous run for 62 outputs.
    EXPECT_GT(filter(0.0f), 900.0f);
    init_filter();
    EXPECT_EQ(filter(0.0f), 0.0f);
    EXPECT_EQ(fir_ix, 1);
}

// The output is the fused multiply-add sum over the latest 63 inputs in
// single precision, across many wraps of the delay line.  The input is
// chosen so that a plain product-then-sum or a double accumulator gives
// different bits.
TEST_F(FirFilter, MatchesFusedSinglePrecisionConvolution) {
    sim::Rng rng(7);
    std::vector<float> in;
    for (int i = 0; i < 1000; ++i) {
        in.push_back(static_cast<float>(30000.0 + 500.0 * rng.normal()));
    }
    int differsUnfused = 0;
    int differsDouble = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        const float out = filter(in[i]);
        float fused = 0.0f;
        float plain = 0.0f;
        double wide = 0.0;
        for (int k = 0; k < FIR_TAPS; ++k) {
            const long j = static_cast<long>(i) - 62 + k;
            const float x = j >= 0 ? in[static_cast<size_t>(j)] : 0.0f;
            fused = std::fmaf(fir_coef[k], x, fused);
            const float p = fir_coef[k] * x;
            plain = plain + p;
            wide += static_cast<double>(fir_coef[k]) * x;
        }
        ASSERT_EQ(bitsOf(out), bitsOf(fused)) << "sample " << i;
        differsUnfused += bitsOf(plain) != bitsOf(fused);
        differsDouble += bitsOf(static_cast<float>(wide)) != bitsOf(fused);
    }
    EXPECT_GT(differsUnfused, 100);
    EXPECT_GT(differsDouble, 100);
}

}  // namespace
