// The output directory's lock: one run at a time writes into a directory.
//
// The lock is an advisory lock (flock) on "<dir>/.gpsdo-sim.lock", which
// holds the owner's pid for the message a second run prints.  The system
// drops the lock when its holder dies, however it dies, so a lock file left
// by a dead run is simply taken over; its pid is reported as such.
#pragma once

#include <optional>
#include <string>

namespace app {

class DirLock {
public:
    static constexpr const char* kName = ".gpsdo-sim.lock";

    DirLock() = default;
    ~DirLock() { release(); }
    DirLock(const DirLock&) = delete;
    DirLock& operator=(const DirLock&) = delete;

    enum class Result { Taken, Busy, Error };
    // Busy: another live process holds it (holder() tells its pid when it
    // wrote one).  Error: the reason in error().
    Result acquire(const std::string& dir);
    // Removes the lock file and lets go.
    void release();

    std::optional<long> holder() const { return holder_; }
    // The pid a dead run left in the file, when this run took its lock over.
    std::optional<long> takenOverFrom() const { return stale_; }
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    std::string path_;
    std::optional<long> holder_, stale_;
    std::string error_;
};

}  // namespace app
