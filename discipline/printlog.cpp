// The measurement record: one comma-separated line per run on the console.
#include <cstdio>

#include "discipline/freq_ctrl.h"
#include "display/task_clock.h"
#include "text/float_conv.h"

namespace {

// Fields of the fit are scaled in single precision, converted as the chip
// does (truncating, saturating at the int32 limits) and narrowed to 16
// bits with wrap-around.
int16_t scaled16(float value, float scale) {
    return static_cast<int16_t>(truncToInt32(value * scale));
}

}  // namespace

void printlog(void) {
    printf("%d/%d/%d ", gpsTime.tm_year + 1900, gpsTime.tm_mon + 1, gpsTime.tm_mday);
    printf("%02d:%02d:%02d, ", static_cast<int16_t>(gpsTime.tm_hour),
           static_cast<int16_t>(gpsTime.tm_min), static_cast<int16_t>(gpsTime.tm_sec));

    // Hundredths of a degree: a negative value keeps its sign even when
    // the whole degrees are 0.
    const int16_t t = gpsdoStatus.temperature;
    const int whole = t / 100;
    const int hundredths = t % 100 < 0 ? -(t % 100) : t % 100;
    if (t < 0 && whole == 0) {
        printf("%3s.%02d, ", "-0", hundredths);
    } else {
        printf("%3d.%02d, ", whole, hundredths);
    }

    printf("%4d, ", gpsdoStatus.genCaptureNum);
    printf("%14s, ", gpsdoStatus.freqStr);
    printf("%8d,", static_cast<int>(dacVco24bk >> 4));
    printf("%8d,", scaled16(gpsdoStatus.reg.ave, 10.0f));
    printf("%6d,", scaled16(gpsdoStatus.reg.a, 100000.0f));
    printf("%6d,", scaled16(gpsdoStatus.reg.r, 1000.0f));
    printf("%6d,", scaled16(gpsdoStatus.reg.sd, 1000.0f));
    printf("%4d,", static_cast<int16_t>(gpsdoStatus.freqDiff));
    printf("%2d,", gpsdoStatus.minSats);
    printf("%3d, ", gpsdoStatus.phaseStepMin);
    printf("%3d, ", gpsdoStatus.phaseStepMax);
    putchar('\n');
}
