// The control value the oscillator sees from the words the DAC streams play.
#include "sim/world/dac_decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using namespace sim::world;

// The 16-bit path: the coarse DAC's output counts seven times the fine
// one's through the summing resistors, and one code of the fine DAC is one
// step of the control value.
TEST(DacDecode, PairIsSevenCoarseCodesPlusOneFine) {
    const struct {
        int16_t a, b;
        double control;
    } cases[] = {
        {0, 0, 0},           {1, 0, 7},
        {0, 1, 1},           {-1, 0, -7},
        {0, -1, -1},         {1, -7, 0},
        {10000, 10000, 80000},  // the start-up words
        {32767, 32767, 262136},  // both at positive full scale
        {-32768, -32768, -262144},  // both at negative full scale: the bottom
    };
    for (const auto& c : cases) {
        EXPECT_EQ(controlFromPair(c.a, c.b), c.control) << c.a << ", " << c.b;
    }
}

// The 24-bit path.  The sample is left-justified in its slot: the high word
// carries bits 23..8, the top byte of the low word bits 7..0 (its bottom
// byte is padding).  The analogue stage maps the converter's positive half,
// 0 to full scale 2^23, onto the control range of 2^19 steps: 16 codes to
// a step, code 0 at the bottom (-262144), half scale at the middle.
TEST(DacDecode, SampleIsTheTwentyFourBitsOfTheSlotSixteenCodesToAStep) {
    const struct {
        uint16_t high, low;
        int32_t sample;
        double control;
    } cases[] = {
        {0x0000, 0x0000, 0, -262144.0},             // bottom of the range
        {0x0000, 0x1000, 0x10, -262143.0},          // 16 codes: one step up
        {0x0000, 0x10FF, 0x10, -262143.0},          // padding byte ignored
        {0x0000, 0x0100, 1, -262144.0 + 1.0 / 16},  // one code
        {0x4000, 0x0000, 0x400000, 0.0},            // half scale: the middle
        {0x4000, 0xD000, 0x4000D0, 13.0},
        {0x7FFF, 0xFF00, 0x7FFFFF, 262144.0 - 1.0 / 16},  // positive full scale
        // Negative samples are sign-extended and lie below the bottom rail.
        {0xFFFF, 0xFF00, -1, -262144.0 - 1.0 / 16},
        {0x8000, 0x0000, -0x800000, -262144.0 - 524288.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.high << " " << c.low);
        EXPECT_EQ(sample24FromWords(c.high, c.low), c.sample);
        EXPECT_EQ(controlFromSample24(c.sample), c.control);
    }
}

TEST(DacDecode, StreamHalfIsAveragedOverItsFrames) {
    // Start-up words: A = B = 10000 on I2S1, 0x123426 / 0x134534 on I2S2.
    std::vector<uint16_t> i2s1, i2s2;
    for (int i = 0; i < 8; ++i) {
        i2s1.insert(i2s1.end(), {10000, 10000});
        i2s2.insert(i2s2.end(), {0x1234, 0x2600, 0x1345, 0x3400});
    }
    EXPECT_EQ(controlFromI2s1(i2s1.data(), i2s1.size()), 80000.0);
    EXPECT_DOUBLE_EQ(controlFromI2s2(i2s2.data(), i2s2.size()), 0x123426 / 16.0 - 262144.0);

    // A half caught between two values (4 frames old, 4 new) averages them.
    for (int i = 0; i < 4; ++i) {
        i2s1[2 * i] = 0;
        i2s1[2 * i + 1] = 0;
    }
    EXPECT_EQ(controlFromStream(DacPath::Pair16, i2s1.data(), i2s1.size()), 40000.0);
    // Incomplete trailing frame ignored; nothing at all is mid-range.
    EXPECT_EQ(controlFromI2s1(i2s1.data() + 8, 3), 80000.0);
    EXPECT_EQ(controlFromI2s2(i2s2.data(), 3), 0.0);
}

}  // namespace
