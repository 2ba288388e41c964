// Writes the seed corpus of the fuzz targets (kept in fuzz/corpus/):
//
//   make_corpus SOURCE_DIR OUT_DIR
//
// receive_path: what the receiver model sends in a few seconds of some
// shipped scenarios (CR LF and all), and pieces of the replay log;
// scenario: the shipped scenarios, one with overrides; format: formats
// with argument values after them.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/world/gnss_receiver.h"
#include "sim/world/scenario.h"

namespace fs = std::filesystem;
using namespace sim::world;

namespace {

class Recorder : public GnssReceiver::Sink {
public:
    void ppsLevel(sim::TruePs, bool) override {}
    void nmeaByte(sim::TruePs, sim::TruePs, uint8_t b) override { bytes.push_back(static_cast<char>(b)); }
    std::string bytes;
};

void write(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary);
    out << data;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void receivePath(const fs::path& src, const fs::path& out) {
    const char* const scenarios[] = {"default", "noisy-line", "few-satellites", "cold-reference", "leap-day"};
    const int windows[] = {0, 12, 40};  // first second of each 3-second window
    for (const char* name : scenarios) {
        LoadResult r = loadScenario((src / "scenarios" / (std::string(name) + ".toml")).string());
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error.c_str());
            continue;
        }
        const Scenario& s = r.scenario;
        GnssReceiver rx(s.receiver, s.start, s.rng(streams::kReceiver), s.timeline);
        Recorder rec;
        for (int w : windows) {
            rx.advanceTo(w * sim::kPsPerSecond, rec);
            rec.bytes.clear();
            rx.advanceTo((w + 3) * sim::kPsPerSecond, rec);
            write(out / ("model-" + std::string(name) + "-" + std::to_string(w)), rec.bytes);
        }
    }
    // The replay log in pieces of about 3 KB, CR LF line ends.
    std::ifstream log(src / "scenarios" / "replay.nmea");
    std::string line, piece;
    int pieces = 0;
    while (std::getline(log, line) && pieces < 8) {
        piece += line + "\r\n";
        if (piece.size() > 3000) {
            if (pieces % 2 == 0 || pieces < 2) {
                write(out / ("replay-" + std::to_string(pieces)), piece);
            }
            pieces++;
            piece.clear();
        }
    }
}

void scenario(const fs::path& src, const fs::path& out) {
    for (const auto& e : fs::directory_iterator(src / "scenarios")) {
        if (e.path().extension() == ".toml") {
            write(out / e.path().filename(), readFile(e.path()));
        }
    }
    write(out / "overrides",
          readFile(src / "scenarios" / "default.toml") +
              "\n#@set\noscillator.preset=cheap\nreceiver.sentences=['RMC','GGA']\nseed=7\nduration=90\n");
}

void format(const fs::path& out) {
    const char* const formats[] = {
        "%d", "%u", "%x", "%X", "%o", "%p", "%s", "%c", "%%", "%5d", "%-5d|", "%05d", "%-05d", "%.3d",
        "%-.3d", "%*d", "%.*s", "%-*.*s|", "%Ld", "%Lu", "%LX", "%lx", "%Lp", "%10.4s", "%020Ld",
        "Time %02d:%02d:%02d.%03d\n", "Date %02d, %02d, %02d\n", "$PCAS04,%d*CA\r\n",
        "$PMTK353,%c,%c,%c,%c,%c*2A\r\n", "%s,%s,%d,%u,%x,%c", "%", "abc%", "%l", "%L", "%-", "%.",
        "%q%d", "%1023s", "%2000d",
    };
    int i = 0;
    for (const char* f : formats) {
        // The format, the end mark of the text, then bytes for the argument
        // values and float2str's value and length (taken from the back).
        std::string data = std::string(f) + "\\x";
        for (int k = 0; k < 48; k++) {
            data += static_cast<char>((k * 37 + i * 11) & 0xFF);
        }
        write(out / ("fmt-" + std::to_string(i++)), data);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SOURCE_DIR OUT_DIR\n", argv[0]);
        return 2;
    }
    const fs::path src = argv[1], out = argv[2];
    for (const char* t : {"fuzz_receive_path", "fuzz_format", "fuzz_scenario"}) {
        fs::create_directories(out / t);
    }
    receivePath(src, out / "fuzz_receive_path");
    format(out / "fuzz_format");
    scenario(src, out / "fuzz_scenario");
    return 0;
}
