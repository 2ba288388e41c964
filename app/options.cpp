/*
 * Turns the command line into an Options record, or into an exit code when the program should stop
 * at once. parseOptions lets CLI11 sort the words, then checks the values itself through
 * parseDuration, parseSeed and parseSpeed, which take text and return nullopt when it is bad. The
 * first problem found ends the work: fail prints one line to stderr and yields 2. Fields of
 * Options may already be filled in by then, so they count only when parseOptions returns nullopt.
 */
#include "options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>

#include "version.h"

namespace app {

namespace {

// 8 640 000 s, or 8.64e18 ps, which still fits a signed 64-bit count (about 9.22e18).
constexpr int64_t kMaxSeconds = 100LL * 86400;
constexpr int kFractionDigits = 12;  // picoseconds

// Line ends at the tail are dropped and those inside become spaces, so a message stays on one line
// even when it quotes text with breaks in it.
std::string oneLine(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    for (char& c : s) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return s;
}

// Returns the exit status for bad input, so that a caller can print and leave with a single return
// statement.
int fail(const std::string& message) {
    std::fprintf(stderr, "gpsdo-sim: %s\n", oneLine(message).c_str());
    return 2;
}

// Levenshtein distance: the least number of inserted, deleted or replaced characters that turns a
// into b. "--durtion" to "--duration" is 1.
size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // One row serves for the whole table. Before it is overwritten, row[j] holds the value
        // from above; diag keeps the one above and to the left, which the previous step has
        // already replaced.
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// "unknown option --durtion (did you mean --duration?)"
std::string unknownOption(const std::string& word, const CLI::App& cli) {
    // Cuts off "=value", which would otherwise count as edits; without a "=" the whole word stays.
    const std::string name = word.substr(0, word.find('='));
    std::string best;
    // The comparison below is strict, so a suggestion is at most 3 edits away, and of equally near
    // options the first one found wins.
    size_t bestDist = 4;
    for (const CLI::Option* o : cli.get_options()) {
        for (const std::string& l : o->get_lnames()) {
            const std::string candidate = "--" + l;
            const size_t d = editDistance(name, candidate);
            if (d < bestDist && candidate != name) {
                bestDist = d;
                best = candidate;
            }
        }
    }
    std::string msg = "unknown option " + name;
    if (!best.empty()) msg += " (did you mean " + best + "?)";
    return msg + "; gpsdo-sim --help lists the options";
}

}  // namespace

std::optional<sim::TruePs> parseDuration(const std::string& text, std::string* why) {
    // Stores the reason only when the caller asked for one; on success `why` is left as it was.
    auto bad = [&](const std::string& reason) -> std::optional<sim::TruePs> {
        if (why) *why = reason;
        return std::nullopt;
    };
    const std::string form = "use a number with s, m, h or d (e.g. 90s, 1.5h, 3d)";
    size_t i = 0;
    int64_t whole = 0;
    size_t wholeDigits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        // Leading zeros count as digits too. The cap keeps both `whole` and its product with the
        // largest scale, 86400, well inside 64 bits.
        if (++wholeDigits > 9) return bad("too many digits: " + form);
        whole = whole * 10 + (text[i] - '0');
        ++i;
    }
    int64_t fraction = 0;
    int fractionDigits = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            // A thirteenth decimal is refused, not rounded, so an accepted text is represented
            // exactly.
            if (++fractionDigits > kFractionDigits) return bad("more decimals than a picosecond: " + form);
            fraction = fraction * 10 + (text[i] - '0');
            ++i;
        }
        // "5." is refused here, while ".5" passes: the whole part may be absent if decimals
        // follow.
        if (fractionDigits == 0) return bad(form);
    }
    if (wholeDigits == 0 && fractionDigits == 0) return bad(form);
    // All the remaining text has to be the unit, so "1h30m" leaves "h30m" and is refused.
    const std::string unit = text.substr(i);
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
        return bad(form);
    }
    // Whole part at most 999 999 999 days, so this cannot overflow.
    if (whole * scale > kMaxSeconds) return bad("longer than the limit of 100 days");
    // Brings the fraction to picoseconds of one unit. For "1.5h" the fraction is 5 and pow10
    // becomes 1e11, so the sum below is 3600e12 + 5e11 * 3600 = 5.4e15 ps.
    int64_t pow10 = 1;
    for (int k = fractionDigits; k < kFractionDigits; ++k) pow10 *= 10;
    const sim::TruePs ps = whole * scale * sim::kPsPerSecond + fraction * pow10 * scale;
    // Needed besides the check on the whole part: "100.5d" passes that one with exactly 100 days,
    // and only its fraction takes it over the limit.
    if (ps > kMaxSeconds * sim::kPsPerSecond) return bad("longer than the limit of 100 days");
    if (ps < sim::kPsPerSecond / 1000) return bad(ps == 0 ? "it must be above 0" : "shorter than the least, 1 ms");
    return ps;
}

std::optional<uint64_t> parseSeed(const std::string& text) {
    // 19 digits fit an unsigned 64-bit number, so stoull cannot throw. Signs and spaces, which it
    // would accept, are ruled out by the digit test.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long long v = std::stoull(text);
    // Still needed, as 19 digits reach beyond 2^63 - 1, for example 9999999999999999999.
    if (v > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return v;
}

std::optional<double> parseSpeed(const std::string& text) {
    if (text == "max") return 0.0;
    if (text == "realtime") return 1.0;
    // At least one character and at most seven before the "x", so once they are known to be digits
    // stol can neither fail nor overflow.
    if (text.size() < 2 || text.size() > 8 || text.back() != 'x') return std::nullopt;
    const std::string digits = text.substr(0, text.size() - 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const long n = std::stol(digits);
    // Turns down "0x", whose 0 would otherwise read as "max".
    if (n < 1) return std::nullopt;
    return static_cast<double>(n);
}

std::optional<int> parseOptions(int argc, char** argv, Options& out) {
    CLI::App cli{"gpsdo-sim: runs the GPSDO firmware on a simulated board and world, faster than real time,\n"
                 "and reports what the loop achieves against ground truth."};
    cli.footer("Outputs (summary.md, summary.json, stability.csv, truth.csv, console.log, trace.log, plots,\n"
               "lcd.txt, scenario.toml, provenance.toml) go to the --out directory, replacing a previous run's\n"
               "only once complete;\n"
               "docs/outputs.md tells how to read them, docs/scenarios.md lists the scenario keys.\n"
               "Exit status: 0 done, 1 the run failed, 2 bad input or the --out directory in use,\n"
               "130 stopped by Ctrl-C, 143 stopped by SIGTERM.");
    cli.set_version_flag("--version", std::string("gpsdo-sim ") + GPSDO_VERSION + " (revision " + buildRevision() + ")");
    // Unknown words then end up in remaining() instead of raising an error, which lets the loop
    // below suggest a similar option.
    cli.allow_extras();
    out.argv.assign(argv, argv + argc);
    // Kept as text and parsed after CLI11 is done, so that a bad value gets this program's own
    // message. The defaults match those in Options.
    std::string duration = "6h", seed = "1";
    cli.add_option("scenario", out.scenario, "Scenario file (TOML); default: the default scenario");
    auto* durationOpt = cli.add_option("--duration", duration,
                                       "Simulated time to run: 90s, 45m, 1.5h, 3d, at most 100 d (default: the "
                                       "scenario's, 6h for the default scenario)");
    auto* seedOpt = cli.add_option("--seed", seed,
                                   "Seed of every random process, 0 to 2^63-1 (default: the scenario's, 1)");
    // A vector option would otherwise go on taking the words after its value, such as the scenario
    // file.
    cli.add_option("--set", out.overrides, "Override a scenario key: key=value (repeatable)")->allow_extra_args(false);
    cli.add_option("--out", out.outDir, "Output directory (default ./gpsdo-out); one run at a time");
    cli.add_flag("--quiet", out.quiet, "Print nothing but errors");
    cli.add_option("--speed", out.speed, "max, realtime or Nx (default max)");
    cli.add_option("--lcd-png", out.lcdPng, "Write a picture of the LCD at the end of the run");
    cli.add_option("--vcd", out.vcd,
                   "Write both buses' SCL and SDA as on the wire, PPS, local pulse and LED as a VCD file "
                   "(some 100 MB per simulated minute; over about 2 GB needs --vcd-duration or --vcd-force)");
    std::string vcdDuration;
    auto* vcdDurationOpt = cli.add_option("--vcd-duration", vcdDuration,
                                          "Dump only D of the run into the --vcd file (from --vcd-from): 90s, 5m, ...");
    std::string vcdFrom;
    auto* vcdFromOpt = cli.add_option("--vcd-from", vcdFrom,
                                      "Start the --vcd dump at simulated time T of the run: 90s, 2h, ... (default 0)");
    cli.add_flag("--vcd-force", out.vcdForce, "Write the --vcd dump however large it gets");
    std::string analysisFrom;
    auto* analysisFromOpt = cli.add_option(
        "--analysis-from", analysisFrom,
        "Stability tables and error figures from simulated time T to the end: 0, 90s, 2h, ... (default: from the "
        "first report of the highest mode the loop reached and held)");
    cli.add_option("--nmea-replay", out.nmeaReplay, "Send a recorded NMEA log instead of synthetic sentences");
    cli.add_option("--image", out.image, "Chip image to load (default: the firmware image)");
    cli.add_flag("--parts-at-edge", out.partsAtEdge,
                 "The parts on the two buses act on a broken timing rule as parts at the edge of their "
                 "datasheet limits would (START not seen, bit not latched, strobe missed) instead of counting it "
                 "and going on (scenario key devices.parts_at_edge)");
    try {
        // Help and version requests arrive as exceptions derived from ParseError, so their
        // handlers must stand before the general one.
        cli.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return cli.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return cli.exit(e);
    } catch (const CLI::ParseError& e) {
        return fail(std::string(e.what()) + "; gpsdo-sim --help lists the options");
    }
    // Returns on the first leftover word. A lone "-" counts as an argument, not as an option.
    for (const std::string& extra : cli.remaining()) {
        if (extra.size() > 1 && extra[0] == '-') return fail(unknownOption(extra, cli));
        return fail("unexpected argument \"" + extra + "\": one scenario file at most (the first was \"" +
                    out.scenario + "\")");
    }
    std::string why;
    const auto d = parseDuration(duration, &why);
    if (!d) return fail("bad --duration \"" + duration + "\": " + why);
    out.duration = *d;
    // count() tells an option that was given from one left out, so vcdDuration stays nullopt,
    // meaning no limit, unless it was asked for.
    if (vcdDurationOpt->count() > 0) {
        const auto w = parseDuration(vcdDuration, &why);
        if (!w) return fail("bad --vcd-duration \"" + vcdDuration + "\": " + why);
        if (out.vcd.empty()) return fail("--vcd-duration needs --vcd FILE");
        out.vcdDuration = *w;
    }
    if (vcdFromOpt->count() > 0) {
        // 0 is a start like any other here.
        const auto f = vcdFrom == "0" || vcdFrom == "0s" ? std::optional<sim::TruePs>(0) : parseDuration(vcdFrom, &why);
        if (!f) return fail("bad --vcd-from \"" + vcdFrom + "\": " + why);
        if (out.vcd.empty()) return fail("--vcd-from needs --vcd FILE");
        out.vcdFrom = *f;
    }
    if (out.vcdForce && out.vcd.empty()) return fail("--vcd-force needs --vcd FILE");
    if (analysisFromOpt->count() > 0) {
        // Compared as text because parseDuration refuses zero; just these two spellings stand for
        // it.
        const auto f = analysisFrom == "0" || analysisFrom == "0s" ? std::optional<sim::TruePs>(0)
                                                                    : parseDuration(analysisFrom, &why);
        if (!f) return fail("bad --analysis-from \"" + analysisFrom + "\": " + why);
        out.analysisFrom = *f;
    }
    // Lets a typed "--duration 6h" be told from the default, which has the same value.
    out.durationGiven = durationOpt->count() > 0;
    out.seedGiven = seedOpt->count() > 0;
    if (out.seedGiven) {
        const auto s = parseSeed(seed);
        if (!s) return fail("bad --seed \"" + seed + "\": expected an integer from 0 to 9223372036854775807");
        out.seed = *s;
    }
    // Only validity is checked here; out.speed keeps the text, to be converted again where the
    // number is needed.
    if (!parseSpeed(out.speed)) return fail("bad --speed \"" + out.speed + "\": use max, realtime or Nx (e.g. 100x)");
    for (const auto& kv : out.overrides) {
        const size_t eq = kv.find('=');
        // The key must not be empty, but the value may be, and it may contain further "=" signs.
        if (eq == std::string::npos || eq == 0) {
            return fail("bad --set \"" + kv + "\": use key=value (e.g. --set oscillator.offset=1e-7)");
        }
    }
    return std::nullopt;
}

}  // namespace app
