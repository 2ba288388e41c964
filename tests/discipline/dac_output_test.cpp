// DAC output: control value limits, word encodings, trace lines and the
// refresh of the I2S buffer halves.
#include <gtest/gtest.h>

#include <ostream>

#include <cstdint>
#include <cstring>
#include <string>

#include "discipline/freq_ctrl.h"
#include "support/trace_capture.h"

namespace {

// Checks how a DAC adjustment becomes output words and how those words reach the I2S buffers.
// addVcoDac() adds a step to dac32, limits the sum and encodes it twice: as a coarse and fine pair
// in dacVco, and as a 24-bit value split over dacVco24. The I2S callbacks then copy the current
// words into the half of the buffer they serve, but only if the words differ from those copied
// there last. All of this lives in globals, so each test sets the state it depends on before it
// calls anything.
struct DacCase {
    int32_t start;
    uint8_t ch;
    int add;
    int32_t dac;
    int16_t a, b;
    int32_t bk;  // dacVco24bk; -1: the 24-bit words must not change
    uint16_t w0, w1;
};

// Readable parameter names in test listings.
void PrintTo(const DacCase& c, std::ostream* os) {
    *os << "from " << c.start << " add " << c.add << " on " << static_cast<int>(c.ch);
}

class AddVcoDac : public testing::TestWithParam<DacCase> {
protected:
    void SetUp() override {
        trace_capture::enable(true, true);
        trace_capture::clear();
    }
};

TEST_P(AddVcoDac, LimitsAndEncodings) {
    const DacCase& c = GetParam();
    dac32 = c.start;
    // Word 1 of a real encoding has a zero low byte, which 0x2678 does not, so an unwanted write
    // cannot go unnoticed.
    const int16_t sentinel24[4] = {0x1234, 0x2678, 0x1345, 0x3456};
    for (int i = 0; i < 4; ++i) dacVco24[i] = sentinel24[i];
    dacVco24bk = 0x12342678;

    addVcoDac(c.ch, c.add);

    EXPECT_EQ(dac32, c.dac);
    EXPECT_EQ(dacVco[0], c.a);
    EXPECT_EQ(dacVco[1], c.b);
    if (c.bk < 0) {
        for (int i = 0; i < 4; ++i) EXPECT_EQ(dacVco24[i], sentinel24[i]) << i;
        EXPECT_EQ(dacVco24bk, 0x12342678);
    } else {
        EXPECT_EQ(dacVco24bk, c.bk);
        EXPECT_EQ(static_cast<uint16_t>(dacVco24[0]), c.w0);
        EXPECT_EQ(static_cast<uint16_t>(dacVco24[1]), c.w1);
        EXPECT_EQ(static_cast<uint16_t>(dacVco24[2]), 0x2B19);
        EXPECT_EQ(static_cast<uint16_t>(dacVco24[3]), 0x8F00);
        // The 24-bit value is the control value shifted to start at zero and scaled by 16: 13
        // gives (13 + 262144) * 16 = 4194512.
        EXPECT_EQ(dacVco24bk / 16, dac32 + 262144);
    }
    char line[96];
    snprintf(line, sizeof line, "VCO-DAC ch %d add to %d, A %d, B %d\n", c.ch, c.add, c.a, c.b);
    // Two messages are expected, each captured with its terminating NUL, so the NULs are appended
    // explicitly.
    EXPECT_EQ(trace_capture::bytes(), std::string(line) + '\0' + "---\n\n" + '\0');
}

// In the unlimited cases A is the control value divided by 8, rounded down, and B is A plus the
// remainder: -16284 gives A = -2036 and B = -2036 + 4 = -2032. Near the top B stops at 32767:
// 262139 would need 32767 + 3. Channels 0 and 4 still update dac32, A and B but leave the 24-bit
// words alone.
INSTANTIATE_TEST_SUITE_P(
    Steps, AddVcoDac,
    testing::Values(DacCase{0, 3, +13, 13, 1, 6, 4194512, 0x4000, 0xD000},
                    DacCase{0, 3, -1, -1, -1, 6, 4194288, 0x3FFF, 0xF000},
                    DacCase{262000, 2, +1000, 262143, 32767, 32767, 8388592, 0x7FFF, 0xF000},
                    DacCase{262136, 3, +3, 262139, 32767, 32767, 8388528, 0x7FFF, 0xB000},
                    DacCase{-262000, 2, -1000, -262144, -32768, -32768, 0, 0, 0},
                    DacCase{-262144, 1, -16384, -262144, -32768, -32768, 0, 0, 0},
                    DacCase{100, 3, -16384, -16284, -2036, -2032, 3933760, 0x3C06, 0x4000},
                    DacCase{5, 0, +10, 15, 1, 8, -1, 0, 0},
                    DacCase{5, 4, -10, -5, -1, 2, -1, 0, 0}));

TEST(DacWords, CoarsePlusFineRebuildsTheControlValue) {
    trace_capture::enable(false, false);
    // 262095 is the first value whose fine word no longer fits: A = 32761 and a remainder of 7
    // would need B = 32768. From there on 7 * A + B can fall short of v, so the loop ends below
    // it.
    for (int32_t v = -262144; v < 262095; v += 97) {
        dac32 = 0;
        addVcoDac(3, v);
        ASSERT_EQ(7 * dacVco[0] + dacVco[1], v) << v;
        ASSERT_EQ(dacVco24bk, (v + 262144) * 16);
        // Word 0 holds the upper 16 bits and the high byte of word 1 the lowest 8, so 0x4000 and
        // 0xD000 give 0x4000D0. The unsigned casts keep a set top bit from being sign-extended by
        // the shifts.
        ASSERT_EQ(((static_cast<uint16_t>(dacVco24[0]) << 8) | (static_cast<uint16_t>(dacVco24[1]) >> 8)),
                  dacVco24bk);
    }
    trace_capture::enable(true, true);
}

TEST(DacWords, CurrentWordsReadUnsigned) {
    trace_capture::enable(false, false);
    dac32 = 0;
    addVcoDac(3, -1);  // A = -1, B = 6
    EXPECT_EQ(getCurrentVcoDac(1), 65535);
    EXPECT_EQ(getCurrentVcoDac(2), 6);
    EXPECT_EQ(getCurrentVcoDac(0), 0);
    EXPECT_EQ(getCurrentVcoDac(3), 0);
    trace_capture::enable(true, true);
}

class BufferRefresh : public testing::Test {
protected:
    void SetUp() override {
        memset(dacDmaBuff_6372, 0, sizeof dacDmaBuff_6372);
        memset(dacDmaBuff_5102, 0, sizeof dacDmaBuff_5102);
        // The remembered words must differ from the current ones, or the first callback would see
        // no change and leave the buffer at zero.
        memset(dacVcoPrev, 0, sizeof dacVcoPrev);
        memset(dacVcoPrevCpt, 0, sizeof dacVcoPrevCpt);
        memset(dacVco24Prev, 0, sizeof dacVco24Prev);
        memset(dacVco24PrevCpt, 0, sizeof dacVco24PrevCpt);
        dacVco[0] = dacVco[1] = DAC_VCO_INIT;
        for (int i = 0; i < 4; ++i) dacVco24[i] = DAC_VCO24_INIT[i];
    }

    // Frames f0..f1-1 of the 16-bit buffer all hold (a, b).
    static void expect6372(int f0, int f1, int16_t a, int16_t b) {
        for (int f = f0; f < f1; ++f) {
            EXPECT_EQ(dacDmaBuff_6372[2 * f], a) << "frame " << f;
            EXPECT_EQ(dacDmaBuff_6372[2 * f + 1], b) << "frame " << f;
        }
    }
    static void expect5102(int f0, int f1, const int16_t w[4]) {
        for (int f = f0; f < f1; ++f) {
            for (int k = 0; k < 4; ++k) {
                EXPECT_EQ(dacDmaBuff_5102[4 * f + k], w[k]) << "frame " << f << " word " << k;
            }
        }
    }
};

TEST_F(BufferRefresh, EachCallbackServesItsHalfOfItsStream) {
    const int16_t zero[4] = {0, 0, 0, 0};
    // The half-complete callback refreshes frames 0 to 7 and the complete callback frames 8 to 15,
    // each time the half that DMA has just finished sending.
    HAL_I2S_TxHalfCpltCallback(&hi2s1);
    expect6372(0, 8, DAC_VCO_INIT, DAC_VCO_INIT);
    expect6372(8, 16, 0, 0);
    expect5102(0, 16, zero);

    HAL_I2S_TxCpltCallback(&hi2s1);
    expect6372(8, 16, DAC_VCO_INIT, DAC_VCO_INIT);

    HAL_I2S_TxHalfCpltCallback(&hi2s2);
    expect5102(0, 8, DAC_VCO24_INIT);
    expect5102(8, 16, zero);
    HAL_I2S_TxCpltCallback(&hi2s2);
    expect5102(8, 16, DAC_VCO24_INIT);
}

TEST_F(BufferRefresh, UnchangedWordsAndForeignHandlesWriteNothing) {
    HAL_I2S_TxHalfCpltCallback(&hi2s1);
    HAL_I2S_TxHalfCpltCallback(&hi2s2);
    // Mark the buffers: a callback that rewrote them would erase the marks.
    dacDmaBuff_6372[3] = 77;
    dacDmaBuff_5102[5] = 77;
    HAL_I2S_TxHalfCpltCallback(&hi2s1);
    HAL_I2S_TxHalfCpltCallback(&hi2s2);
    EXPECT_EQ(dacDmaBuff_6372[3], 77);
    EXPECT_EQ(dacDmaBuff_5102[5], 77);

    I2S_HandleTypeDef other{};
    // With changed words waiting, a callback that ignored which handle it was given would
    // overwrite the buffers.
    dacVco[0] = 1;
    dacVco24[0] = 1;
    HAL_I2S_TxHalfCpltCallback(&other);
    HAL_I2S_TxCpltCallback(&other);
    EXPECT_EQ(dacDmaBuff_6372[3], 77);
    EXPECT_EQ(dacDmaBuff_6372[0], DAC_VCO_INIT);
    // Index 16 is the first word of frame 8, in the half that has not been refreshed in this test;
    // index 32 is its counterpart with four words per frame.
    EXPECT_EQ(dacDmaBuff_6372[16], 0);
    EXPECT_EQ(dacDmaBuff_5102[5], 77);
    EXPECT_EQ(dacDmaBuff_5102[32], 0);
}

TEST_F(BufferRefresh, ANewValueReachesBothHalves) {
    trace_capture::enable(false, false);
    HAL_I2S_TxHalfCpltCallback(&hi2s1);
    HAL_I2S_TxCpltCallback(&hi2s1);
    HAL_I2S_TxHalfCpltCallback(&hi2s2);
    HAL_I2S_TxCpltCallback(&hi2s2);
    dac32 = 0;
    addVcoDac(3, 13);
    HAL_I2S_TxHalfCpltCallback(&hi2s1);
    expect6372(0, 8, 1, 6);
    // Each half keeps its own record of the last words copied. With a shared one, the complete
    // callback below would see no change and leave the old value here.
    expect6372(8, 16, DAC_VCO_INIT, DAC_VCO_INIT);
    HAL_I2S_TxCpltCallback(&hi2s1);
    expect6372(8, 16, 1, 6);
    const int16_t w[4] = {0x4000, static_cast<int16_t>(0xD000), 0x2B19, static_cast<int16_t>(0x8F00)};
    HAL_I2S_TxHalfCpltCallback(&hi2s2);
    HAL_I2S_TxCpltCallback(&hi2s2);
    expect5102(0, 16, w);
    trace_capture::enable(true, true);
}

// The task writes A and B one after the other; a refresh in between copies
// a mixed pair, which the next refresh of that half replaces.
TEST_F(BufferRefresh, AMixedPairLastsOneRefresh) {
    HAL_I2S_TxHalfCpltCallback(&hi2s1);
    dacVco[0] = 500;  // B still old
    HAL_I2S_TxHalfCpltCallback(&hi2s1);
    expect6372(0, 8, 500, DAC_VCO_INIT);
    // 500 and 504 together encode 7 * 500 + 504 = 4004.
    dacVco[1] = 504;
    HAL_I2S_TxHalfCpltCallback(&hi2s1);
    expect6372(0, 8, 500, 504);
    EXPECT_EQ(dacVcoPrev[0], 500);
    EXPECT_EQ(dacVcoPrev[1], 504);
}

}  // namespace
