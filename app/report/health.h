// health.csv: how the chip and the simulator hold up over a long run, seen
// from outside the firmware.  Every second (at 0.9 s into it, when the
// second's sentences are through) the kernel heap's free bytes are compared
// with their value once the boot has settled (6 s after a power-up or reset:
// the display task creates its mail queue after the boot screen); every simulated minute a row is written: the
// heap, how many tasks did not get the core in that minute, the chip resets
// so far.  The simulator's own peak memory is taken at the end of every
// simulated day (for the summary only: the CSV stays the same bytes from
// run to run).
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "board.h"
#include "engine.h"

namespace app::report {

class HealthMonitor {
public:
    struct Figures {
        uint64_t heapChecks = 0;        // seconds compared
        uint64_t heapMismatches = 0;    // ... with free bytes other than at boot
        size_t heapBoot = 0;            // free bytes after the (last) boot
        size_t heapLowest = 0;          // lowest free bytes seen (kernel's own record)
        uint64_t minutes = 0;           // rows written
        uint64_t idleTaskMinutes = 0;   // task-minutes without the core
        std::vector<std::string> idleTasks;  // names of tasks that missed a minute
        std::vector<long> peakKbAtDay;  // simulator's peak resident memory at the end of day 1, 2, ...
    };

    // `csv` may be null (figures only).  The monitor schedules its own
    // events on `engine`; it must outlive the run.
    HealthMonitor(sim::Engine& engine, sim::Board& board, std::ostream* csv);
    HealthMonitor(const HealthMonitor&) = delete;
    HealthMonitor& operator=(const HealthMonitor&) = delete;

    // First looks at 0.9 s and 60 s; `end` is the run's end (true time).
    void start(sim::TruePs end);
    const Figures& figures() const { return figures_; }

    static long peakKb();  // the simulator's resident high-water mark, from getrusage

private:
    void second(int64_t k);
    void minute(int64_t m);
    void learnBoot(const simport::ChipProbe& p);

    sim::Engine& engine_;
    sim::Board& board_;
    std::ostream* csv_;
    sim::TruePs end_ = 0;
    Figures figures_;
    unsigned powerUpsSeen_ = 0;
    unsigned resetsSeen_ = 0;
    bool bootKnown_ = false;
    unsigned sinceBoot_ = 0;  // looks since the last power-up or reset
    std::array<uint64_t, simport::ChipProbe::kMaxTasks> lastRuns_{};
    unsigned lastTasks_ = 0;
    bool runsKnown_ = false;
};

}  // namespace app::report
