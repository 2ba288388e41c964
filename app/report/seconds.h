// The per-second figures the analysis after the run needs, kept aside while
// the run goes: which part of the run to analyse is only known at its end
// (the highest mode the loop reached and held), and the frequency's mean
// must be taken out before it is integrated.  They go to an unnamed
// temporary file in $TMPDIR or /tmp (about 40 bytes per simulated second),
// so the simulator's memory stays the same however long the run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>

namespace app::report {

struct SecondSample {
    static constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();
    double freeY = kUnknown;        // free-running twin's fractional frequency error, mean over the second
    double ppsX = kUnknown;         // PPS edge at the chip minus the true second, s (unknown: no edge)
    double y = kUnknown;            // disciplined oscillator's fractional frequency error
    double timeErrorNs = kUnknown;  // local 1 Hz pulse minus the true second, ns
    int32_t mode = -1;              // loop mode as last reported, -1 before the first report
};

class SecondsStore {
public:
    SecondsStore() = default;
    SecondsStore(const SecondsStore&) = delete;
    SecondsStore& operator=(const SecondsStore&) = delete;
    ~SecondsStore();

    // False with error() when no temporary file can be made.
    bool open();
    // Takes over a file open for reading and writing (tests).
    bool open(std::FILE* file);
    // The sample of second count() + 1.  A failed write sets failed() and
    // error(); later samples are dropped.
    void add(const SecondSample& s);
    uint64_t count() const { return count_; }
    bool failed() const { return writeFailed_; }

    // Seconds first ... last (1-based, inclusive) in order.  False with
    // error() when the file could not be written or read back.
    using Visit = std::function<void(int64_t second, const SecondSample&)>;
    bool read(int64_t first, int64_t last, const Visit& visit);

    const std::string& error() const { return error_; }

private:
    std::FILE* file_ = nullptr;
    uint64_t count_ = 0;
    bool writeFailed_ = false;
    std::string error_;
};

}  // namespace app::report
