// 63-tap low-pass FIR filter for the phase samples of long runs.
#pragma once

#include <cstdint>

constexpr int FIR_TAPS = 63;

// Blackman-windowed sinc, cut-off 0.05 cycles per sample.
extern const float fir_coef[FIR_TAPS];
// Delay line stored twice over, so the newest 63 samples are contiguous.
extern float fir_buf[2 * FIR_TAPS];
// Where the next sample goes, 0..62.
extern uint16_t fir_ix;

void init_filter(void);
// Pushes x and returns the output that includes it.
float filter(float x);
