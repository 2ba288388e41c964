// What was run: enough to tell two output directories apart and to run one
// again.  Written as provenance.toml beside the effective scenario
// (scenario.toml); the summaries print it too.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace app::report {

struct Provenance {
    std::vector<std::string> argv;  // the command line, word by word
    std::string workingDir;         // where it was given (relative paths)
    std::string version;            // source revision the program was built from
    std::string scenarioPath;       // as given, or the default scenario's file; empty: built in
    std::string scenarioSha256;     // of the file's bytes
    std::vector<std::string> overrides;  // --set key=value, in order
    uint64_t seed = 1;
    double duration = 0.0;          // simulated seconds asked for
    std::string replayPath;         // NMEA log sent by the receiver, if any
    std::string replaySha256;
    std::string imagePath;          // chip image loaded
    std::string imageSha256;
};

// Hex SHA-256 of a file's bytes; empty with the reason in `error`.
std::string sha256File(const std::string& path, std::string& error);

// The command line as a shell would take it back ('…' where needed).
std::string shellLine(const std::vector<std::string>& argv);

// provenance.toml
void writeProvenance(std::ostream& out, const Provenance& p);

}  // namespace app::report
