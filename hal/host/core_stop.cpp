// The core stuck in an endless loop (fault and default handlers): nothing
// runs any more, while the peripherals (the watchdog above all) go on.

#include "core.h"
#include "core_cm4.h"

void coreStop(void) { host::core().halt("stopped in an endless loop of a fault or default handler"); }
