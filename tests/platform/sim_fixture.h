// A simulated board with an in-process chip whose reset entry is a test
// function: for tests of the kernel and HAL stand-ins themselves.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "chip/host_chip.h"
#include "engine.h"

namespace testsupport {

// Lets a test run its own function as the chip's reset entry. boot() wraps that function in an
// image and powers the board, whose image load passes it to the host chip; runFor() then moves
// simulated time on from wherever the engine stands. Diagnostic texts collect in a vector that
// diagnosed() searches by substring.
class InProcessImage final : public sim::ChipImage {
public:
    explicit InProcessImage(void (*entry)(void)) : entry_(entry) {}
    simport::ChipPort* load(simport::HostPort& host, std::string&) override {
        return host::createHostChip(host, entry_);
    }
    void unload() override { host::destroyHostChip(); }

private:
    void (*entry_)(void);
};

class SimFixture : public ::testing::Test {
protected:
    SimFixture() {
        board.onDiagnostic([this](sim::TruePs, const std::string& text) { diagnostics.push_back(text); });
    }
    // The power goes off in the destructor body, while diagnostics still exists: members are
    // destroyed in reverse order, so that vector goes before the board whose callback writes to
    // it.
    ~SimFixture() override { board.powerOff(); }

    // A failed ASSERT here returns from boot() only; the calling test carries on.
    void boot(void (*entry)(void)) {
        board.setImage(std::make_unique<InProcessImage>(entry));
        ASSERT_TRUE(board.powerOn()) << board.error();
    }
    void runFor(double seconds) { engine.runUntil(engine.now() + sim::seconds(seconds)); }
    bool diagnosed(const std::string& part) const {
        for (const auto& d : diagnostics) {
            if (d.find(part) != std::string::npos) return true;
        }
        return false;
    }

    sim::Engine engine;
    sim::Board board{engine};
    std::vector<std::string> diagnostics;
};

}  // namespace testsupport
