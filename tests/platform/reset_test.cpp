// A chip reset brings every firmware global back to its start-up value and
// runs the static constructors again, while the world carries on.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "board.h"
#include "engine.h"

namespace {

const std::string kDemoImage = std::string(GPSDO_BINARY_DIR) + "/chip/gpsdo_demo_chip.so";

template <typename T>
volatile T& global(sim::Board& board, const char* name) {
    void* p = board.image()->symbol(name);
    EXPECT_NE(p, nullptr) << name;
    return *static_cast<volatile T*>(p);
}

TEST(ChipReset, RestoresGlobalsAndRerunsConstructors) {
    sim::Engine engine;
    sim::Board board(engine);
    board.setImage(sim::sharedObjectImage(kDemoImage));
    ASSERT_TRUE(board.powerOn()) << board.error();
    engine.runUntil(sim::seconds(2.1));
    EXPECT_EQ(global<uint32_t>(board, "demoBlinks"), 5u);  // 0, 0.5, 1, 1.5, 2 s
    EXPECT_EQ(global<uint32_t>(board, "demoConstructions"), 1u);
    global<uint32_t>(board, "demoResetProbe") = 99;

    engine.at(engine.now() + 1, [&] { board.requestReset(simport::ResetCause::Host); });
    engine.runUntil(engine.now() + 2);
    EXPECT_EQ(board.resets(), 1u);
    EXPECT_EQ(global<uint32_t>(board, "demoResetProbe"), 7u);
    EXPECT_EQ(global<uint32_t>(board, "demoConstructions"), 1u);
    EXPECT_EQ(global<uint32_t>(board, "demoBlinks"), 1u);  // the fresh image blinked once at its start
    // The world's time carried on through the reset.
    EXPECT_GT(engine.now(), sim::seconds(2.1));
    engine.runUntil(engine.now() + sim::seconds(1.0));
    EXPECT_EQ(global<uint32_t>(board, "demoBlinks"), 3u);

    board.powerOff();
    // The image really left memory (no unique symbol pinned it).
    EXPECT_EQ(dlopen(kDemoImage.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST(ChipReset, RepeatedResetsDoNotAccumulate) {
    sim::Engine engine;
    sim::Board board(engine);
    board.setImage(sim::sharedObjectImage(kDemoImage));
    ASSERT_TRUE(board.powerOn());
    for (int i = 0; i < 50; ++i) {
        engine.runUntil(engine.now() + sim::seconds(0.01));
        board.requestReset(simport::ResetCause::Host);
        engine.at(engine.now() + 1, [] {});
    }
    engine.runUntil(engine.now() + sim::seconds(0.01));
    EXPECT_EQ(board.resets(), 50u);
    EXPECT_EQ(global<uint32_t>(board, "demoConstructions"), 1u);
}

}  // namespace
