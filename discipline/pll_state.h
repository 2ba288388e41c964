// Data shared by the disciplining loop, its interrupt callbacks and the
// tasks that report on it.  Every object is a single static instance.
//
// Units: a tick is one period of the 100 MHz capture timer clock (derived
// from the disciplined oscillator); a mode is a row of adjust_Param; a run
// is one measurement of captureNum PPS intervals; a DAC step is one LSB of
// the 19-bit control value dac32.
#pragma once

#include <cstdint>

// Capture buffers hold the longest run (2048 intervals) plus one timestamp.
constexpr int CAPTURE_BUF_LEN = 2049;
constexpr int ADJUST_MODES = 12;

// One row of the loop parameter table.
struct adjust_type {
    uint16_t captureNum;    // PPS intervals per run
    int16_t advanceLimit;   // |error| in ticks per run up to which the mode advances
    int16_t fallbackLimit;  // |error| in ticks per run above which the mode falls back
    uint8_t freqCtrl;       // counted-frequency step steers the DAC
    uint8_t phaseCtrl;      // phase regression runs and steers the DAC
    uint8_t dacCh;          // channel code for addVcoDac
    uint16_t maxStep;       // bound of both adaptive step sizes, DAC steps
    float tCrit;            // two-sided 95 % Student t for the phase test
};

extern const adjust_type adjust_Param[ADJUST_MODES];

// Copy of a row; an index beyond the table gives the last row.
adjust_type getAdjustParameter(unsigned int index);

// Capture control: DMA destinations and lengths of the run in progress.
struct gpsdoParam_type {
    uint32_t* refBuf;        // always ref_capture_raw
    uint32_t* genBuf;        // always gen_capture_raw
    volatile uint16_t refNum;  // intervals requested; DMA length is refNum + 1
    volatile uint16_t genNum;  // always equal to refNum
};
extern gpsdoParam_type gpsdoParam;

// Least-squares fit of a run's phase samples.
struct reg_type {
    float a;    // slope, ticks per PPS interval
    float b;    // intercept, ticks
    float r;    // correlation coefficient
    float ave;  // mean, ticks
    float sd;   // population standard deviation, ticks
};

// Loop status.  Fields written from another task or from an interrupt are
// volatile; everything else belongs to the disciplining task.
struct gpsdoStatus_type {
    volatile uint8_t ppsOk;           // heartbeat task
    volatile uint16_t refCaptureNum;  // capture-complete callback
    volatile uint16_t genCaptureNum;  // capture-complete callback
    uint8_t mode;                     // 0..11
    int32_t freqDiff;                 // ticks over the run minus nominal, low 32 bits
    double phaseFreq;                 // Hz, from the phase slope
    double countFreq;                 // Hz, from counting
    char freqSource;                  // 'c' counted, 'p' phase
    char freqStr[16];                 // frequency shown, NUL-terminated
    reg_type reg;                     // last phase fit
    uint8_t minSats;                  // fewest satellites seen in the current run
    volatile int16_t temperature;     // 1/100 degC, clock task
    int16_t phaseStepMax;             // >= 0
    int16_t phaseStepMin;             // <= 0
};
extern gpsdoStatus_type gpsdoStatus;

// Timestamps of the run in progress, written by DMA.  They are read only
// after the volatile flags below announce that the transfers completed.
extern uint32_t ref_capture_raw[CAPTURE_BUF_LEN];
extern uint32_t gen_capture_raw[CAPTURE_BUF_LEN];
// Snapshots taken when both captures of a run are complete.
extern uint32_t ref_capture[CAPTURE_BUF_LEN];
extern uint32_t gen_capture[CAPTURE_BUF_LEN];
// Phase per interval (generated minus PPS timestamp) and the fit input.
extern int32_t measuredPhase[CAPTURE_BUF_LEN];
extern float diff_f[CAPTURE_BUF_LEN];

// Hand-off between interrupt context and the disciplining task: one-byte
// flags and a 16-bit counter, each written with a single store.
extern volatile uint8_t refCaptureStatus;
extern volatile uint8_t genCaptureStatus;
extern volatile uint8_t rcnt;
extern volatile uint8_t gcnt;
extern volatile uint8_t bkOk;
extern volatile uint16_t captureRemain;
extern volatile uint8_t resetTim3CntEnb;

// DAC words.  The pairs are read by the I2S DMA callbacks.
extern int32_t dac32;                 // control value, -262144..262143
extern volatile int16_t dacVco[2];    // 16-bit DAC: A coarse, B fine
extern volatile int16_t dacVco24[4];  // 24-bit DAC frame: sample hi, lo, constant channel
extern int32_t dacVco24bk;            // (dac32 + 262144) * 16
extern int16_t dacVcoPrev[2];         // pair last written to the first half
extern int16_t dacVcoPrevCpt[2];      // pair last written to the second half
extern int16_t dacVco24Prev[2];
extern int16_t dacVco24PrevCpt[2];

// Circular I2S DMA sources: 16 stereo frames each, first half frames 0..7.
constexpr int DAC6372_BUF_LEN = 32;  // frames of (A, B)
constexpr int DAC5102_BUF_LEN = 64;  // frames of dacVco24 words 0..3
extern int16_t dacDmaBuff_6372[DAC6372_BUF_LEN];
extern int16_t dacDmaBuff_5102[DAC5102_BUF_LEN];

// Start-up values of the DAC words, in force until the first DAC step.
constexpr int16_t DAC_VCO_INIT = 10000;
constexpr int16_t DAC_VCO24_INIT[4] = {0x1234, 0x2678, 0x1345, 0x3456};
constexpr int32_t DAC_VCO24BK_INIT = 0x12342678;
