// Data shared by the disciplining loop (see pll_state.h).
#include "discipline/pll_state.h"

// tCrit: two-sided 95 % Student t for captureNum degrees of freedom; the
// last row repeats the previous value.
const adjust_type adjust_Param[ADJUST_MODES] = {
    // captureNum, advance, fallback, freqCtrl, phaseCtrl, dacCh, maxStep, tCrit
    {1, 2, 4, 1, 0, 3, 16384, 12.706f},
    {2, 2, 4, 1, 0, 3, 4096, 4.303f},
    {4, 2, 4, 1, 0, 3, 2048, 2.776f},
    {8, 2, 4, 1, 0, 3, 2048, 2.306f},
    {16, 2, 4, 1, 0, 3, 1024, 2.120f},
    {32, 2, 10, 1, 1, 3, 512, 2.037f},
    {64, 2, 12, 1, 1, 3, 512, 1.998f},
    {128, 2, 16, 0, 1, 3, 256, 1.979f},
    {256, 2, 15, 0, 1, 3, 256, 1.969f},
    {512, 2, 15, 0, 1, 2, 128, 1.965f},
    {1024, 1, 8, 0, 1, 2, 32, 1.962f},
    {2048, 0, 6, 0, 1, 2, 16, 1.962f},
};

adjust_type getAdjustParameter(unsigned int index) {
    if (index >= ADJUST_MODES) {
        index = ADJUST_MODES - 1;
    }
    return adjust_Param[index];
}

uint32_t ref_capture_raw[CAPTURE_BUF_LEN];
uint32_t gen_capture_raw[CAPTURE_BUF_LEN];
uint32_t ref_capture[CAPTURE_BUF_LEN];
uint32_t gen_capture[CAPTURE_BUF_LEN];
int32_t measuredPhase[CAPTURE_BUF_LEN];
float diff_f[CAPTURE_BUF_LEN];

gpsdoParam_type gpsdoParam = {ref_capture_raw, gen_capture_raw, 0, 0};
gpsdoStatus_type gpsdoStatus;

volatile uint8_t refCaptureStatus;
volatile uint8_t genCaptureStatus;
volatile uint8_t rcnt;
volatile uint8_t gcnt;
volatile uint8_t bkOk;
volatile uint16_t captureRemain;
volatile uint8_t resetTim3CntEnb;

// The disciplining task writes the start-up words again when it starts;
// dac32 starts at 0 regardless, so the first step is applied to 0.
int32_t dac32;
volatile int16_t dacVco[2] = {DAC_VCO_INIT, DAC_VCO_INIT};
volatile int16_t dacVco24[4] = {DAC_VCO24_INIT[0], DAC_VCO24_INIT[1], DAC_VCO24_INIT[2],
                                DAC_VCO24_INIT[3]};
int32_t dacVco24bk = DAC_VCO24BK_INIT;
int16_t dacVcoPrev[2];
int16_t dacVcoPrevCpt[2];
int16_t dacVco24Prev[2];
int16_t dacVco24PrevCpt[2];

int16_t dacDmaBuff_6372[DAC6372_BUF_LEN];
int16_t dacDmaBuff_5102[DAC5102_BUF_LEN];
