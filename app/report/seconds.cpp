/*
 * Keeps one fixed-size record per simulated second in a temporary file and hands ranges of them
 * back in order. A record carries no second number: its position is its key, so add() must be
 * called once per second without a gap. Writing and reading share one stream, so read() flushes
 * before it seeks and goes back to the end afterwards. A failed write is latched: add() then drops
 * samples and read() refuses.
 */
#include "report/seconds.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace app::report {

SecondsStore::~SecondsStore() {
    if (file_ != nullptr) std::fclose(file_);
}

bool SecondsStore::open() {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/gpsdo-sim-seconds-XXXXXX";
    // mkstemp writes the chosen name into path itself; unlink needs it below.
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        error_ = "cannot make a temporary file for the analysis in " + path.substr(0, path.rfind('/')) + ": " +
                 std::strerror(errno);
        return false;
    }
    // Unnamed from here on: it goes when the run does, however it ends.
    unlink(path.c_str());
    std::FILE* f = fdopen(fd, "w+b");
    if (f == nullptr) {
        error_ = std::string("cannot open the analysis' temporary file: ") + std::strerror(errno);
        // Without a stream the descriptor is still ours to close; after fdopen succeeds, fclose
        // closes both.
        close(fd);
        return false;
    }
    return open(f);
}

bool SecondsStore::open(std::FILE* file) {
    if (file_ != nullptr) std::fclose(file_);
    file_ = file;
    return file_ != nullptr;
}

void SecondsStore::add(const SecondSample& s) {
    if (file_ == nullptr || writeFailed_) return;
    if (std::fwrite(&s, sizeof s, 1, file_) != 1) {
        // A partly written record would shift every later one, so writing stops for good.
        writeFailed_ = true;
        error_ = std::string("cannot write the analysis' temporary file: ") + std::strerror(errno);
        return;
    }
    ++count_;
}

bool SecondsStore::read(int64_t first, int64_t last, const Visit& visit) {
    if (file_ == nullptr || writeFailed_) return false;
    if (first < 1) first = 1;
    if (last > static_cast<int64_t>(count_)) last = static_cast<int64_t>(count_);
    // An empty range counts as read: with no samples, last becomes 0 while first is 1.
    if (first > last) return true;
    // Required between writing and reading on one stream; it also brings out write errors still
    // held in the buffer.
    if (std::fflush(file_) != 0) {
        writeFailed_ = true;
        error_ = std::string("cannot write the analysis' temporary file: ") + std::strerror(errno);
        return false;
    }
    if (std::fseek(file_, static_cast<long>((first - 1) * static_cast<int64_t>(sizeof(SecondSample))), SEEK_SET) != 0) {
        error_ = std::string("cannot read back the analysis' temporary file: ") + std::strerror(errno);
        return false;
    }
    std::vector<SecondSample> chunk(4096);
    int64_t k = first;
    while (k <= last) {
        // A range of 10000 samples comes in reads of 4096, 4096 and 1808.
        const size_t want = static_cast<size_t>(std::min<int64_t>(last - k + 1, static_cast<int64_t>(chunk.size())));
        if (std::fread(chunk.data(), sizeof(SecondSample), want, file_) != want) {
            error_ = "the analysis' temporary file is shorter than written";
            std::fseek(file_, 0, SEEK_END);
            return false;
        }
        for (size_t i = 0; i < want; ++i) visit(k++, chunk[i]);
    }
    // Appending goes on at the end.
    std::fseek(file_, 0, SEEK_END);
    return true;
}

}  // namespace app::report
