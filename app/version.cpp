/*
 * Turns the GPSDO_REVISION macro into a function, so callers compile without it.
 */
#include "version.h"

namespace app {

const char* buildRevision() { return GPSDO_REVISION; }

}  // namespace app
