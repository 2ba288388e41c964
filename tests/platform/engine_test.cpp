// The event loop and the two time domains; determinism of a seeded run.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "board.h"
#include "engine.h"
#include "sim/rng.h"

namespace {

TEST(Engine, CycleCountIntegratesAPiecewiseRateExactly) {
    sim::Engine e;
    e.setCoreRate(100e6);
    e.runUntil(sim::seconds(1.0));
    EXPECT_EQ(e.cycles(), 100'000'000u);
    // 1e-7 high for a second, then back: exactly 10 more cycles.
    e.setCoreRate(100e6 * (1 + 1e-7));
    e.runUntil(sim::seconds(2.0));
    e.setCoreRate(100e6);
    e.runUntil(sim::seconds(3.0));
    EXPECT_EQ(e.cycles(), 300'000'010u);
    EXPECT_NEAR(e.cycleFraction(), 0.0, 1e-6);
}

TEST(Engine, RoughTimeOfABusyWaitIsWithinAPicosecondOrTwo) {
    // Busy waits move the core on by whole cycles without working out the
    // instant; the rough time is then a product from the rate, checked
    // here against the exact landing over waits from one cycle to a second.
    for (double hz : {100e6 * (1 + 3.7e-7), 16e6, 95.99e6}) {
        sim::Engine e;
        e.setCoreRate(hz);
        bool ran = false;
        e.at(sim::seconds(0.25) + 7, [&] {
            for (simport::Cycles n : {1ull, 3ull, 14ull, 300ull, 123457ull, 50'000'000ull}) {
                ASSERT_TRUE(e.advanceBy(n)) << n;
                const sim::TruePs rough = e.roughNow();
                const sim::TruePs exact = e.now();
                EXPECT_LE(std::llabs(rough - exact), 2) << hz << " Hz, " << n << " cycles";
                EXPECT_EQ(e.roughNow(), exact) << "exact once known";
            }
            ran = true;
        });
        e.runUntil(sim::seconds(10.0));
        EXPECT_TRUE(ran);
    }
}

TEST(Engine, InlineBusyWaitsNeverPassAnEventOrTheEndOfTheRun) {
    // The chip's busy waits try advanceQuietly on the engine's window
    // before they call the host: whatever is scheduled, cancelled or asked
    // of the clock in between, a wait that passes it that way would move
    // the core past an event.  Each wait here is tried inline first, and
    // the core's cycle at every event is checked against the event's own.
    sim::Engine e;
    e.setCoreRate(16e6);
    simport::QuietAdvance& q = e.quietAdvance();
    std::vector<simport::Cycles> late;
    static std::vector<simport::Cycles>* sink;
    sink = &late;
    static sim::Engine* eng;
    eng = &e;
    auto wait = [&](simport::Cycles n) { return simport::advanceQuietly(q, n) || e.advanceBy(n); };
    simport::Cycles due = 0;
    e.at(sim::seconds(0.001), [&] {
        ASSERT_TRUE(wait(100));
        ASSERT_TRUE(wait(100));  // the window is open now
        // A chip event 50 cycles on: a wait of 60 must not pass it.
        due = e.cycles() + 50;
        e.atCycle(due, [](void*) { sink->push_back(eng->cycles()); }, nullptr);
        EXPECT_FALSE(simport::advanceQuietly(q, 60));
        EXPECT_FALSE(wait(60));
        ASSERT_TRUE(wait(40));
        // The instant asked for, then a world event 8 cycles on, before the
        // chip event.
        (void)e.now();
        EXPECT_FALSE(simport::advanceQuietly(q, 1));
        ASSERT_TRUE(wait(1));
        e.at(e.now() + sim::kPsPerUs / 2, [] {});
        EXPECT_FALSE(wait(8));
        EXPECT_TRUE(wait(5));
    });
    e.runUntil(sim::seconds(0.002));
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0], due);
    // The run ends at 2 ms: a wait from inside the last event cannot reach past it.
    e.at(sim::seconds(0.003) - 1000 * sim::kPsPerNs, [&] {
        EXPECT_TRUE(wait(10));
        EXPECT_FALSE(wait(32));
        EXPECT_FALSE(simport::advanceQuietly(q, 32));
    });
    e.runUntil(sim::seconds(0.003));
    EXPECT_EQ(e.cycles(), 48'000u);
}

TEST(Engine, LongRunsWithFrequentRateChangesKeepPhaseToAHundredthOfACycle) {
    // 100 simulated days at 1 s steps with a rate that wanders: compare
    // with the sum computed in exact integer arithmetic (a double near 1e8
    // is a whole multiple of 2^-26, so rate * 2^26 is an exact integer).
    sim::Engine e;
    sim::Rng rng(7);
    unsigned __int128 exact = 0;  // cycles in units of 2^-26
    const int steps = 100 * 86400;
    for (int i = 0; i < steps; ++i) {
        const double hz = 100e6 * (1.0 + 1e-6 * (rng.uniform() - 0.5));
        e.setCoreRate(hz);
        exact += static_cast<unsigned __int128>(std::ldexp(hz, 26));
        e.runUntil(static_cast<sim::TruePs>(i + 1) * sim::kPsPerSecond);
    }
    const long double got = e.cyclesAt(e.now());
    const long double want = static_cast<long double>(exact) / 67108864.0L;
    EXPECT_LT(std::fabs(static_cast<double>(got - want)), 0.01);
}

TEST(Engine, TimeOfACycleIsTheFirstPicosecondTheCountReachesIt) {
    // The conversion takes a shortcut away from whole picoseconds and
    // decides next to them by the exact count; checked here against the
    // count itself (the whole cycles at an instant are exact): one
    // picosecond before the answer the count is short of the cycle, at the
    // answer it has reached it.  Rates with a whole number of picoseconds
    // per cycle put every answer next to a whole picosecond; a slow clock
    // and steps of minutes take the long way.
    struct Case {
        double hz;
        std::vector<simport::Cycles> steps;
    };
    const std::vector<Case> cases = {
        {16e6, {1, 2, 3, 7, 16, 625, 1000, 16'000'000, 123'457}},
        {100e6, {1, 3, 10, 99, 100'000, 1, 1}},
        {100e6 * (1 + 3.7e-7), {1, 2, 14, 300, 123'457, 50'000'000, 6'000'000'000ull, 1, 5}},
        {95.99e6, {1, 7, 13, 100'003, 999'999'937, 1}},
        {180e6 * (1 - 2.2e-6), {1, 1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89}},
        {32000.0, {1, 2, 33, 32000, 1}},
    };
    for (const Case& k : cases) {
        sim::Engine e;
        e.runUntil(12345);  // start off a whole cycle
        e.setCoreRate(k.hz);
        simport::Cycles c = 0;
        for (int round = 0; round < 3; ++round) {
            for (simport::Cycles step : k.steps) {
                c = e.cycles() + step;
                const sim::TruePs t = e.timeOfCycle(c);
                ASSERT_GT(t, e.now()) << k.hz << " Hz, step " << step;
                e.runUntil(t - 1);
                EXPECT_LT(e.cycles(), c) << k.hz << " Hz, step " << step;
                e.runUntil(t);
                EXPECT_EQ(e.cycles(), c) << k.hz << " Hz, step " << step;
                e.runUntil(t + round);  // and off it again
                // A cycle already reached: now.
                EXPECT_EQ(e.timeOfCycle(e.cycles()), e.now()) << k.hz << " Hz, step " << step;
                EXPECT_EQ(e.timeOfCycle(e.cycles() - 1), e.now()) << k.hz << " Hz, step " << step;
            }
        }
    }
}

TEST(Engine, EventsDueAtTheLazyCycleFireAtItsExactInstant) {
    // After a busy wait moved the core on lazily, the event loop works out
    // that instant only when something is due at or before that cycle (a
    // chip event, the core's wake).  Either way the events must fire at the
    // same instants as when the instant had been asked for at once.
    auto run = [](bool askNow) {
        sim::Engine e;
        e.setCoreRate(100e6 * (1 + 3.7e-7));
        static std::vector<sim::TruePs>* sink;
        static sim::Engine* eng;
        std::vector<sim::TruePs> fired;
        sink = &fired;
        eng = &e;
        bool worldEvent = false;
        e.at(sim::seconds(0.001) + 3, [&] {
            worldEvent = true;
            ASSERT_TRUE(e.advanceBy(1000));
            if (askNow) (void)e.now();
            const simport::Cycles c = e.cycles();
            e.atCycle(c, [](void*) { sink->push_back(eng->now()); }, nullptr);
            e.atCycle(c - 10, [](void*) { sink->push_back(eng->now()); }, nullptr);
            e.atCycle(c + 1, [](void*) { sink->push_back(eng->now()); }, nullptr);
        });
        e.at(sim::seconds(0.002) + 5, [&] {
            worldEvent = true;
            ASSERT_TRUE(e.advanceBy(777));
            if (askNow) (void)e.now();
            e.setCoreWake(e.cycles());
        });
        e.at(sim::seconds(0.003), [&] {
            worldEvent = true;
            ASSERT_TRUE(e.advanceBy(50));
            if (askNow) (void)e.now();
            e.setCoreWake(e.cycles() + 3);
        });
        // Wakes show only here; after the world events above the core is
        // left lazy, and asking then would take the question away.
        static bool* world;
        world = &worldEvent;
        e.setAfterEvent(
            [](void*) {
                if (!*world) sink->push_back(-eng->now());
                *world = false;
            },
            nullptr);
        e.runUntil(sim::seconds(0.004));
        return fired;
    };
    const std::vector<sim::TruePs> lazy = run(false);
    EXPECT_EQ(lazy.size(), 8u);
    EXPECT_EQ(lazy, run(true));
}

// Two chains of chip events for the test below: each event records what
// it is asked to and schedules the next of its chain.
struct CycleProbe {
    sim::Engine* e = nullptr;
    bool askEach = false;
    int fired = 0;
    std::vector<sim::TruePs> seen;
};
CycleProbe* cycleProbe = nullptr;

void chainEvent(void* period) {
    const simport::Cycles n = reinterpret_cast<uintptr_t>(period);
    CycleProbe& p = *cycleProbe;
    sim::Engine& e = *p.e;
    if (p.askEach) (void)e.now();
    const int k = ++p.fired;
    if (k % 3 == 0) p.seen.push_back(e.roughNow());
    if (k % 5 == 0) p.seen.push_back(e.now());
    const simport::Cycles wait = 14 + static_cast<simport::Cycles>(k) * 7919 % (n / 2);
    const bool waited = k % 7 == 0 && e.advanceBy(wait);
    if (waited) {
        p.seen.push_back(e.roughNow());
        p.seen.push_back(static_cast<sim::TruePs>(e.cycles()));
    }
    if (k < 400) e.atCycle(e.cycles() + n - (waited ? wait : 0), &chainEvent, period);
}

TEST(Engine, ChipEventsLeftOnTheirCycleShowTheInstantTheyWouldHaveHad) {
    // A chip event fires with the core on its cycle and its instant worked
    // out only when asked for.  Whatever is asked then (the instant, a rough
    // look, the rough time after a busy wait begun there), the answers must
    // be those of a run that asks for every event's instant as it fires.
    // Two chains of chip events, one on every other cycle of the other, and
    // world events between them; the recorded answers of both runs compared.
    auto run = [](bool askEach) {
        sim::Engine e;
        e.setCoreRate(100e6 * (1 + 3.7e-7));
        CycleProbe probe;
        probe.e = &e;
        probe.askEach = askEach;
        cycleProbe = &probe;
        e.atCycle(1'234'567, &chainEvent, reinterpret_cast<void*>(uintptr_t{1'234'567}));
        e.atCycle(1'234'567, &chainEvent, reinterpret_cast<void*>(uintptr_t{2'469'134}));
        for (int i = 1; i < 40; ++i) {
            e.at(sim::TruePs{i} * 123'456'789'011, [&probe, &e] { probe.seen.push_back(-e.now()); });
        }
        e.runUntil(sim::seconds(10.0));
        return probe.seen;
    };
    const std::vector<sim::TruePs> lazy = run(false);
    EXPECT_GT(lazy.size(), 300u);
    EXPECT_EQ(lazy, run(true));
}

// A busy wait's next steps taken from inside the hook
// (chipEventOrWakeFromHook) must be the loop's own: a run where the hook
// only sets the wait's end as the core's wake and returns, and one where it
// then takes every chip event and the wake itself until the loop has
// something else to do, must fire everything at the same instants and see
// the same time.  Two chains of chip events (one cancelling an event of the
// other now and then, so dead entries come to the top), world events at odd
// picoseconds, waits of several lengths, and runs ending inside waits.
struct WaitProbe {
    sim::Engine* e = nullptr;
    bool fromHook = false;
    simport::Cycles wake = simport::kNever;
    int waits = 0, fired = 0;
    simport::EventId victim = 0;
    std::vector<sim::TruePs> seen;
};
WaitProbe* waitProbe = nullptr;

void waitChainEvent(void* period) {
    WaitProbe& p = *waitProbe;
    sim::Engine& e = *p.e;
    const simport::Cycles n = reinterpret_cast<uintptr_t>(period);
    const int k = ++p.fired;
    p.seen.push_back(k % 3 == 0 ? e.now() : static_cast<sim::TruePs>(e.cycles()));
    if (k % 4 == 0) p.seen.push_back(e.roughNow());
    if (n == 2003 && k % 5 == 0) e.cancel(p.victim);
    const simport::EventId id = e.atCycle(e.cycles() + n, &waitChainEvent, period);
    if (n == 1009) p.victim = id;
}

// What the board does after each run: the wait's end reached starts the
// next wait; its end is the core's wake.
void afterRun(WaitProbe& p) {
    sim::Engine& e = *p.e;
    if (p.wake == simport::kNever || e.cycles() >= p.wake) {
        if (p.wake != simport::kNever) {
            p.seen.push_back(-e.now());
            p.seen.push_back(-e.roughNow());
        }
        static constexpr simport::Cycles kLengths[] = {50, 700, 2000, 5, 1500, 333};
        p.wake = e.cycles() + kLengths[p.waits++ % 6];
        // Now and then a world event at the very instant the wait ends: the
        // world's event comes first.
        if (p.waits % 4 == 0) {
            e.at(e.timeOfCycle(p.wake), [&p] { p.seen.push_back(-5 - p.e->now()); });
        }
    }
    e.setCoreWake(p.wake);
}

TEST(Engine, ABusyWaitsStepsFromTheHookAreTheLoopsOwn) {
    auto run = [](bool fromHook) {
        sim::Engine e;
        e.setCoreRate(100e6 * (1 + 3.7e-7));
        WaitProbe p;
        p.e = &e;
        p.fromHook = fromHook;
        waitProbe = &p;
        e.atCycle(1009, &waitChainEvent, reinterpret_cast<void*>(uintptr_t{1009}));
        e.atCycle(2003, &waitChainEvent, reinterpret_cast<void*>(uintptr_t{2003}));
        for (int i = 1; i < 300; ++i) {
            e.at(sim::TruePs{i} * 13'333'337, [&p, &e] { p.seen.push_back(-3 - e.now()); });
        }
        e.setAfterEvent(
            [](void*) {
                WaitProbe& q = *waitProbe;
                afterRun(q);
                if (!q.fromHook) return;
                while (q.e->chipEventOrWakeFromHook() != sim::Engine::HookStep::None) afterRun(q);
            },
            nullptr);
        afterRun(p);
        for (sim::TruePs end = 777'777'777; end < sim::seconds(0.004); end += 333'333'331) e.runUntil(end);
        return p.seen;
    };
    const std::vector<sim::TruePs> loop = run(false);
    EXPECT_GT(loop.size(), 1500u);
    EXPECT_EQ(loop, run(true));
}

TEST(Engine, ChipEventsFireAtTheirCycleUnderARateChange) {
    sim::Engine e;
    e.setCoreRate(16e6);
    std::vector<sim::TruePs> fired;
    static std::vector<sim::TruePs>* sink;
    sink = &fired;
    static sim::Engine* eng;
    eng = &e;
    e.atCycle(16'000'000, [](void*) { sink->push_back(eng->now()); }, nullptr);
    e.at(sim::seconds(0.5), [&] { e.setCoreRate(100e6); });  // clock switch half way
    e.runUntil(sim::seconds(2.0));
    ASSERT_EQ(fired.size(), 1u);
    // 8e6 cycles in the first 0.5 s, the other 8e6 at 100 MHz take 80 ms.
    EXPECT_EQ(fired[0], sim::seconds(0.58));
}

TEST(Engine, CancelledAndSameTimeEvents) {
    sim::Engine e;
    std::string log;
    e.at(10, [&] { log += "a"; });
    const auto id = e.at(10, [&] { log += "x"; });
    e.at(10, [&] { log += "b"; });
    e.at(5, [&] { log += "0"; });
    e.cancel(id);
    e.runUntil(20);
    EXPECT_EQ(log, "0ab");
    EXPECT_EQ(e.now(), 20);
}

TEST(Engine, CancellingAnEventThatHasFiredCancelsNothingElse) {
    // Ids of fired events are kept and cancelled later by their holders; the
    // events scheduled since (which may take the fired one's place) stay.
    sim::Engine e;
    e.setCoreRate(16e6);
    std::string log;
    const auto first = e.at(10, [&] { log += "a"; });
    static std::string* sink;
    sink = &log;
    const auto chip = e.atCycle(1, [](void*) { *sink += "c"; }, nullptr);
    e.runUntil(100'000);
    const auto second = e.at(200'000, [&] { log += "b"; });
    const auto chip2 = e.atCycle(3, [](void*) { *sink += "d"; }, nullptr);
    e.cancel(first);
    e.cancel(chip);
    e.cancel(first);
    e.runUntil(300'000);
    EXPECT_EQ(log, "acdb");
    // Cancelled twice, or after its own time: the same.
    const auto third = e.at(400'000, [&] { log += "x"; });
    e.cancel(third);
    e.cancel(third);
    e.cancel(second);
    e.cancel(chip2);
    e.at(400'000, [&] { log += "y"; });
    e.runUntil(500'000);
    EXPECT_EQ(log, "acdby");
}

// A seeded world stimulating the demo chip: the same seed gives the same
// sequence of trace bytes and LED edges with their times.
std::string seededRun(uint64_t seed) {
    sim::Engine engine;
    sim::Board board(engine);
    board.setImage(sim::sharedObjectImage(std::string(GPSDO_BINARY_DIR) + "/chip/gpsdo_demo_chip.so"));
    std::string log;
    board.onTrace([&](sim::TruePs t, uint8_t b) { log += std::to_string(t) + ":" + std::to_string(b) + " "; });
    board.watchPin(simport::pinId('C', 13), [&](sim::TruePs t, bool l) { log += "L" + std::to_string(t) + (l ? "+" : "-"); });
    sim::Rng rng(seed);
    sim::SimpleReference ref(10e6);
    board.setReference(&ref);
    // The reference wanders in random steps; every edge time depends on it.
    for (int i = 1; i < 40; ++i) {
        const double hz = 10e6 * (1 + 1e-6 * (rng.uniform() - 0.5));
        engine.at(sim::seconds(0.1 * i), [&ref, &board, hz] {
            ref.setFrequency(hz);
            board.referenceChanged();
        });
    }
    EXPECT_TRUE(board.powerOn());
    engine.runUntil(sim::seconds(4.0));
    return log;
}

TEST(Determinism, SameSeedSameBytesOtherSeedOtherBytes) {
    const std::string a = seededRun(1);
    const std::string b = seededRun(1);
    const std::string c = seededRun(2);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

}  // namespace
