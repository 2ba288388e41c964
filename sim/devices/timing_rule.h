// One timing rule of a part's datasheet as a model checks it: the least
// interval allowed, how often it was measured, how often it was broken, and
// the smallest value seen.  Plain values, so that a report can copy them.
#pragma once

#include <cstdint>
#include <limits>

#include "sim/time.h"

namespace sim {

struct TimingRule {
    const char* name = "";  // "start hold", "enable pulse width", ...
    TruePs limit = 0;       // least value allowed
    uint64_t measured = 0;
    uint64_t violations = 0;
    TruePs smallest = std::numeric_limits<TruePs>::max();  // valid once measured

    constexpr TimingRule() = default;
    constexpr TimingRule(const char* ruleName, TruePs least) : name(ruleName), limit(least) {}

    // Counts one measurement; true when it breaks the rule.
    bool check(TruePs value) {
        ++measured;
        if (value < smallest) smallest = value;
        if (value < limit) {
            ++violations;
            return true;
        }
        return false;
    }
};

}  // namespace sim
