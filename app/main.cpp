// gpsdo-sim: boots the chip image on the simulated board, runs it for the
// asked duration and writes what happened (see docs/outputs.md).

#include "options.h"
#include "run.h"

int main(int argc, char** argv) {
    app::Options opt;
    if (auto code = app::parseOptions(argc, argv, opt)) return *code;
    return app::run(opt);
}
