// The firmware image booted on the simulated board inside the bench world:
// what the tests of start-up, heartbeat and disciplining stand on.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "board.h"
#include "engine.h"
#include "sim/bench_world/bench_world.h"

namespace boottest {

inline const std::string kImage = std::string(GPSDO_BINARY_DIR) + "/chip/gpsdo_chip.so";

class Booted : public ::testing::Test {
protected:
    using Options = sim::bench::BenchWorld::Options;

    void start(const Options& options) {
        world = std::make_unique<sim::bench::BenchWorld>(engine, board, options);
        board.onDiagnostic([this](sim::TruePs, const std::string& text) { diagnostics.push_back(text); });
        board.setImage(sim::sharedObjectImage(kImage));
        ASSERT_TRUE(board.powerOn()) << board.error();
    }
    void runUntil(double seconds) { engine.runUntil(sim::seconds(seconds)); }
    double now() const { return sim::toSeconds(engine.now()); }
    // Runs in steps of 100 ms until `done` holds or `limit` (seconds) is
    // reached; true when it holds.
    template <typename F>
    bool runUntilTrue(F done, double limit) {
        while (!done()) {
            if (now() >= limit) return false;
            runUntil(std::min(limit, now() + 0.1));
        }
        return true;
    }

    // A global of the running image, by its (unmangled) name.
    template <typename T>
    volatile T& global(const char* name) {
        void* p = board.image()->symbol(name);
        EXPECT_NE(p, nullptr) << name;
        static T dummy{};
        return p != nullptr ? *static_cast<volatile T*>(p) : dummy;
    }
    template <typename T>
    const T& record(const char* name) {
        void* p = board.image()->symbol(name);
        EXPECT_NE(p, nullptr) << name;
        static T dummy{};
        return p != nullptr ? *static_cast<const T*>(p) : dummy;
    }

    sim::Engine engine;
    sim::Board board{engine};
    std::vector<std::string> diagnostics;
    std::unique_ptr<sim::bench::BenchWorld> world;
};

}  // namespace boottest
