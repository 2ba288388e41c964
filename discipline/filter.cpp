// FIR low-pass filter of the phase samples.
#include "discipline/filter.h"

#include <cmath>

// h[n] * w[n] for n = 0..62, m = n - 31:
//   h = sin(2 pi 0.05 m) / (pi m), h[31] = 0.1;
//   w = 0.42 - 0.5 cos(2 pi n / 62) + 0.08 cos(4 pi n / 62);
// evaluated in double precision and rounded to single.  The taps at
// m = +-10 and +-20 are zero up to rounding.
const float fir_coef[FIR_TAPS] = {
    4.40342943e-20f,  3.61646514e-21f,  1.27249859e-05f,  5.74086189e-05f,  0.000149154948f,
    0.000292761688f,  0.000476225949f,  0.00066518964f,   0.000800149166f,  0.000798523484f,
    0.000563416979f,  -5.87978591e-19f, -0.000961094687f, -0.0023358753f,   -0.00405901531f,
    -0.00596163515f,  -0.00776113849f,  -0.00906857383f,  -0.00941681396f,  -0.00830951426f,
    -0.00528682861f,  2.53088999e-18f,  0.00771605223f,   0.0177843887f,    0.0298534594f,
    0.0432988703f,    0.0572633408f,    0.0707327425f,    0.0826401934f,    0.0919849426f,
    0.0979497507f,    0.100000001f,     0.0979497507f,    0.0919849426f,    0.0826401934f,
    0.0707327425f,    0.0572633408f,    0.0432988703f,    0.0298534594f,    0.0177843887f,
    0.00771605223f,   2.53088999e-18f,  -0.00528682861f,  -0.00830951426f,  -0.00941681396f,
    -0.00906857383f,  -0.00776113849f,  -0.00596163515f,  -0.00405901531f,  -0.0023358753f,
    -0.000961094687f, -5.87978591e-19f, 0.000563416979f,  0.000798523484f,  0.000800149166f,
    0.00066518964f,   0.000476225949f,  0.000292761688f,  0.000149154948f,  5.74086189e-05f,
    1.27249859e-05f,  3.61646514e-21f,  4.40342943e-20f,
};

float fir_buf[2 * FIR_TAPS];
uint16_t fir_ix;

void init_filter(void) {
    for (float& v : fir_buf) {
        v = 0.0f;
    }
    fir_ix = 0;
}

float filter(float x) {
    fir_buf[fir_ix] = x;
    fir_buf[fir_ix + FIR_TAPS] = x;
    fir_ix = (fir_ix >= FIR_TAPS - 1) ? 0 : static_cast<uint16_t>(fir_ix + 1);

    // Oldest sample first; the newest pairs with fir_coef[62].
    const float* window = &fir_buf[fir_ix];
    float acc = 0.0f;
    for (int k = 0; k < FIR_TAPS; ++k) {
        acc = std::fmaf(fir_coef[k], window[k], acc);
    }
    return acc;
}
