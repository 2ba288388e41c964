// Start-up, heartbeat and watchdog of the booted firmware, as a person at
// the bench sees them: the LED, the PPS presence flag, the resets.
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <vector>

#include "boot_fixture.h"
#include "discipline/pll_state.h"
#include "stm32f4xx.h"

namespace boottest {
namespace {

using sim::bench::BenchWorld;

// LED changes after time `from` (seconds).
std::vector<BenchWorld::Level> ledAfter(const BenchWorld& w, double from) {
    std::vector<BenchWorld::Level> out;
    for (const auto& l : w.led()) {
        if (sim::toSeconds(l.time) > from) out.push_back(l);
    }
    return out;
}

TEST_F(Booted, WithoutPpsAllTasksStartAndTheLedFollowsThePowerUpPattern) {
    Options o;
    o.ppsAtStart = false;
    start(o);
    std::vector<int> ppsOk;
    for (int s = 1; s <= 9; ++s) {
        engine.at(sim::seconds(s), [&] { ppsOk.push_back(record<gpsdoStatus_type>("gpsdoStatus").ppsOk); });
    }
    runUntil(9.5);

    for (const char* handle : {"defaultTaskHandle", "uartTaskHandle", "clockTaskHandle", "sc1602TaskHandle",
                               "pllTaskHandle", "bme280TaskHandle"}) {
        EXPECT_NE(global<void*>(handle), nullptr) << handle;
    }
    EXPECT_EQ(ppsOk, std::vector<int>(9, 0));

    // Lit from the start (low), untouched for about 4 s, then toggling about
    // once a second.
    const auto& led = world->led();
    ASSERT_GE(led.size(), 5u);
    EXPECT_TRUE(led[0].high);
    EXPECT_NEAR(sim::toSeconds(led[0].time), 4.0, 0.1);
    for (size_t i = 1; i < led.size(); ++i) {
        EXPECT_NE(led[i].high, led[i - 1].high);
        EXPECT_NEAR(sim::toSeconds(led[i].time - led[i - 1].time), 1.002, 0.005) << i;
    }
    // Nothing was measured, so nothing reached the console.
    EXPECT_TRUE(world->console().empty());
    EXPECT_EQ(world->traceCount("capture fail"), 0u);
    EXPECT_TRUE(world->watchdogResets().empty());
}

TEST_F(Booted, WithPpsTheFlagIsSetAndTheLedFlashesAtEachEdge) {
    Options o;
    start(o);
    std::vector<sim::TruePs> edges;
    world->pps().onEdge([&](sim::TruePs t) { edges.push_back(t); });
    std::vector<int> ppsOk;
    for (double s : {1.5, 3.5, 5.5}) {
        engine.at(sim::seconds(s), [&] { ppsOk.push_back(record<gpsdoStatus_type>("gpsdoStatus").ppsOk); });
    }
    runUntil(6.5);

    EXPECT_EQ(ppsOk, (std::vector<int>{1, 1, 1}));
    // The edge at 0 s comes before the interrupt is set up; from the edge
    // at 2 s on the LED goes low at the edge itself (the edge at 1 s finds
    // it still lit from power-up) and off again about 100 ms later.
    ASSERT_GE(edges.size(), 6u);
    for (size_t k = 2; k < edges.size(); ++k) {
        const sim::TruePs edge = edges[k];
        bool lit = false;
        double offAfter = -1;
        for (const auto& l : world->led()) {
            if (l.time == edge && !l.high) lit = true;
            if (l.time > edge && l.high && offAfter < 0) offAfter = sim::toSeconds(l.time - edge);
        }
        EXPECT_TRUE(lit) << "edge " << k;
        if (k + 1 < edges.size()) {
            EXPECT_NEAR(offAfter, 0.1, 0.003) << "edge " << k;
        }
    }
}

TEST_F(Booted, PpsLossClearsTheFlagAfter1100PassesAndBlinksAfter2000) {
    Options o;
    start(o);
    // Last edge at 5 s.
    engine.at(sim::seconds(5.5), [&] { world->pps().stop(); });
    int beforeLoss = -1, afterLoss = -1;
    engine.at(sim::seconds(5.0 + 2.25), [&] { beforeLoss = record<gpsdoStatus_type>("gpsdoStatus").ppsOk; });
    engine.at(sim::seconds(5.0 + 2.35), [&] { afterLoss = record<gpsdoStatus_type>("gpsdoStatus").ppsOk; });
    runUntil(11.5);

    // 100 ms flash, then 2 ms passes: cleared at pass 1101, about 2.3 s.
    EXPECT_EQ(beforeLoss, 1);
    EXPECT_EQ(afterLoss, 0);
    // Off after the last flash, toggling from pass 2001, about 4.1 s.
    const auto led = ledAfter(*world, 5.0);
    ASSERT_GE(led.size(), 3u);
    EXPECT_TRUE(led[0].high);
    EXPECT_NEAR(sim::toSeconds(led[0].time), 5.1, 0.003);
    EXPECT_FALSE(led[1].high);
    EXPECT_NEAR(sim::toSeconds(led[1].time), 5.0 + 4.1, 0.02);
    EXPECT_NEAR(sim::toSeconds(led[2].time - led[1].time), 1.002, 0.005);
}

TEST_F(Booted, WithoutReferenceTheWatchdogRestartsUntilTheReferenceIsThere) {
    Options o;
    o.referencePresent = false;
    start(o);
    runUntil(5.5);

    // The core stays on HSI: the heartbeat task blinks at 100 ms and stops
    // feeding the watchdog, which resets the chip after its 1.5 s (plus the
    // 100 ms of the HSE start-up timeout before it is started).
    const auto& resets = world->watchdogResets();
    ASSERT_GE(resets.size(), 3u);
    EXPECT_NEAR(sim::toSeconds(resets[0]), 1.6, 0.02);
    for (size_t i = 1; i < resets.size(); ++i) {
        EXPECT_NEAR(sim::toSeconds(resets[i] - resets[i - 1]), 1.6, 0.02) << i;
    }
    const auto& led = world->led();
    int blinkSteps = 0;
    for (size_t i = 1; i < led.size(); ++i) {
        const double gap = sim::toSeconds(led[i].time - led[i - 1].time);
        if (std::fabs(gap - 0.1) < 0.002) ++blinkSteps;
    }
    EXPECT_GE(blinkSteps, 3 * 12);
    EXPECT_EQ(record<RCC_TypeDef>("hostRCC").CFGR & RCC_CFGR_SWS, RCC_CFGR_SWS_HSI);

    // The reference arrives: the next start succeeds and stays up.
    world->reference().setPresent(true);
    const size_t resetsBefore = resets.size();
    runUntil(7.5);
    ASSERT_EQ(resets.size(), resetsBefore + 1);
    runUntil(14.0);
    EXPECT_EQ(resets.size(), resetsBefore + 1);
    EXPECT_EQ(record<RCC_TypeDef>("hostRCC").CFGR & RCC_CFGR_SWS, RCC_CFGR_SWS_PLL);
    EXPECT_EQ(record<gpsdoStatus_type>("gpsdoStatus").ppsOk, 1);
}

// The C library's heap hook: the tasks run on stacks below the heap, so
// every request made once the kernel runs is refused.
TEST_F(Booted, LibraryHeapRefusesRequestsOnceTheTasksRun) {
    Options o;
    start(o);
    runUntil(0.5);
    auto sbrk = reinterpret_cast<void* (*)(ptrdiff_t)>(board.image()->symbol("_sbrk"));
    ASSERT_NE(sbrk, nullptr);
    errno = 0;
    EXPECT_EQ(sbrk(16), reinterpret_cast<void*>(-1));
    EXPECT_EQ(errno, ENOMEM);
}

}  // namespace
}  // namespace boottest
