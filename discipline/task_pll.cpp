// The disciplining task: starts the DAC streams and the local pulse, waits
// for the PPS, then measures run after run, steers the DAC, shows the
// frequency and writes one console record per evaluated run.
#include "discipline/task_pll.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "cmsis_os.h"
#include "discipline/filter.h"
#include "discipline/freq_ctrl.h"
#include "discipline/pll_state.h"
#include "discipline/regression.h"
#include "discipline/timer_ctrl.h"
#include "display/task_sc1602.h"
#include "gnss/nmea.h"
#include "text/float2str.h"
#include "text/printf-stdarg.h"

// A phase sample beyond 1.125 s is reported (and used all the same).
#define PHASE_OVERFLOW 112500000
// Mean phase beyond 0.5 ms: the local pulse is realigned to the PPS.
#define PHASE_REALIGN 50000.0f
// Runs up to this length are fitted unfiltered; longer ones are filtered
// and lose the first FIR_TAPS outputs, which still carry the filter's
// history.
#define UNFILTERED_MAX 126
// Reset value of minSats, and the largest satellite count that aborts a run.
#define SATS_UNSEEN 99
#define SATS_TOO_FEW 3
#define NOMINAL_TICKS 100000000.0
#define NOMINAL_HZ 10000000.0
// The 24-bit DAC's buffer in 32-bit slots (two half-words each).
#define DAC5102_SLOTS (DAC5102_BUF_LEN / 2)

// Magnitude of a signed tick difference, without overflow at INT32_MIN.
static int64_t magnitude(int32_t d) { return d < 0 ? -static_cast<int64_t>(d) : d; }

static void reportOverflow(int32_t d) {
    if (d > 0) {
        tiny_printf("phase +, overflow\n");
    } else {
        tiny_printf("phase -, overflow\n");
    }
}

// Tick difference of two timestamps on the timer's 32-bit time line.
static int32_t ticksBetween(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

int32_t pllHandler(void) {
    if (refCaptureStatus == 0 || genCaptureStatus == 0) {
        return 0;
    }
    const uint16_t n = gpsdoStatus.genCaptureNum;

    // Pair each PPS with the local pulse closest after or before it.
    const int32_t d0 = ticksBetween(gen_capture[0], ref_capture[0]);
    const int32_t d1 = ticksBetween(gen_capture[1], ref_capture[0]);
    if (magnitude(d0) > PHASE_OVERFLOW) {
        reportOverflow(d0);
    }
    if (magnitude(d1) > PHASE_OVERFLOW) {
        reportOverflow(d1);
    }
    const int k = magnitude(d0) > magnitude(d1) ? 1 : 0;

    int16_t stepMax = 0;
    int16_t stepMin = 0;
    int32_t prev = 0;
    for (int i = 0; i < n; i++) {
        const int32_t p = ticksBetween(gen_capture[i + k], ref_capture[i]);
        if (magnitude(p) > PHASE_OVERFLOW) {
            reportOverflow(p);
        }
        measuredPhase[i] = p;
        if (i > 0) {
            // Change per interval from the low 16 bits, as a 16-bit value.
            const int16_t c = static_cast<int16_t>(static_cast<uint16_t>(p) - static_cast<uint16_t>(prev));
            if (c > stepMax) {
                stepMax = c;
            }
            if (c < stepMin) {
                stepMin = c;
            }
        }
        prev = p;
    }
    gpsdoStatus.phaseStepMax = stepMax;
    gpsdoStatus.phaseStepMin = stepMin;

    osDelay(1);

    int32_t step = 0;
    const adjust_type row = getAdjustParameter(gpsdoStatus.mode);
    if (row.phaseCtrl != 0) {
        reg_type reg;
        if (n <= UNFILTERED_MAX) {
            for (int i = 0; i < n; i++) {
                diff_f[i] = static_cast<float>(measuredPhase[i]);
            }
            reg = regression(diff_f, n);
        } else {
            // The filter keeps its history from the previous run.
            for (int i = 0; i < n; i++) {
                diff_f[i] = filter(static_cast<float>(measuredPhase[i]));
            }
            reg = regression(&diff_f[FIR_TAPS], static_cast<uint16_t>(n - FIR_TAPS));
        }
        gpsdoStatus.reg = reg;

        if (std::fabs(reg.ave) > PHASE_REALIGN) {
            resetTim3CntEnb = 1;  // served at the next PPS edge
            osDelay(1000);
        }
        gpsdoStatus.phaseFreq = (NOMINAL_TICKS / (static_cast<double>(reg.a) + NOMINAL_TICKS)) * NOMINAL_HZ;

        osDelay(1);
        step = adjustPhaseDiff(reg);
        osDelay(1);
    } else {
        // The frequency step of this very run moved the mode down out of
        // the phase modes: there is no fit to judge, so no phase step, and
        // the phase step's own state is left as it is.
        osDelay(1);
    }

    tiny_printf("num of capture %d\n", n);
    genCaptureStatus = 0;
    refCaptureStatus = 0;
    return step;
}

// Frequency shown on the display and in the record.
static void showFrequency(void) {
    char text[24];
    const adjust_type row = getAdjustParameter(gpsdoStatus.mode);
    double x;
    if (gpsdoStatus.mode > 6 && row.phaseCtrl == 1) {
        x = gpsdoStatus.phaseFreq;
        gpsdoStatus.freqSource = 'p';
    } else {
        x = gpsdoStatus.countFreq;
        gpsdoStatus.phaseFreq = x;
        gpsdoStatus.freqSource = 'c';
    }
    const bool below = x < NOMINAL_HZ;
    // float2str writes every integer digit (up to 21 characters for absurd
    // values from a broken fit); convert into a buffer that holds any result
    // and keep what fits the status record.
    char converted[24];
    float2str(converted, below ? 11 : 12, x);
    size_t n = 0;
    while (n < sizeof gpsdoStatus.freqStr - 1 && converted[n] != '\0') {
        gpsdoStatus.freqStr[n] = converted[n];
        ++n;
    }
    gpsdoStatus.freqStr[n] = '\0';
    sprintf(text, below ? "F: %13s" : "F:%13s", gpsdoStatus.freqStr);
    sendStringSc1602(text, 2, 0);
    sprintf(text, "%c", gpsdoStatus.freqSource);
    sendStringSc1602(text, 2, 18);
}

// One completed run, measured in mode runMode.  *phaseStep persists across
// runs.
static void evaluateRun(uint8_t runMode, int32_t* phaseStep) {
    const adjust_type row = getAdjustParameter(runMode);

    int32_t f = freqVcoAdjust(runMode);  // may move the mode by one
    int32_t p = *phaseStep;
    if (row.phaseCtrl == 1) {
        p = pllHandler();
    } else {
        genCaptureStatus = 0;
        refCaptureStatus = 0;
    }
    if (row.freqCtrl == 1 && row.phaseCtrl == 0) {
        p = f;
    } else if (row.freqCtrl == 0 && row.phaseCtrl == 1) {
        f = p;
    }
    *phaseStep = p;

    const int16_t s = combineSteps(f, p);
    if (s != 0) {
        addVcoDac(row.dacCh, s);
        // The circular streams are running: these return busy, and the new
        // words reach the buffers through the half-transfer callbacks.
        HAL_I2S_Transmit_DMA(&hi2s1, reinterpret_cast<uint16_t*>(dacDmaBuff_6372), DAC6372_BUF_LEN);
        HAL_I2S_Transmit_DMA(&hi2s2, reinterpret_cast<uint16_t*>(dacDmaBuff_5102), DAC5102_SLOTS);
    }

    showFrequency();
    printlog();

    if (row.phaseCtrl == 0) {
        osDelay(1000);
    }
}

static void restartRun(void) {
    restartCaptureTimer(getAdjustParameter(gpsdoStatus.mode).captureNum);
    gpsdoStatus.minSats = SATS_UNSEEN;
}

void TaskPll(void const* argument) {
    (void)argument;
    char text[24];

    gpsdoParam.refBuf = ref_capture_raw;
    gpsdoParam.genBuf = gen_capture_raw;
    memset(gpsdoStatus.freqStr, 0, sizeof gpsdoStatus.freqStr);
    gpsdoStatus.refCaptureNum = 0;
    gpsdoStatus.genCaptureNum = 0;
    gpsdoStatus.mode = 0;
    gpsdoStatus.ppsOk = 0;
    gpsdoParam.refNum = getAdjustParameter(0).captureNum;
    gpsdoParam.genNum = getAdjustParameter(0).captureNum;
    memset(ref_capture_raw, 0, sizeof ref_capture_raw);
    memset(gen_capture_raw, 0, sizeof gen_capture_raw);

    for (int i = 0; i < 4; i++) {
        dacVco24[i] = DAC_VCO24_INIT[i];
    }
    dacVco[0] = DAC_VCO_INIT;
    dacVco[1] = DAC_VCO_INIT;
    dacVco24bk = DAC_VCO24BK_INIT;

    // Both DAC streams run in circular mode from here on; the size counts
    // half-words for the 16-bit DAC and 32-bit slots for the 24-bit one.
    HAL_I2S_Transmit_DMA(&hi2s1, reinterpret_cast<uint16_t*>(dacDmaBuff_6372), DAC6372_BUF_LEN);
    HAL_I2S_Transmit_DMA(&hi2s2, reinterpret_cast<uint16_t*>(dacDmaBuff_5102), DAC5102_SLOTS);
    HAL_TIM_PWM_Start(&htim3, TIM_CHANNEL_2);
    init_filter();

    while (gpsdoStatus.ppsOk == 0) {
        sprintf(text, "#%s", "Await PPS...");
        sendStringSc1602(text, 2, 1);
        osDelay(1000);
        sprintf(text, "#%s", "              ");
        sendStringSc1602(text, 2, 1);
        osDelay(500);
    }

    // The first run; captureRemain is not set for it.
    TimIc2DmaStart(&htim2, TIM_CHANNEL_2, gpsdoParam.refBuf, static_cast<uint16_t>(gpsdoParam.refNum + 1));
    TimIc1DmaStart(&htim2, TIM_CHANNEL_1, gpsdoParam.genBuf, static_cast<uint16_t>(gpsdoParam.genNum + 1));

    int32_t phaseStep = 0;
    uint8_t displayDivider = 0;
    for (;;) {
        if (gpsdoStatus.minSats > gns.numSat) {
            gpsdoStatus.minSats = gns.numSat;
        }
        const uint8_t runMode = gpsdoStatus.mode;
        uint8_t ppsFlag = gpsdoStatus.ppsOk;

        if (rcnt == 1 && gcnt == 1) {
            // Both transfers are complete: the raw buffers hold the run.
            memcpy(ref_capture, ref_capture_raw, sizeof ref_capture);
            memcpy(gen_capture, gen_capture_raw, sizeof gen_capture);
            bkOk = 1;
            gcnt = 0;
            rcnt = 0;
        }

        if (bkOk == 1) {
            // A run that completed while the PPS was missing is dropped, and
            // so is one with a PPS edge missing or extra: it is measured
            // again in the same mode.
            if (ppsFlag == 1 && ppsIntervalsPlausible() == 1) {
                evaluateRun(runMode, &phaseStep);
            }
            bkOk = 0;
            restartRun();
            ppsFlag = 1;
        }

        if (displayDivider > 4) {
            displayDivider = 0;
            sprintf(text, "#%8d", static_cast<int>(dacVco24bk >> 4));
            sendStringSc1602(text, 3, 3);
            sprintf(text, "%4d/%4d", captureRemain, getAdjustParameter(gpsdoStatus.mode).captureNum);
            sendStringSc1602(text, 1, 11);
        } else {
            displayDivider++;
        }

        if (ppsFlag == 0) {
            tiny_printf("\n\nXXX capture fail PPS %s, STA %d XXX\n\n", "NG", gpsdoStatus.minSats);
            restartRun();
            osDelay(1000);
        } else if (gpsdoStatus.minSats <= SATS_TOO_FEW) {
            tiny_printf("\n\nXXX capture fail PPS %s, STA %d XXX\n\n", "OK", gpsdoStatus.minSats);
            restartRun();
            osDelay(1000);
        }

        osDelay(100);
    }
}
