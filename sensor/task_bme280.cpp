#include "sensor/task_bme280.h"

#include <cstdio>
#include <cstring>

#include "cmsis_os.h"
#include "discipline/pll_state.h"
#include "display/task_sc1602.h"
#include "text/printf-stdarg.h"

BME280 bme280(0xEC, GPIOB, GPIO_PIN_8, GPIOB, GPIO_PIN_9);

namespace {
constexpr uint8_t kRunning = 3;
constexpr int32_t kShownMax = 9999;  // 99.99 degrees: the field has room for two digits
constexpr char kDegreeGlyph = 8;     // user glyph 0, sent as 8 since a text ends at 0
}  // namespace

void TaskBme280(void const* argument) {
    (void)argument;
    osDelay(3000);
    for (;;) {
        osDelay(bme280.handler());
    }
}

void bme280DataSendLcd(void) {
    if (bme280.state != kRunning) {
        return;
    }
    const int32_t temperature = bme280.temperature;
    gpsdoStatus.temperature = static_cast<int16_t>(temperature);

    const int32_t t = temperature > kShownMax ? kShownMax : temperature;
    const int32_t fraction = t % 100 < 0 ? -(t % 100) : t % 100;
    char text[24];
    if (t < 0 && t > -100) {
        // The integer part alone would lose the sign: -0.50 is " -0.50".
        sprintf(text, " -0.%02dc", static_cast<int>(fraction));
    } else {
        sprintf(text, "%3d.%02dc", static_cast<int>(t / 100), static_cast<int>(fraction));
    }
    // The "c" closing the text becomes the degree-Celsius glyph.
    text[strlen(text) - 1] = kDegreeGlyph;
    sendStringSc1602(text, 3, 13);
}
