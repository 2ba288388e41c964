#include "report/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace app::report {

OutputFile::~OutputFile() {
    if (out_.is_open()) out_.close();  // left as .part: it was not finished
}

bool OutputFile::open(const std::string& dir, const std::string& name) {
    final_ = dir + "/" + name;
    part_ = final_ + ".part";
    out_.open(part_, std::ios::binary | std::ios::trunc);
    if (!out_) {
        error_ = "cannot create " + part_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool OutputFile::commit() {
    if (!out_.is_open()) {
        error_ = "not open: " + final_;
        return false;
    }
    out_.flush();
    const bool good = static_cast<bool>(out_);
    out_.close();
    if (!good || out_.fail()) {
        error_ = "write error on " + part_;
        return false;
    }
    if (std::rename(part_.c_str(), final_.c_str()) != 0) {
        error_ = "cannot rename " + part_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::string prepareOutputDir(const std::string& dir) {
    if (dir.empty()) return "empty output directory name";
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return dir + " exists and is not a directory";
    } else if (mkdir(dir.c_str(), 0777) != 0) {
        return "cannot create " + dir + ": " + std::strerror(errno);
    }
    // Permission bits do not tell the whole story (root, read-only mounts):
    // try it.
    const std::string probe = dir + "/.gpsdo-sim-probe";
    FILE* f = std::fopen(probe.c_str(), "wb");
    if (f == nullptr) return "cannot write in " + dir + ": " + std::strerror(errno);
    std::fclose(f);
    std::remove(probe.c_str());
    return {};
}

void removeStale(const std::string& dir, const std::vector<std::string>& names) {
    for (const auto& n : names) std::remove((dir + "/" + n).c_str());
}

bool renameInDir(const std::string& dir, const std::string& from, const std::string& to, std::string& error) {
    const std::string a = dir + "/" + from, b = dir + "/" + to;
    if (std::rename(a.c_str(), b.c_str()) != 0) {
        error = "cannot rename " + a + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace app::report
