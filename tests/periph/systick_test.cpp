// The system timer through its registers: the counter against the core
// clock, COUNTFLAG, reload and clear rules, and the exception at the wrap
// that the kernel's tick rests on.

#include <string>
#include <vector>

#include "cmsis_os.h"
#include "core.h"
#include "sim_fixture.h"
#include "stm32f4xx_hal.h"

namespace {

// A script the firmware runs at reset, with exact core-cycle spins between
// the steps: spin, then the write (if any), then VAL and CTRL are read
// (the CTRL read clears COUNTFLAG, as every read of it does).
enum class Write { None, Ctrl, Load, Val };
struct Step {
    uint32_t spin;
    Write write;
    uint32_t value;
    uint32_t val;   // VAL expected after the write
    bool flag;      // COUNTFLAG expected
    const char* what;
};
struct Seen {
    uint32_t val;
    uint32_t ctrl;
};

constexpr uint32_t kCore = SysTick_CTRL_CLKSOURCE;
constexpr uint32_t kOn = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_ENABLE;

// LOAD 999, started from VAL 0 at cycle 0 (the comments give the cycle).
const Step kScript[] = {
    {0, Write::None, 0, 0, false, "just enabled: reloads on the next clock"},
    {1, Write::None, 0, 999, false, "t=1: LOAD"},
    {499, Write::None, 0, 500, false, "t=500"},
    {499, Write::None, 0, 1, false, "t=999"},
    {1, Write::None, 0, 0, true, "t=1000: the wrap sets COUNTFLAG"},
    {0, Write::None, 0, 0, false, "the CTRL read cleared it"},
    {1, Write::None, 0, 999, false, "t=1001: reloaded"},
    {2998, Write::None, 0, 1, true, "t=3999: wraps at 2000 and 3000"},
    {499, Write::Load, 99, 502, true, "t=4498: new LOAD, the period under way goes on"},
    {501, Write::None, 0, 1, false, "t=4999"},
    {1, Write::None, 0, 0, true, "t=5000: wrap"},
    {1, Write::None, 0, 99, false, "t=5001: the new LOAD from this reload on"},
    {99, Write::None, 0, 0, true, "t=5100: a period of 100"},
    {50, Write::None, 0, 50, false, "t=5150"},
    {100, Write::Val, 77, 0, false, "t=5250: a VAL write clears it and COUNTFLAG (wrap at 5200)"},
    {1, Write::None, 0, 99, false, "t=5251: reloads on the next clock"},
    {99, Write::None, 0, 0, true, "t=5350: a whole period after the clear"},
    {30, Write::Ctrl, kCore, 70, false, "t=5380: disabled, the counter holds"},
    {500, Write::None, 0, 70, false, "held"},
    {0, Write::Ctrl, kOn, 70, false, "enabled again, from where it stood"},
    {70, Write::None, 0, 0, true, "the wrap"},
    {1, Write::None, 0, 99, false, "reloaded"},
    {0, Write::Ctrl, SysTick_CTRL_ENABLE, 99, false, "on the core clock / 8"},
    {8, Write::None, 0, 98, false, "8 core cycles: one count"},
    {784, Write::None, 0, 0, true, "the wrap, 99 x 8 cycles on"},
    {8, Write::None, 0, 99, false, "reloaded one count later"},
};
std::vector<Seen> seen;

void spinForever() {
    for (;;) coreSpinCycles(1u << 30);
}

void scriptFirmware() {
    seen.clear();
    SysTick->CTRL = 0;
    SysTick->LOAD = 999;
    SysTick->VAL = 0;
    SysTick->CTRL = kOn;
    for (const Step& s : kScript) {
        if (s.spin != 0) coreSpinCycles(s.spin);
        switch (s.write) {
            case Write::Ctrl: SysTick->CTRL = s.value; break;
            case Write::Load: SysTick->LOAD = s.value; break;
            case Write::Val: SysTick->VAL = s.value; break;
            case Write::None: break;
        }
        const uint32_t val = SysTick->VAL;
        seen.push_back({val, SysTick->CTRL});
    }
    spinForever();
}

class SysTickRegisters : public testsupport::SimFixture {};

TEST_F(SysTickRegisters, CounterFollowsTheCoreClockAndTheReloadRules) {
    boot(&scriptFirmware);
    runFor(1e-3);
    ASSERT_EQ(seen.size(), std::size(kScript));
    for (size_t i = 0; i < seen.size(); ++i) {
        const Step& s = kScript[i];
        EXPECT_EQ(seen[i].val, s.val) << "step " << i << ": " << s.what;
        EXPECT_EQ((seen[i].ctrl & SysTick_CTRL_COUNTFLAG) != 0, s.flag) << "step " << i << ": " << s.what;
    }
    EXPECT_TRUE(diagnostics.empty()) << diagnostics.front();
}

// ---- the kernel's tick

struct Wake {
    uint64_t cycle;
    uint32_t val;
    uint32_t ctrl;
};
std::vector<Wake> wakes;
uint32_t loadSeen = 0;

void tickTask(const void*) {
    loadSeen = SysTick->LOAD;
    for (int i = 0; i < 3; ++i) {
        osDelay(1);
        const uint32_t val = SysTick->VAL;
        wakes.push_back({host::core().cycles(), val, SysTick->CTRL});
    }
    // Without TICKINT the counter goes on, but no tick interrupt comes: a
    // delay never ends.
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_ENABLE;
    osDelay(1);
    wakes.push_back({host::core().cycles(), 0, 0});
    for (;;) osDelay(1000);
}
osThreadDef(ticker, tickTask, osPriorityNormal, 0, 128);
void tickFirmware() {
    wakes.clear();
    osThreadCreate(osThread(ticker), nullptr);
    osKernelStart();
}

TEST_F(SysTickRegisters, KernelTickIsTheExceptionAtEachWrap) {
    boot(&tickFirmware);
    runFor(0.05);
    // The kernel set the timer up as on the chip: 1 kHz from the core clock.
    EXPECT_EQ(loadSeen, SystemCoreClock / 1000 - 1);
    ASSERT_EQ(wakes.size(), 3u);
    for (size_t i = 0; i < wakes.size(); ++i) {
        // Woken by the tick handler at the wrap itself: the counter is at 0
        // and COUNTFLAG is up.
        EXPECT_EQ(wakes[i].val, 0u) << "wake " << i;
        EXPECT_EQ(wakes[i].ctrl & ~SysTick_CTRL_COUNTFLAG,
                  SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE);
        EXPECT_NE(wakes[i].ctrl & SysTick_CTRL_COUNTFLAG, 0u) << "wake " << i;
        if (i > 0) {
            EXPECT_EQ(wakes[i].cycle - wakes[i - 1].cycle, SystemCoreClock / 1000) << "wake " << i;
        }
    }
}

}  // namespace
