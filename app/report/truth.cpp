/*
 * Turns the truth of a run into CSV text and matches pulse edges to the seconds they belong to.
 * Edges go into a small ring as they happen, and the ring is asked for a second's edge when its
 * row is made up. The CSV writer puts out its header on construction, then one line per row, in
 * the header's column order.
 */
#include "report/truth.h"

#include <cstdio>

#include "sim/world/civil_time.h"

namespace app::report {

// Calendar arithmetic is the world's (proleptic Gregorian, no leap seconds).
int64_t unixFromCivil(int year, int month, int day, int hour, int minute, int second) {
    return sim::world::toUnixSeconds(sim::world::UtcDateTime{year, month, day, hour, minute, second});
}

std::string formatUtc(int64_t unixSeconds) { return sim::world::formatIso(sim::world::fromUnixSeconds(unixSeconds)); }

void RecentEdges::add(int64_t t) {
    edges_[next_] = t;
    next_ = (next_ + 1) % 4;
}

std::optional<int64_t> RecentEdges::near(int64_t centre) const {
    // The window is open below and closed above, so an edge midway belongs to one second only: 1.5
    // s matches second 1, not second 2.
    constexpr int64_t half = 500'000'000'000LL;  // ps
    for (int64_t t : edges_) {
        if (t != kNone && t > centre - half && t <= centre + half) return t;
    }
    return std::nullopt;
}

const char* TruthCsv::header() {
    return "t_s,utc,freq_error,time_error_ns,pps_error_ns,control,mode,temperature_c,pps,satellites,free_freq_error,"
           "free_phase_ns";
}

TruthCsv::TruthCsv(std::ostream& out) : out_(out) { out_ << header() << '\n'; }

void TruthCsv::row(const TruthRow& r) {
    char buf[64];
    out_ << r.second << ',' << formatUtc(r.utcUnix) << ',';
    // The comma is written even without a value, which keeps later columns in place.
    auto num = [&](const std::optional<double>& v, const char* fmt) {
        if (v) {
            std::snprintf(buf, sizeof buf, fmt, *v);
            out_ << buf;
        }
        out_ << ',';
    };
    num(r.freqError, "%.6e");
    num(r.timeErrorNs, "%.3f");
    num(r.ppsErrorNs, "%.3f");
    num(r.control, "%.1f");
    if (r.mode) out_ << *r.mode;
    out_ << ',';
    num(r.temperatureC, "%.3f");
    out_ << (r.pps ? 1 : 0) << ',';
    if (r.satellites) out_ << *r.satellites;
    out_ << ',';
    // More digits than freq_error: the twin carries its whole offset, and
    // its tables must come out the same when recomputed from these columns.
    num(r.freeFreqError, "%.9e");
    // The last column is written by hand because num would leave a trailing comma.
    if (r.freePhaseNs) {
        std::snprintf(buf, sizeof buf, "%.6f", *r.freePhaseNs);
        out_ << buf;
    }
    out_ << '\n';
    ++rows_;
}

}  // namespace app::report
