// One timing rule of a part's datasheet as a model checks it: the least
// interval allowed, how often it was broken, and the smallest value seen.
// Plain values, so that a report can copy them.
#pragma once

#include <cstdint>
#include <limits>

#include "sim/time.h"

namespace sim {

struct TimingRule {
    static constexpr TruePs kNone = std::numeric_limits<TruePs>::max();

    const char* name = "";  // "start hold", "enable pulse width", ...
    TruePs limit = 0;       // least value allowed
    uint64_t violations = 0;
    TruePs smallest = kNone;  // kNone: never measured

    constexpr TimingRule() = default;
    constexpr TimingRule(const char* ruleName, TruePs least) : name(ruleName), limit(least) {}

    bool measured() const { return smallest != kNone; }

    // Counts one measurement; true when it breaks the rule.  On the hot
    // path of the bus: most values are neither the smallest yet nor short,
    // and cost one comparison.
    bool check(TruePs value) {
        if (value >= (smallest < limit ? limit : smallest)) return false;
        if (value < smallest) smallest = value;
        if (value >= limit) return false;
        ++violations;
        return true;
    }
};

}  // namespace sim
