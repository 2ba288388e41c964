// Least-squares fit of the phase samples, single precision as on the
// chip's FPU: sums of products are fused multiply-adds.
#include "discipline/regression.h"

#include <cmath>

#include "text/float_conv.h"
#include "text/printf-stdarg.h"

namespace {

float sumSquaredDeviations(const float* y, uint16_t n, float ave) {
    float s = 0.0f;
    for (uint16_t i = 0; i < n; ++i) {
        const float d = y[i] - ave;
        s = std::fmaf(d, d, s);
    }
    return s;
}

float sumSquaredAbscissa(uint16_t n, float xbar) {
    float s = 0.0f;
    for (uint16_t i = 0; i < n; ++i) {
        const float d = static_cast<float>(i) - xbar;
        s = std::fmaf(d, d, s);
    }
    return s;
}

}  // namespace

reg_type regression(const float* y, uint16_t n) {
    const float fn = static_cast<float>(n);

    float sum = 0.0f;
    for (uint16_t i = 0; i < n; ++i) {
        sum += y[i];
        // Every fifth sample and the last are traced, so 65 samples give 14 lines.
        if (i % 5 == 0 || i == n - 1) {
            tiny_printf("n,%d, x,%d\n", i, static_cast<int>(truncToInt32(y[i])));
        }
    }
    const float ave = sum / fn;
    // Mean of the indices 0..n-1: 65 samples give 32.
    const float xbar = static_cast<float>((n - 1.0) * 0.5);

    const float syy = sumSquaredDeviations(y, n, ave);
    const float sd = std::sqrt(syy / fn);

    const float sxx = sumSquaredAbscissa(n, xbar);

    float sxy = 0.0f;
    for (uint16_t i = 0; i < n; ++i) {
        // Centring both factors first keeps a large common phase offset out of the products, where
        // it would cost single-precision digits.
        sxy = std::fmaf(y[i] - ave, static_cast<float>(i) - xbar, sxy);
    }

    reg_type reg;
    // Samples 10, 12, 14 give sxy 4 and sxx 2, so the slope is 2 and the intercept 12 - 2 * 1 =
    // 10.
    reg.a = (sxy / fn) / (sxx / fn);
    reg.b = std::fmaf(-reg.a, xbar, ave);

    const float sx = std::sqrt(sumSquaredAbscissa(n, xbar) / fn);
    const float sy = std::sqrt(sumSquaredDeviations(y, n, ave) / fn);
    // If every deviation is zero, sy is 0 and r becomes NaN, which the t test in adjustPhaseDiff
    // takes as not significant.
    reg.r = (sxy / fn) / (sx * sy);
    reg.ave = ave;
    reg.sd = sd;

    // Scaled to print fractions as integers: hundredths here, thousandths below.
    tiny_printf("Ave %d\n", static_cast<int>(truncToInt32(ave * 100.0f)));
    tiny_printf("Std %d\n", static_cast<int>(truncToInt32(static_cast<double>(sd) * 1000.0)));
    return reg;
}
