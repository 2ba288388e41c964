// The firmware image: the firmware libraries, the stand-ins of the HAL and
// the kernel, and this entry point, which the board calls once after each
// load of the image.
#include "chip/host_chip.h"

extern "C" void Reset_Handler(void);

extern "C" simport::ChipPort* gpsdo_chip_create(simport::HostPort* host) {
    static simport::ChipPort* chip = host::createHostChip(*host, &Reset_Handler);
    return chip;
}
