// Pin levels of the board as a value change dump (logic-analyser software
// opens it): the LED, the PPS input, the local 1 Hz pulse and the lines of
// the two software buses, as the board sees them.  Streamed: each change is
// written when it happens.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sim/time.h"

namespace app::report {

class PinVcd {
public:
    explicit PinVcd(std::ostream& out) : out_(out) {}

    // Signals are declared before the first change; returns its index.
    size_t declare(const std::string& name);
    void change(size_t signal, sim::TruePs t, bool level);
    // Writes the header if no change came (a run in which nothing moved).
    void finish();

private:
    void header();
    static std::string code(size_t index);

    std::ostream& out_;
    std::vector<std::string> names_;
    bool begun_ = false;
    sim::TruePs last_ = -1;
};

}  // namespace app::report
