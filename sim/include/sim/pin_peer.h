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

protected:
    ~PinPeer() = default;
};

}  // namespace sim
