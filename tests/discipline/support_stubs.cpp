/*
 * Defines the clock and I2S globals the disciplining code links against, and records display texts
 * in one shared list instead of queueing them.
 */
#include "support_stubs.h"

#include <ctime>

#include "display/task_clock.h"
#include "display/task_sc1602.h"
#include "stm32f4xx_hal.h"

struct tm gpsTime;
I2S_HandleTypeDef hi2s1;
I2S_HandleTypeDef hi2s2;

std::vector<LcdPost>& lcdPosts() {
    static std::vector<LcdPost> posts;
    return posts;
}

int sendStringSc1602(const char* text, uint8_t line, uint8_t column) {
    lcdPosts().push_back({text, line, column});
    // Reports success every time, so callers never see a dropped text.
    return 1;
}
