// Frequency step from counting and phase step from the fitted slope.
#include "discipline/freq_ctrl.h"

#include <cmath>

#include "display/task_sc1602.h"
#include "text/printf-stdarg.h"

namespace {

constexpr uint64_t TICKS_PER_SECOND = 100000000u;
constexpr float PHASE_AVE_LIMIT = 50000.0f;  // 0.5 ms
constexpr uint16_t LONG_RUN = 512;
// A PPS interval outside these bounds is a missing or an extra edge.
constexpr uint32_t INTERVAL_MIN = 50000000u;
constexpr uint32_t INTERVAL_MAX = 150000000u;

}  // namespace

int freqVcoAdjust(uint8_t mode) {
    if (bkOk == 0) {
        return 0;
    }
    const uint16_t n = gpsdoStatus.refCaptureNum;
    tiny_printf("capture num  %d\n", n);

    uint64_t total = 0;
    uint32_t maxPeriod = 0;
    uint32_t minPeriod = 0;
    for (uint16_t i = 0; i < n; ++i) {
        // The timer wraps about every 43 s: a later stamp that is smaller
        // means one wrap in between.
        uint64_t p = static_cast<uint64_t>(ref_capture[i + 1]) - ref_capture[i];
        if (ref_capture[i + 1] < ref_capture[i]) {
            p += 0x100000000ull;
        }
        total += p;
        const uint32_t p32 = static_cast<uint32_t>(p);
        if (p32 > maxPeriod) {
            maxPeriod = p32;
        }
        if (i == 0 || p32 < minPeriod) {
            minPeriod = p32;
        }
    }
    const uint32_t avePeriod = n != 0 ? static_cast<uint32_t>(total / n) : 0u;

    tiny_printf("freq_max: %d\n", static_cast<int>(maxPeriod));
    tiny_printf("freq_min: %d\n", static_cast<int>(minPeriod));
    tiny_printf("freq_ave: %d\n", static_cast<int>(avePeriod));
    // Both totals exceed 32 bits from 43 s on: written in full.
    tiny_printf("period %Ld, %Ld\n", static_cast<long long>(total),
                static_cast<long long>(n * TICKS_PER_SECOND));

    // The timer counts ten times the oscillator frequency.
    gpsdoStatus.countFreq = static_cast<double>(total) / (10.0 * n);

    const adjust_type row = getAdjustParameter(mode);
    return adjustFreq2(total, row.captureNum * TICKS_PER_SECOND, mode);
}

int ppsIntervalsPlausible(void) {
    const uint16_t n = gpsdoStatus.refCaptureNum;
    for (uint16_t i = 0; i < n; ++i) {
        // Modulo 2^32, so a wrap of the timer in between does not matter.
        const uint32_t p = ref_capture[i + 1] - ref_capture[i];
        if (p < INTERVAL_MIN || p > INTERVAL_MAX) {
            tiny_printf("XXX PPS interval %u of %u: %u ticks, run not evaluated XXX\n", i + 1u,
                        static_cast<unsigned>(n), static_cast<unsigned>(p));
            return 0;
        }
    }
    return 1;
}

int adjustFreq2(uint64_t measured, uint64_t expected, uint8_t mode) {
    static int16_t dacStep = 32766;
    static int8_t prevPol = 0;

    const adjust_type row = getAdjustParameter(mode);
    // Positive when the oscillator runs fast.
    const int64_t d = static_cast<int64_t>(measured - expected);
    const uint64_t absD = d < 0 ? 0u - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
    const int32_t d32 = static_cast<int32_t>(static_cast<uint32_t>(d));

    // Sign of prevPol x d, without forming the product: 0 or more on the
    // first run, on a zero error and when the error kept its sign.
    const bool keptSign = prevPol == 0 || d == 0 || (d > 0) == (prevPol > 0);
    prevPol = d >= 0 ? 1 : -1;
    gpsdoStatus.freqDiff = d32;

    int32_t step = dacStep;
    if (keptSign) {
        step += row.maxStep / 4;
    } else if (step > 1) {
        step >>= 1;
    }
    if (step > row.maxStep) {
        step = row.maxStep;
    }
    dacStep = static_cast<int16_t>(step);

    // A fast oscillator gets a negative step.
    int s = d >= 1 ? -dacStep : dacStep;

    if (absD <= static_cast<uint64_t>(row.advanceLimit)) {
        if (mode <= 10) {
            gpsdoStatus.mode = static_cast<uint8_t>(mode + 1);
        }
        s = 0;
    } else if (absD > static_cast<uint64_t>(row.fallbackLimit)) {
        if (mode == 0) {
            dacStep = 256;
        } else {
            gpsdoStatus.mode = static_cast<uint8_t>(mode - 1);
            tiny_printf("mode changed back to %d, diff %d\n", gpsdoStatus.mode, static_cast<int>(d32));
            dacStep = static_cast<int16_t>(dacStep * 2);
        }
    }
    tiny_printf("mode %d, diff %d\n", gpsdoStatus.mode, static_cast<int>(d32));

    char text[8];
    sprintf(text, "M%02d", gpsdoStatus.mode);
    sendStringSc1602(text, 3, 0);
    return s;
}

int adjustPhaseDiff(reg_type reg) {
    static int16_t dac = 1;
    static int8_t prevPol = 1;

    const adjust_type row = getAdjustParameter(gpsdoStatus.mode);
    const uint16_t n = row.captureNum;

    // t statistic of the correlation coefficient.  |r| just above 1 from
    // rounding gives NaN (not significant), |r| = 1 gives infinity.
    const float t = std::fabs(reg.r) * std::sqrt(static_cast<float>(n - 2)) /
                    std::sqrt(std::fmaf(-reg.r, reg.r, 1.0f));

    if (std::fabs(reg.ave) > PHASE_AVE_LIMIT) {
        // The local pulse is being realigned to PPS (requested by the
        // caller): the fit says nothing about the frequency then.  The step
        // size is kept, but no step is taken, since the caller would apply
        // a non-negative value as a DAC step whatever the sign of the error.
        return 0;
    }

    const float q = prevPol * reg.r;
    prevPol = reg.r < 0.0f ? -1 : 1;
    int32_t size = dac;
    if (q >= 0.0f) {
        size *= 2;
    } else {
        size /= 2;
    }
    if (size > row.maxStep) {
        size = row.maxStep;
    }
    if (size == 0) {
        size = 1;
    }
    dac = static_cast<int16_t>(size);

    const double absA = std::fabs(static_cast<double>(reg.a));
    int p = 0;
    if (row.tCrit < t) {
        if (reg.a > 0.0f && gpsdoStatus.freqDiff < 0) {
            p = dac;  // slow by both measures
        } else if (reg.a < 0.0f && gpsdoStatus.freqDiff > 0) {
            p = -dac;  // fast by both
        } else {
            dac = static_cast<int16_t>(dac / 2);
            if (n > LONG_RUN && absA < 0.0001) {
                dac = 0;
            }
        }
    } else {
        tiny_printf("* reg.r and reg.a are not in range\n");
        if (n > LONG_RUN) {
            if (absA < 0.0001) {
                dac = 0;
            } else if (absA < 0.001 && dac > 4) {
                dac = 1;
            }
        }
    }
    return p;
}

int16_t combineSteps(int32_t f, int32_t p) {
    if (f == 0 || p == 0) {
        tiny_printf("** compVcoDac %d, compPhaseDac %d, DAC not adjusted\n", static_cast<int>(f), static_cast<int>(p));
        return 0;
    }
    if ((f > 0) != (p > 0)) {
        return 0;  // the two disagree: silently no step
    }
    // Both agree: the larger step in their common direction.
    return static_cast<int16_t>(f > 0 ? (f > p ? f : p) : (f < p ? f : p));
}
