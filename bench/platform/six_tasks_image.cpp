// The kernel benchmark's firmware as a chip image of its own, built and
// loaded as the simulator builds and loads the firmware's: the chip side
// linked whole with link-time optimisation, every call between board and
// chip an indirect one.
#include "chip/host_chip.h"
#include "six_tasks.h"

extern "C" simport::ChipPort* gpsdo_chip_create(simport::HostPort* host) {
    static simport::ChipPort* chip = host::createHostChip(*host, &sixTaskMain);
    return chip;
}
