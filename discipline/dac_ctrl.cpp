// DAC output: the 19-bit control value, its words for the 16-bit and the
// 24-bit DAC, and the refresh of the circular I2S buffers.
#include "discipline/freq_ctrl.h"

#include "text/printf-stdarg.h"

namespace {

constexpr int32_t DAC_MAX = 262143;
constexpr int32_t DAC_MIN = -262144;
constexpr int16_t PCM5102_CH2_HI = 0x2B19;  // constant sample 0x2B198F
constexpr int16_t PCM5102_CH2_LO = static_cast<int16_t>(0x8F00);
constexpr int FRAMES_PER_HALF = 8;

// Writes the current words into one half (0 first, 1 second) of each
// buffer whose stream the handle names, if they differ from what that half
// last received.
void refreshHalf(I2S_HandleTypeDef* hi2s, int half, int16_t* prev, int16_t* prev24) {
    if (hi2s == &hi2s1) {
        const int16_t a = dacVco[0];
        const int16_t b = dacVco[1];
        if (a != prev[0] || b != prev[1]) {
            prev[0] = a;
            prev[1] = b;
            int16_t* frame = &dacDmaBuff_6372[half * FRAMES_PER_HALF * 2];
            for (int f = 0; f < FRAMES_PER_HALF; ++f, frame += 2) {
                frame[0] = a;
                frame[1] = b;
            }
        }
    }
    if (hi2s == &hi2s2) {
        const int16_t w0 = dacVco24[0];
        const int16_t w1 = dacVco24[1];
        if (w0 != prev24[0] || w1 != prev24[1]) {
            prev24[0] = w0;
            prev24[1] = w1;
            const int16_t w2 = dacVco24[2];
            const int16_t w3 = dacVco24[3];
            int16_t* frame = &dacDmaBuff_5102[half * FRAMES_PER_HALF * 4];
            for (int f = 0; f < FRAMES_PER_HALF; ++f, frame += 4) {
                frame[0] = w0;
                frame[1] = w1;
                frame[2] = w2;
                frame[3] = w3;
            }
        }
    }
}

}  // namespace

void addVcoDac(uint8_t ch, int add) {
    int64_t v = static_cast<int64_t>(dac32) + add;
    if (v >= DAC_MAX) {
        v = DAC_MAX;
    }
    if (v < DAC_MIN) {
        v = DAC_MIN;
    }
    dac32 = static_cast<int32_t>(v);

    // Coarse word A and fine word B = A + the 3 low bits, so that
    // 7 A + B = dac32 (B saturates near the top of the range).
    const int32_t a = dac32 >> 3;
    int32_t b = a + (dac32 & 7);
    if (b > 32767) {
        b = 32767;
    }
    dacVco[0] = static_cast<int16_t>(a);
    dacVco[1] = static_cast<int16_t>(b);

    if (ch >= 1 && ch <= 3) {
        dacVco24[2] = PCM5102_CH2_HI;
        dacVco24[3] = PCM5102_CH2_LO;
        // Positive half of the 24-bit two's complement range.
        dacVco24bk = (dac32 + 262144) * 16;
        dacVco24[0] = static_cast<int16_t>(dacVco24bk >> 8);
        dacVco24[1] = static_cast<int16_t>((dacVco24bk & 0xFF) * 256);
    }

    tiny_printf("VCO-DAC ch %d add to %d, A %d, B %d\n", ch, add, static_cast<int>(a),
                static_cast<int>(b));
    tiny_printf("---\n\n");
}

int getCurrentVcoDac(int type) {
    if (type == 1) {
        return static_cast<uint16_t>(dacVco[0]);
    }
    if (type == 2) {
        return static_cast<uint16_t>(dacVco[1]);
    }
    return 0;
}

// DMA has finished reading the first half and now reads the second.
void HAL_I2S_TxHalfCpltCallback(I2S_HandleTypeDef* hi2s) {
    refreshHalf(hi2s, 0, dacVcoPrev, dacVco24Prev);
}

// DMA has finished reading the second half and starts over.
void HAL_I2S_TxCpltCallback(I2S_HandleTypeDef* hi2s) {
    refreshHalf(hi2s, 1, dacVcoPrevCpt, dacVco24PrevCpt);
}
