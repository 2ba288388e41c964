// What the oscillator's control input sees of the two DAC streams.
//
// Both paths are expressed as a control value in steps of the firmware's
// 19-bit control word: -262144 is the bottom of the EFC range, +262144 the
// top, 0 the middle.
//
// 16-bit path: each stereo frame carries a coarse word A and a fine word B
// (signed 16-bit).  The board sums the two DAC outputs through resistors in
// the ratio 7:1, so the control value is 7 A + B.
//
// 24-bit path: the first channel's sample (left-justified in a 32-bit slot,
// sent as two 16-bit words, high word first).  The board's analogue stage
// maps the positive half of the converter's range, 0 ... 0x7FFFFF, onto the
// EFC range, so the control value is sample / 16 - 262144; negative samples
// lie below the bottom rail.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim::world {

enum class DacPath { Pair16, Sample24 };

constexpr double kControlHalfSpan = 262144.0;

constexpr double controlFromPair(int16_t a, int16_t b) { return 7.0 * a + b; }

// The 24-bit sample of one channel from its two words, sign-extended.
constexpr int32_t sample24FromWords(uint16_t high, uint16_t low) {
    const uint32_t raw = (static_cast<uint32_t>(high) << 8) | (low >> 8);
    return (raw & 0x800000u) ? static_cast<int32_t>(raw) - 0x1000000 : static_cast<int32_t>(raw);
}

constexpr double controlFromSample24(int32_t sample) { return sample / 16.0 - kControlHalfSpan; }

// The stream words of one played buffer half, as the I2S DMA reads them
// (16-bit units).  The DAC's output filter averages over the frames, so the
// result is the mean over the whole frames in the span; 0 (mid-range) for an
// empty span.
//   I2S1: frames of two words (A, B).
//   I2S2: frames of four words (channel 1 high, low, channel 2 high, low).
double controlFromI2s1(const uint16_t* halfwords, size_t count);
double controlFromI2s2(const uint16_t* halfwords, size_t count);

inline double controlFromStream(DacPath path, const uint16_t* halfwords, size_t count) {
    return path == DacPath::Pair16 ? controlFromI2s1(halfwords, count)
                                   : controlFromI2s2(halfwords, count);
}

}  // namespace sim::world
