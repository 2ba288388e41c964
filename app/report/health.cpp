/*
 * Samples the simulated board through two chains of engine events, one per second and one per
 * minute, in which an event books its successor up to the run's end. The second chain keeps the
 * heap figures; the minute chain counts tasks whose run counters stood still and prints a row with
 * both. They share runsKnown_: the second chain clears it on a reset, the minute chain sets it
 * after saving the counters. Nothing is sampled until start() books the first event of both
 * chains.
 */
#include "report/health.h"

#include <sys/resource.h>
#include <unistd.h>


namespace app::report {

namespace {
constexpr sim::TruePs kSampleOffset = sim::kPsPerSecond * 9 / 10;
constexpr int64_t kMinute = 60;
constexpr int64_t kDay = 86400;
constexpr unsigned kSettleSeconds = 6;
}  // namespace

HealthMonitor::HealthMonitor(sim::Engine& engine, sim::Board& board, std::ostream* csv)
    : engine_(engine), board_(board), csv_(csv) {}

void HealthMonitor::start(sim::TruePs end) {
    end_ = end;
    if (csv_ != nullptr) {
        *csv_ << "minute,time_s,heap_free,heap_boot,heap_lowest,heap_mismatches,tasks_idle,resets\n";
    }
    engine_.at(kSampleOffset, [this] { second(0); });
    engine_.at(kMinute * sim::kPsPerSecond, [this] { minute(1); });
}

long HealthMonitor::peakKb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;  // kilobytes on Linux
}

void HealthMonitor::learnBoot(const simport::ChipProbe& p) {
    figures_.heapBoot = p.heapFree;
    bootKnown_ = true;
}

void HealthMonitor::second(int64_t k) {
    simport::ChipProbe p;
    if (board_.probeChip(p)) {
        // A chip reset or power-up since the last look: the heap starts
        // over, and so does the count of the tasks' turns.
        if (board_.resets() != resetsSeen_ || board_.powerUps() != powerUpsSeen_) {
            resetsSeen_ = board_.resets();
            powerUpsSeen_ = board_.powerUps();
            // The baseline and the saved run counters belong to the boot that ended and must not
            // be compared with values from the new one.
            bootKnown_ = false;
            runsKnown_ = false;
            sinceBoot_ = 0;
        }
        // Counts this look too: for a chip up from time 0 the looks at 0.9 to 5.9 s make six, so
        // the sixth sets the baseline and the seventh is the first compared.
        ++sinceBoot_;
        if (!bootKnown_) {
            // The display task creates its mail queue once the boot screen
            // has been shown (3.5 s): the heap is settled after that.
            if (sinceBoot_ >= kSettleSeconds) learnBoot(p);
        } else {
            ++figures_.heapChecks;
            if (p.heapFree != figures_.heapBoot) ++figures_.heapMismatches;
        }
        // Zero stands for no value yet. A reset does not clear it, so the lowest spans the boots
        // of the run.
        if (figures_.heapLowest == 0 || p.heapMinFree < figures_.heapLowest) figures_.heapLowest = p.heapMinFree;
    }
    const sim::TruePs next = (k + 1) * sim::kPsPerSecond + kSampleOffset;
    if (next <= end_) engine_.at(next, [this, k] { second(k + 1); });
}

void HealthMonitor::minute(int64_t m) {
    simport::ChipProbe p;
    const bool powered = board_.probeChip(p);
    unsigned idle = 0;
    if (powered) {
        // Counters are matched by index, so they are compared only while the number of tasks is
        // unchanged and no reset was seen.
        if (runsKnown_ && p.tasks == lastTasks_) {
            for (unsigned i = 0; i < p.tasks; ++i) {
                if (p.taskRuns[i] == lastRuns_[i]) {
                    ++idle;
                    const std::string name = p.taskName[i];
                    bool known = false;
                    for (const auto& n : figures_.idleTasks) known = known || n == name;
                    if (!known) figures_.idleTasks.push_back(name);
                }
            }
        }
        for (unsigned i = 0; i < p.tasks; ++i) lastRuns_[i] = p.taskRuns[i];
        lastTasks_ = p.tasks;
        runsKnown_ = true;
    }
    figures_.idleTaskMinutes += idle;
    ++figures_.minutes;
    // First true at m = 1440, since 1440 * 60 = 86400.
    if ((m * kMinute) % kDay == 0) figures_.peakKbAtDay.push_back(peakKb());
    if (csv_ != nullptr) {
        *csv_ << m << ',' << m * kMinute << ',' << (powered ? p.heapFree : 0) << ',' << figures_.heapBoot << ','
              << figures_.heapLowest << ',' << figures_.heapMismatches << ',' << idle << ',' << board_.resets()
              << '\n';
    }
    const sim::TruePs next = (m + 1) * kMinute * sim::kPsPerSecond;
    if (next <= end_) engine_.at(next, [this, m] { minute(m + 1); });
}

}  // namespace app::report
