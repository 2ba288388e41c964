// The control value the oscillator sees from the words the DAC streams play.
#include "sim/world/dac_decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using namespace sim::world;

// The words as the firmware lays them out for a control value v.
struct Words {
    int16_t a, b;
    uint16_t w0, w1;
};
Words wordsFor(int32_t v) {
    const int16_t a = static_cast<int16_t>(v >> 3);
    const int32_t b = std::min<int32_t>(a + (v & 7), 32767);
    const uint32_t bk = static_cast<uint32_t>(v + 262144) * 16;
    return {a, static_cast<int16_t>(b), static_cast<uint16_t>(bk >> 8),
            static_cast<uint16_t>((bk & 0xFF) << 8)};
}

TEST(DacDecode, BothPathsGiveTheControlValue) {
    struct Case {
        int32_t v;
        double pair;  // what the 7:1 sum shows (B saturates near the top)
    };
    const Case cases[] = {
        {0, 0}, {13, 13}, {-1, -1}, {-262144, -262144}, {100000, 100000},
        {262094, 262094}, {262095, 262094}, {262139, 262136}, {262143, 262136},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        const Words w = wordsFor(c.v);
        EXPECT_EQ(controlFromPair(w.a, w.b), c.pair);
        EXPECT_EQ(controlFromSample24(sample24FromWords(w.w0, w.w1)), c.v);
    }
    // The firmware's example: v = 13 gives words 0x4000, 0xD000.
    EXPECT_EQ(sample24FromWords(0x4000, 0xD000), 4194512);
    // Negative 24-bit samples are sign-extended (below the bottom rail).
    EXPECT_EQ(sample24FromWords(0xFFFF, 0xFF00), -1);
    EXPECT_EQ(sample24FromWords(0x8000, 0x0000), -0x800000);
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
