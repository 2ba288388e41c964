// Output files that never look complete before they are, and a run's set of
// them that replaces the previous run's only when it is whole.
//
// A run writes its files into a staging directory inside the output
// directory (and files named elsewhere, --vcd and --lcd-png, under
// "<name>.part" beside their final place).  Only when every one is written
// and closed without error are they renamed into place, and only then are
// the previous run's files that this run did not write removed.  A run that
// fails, or is stopped before that, leaves the previous run's outputs as they
// were; its staging is removed (or, after a kill, by the next run).
//
// A write that fails (a full disk, a file size limit, an I/O error) is caught
// at the write(2) that fails: the file is marked failed with the system's
// reason, later writes to it are dropped, and the run asks failed() once a
// simulated second.
#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace app::report {

// A stream buffer over a file descriptor that keeps the first error.
class FdBuf : public std::streambuf {
public:
    FdBuf();
    ~FdBuf() override;
    FdBuf(const FdBuf&) = delete;
    FdBuf& operator=(const FdBuf&) = delete;

    bool open(const std::string& path);  // created or truncated; false with errorNumber()
    // Flushes and closes; false when anything written was lost.
    bool close();
    bool isOpen() const { return fd_ >= 0; }
    bool failed() const { return errno_ != 0; }
    int errorNumber() const { return errno_; }

protected:
    int_type overflow(int_type c) override;
    int sync() override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

private:
    bool drain();
    bool writeAll(const char* data, size_t n);

    int fd_ = -1;
    int errno_ = 0;
    std::vector<char> buffer_;
};

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens `path` for writing; `shownAs` names the file in messages (its
    // final name, which the user knows).  False with error().
    bool open(const std::string& path, const std::string& shownAs);
    std::ostream& stream() { return out_; }
    // Flushes and closes.  False (with error()) when anything was lost.
    bool close();
    bool isOpen() const { return buf_.isOpen(); }
    bool failed() const { return buf_.failed(); }
    // "cannot write out/truth.csv: No space left on device"
    std::string error() const;
    const std::string& path() const { return path_; }

private:
    FdBuf buf_;
    std::ostream out_{&buf_};
    std::string path_, shownAs_;
    std::string openError_;
};

// Makes the output directory (one level, like mkdir).  Returns an empty
// string on success, else the reason.
std::string prepareOutputDir(const std::string& dir);

class OutputSet {
public:
    static constexpr const char* kStaging = ".gpsdo-sim-new";

    explicit OutputSet(std::string dir) : dir_(std::move(dir)) {}
    ~OutputSet();  // abandons what was not committed
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;

    // Makes a fresh staging directory (a killed run's is removed first).
    // Empty on success, else the reason.
    std::string begin();
    const std::string& dir() const { return dir_; }
    std::string stagingDir() const { return dir_ + "/" + kStaging; }

    // A file of the output directory, written in the staging directory.
    // Nullptr with the reason in `error`.
    OutputFile* create(const std::string& name, std::string& error);
    // A file anywhere else (--vcd), written as "<path>.part" beside it.
    OutputFile* createOutside(const std::string& path, std::string& error);
    // A file outside written by someone else (the PNG writer) under
    // stagedOutside(path); it is moved into place with the rest.
    std::string stagedOutside(const std::string& path);

    // The first failed file's message, or empty.
    std::string failure() const;
    // Closes every file still open; false with the first error.
    bool closeAll(std::string& error);

    // Moves everything staged into place: the summary goes first out of the
    // way and comes last, so that a directory with a summary is always one
    // run's.  Then removes those of `ours` (names a run may write) that this
    // run did not write.  SIGINT and SIGTERM wait until it is done.  Empty on
    // success, else the reason.
    std::string commit(const std::vector<std::string>& ours, const std::string& summaryName);
    // Removes everything staged.  The previous outputs stay as they were.
    void abandon();

private:
    std::string dir_;
    bool begun_ = false, done_ = false;
    std::vector<std::unique_ptr<OutputFile>> files_;
    std::vector<std::string> outside_;  // final paths of the files staged beside themselves
};

}  // namespace app::report
