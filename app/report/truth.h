// Ground truth, one row per true second, as truth.csv.
//
// Row k describes true second k: the frequency over the second ending at
// k s, and the local pulse and PPS edges nearest to k s, wherever the loop
// has put them (so the row is written half a second after k).  A value the
// simulation does not know is an empty field, never a made-up number.
#pragma once

#include <climits>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace app::report {

struct TruthRow {
    int64_t second = 0;                  // k: true seconds since the start
    int64_t utcUnix = 0;                 // UTC of second k, seconds since 1970
    std::optional<double> freqError;     // true fractional frequency error of the oscillator, mean over (k-1, k]
    std::optional<double> timeErrorNs;   // local 1 Hz rising edge minus the true UTC second, ns
    std::optional<double> ppsErrorNs;    // PPS edge at the chip's pin minus the true UTC second, ns
    std::optional<double> control;       // EFC control value as played by the DAC (-262144 ... 262144)
    std::optional<int> mode;             // loop mode as the firmware last reported it
    std::optional<double> temperatureC;  // true ambient temperature
    bool pps = false;                    // a PPS edge reached the chip within half a second of k
    std::optional<int> satellites;       // satellites in use at the receiver
    std::optional<double> freeFreqError; // the free-running twin's fractional frequency error, mean over (k-1, k]
    std::optional<double> freePhaseNs;   // the twin's time error since the start (its frequency error integrated), ns
};

// "2024-01-01T00:00:00Z"
std::string formatUtc(int64_t unixSeconds);
// Seconds since 1970 of a UTC calendar time (proleptic Gregorian).
int64_t unixFromCivil(int year, int month, int day, int hour, int minute, int second);

// The last few edges of a pulse, to find the one that belongs to second k:
// a row is finished about when the next second's edge arrives, which can
// come a little before its true second.
class RecentEdges {
public:
    void add(int64_t t);
    // The edge within half a second of `centre` (ps), if any.
    std::optional<int64_t> near(int64_t centre) const;

private:
    static constexpr int64_t kNone = INT64_MIN;
    int64_t edges_[4] = {kNone, kNone, kNone, kNone};
    unsigned next_ = 0;
};

class TruthCsv {
public:
    explicit TruthCsv(std::ostream& out);
    void row(const TruthRow& r);
    uint64_t rows() const { return rows_; }

    static const char* header();

private:
    std::ostream& out_;
    uint64_t rows_ = 0;
};

}  // namespace app::report
