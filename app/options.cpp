#include "options.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cstdio>

namespace app {

std::optional<sim::TruePs> parseDuration(const std::string& text) {
    if (text.empty()) return std::nullopt;
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits == 0 || digits > 9) return std::nullopt;
    const std::string unit = text.substr(digits);
    int64_t scale = 0;
    if (unit.empty() || unit == "s") {
        scale = 1;
    } else if (unit == "m") {
        scale = 60;
    } else if (unit == "h") {
        scale = 3600;
    } else if (unit == "d") {
        scale = 86400;
    } else {
        return std::nullopt;
    }
    const int64_t seconds = std::stoll(text.substr(0, digits)) * scale;
    if (seconds <= 0 || seconds > 100LL * 86400) return std::nullopt;
    return seconds * sim::kPsPerSecond;
}

std::optional<double> parseSpeed(const std::string& text) {
    if (text == "max") return 0.0;
    if (text == "realtime") return 1.0;
    if (text.size() < 2 || text.size() > 8 || text.back() != 'x') return std::nullopt;
    const std::string digits = text.substr(0, text.size() - 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const long n = std::stol(digits);
    if (n < 1) return std::nullopt;
    return static_cast<double>(n);
}

std::optional<int> parseOptions(int argc, char** argv, Options& out) {
    CLI::App cli{"gpsdo-sim: runs the GPSDO firmware on a simulated board and world, faster than real time,\n"
                 "and reports what the loop achieves against ground truth."};
    cli.footer("Outputs (summary.md, truth.csv, console.log, trace.log, plots, lcd.txt) go to the --out directory;\n"
               "docs/outputs.md tells how to read them, docs/scenarios.md lists the scenario keys.\n"
               "Exit status: 0 done, 1 the run failed, 2 bad input, 130 stopped by Ctrl-C.");
    cli.set_version_flag("--version", std::string("gpsdo-sim ") + GPSDO_VERSION);
    std::string duration = "6h";
    cli.add_option("scenario", out.scenario, "Scenario file (TOML); default: the default scenario");
    auto* durationOpt = cli.add_option("--duration", duration,
                                       "Simulated time to run: 90s, 45m, 6h, 3d (default: the scenario's, 6h for the "
                                       "default scenario)");
    auto* seedOpt = cli.add_option("--seed", out.seed, "Seed of every random process (default: the scenario's, 1)");
    cli.add_option("--set", out.overrides, "Override a scenario key: key=value (repeatable)")->allow_extra_args(false);
    cli.add_option("--out", out.outDir, "Output directory (default ./gpsdo-out)");
    cli.add_flag("--quiet", out.quiet, "Print nothing but errors");
    cli.add_option("--speed", out.speed, "max, realtime or Nx (default max)");
    cli.add_option("--lcd-png", out.lcdPng, "Write a picture of the LCD at the end of the run");
    cli.add_option("--vcd", out.vcd,
                   "Write both buses' SCL and SDA as on the wire, PPS, local pulse and LED as a VCD file "
                   "(some 100 MB per simulated minute)");
    std::string vcdDuration;
    auto* vcdDurationOpt = cli.add_option("--vcd-duration", vcdDuration,
                                          "Dump only D of the run into the --vcd file (from --vcd-from): 90s, 5m, ...");
    std::string vcdFrom;
    auto* vcdFromOpt = cli.add_option("--vcd-from", vcdFrom,
                                      "Start the --vcd dump at simulated time T of the run: 90s, 2h, ... (default 0)");
    cli.add_option("--nmea-replay", out.nmeaReplay, "Send a recorded NMEA log instead of synthetic sentences");
    cli.add_option("--image", out.image, "Chip image to load (default: the firmware image)");
    cli.add_flag("--parts-at-edge", out.partsAtEdge,
                 "The parts on the two buses act on a broken timing rule as parts at the edge of their "
                 "specification would (START not seen, bit not latched, strobe missed) instead of counting it "
                 "and going on (scenario key devices.parts_at_edge)");
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = cli.exit(e);
        return code == 0 ? 0 : 2;
    }
    const auto d = parseDuration(duration);
    if (!d) {
        std::fprintf(stderr, "gpsdo-sim: bad duration \"%s\": use a whole number with s, m, h or d (e.g. 90s, 6h)\n",
                     duration.c_str());
        return 2;
    }
    out.duration = *d;
    if (vcdDurationOpt->count() > 0) {
        const auto w = parseDuration(vcdDuration);
        if (!w) {
            std::fprintf(stderr,
                         "gpsdo-sim: bad --vcd-duration \"%s\": use a whole number with s, m, h or d (e.g. 90s, 5m)\n",
                         vcdDuration.c_str());
            return 2;
        }
        if (out.vcd.empty()) {
            std::fprintf(stderr, "gpsdo-sim: --vcd-duration needs --vcd FILE\n");
            return 2;
        }
        out.vcdDuration = *w;
    }
    if (vcdFromOpt->count() > 0) {
        const auto f = parseDuration(vcdFrom);
        if (!f) {
            std::fprintf(stderr, "gpsdo-sim: bad --vcd-from \"%s\": use a whole number with s, m, h or d (e.g. 90s, 2h)\n",
                         vcdFrom.c_str());
            return 2;
        }
        if (out.vcd.empty()) {
            std::fprintf(stderr, "gpsdo-sim: --vcd-from needs --vcd FILE\n");
            return 2;
        }
        out.vcdFrom = *f;
    }
    out.durationGiven = durationOpt->count() > 0;
    out.seedGiven = seedOpt->count() > 0;
    if (!parseSpeed(out.speed)) {
        std::fprintf(stderr, "gpsdo-sim: bad speed \"%s\": use max, realtime or Nx (e.g. 100x)\n", out.speed.c_str());
        return 2;
    }
    for (const auto& kv : out.overrides) {
        const size_t eq = kv.find('=');
        if (eq == std::string::npos || eq == 0) {
            std::fprintf(stderr, "gpsdo-sim: bad --set \"%s\": use key=value (e.g. --set oscillator.offset=1e-7)\n",
                         kv.c_str());
            return 2;
        }
    }
    return std::nullopt;
}

}  // namespace app
