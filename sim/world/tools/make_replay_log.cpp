// Records what the receiver model sends into an NMEA log, one sentence per
// line: the source of scenarios/replay.nmea.
//
//   make_replay_log OUT.nmea
//
// Two minutes from 2024-06-01 00:00:00 UTC: the receiver boots without a
// fix, gets it after 8 s, loses it for a few seconds when the sky drops to
// three satellites, and now and then puts an over-long text sentence on the
// line.  The module sends RMC first in each second, as the replay's
// grouping expects.
#include <cstdio>
#include <fstream>
#include <string>

#include "sim/world/gnss_receiver.h"

namespace {

class LineWriter : public sim::world::GnssReceiver::Sink {
public:
    explicit LineWriter(std::ofstream& out) : out_(out) {}
    void ppsLevel(sim::TruePs, bool) override {}
    void nmeaByte(sim::TruePs, sim::TruePs, uint8_t b) override {
        if (b == '\r') return;
        out_.put(static_cast<char>(b));
    }

private:
    std::ofstream& out_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.nmea\n", argv[0]);
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary);
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    using namespace sim::world;
    ReceiverParams p;
    // Its seconds begin with RMC, so the log's groups are its seconds.
    p.family = ReceiverFamily::MediaTek;
    p.ttff = 8.0;
    p.faults.overlongRate = 0.05;
    p.faults.overlongLength = 200;
    Timeline tl;
    TimelineEvent drop;
    drop.kind = EventKind::Satellites;
    drop.at = 60.0;
    drop.gps = 2;
    drop.bds = 1;
    TimelineEvent back = drop;
    back.at = 66.0;
    back.gps = 8;
    back.bds = 6;
    tl.push_back(drop);
    tl.push_back(back);
    GnssReceiver rx(p, UtcDateTime{2024, 6, 1, 0, 0, 0}, sim::Rng(2024), tl);
    LineWriter w(out);
    // Seconds 1 ... 120; the last second's sentences end well before 121 s.
    rx.advanceTo(120 * sim::kPsPerSecond + sim::kPsPerSecond * 95 / 100, w);
    return out ? 0 : 1;
}
