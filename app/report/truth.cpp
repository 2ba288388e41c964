#include "report/truth.h"

#include <cstdio>

namespace app::report {

namespace {

// Days since 1970-01-01 of a civil date (Gregorian, any year).
int64_t daysFromCivil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

}  // namespace

int64_t unixFromCivil(int year, int month, int day, int hour, int minute, int second) {
    return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

std::string formatUtc(int64_t unixSeconds) {
    int64_t days = unixSeconds / 86400;
    int64_t rem = unixSeconds % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    int64_t y = 0;
    int m = 0, d = 0;
    civilFromDays(days, y, m, d);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02dZ", static_cast<long long>(y), m, d,
                  static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
    return buf;
}

void RecentEdges::add(int64_t t) {
    edges_[next_] = t;
    next_ = (next_ + 1) % 4;
}

std::optional<int64_t> RecentEdges::near(int64_t centre) const {
    constexpr int64_t half = 500'000'000'000LL;  // ps
    for (int64_t t : edges_) {
        if (t != kNone && t > centre - half && t <= centre + half) return t;
    }
    return std::nullopt;
}

const char* TruthCsv::header() {
    return "t_s,utc,freq_error,time_error_ns,pps_error_ns,control,mode,temperature_c,pps,satellites";
}

TruthCsv::TruthCsv(std::ostream& out) : out_(out) { out_ << header() << '\n'; }

void TruthCsv::row(const TruthRow& r) {
    char buf[64];
    out_ << r.second << ',' << formatUtc(r.utcUnix) << ',';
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
    out_ << '\n';
    ++rows_;
}

}  // namespace app::report
