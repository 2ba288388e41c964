// The chip as the board sees it: the host runtime (core, kernel, heap) and
// the peripheral models behind simport::ChipPort.
#pragma once

#include "sim/chip_port.h"

namespace host {

// Creates the chip.  `resetEntry` is what the reset vector runs once the
// image's statics are initialised (on the host: SystemInit, then main).
simport::ChipPort* createHostChip(simport::HostPort& port, void (*resetEntry)(void));
// Tears the in-process chip down again (tests; an image is simply unloaded).
void destroyHostChip();

}  // namespace host
