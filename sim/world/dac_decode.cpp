/*
 * Reduces a block of raw stream words to one mean control value, by cutting it into frames and
 * averaging the value of each.
 */
#include "sim/world/dac_decode.h"

namespace sim::world {

double controlFromI2s1(const uint16_t* halfwords, size_t count) {
    const size_t frames = count / 2;
    if (frames == 0) return 0.0;
    double sum = 0.0;
    for (size_t i = 0; i < frames; ++i) {
        sum += controlFromPair(static_cast<int16_t>(halfwords[2 * i]),
                               static_cast<int16_t>(halfwords[2 * i + 1]));
    }
    return sum / static_cast<double>(frames);
}

double controlFromI2s2(const uint16_t* halfwords, size_t count) {
    // Leftover words are ignored: 10 words make 2 frames. The words of channel 2 are skipped.
    const size_t frames = count / 4;
    if (frames == 0) return 0.0;
    double sum = 0.0;
    for (size_t i = 0; i < frames; ++i) {
        sum += controlFromSample24(sample24FromWords(halfwords[4 * i], halfwords[4 * i + 1]));
    }
    return sum / static_cast<double>(frames);
}

}  // namespace sim::world
