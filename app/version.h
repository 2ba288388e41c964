// The source revision gpsdo-sim was built from ("unknown ..." outside a git
// checkout).  Kept in a file of its own: it changes with every commit.
#pragma once

namespace app {

const char* buildRevision();

}  // namespace app
