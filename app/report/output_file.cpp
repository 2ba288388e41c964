/*
 * Writes files through a buffered descriptor that remembers its first error, and puts a run's
 * whole set of files in place by renaming. OutputFile lays a stream over FdBuf; OutputSet owns the
 * files and knows their staged and final paths. The order is begin(), then creating and writing
 * files, closeAll(), and commit() or abandon(). commit() neither closes files nor looks at their
 * errors, so closeAll() must have succeeded before it.
 */
#include "report/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

namespace app::report {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- FdBuf

namespace {
constexpr size_t kBufferBytes = 64 * 1024;
}

FdBuf::FdBuf() : buffer_(kBufferBytes) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

// Only releases the descriptor: bytes still in the buffer are not written, so close() has to come
// first.
FdBuf::~FdBuf() {
    if (fd_ >= 0) ::close(fd_);
}

bool FdBuf::open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        errno_ = errno;
        return false;
    }
    errno_ = 0;
    // Empties the buffer, so that nothing put there before the open reaches the new file.
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return true;
}

bool FdBuf::writeAll(const char* data, size_t n) {
    // write(2) may take less than asked: if it accepts 40000 of 65536 bytes, the next turn goes on
    // with the remaining 25536.
    while (n > 0) {
        const ssize_t w = ::write(fd_, data, n);
        // A signal arrived before any byte was taken; this is no failure, so the same write is
        // tried again.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A short write of zero is a full device that did not say so.
            errno_ = w < 0 ? errno : ENOSPC;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Writes out the buffer.  Once a write has failed, everything is dropped:
// the file is lost anyway and the run is about to stop.
bool FdBuf::drain() {
    // The count must be taken before setp() moves the put pointer back to the start. setp() leaves
    // the bytes themselves alone, so they can still be written afterwards.
    const size_t n = static_cast<size_t>(pptr() - pbase());
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    if (fd_ < 0 || errno_ != 0) return false;
    return writeAll(buffer_.data(), n);
}

// Called when the buffer is full: makes room, then stores the character that did not fit. An eof
// argument asks for the flush alone, and not_eof() keeps that from being returned as a failure.
FdBuf::int_type FdBuf::overflow(int_type c) {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

std::streamsize FdBuf::xsputn(const char* s, std::streamsize n) {
    const auto room = static_cast<std::streamsize>(epptr() - pptr());
    if (n <= room) {
        std::memcpy(pptr(), s, static_cast<size_t>(n));
        pbump(static_cast<int>(n));
        return n;
    }
    // What is buffered goes out first to keep the bytes in order. Then a block of 64 KiB or more
    // is written directly, and a smaller one starts the empty buffer: 100 bytes with room for 60
    // are not split.
    if (!drain()) return 0;
    if (static_cast<size_t>(n) >= buffer_.size()) return writeAll(s, static_cast<size_t>(n)) ? n : 0;
    std::memcpy(pptr(), s, static_cast<size_t>(n));
    pbump(static_cast<int>(n));
    return n;
}

int FdBuf::sync() { return drain() ? 0 : -1; }

bool FdBuf::close() {
    // Already closed or never opened: the answer is whether an error was recorded, so a second
    // close() repeats the verdict of the first.
    if (fd_ < 0) return errno_ == 0;
    const bool drained = drain();
    // The system may report a delayed write error only here. An earlier error is kept, as it is
    // the cause worth showing.
    if (::close(fd_) != 0 && errno_ == 0) errno_ = errno;
    fd_ = -1;
    return drained && errno_ == 0;
}

// ---------------------------------------------------------------- OutputFile

bool OutputFile::open(const std::string& path, const std::string& shownAs) {
    path_ = path;
    shownAs_ = shownAs;
    if (!buf_.open(path)) {
        openError_ = "cannot create " + shownAs + ": " + std::strerror(buf_.errorNumber());
        return false;
    }
    // A stream that failed earlier would go on refusing output, even with a fresh file below it.
    out_.clear();
    return true;
}

bool OutputFile::close() {
    out_.flush();
    return buf_.close();
}

std::string OutputFile::error() const {
    if (!openError_.empty()) return openError_;
    if (buf_.failed()) return "cannot write " + shownAs_ + ": " + std::strerror(buf_.errorNumber());
    return {};
}

// ---------------------------------------------------------------- directory

std::string prepareOutputDir(const std::string& dir) {
    if (dir.empty()) return "empty output directory name";
    struct stat st {};
    // stat() follows symbolic links, so a link to a directory is accepted.
    if (stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return dir + " exists and is not a directory";
    } else if (mkdir(dir.c_str(), 0777) != 0) {
        return "cannot create " + dir + ": " + std::strerror(errno);
    }
    return {};
}

// ---------------------------------------------------------------- OutputSet

OutputSet::~OutputSet() {
    // This also covers a commit() that returned an error, because done_ is set only once the files
    // are in place.
    if (begun_ && !done_) abandon();
}

std::string OutputSet::begin() {
    std::error_code ec;
    fs::remove_all(stagingDir(), ec);  // a killed run's
    if (ec) return "cannot remove " + stagingDir() + ": " + ec.message();
    if (mkdir(stagingDir().c_str(), 0777) != 0) return "cannot write in " + dir_ + ": " + std::strerror(errno);
    // Set only when the staging directory was made, so a failed begin() leaves the destructor
    // nothing to abandon.
    begun_ = true;
    return {};
}

OutputFile* OutputSet::create(const std::string& name, std::string& error) {
    auto f = std::make_unique<OutputFile>();
    if (!f->open(stagingDir() + "/" + name, dir_ + "/" + name)) {
        error = f->error();
        return nullptr;
    }
    // The set owns the file. The pointer returned stays valid as files_ grows, since the vector
    // moves the unique_ptr and not the OutputFile.
    files_.push_back(std::move(f));
    return files_.back().get();
}

OutputFile* OutputSet::createOutside(const std::string& path, std::string& error) {
    auto f = std::make_unique<OutputFile>();
    // Listed before the open is tried, so that abandon() removes a .part file whatever the
    // outcome.
    outside_.push_back(path);
    if (!f->open(path + ".part", path)) {
        error = f->error();
        return nullptr;
    }
    files_.push_back(std::move(f));
    return files_.back().get();
}

// Only notes the path. The other writer must have produced the .part file by the time of commit(),
// or the rename there fails.
std::string OutputSet::stagedOutside(const std::string& path) {
    outside_.push_back(path);
    return path + ".part";
}

std::string OutputSet::failure() const {
    for (const auto& f : files_) {
        if (f->failed()) return f->error();
    }
    return {};
}

bool OutputSet::closeAll(std::string& error) {
    bool ok = true;
    // Goes on after a failure, so that no descriptor stays open; just the first error is reported.
    for (const auto& f : files_) {
        if (!f->isOpen()) continue;
        if (!f->close() && ok) {
            error = f->error();
            ok = false;
        }
    }
    if (ok) {
        // Files closed earlier were skipped above, but their recorded errors still count.
        error = failure();
        ok = error.empty();
    }
    return ok;
}

namespace {

// Holds SIGINT and SIGTERM back for its lifetime: they are delivered after.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    // Puts the former mask back instead of unblocking, so a signal that was already held stays
    // held.
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t old_;
};

// Reads errno, so it must be called right after the rename that failed.
std::string renameError(const std::string& from, const std::string& to) {
    return "cannot move " + from + " to " + to + ": " + std::strerror(errno);
}

}  // namespace

std::string OutputSet::commit(const std::vector<std::string>& ours, const std::string& summaryName) {
    const SignalsHeld held;
    std::set<std::string> staged;
    std::error_code ec;
    // The names are collected before anything moves: renaming would change the directory being
    // read, and the list is needed again below to tell old files from new.
    for (const auto& e : fs::directory_iterator(stagingDir(), ec)) staged.insert(e.path().filename().string());
    if (ec) return "cannot read " + stagingDir() + ": " + ec.message();

    const std::string summary = dir_ + "/" + summaryName;
    // ENOENT is fine: there was no earlier summary to take away.
    if (std::remove(summary.c_str()) != 0 && errno != ENOENT) return "cannot replace " + summary + ": " + std::strerror(errno);
    for (const std::string& name : staged) {
        if (name == summaryName) continue;
        const std::string from = stagingDir() + "/" + name, to = dir_ + "/" + name;
        // Staging lies inside the output directory, so a rename normally suffices and replaces an
        // old file of that name in one step.
        if (std::rename(from.c_str(), to.c_str()) != 0) return renameError(from, to);
    }
    for (const std::string& path : outside_) {
        const std::string from = path + ".part";
        if (std::rename(from.c_str(), path.c_str()) != 0) return renameError(from, path);
    }
    for (const std::string& name : ours) {
        // Half-written files that runs of earlier versions left beside
        // their outputs go too.
        std::remove((dir_ + "/" + name + ".part").c_str());
        // With a.csv and b.csv in `ours` and only a.csv staged, b.csv is a leftover of an earlier
        // run and is removed below.
        if (name == summaryName || staged.count(name) > 0) continue;
        const std::string old = dir_ + "/" + name;
        if (std::remove(old.c_str()) != 0 && errno != ENOENT) return "cannot remove " + old + ": " + std::strerror(errno);
    }
    if (staged.count(summaryName) > 0) {
        const std::string from = stagingDir() + "/" + summaryName;
        if (std::rename(from.c_str(), summary.c_str()) != 0) return renameError(from, summary);
    }
    done_ = true;
    // The outputs are already in place, so a failure to clean up is ignored; the next begin()
    // removes the remains.
    fs::remove_all(stagingDir(), ec);
    return {};
}

void OutputSet::abandon() {
    const SignalsHeld held;
    // Errors from closing do not matter here, as the files are deleted next.
    for (const auto& f : files_) {
        if (f->isOpen()) f->close();
    }
    std::error_code ec;
    fs::remove_all(stagingDir(), ec);
    for (const std::string& path : outside_) {
        std::remove((path + ".part").c_str());
        std::remove((path + ".part.part").c_str());  // the PNG writer's own
    }
    done_ = true;
}

}  // namespace app::report
