// Float-to-integer conversions as the chip's conversion instruction does
// them: truncation toward zero, NaN gives 0, values beyond the target range
// saturate at its limits.  A plain C++ cast leaves those cases undefined.
#pragma once

#include <cstdint>

inline int32_t truncToInt32(double x) {
    if (x != x) {
        return 0;
    }
    if (x >= 2147483648.0) {
        return INT32_MAX;
    }
    if (x <= -2147483649.0) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(x);
}

inline uint64_t truncToUint64(double x) {
    if (x != x || x <= -1.0) {
        return 0;
    }
    if (x >= 18446744073709551616.0) {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(x);
}

inline uint32_t truncToUint32(double x) {
    if (x != x || x <= -1.0) {
        return 0;
    }
    if (x >= 4294967296.0) {
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(x);
}
