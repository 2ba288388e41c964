// gpsdo-acceptance TRUTH.csv: checks a run's ground truth (see truth_check.h).
// Exit status: 0 the run passes, 1 it fails, 2 bad input.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "truth_check.h"

// Turns the command line into check options, reads the truth table, checks it and prints the
// figures. Data passes one way: readTruth fills the rows, check turns them into a result, and both
// printReport and the exit status are taken from that same result. Reading has to succeed before
// the check runs, so a malformed table ends in status 2 with a message and no report.
int main(int argc, char** argv) {
    CLI::App cli{"gpsdo-acceptance: checks a gpsdo-sim run's truth.csv: the mode ladder is climbed, and in the\n"
                 "long modes the true frequency error stays well inside each mode's fall-back limit."};
    cli.footer("Exit status: 0 the run passes, 1 it fails, 2 bad input.");
    std::string path;
    acceptance::CheckOptions o;
    cli.add_option("truth", path, "truth.csv of the run")->required();
    cli.add_option("--top-mode", o.topMode, "Every mode up to this one must be reached (default 11)")
        ->check(CLI::Range(0, acceptance::kModes - 1));
    cli.add_option("--from-mode", o.fromMode,
                   "First long mode: error bound and fall-backs are checked from its first second on (default 7)")
        ->check(CLI::Range(0, acceptance::kModes - 1));
    cli.add_option("--fraction", o.fraction,
                   "Largest share of a mode's fall-back bound the worst run mean may use (default 0.5)")
        ->check(CLI::Range(0.0, 1.0));
    cli.add_option("--max-fallbacks", o.maxFallbacks, "Fall-backs allowed once in the long modes (default 0)")
        ->check(CLI::NonNegativeNumber);
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = cli.exit(e);
        // exit() prints the message and returns 0 for --help; the library's own nonzero codes
        // become 2, so that a mistyped option is not taken for a failed run.
        return code == 0 ? 0 : 2;
    }
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "gpsdo-acceptance: cannot read %s\n", path.c_str());
        return 2;
    }
    std::vector<acceptance::TruthSample> rows;
    std::string error;
    if (!acceptance::readTruth(in, rows, error)) {
        std::fprintf(stderr, "gpsdo-acceptance: %s: %s\n", path.c_str(), error.c_str());
        return 2;
    }
    const acceptance::CheckResult result = acceptance::check(rows, o);
    acceptance::printReport(std::cout, result, o);
    return result.passed() ? 0 : 1;
}
