/*
 * Records what a run was made from: hashes files, rebuilds the command line as text and writes it
 * with the other fields of a Provenance as TOML. writeProvenance() hashes nothing itself, so the
 * digests, as sha256File() makes them, must be in the struct before it is called.
 */
#include "report/provenance.h"

#include <nettle/sha2.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/world/scenario.h"

namespace app::report {

// A failure returns an empty string, which no digest can be: even an empty file gives 64 hex
// digits.
std::string sha256File(const std::string& path, std::string& error) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return {};
    }
    sha256_ctx ctx;
    sha256_init(&ctx);
    unsigned char buf[64 * 1024];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) sha256_update(&ctx, n, buf);
    // fread() returns 0 at the end and on an error alike, so the stream is asked which it was,
    // before fclose() ends its use.
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) {
        error = "cannot read " + path;
        return {};
    }
    unsigned char digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    std::string hex;
    char two[3];
    for (unsigned char b : digest) {
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

std::string shellLine(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& word : argv) {
        if (!out.empty()) out += ' ';
        // An empty word must be quoted or it would vanish from the line. So must one with a
        // character outside this list, such as a space, * or $.
        const bool plain = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                   "0123456789-_./=:,+@%") == std::string::npos;
        if (plain) {
            out += word;
            continue;
        }
        out += '\'';
        for (char c : word) {
            // A single-quoted shell string cannot hold a quote, so it's becomes 'it'\''s': close,
            // escaped quote, open again.
            if (c == '\'') out += "'\\''";
            else out += c;
        }
        out += '\'';
    }
    return out;
}

namespace {

// Paths and the words of a command line may hold anything.
std::string quoted(const std::string& s) { return sim::world::tomlString(s); }

std::string list(const std::vector<std::string>& words) {
    std::string out = "[";
    for (size_t i = 0; i < words.size(); ++i) out += (i ? ", " : "") + quoted(words[i]);
    return out + "]";
}

}  // namespace

void writeProvenance(std::ostream& out, const Provenance& p) {
    char duration[40];
    // 17 significant digits bring the same double back when read.
    std::snprintf(duration, sizeof duration, "%.17g", p.duration);
    out << "# What this run was.  scenario.toml beside this file holds every scenario\n"
           "# key with the value used: `gpsdo-sim scenario.toml --image <image>` runs it\n"
           "# again (seed and duration included).\n\n"
        << "command = " << quoted(shellLine(p.argv)) << "\n"
        << "argv = " << list(p.argv) << "\n"
        << "working_directory = " << quoted(p.workingDir) << "\n"
        << "version = " << quoted(p.version) << "\n"
        << "scenario = " << quoted(p.scenarioPath) << "\n"
        << "scenario_sha256 = " << quoted(p.scenarioSha256) << "\n"
        << "overrides = " << list(p.overrides) << "\n"
        << "seed = " << p.seed << "\n"
        << "duration_s = " << duration << "\n"
        << "replay = " << quoted(p.replayPath) << "\n"
        << "replay_sha256 = " << quoted(p.replaySha256) << "\n"
        << "image = " << quoted(p.imagePath) << "\n"
        << "image_sha256 = " << quoted(p.imageSha256) << "\n";
}

}  // namespace app::report
