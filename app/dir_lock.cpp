/*
 * Lets one run at a time own an output directory, by holding a flock on a pid file inside it.
 * acquire opens the file, takes the lock without waiting, checks that the path still leads to the
 * locked file and only then replaces the old pid with its own. The open descriptor carries the
 * lock from there until release.
 */
#include "dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace app {

namespace {

// At most 63 bytes are read into a zeroed buffer, so strtol meets a terminator. "4711\n" gives
// 4711; an empty file, text without a number or a pid below 1 gives nullopt.
std::optional<long> readPid(int fd) {
    char buf[64] = {};
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return std::nullopt;
    char* end = nullptr;
    const long pid = std::strtol(buf, &end, 10);
    if (end == buf || pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace

DirLock::Result DirLock::acquire(const std::string& dir) {
    path_ = dir + "/" + kName;
    // A run that lets go unlinks the file while holding the lock, so the
    // file we locked may no longer be the one at the path: then try again.
    for (int attempt = 0; attempt < 10; ++attempt) {
        // No O_TRUNC: the pid inside may belong to a live holder and must survive until the lock
        // is ours.
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            error_ = "cannot create " + path_ + ": " + std::strerror(errno);
            return Result::Error;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Saved at once, since readPid and close may change errno.
            const int e = errno;
            if (e == EWOULDBLOCK) holder_ = readPid(fd);
            ::close(fd);
            if (e == EWOULDBLOCK) return Result::Busy;
            error_ = "cannot lock " + path_ + ": " + std::strerror(e);
            return Result::Error;
        }
        struct stat held {}, named {};
        if (fstat(fd, &held) != 0 || stat(path_.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev) {
            ::close(fd);
            continue;
        }
        // Must be read before ftruncate wipes it.
        stale_ = readPid(fd);
        if (stale_ && *stale_ == static_cast<long>(getpid())) stale_.reset();
        const std::string pid = std::to_string(getpid()) + "\n";
        if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
            error_ = "cannot write " + path_ + ": " + std::strerror(errno);
            ::close(fd);
            return Result::Error;
        }
        // Kept open on purpose: closing it would drop the lock.
        fd_ = fd;
        return Result::Taken;
    }
    error_ = "cannot lock " + path_ + ": it keeps being replaced";
    return Result::Error;
}

// Does nothing without a lock, so a second call is harmless. Unlinking comes before closing: the
// other way round, it could delete a file that another run had just locked.
void DirLock::release() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

}  // namespace app
