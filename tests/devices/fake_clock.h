// A clock the test moves by hand.
#pragma once

#include "sim/time.h"

namespace testsupport {

class FakeClock final : public sim::Clock {
public:
    sim::TruePs now() const override { return now_; }
    void advance(sim::TruePs dt) { now_ += dt; }
    void set(sim::TruePs t) { now_ = t; }

private:
    sim::TruePs now_ = 0;
};

}  // namespace testsupport
