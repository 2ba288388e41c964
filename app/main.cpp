// gpsdo-sim: boots the chip image on the simulated board and runs it.
//
// This first form runs the chip against an exact 10 MHz reference and
// records what a person at the bench would see: the console, the trace
// port, the LED.  The world models and the report join it as they land.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "board.h"
#include "engine.h"
#include "options.h"

namespace {

std::string defaultImage() {
    const std::string firmware = std::string(GPSDO_CHIP_DIR) + "/gpsdo_chip.so";
    struct stat st {};
    if (stat(firmware.c_str(), &st) == 0) return firmware;
    return std::string(GPSDO_CHIP_DIR) + "/gpsdo_demo_chip.so";
}

}  // namespace

int main(int argc, char** argv) {
    app::Options opt;
    if (auto code = app::parseOptions(argc, argv, opt)) return *code;
    if (opt.image.empty()) opt.image = defaultImage();

    if (mkdir(opt.outDir.c_str(), 0777) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "gpsdo-sim: cannot create output directory %s\n", opt.outDir.c_str());
        return 2;
    }
    std::ofstream console(opt.outDir + "/console.log", std::ios::binary);
    std::ofstream trace(opt.outDir + "/trace.log", std::ios::binary);
    if (!console || !trace) {
        std::fprintf(stderr, "gpsdo-sim: cannot write in output directory %s\n", opt.outDir.c_str());
        return 2;
    }

    sim::Engine engine;
    sim::Board board(engine);
    board.setImage(sim::sharedObjectImage(opt.image));
    unsigned long consoleBytes = 0, traceLines = 0, ledEdges = 0;
    board.onUartTx(6, [&](sim::TruePs, uint8_t b) {
        console.put(static_cast<char>(b));
        ++consoleBytes;
    });
    board.onTrace([&](sim::TruePs, uint8_t b) {
        if (b == 0) {
            trace.put('\n');
            ++traceLines;
        } else {
            trace.put(static_cast<char>(b));
        }
    });
    board.watchPin(simport::pinId('C', 13), [&](sim::TruePs, bool) { ++ledEdges; });

    if (!board.powerOn()) {
        std::fprintf(stderr, "gpsdo-sim: %s\n", board.error().c_str());
        return 2;
    }
    const auto wall0 = std::chrono::steady_clock::now();
    engine.runUntil(opt.duration);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double simulated = sim::toSeconds(opt.duration);
    if (!opt.quiet) {
        std::printf("gpsdo-sim: ran %s for %.0f simulated seconds in %.2f s (%.0fx real time)\n", opt.image.c_str(),
                    simulated, wall, wall > 0 ? simulated / wall : 0.0);
        std::printf("  console: %lu bytes, trace: %lu lines, LED edges: %lu, chip resets: %u\n", consoleBytes,
                    traceLines, ledEdges, board.resets());
        std::printf("  outputs in %s/\n", opt.outDir.c_str());
    }
    return 0;
}
