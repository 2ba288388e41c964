// The other end of a chip pin whose level is decided off the chip: a bus
// line shared with devices, resolved by whoever models the wire.
#pragma once

#include "sim/chip_port.h"

namespace sim {

class PinPeer {
public:
    // The chip now drives its pin so (or releases it: Drive::Input).
    virtual void chipDrives(simport::Drive mode, bool level) = 0;
    // The level on the wire, as the chip's input reads it.
    virtual bool level() const = 0;
    // A peer that is one driver of a wired-AND net fills in the net's half
    // of the binding (lowMask, bit, driver, rise, fall, ctx: see
    // simport::PinNet), so that the chip can drive the net directly; what
    // it then does through the binding is exactly what chipDrives with a
    // push-pull or open-drain mode would do.  `clock` is the board's, whose
    // rough look `rough` is: a peer whose net is stamped by that clock may
    // also take the edges the chip stamps itself (riseAt, fallAt, rough).
    // False: no such binding.
    virtual bool bindNet(simport::PinNet& net, const Clock& clock, const simport::RoughClock* rough) {
        (void)net;
        (void)clock;
        (void)rough;
        return false;
    }

protected:
    ~PinPeer() = default;
};

}  // namespace sim
