// Output files that never look complete before they are.
//
// Every output is written under "<name>.part" and renamed to its final name
// only when the run has finished it, so a run that dies (or is stopped)
// leaves ".part" files behind, never a truncated file under a final name.
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace app::report {

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Opens dir/name.part for writing (truncated).  False with error().
    bool open(const std::string& dir, const std::string& name);
    bool isOpen() const { return out_.is_open(); }
    std::ostream& stream() { return out_; }
    // Flushes, closes and renames to the final name.  False (with error())
    // when anything written was lost; the .part file is then left in place.
    bool commit();

    const std::string& finalPath() const { return final_; }
    const std::string& partPath() const { return part_; }
    const std::string& error() const { return error_; }

private:
    std::ofstream out_;
    std::string final_, part_, error_;
};

// Makes the output directory (one level, like mkdir) and proves that files
// can be created in it.  Returns an empty string on success, else the reason.
std::string prepareOutputDir(const std::string& dir);

// Removes final-named outputs of an earlier run in `dir` that this run is
// about to write, so that no stale file passes for this run's result.
void removeStale(const std::string& dir, const std::vector<std::string>& names);

// Renames dir/from to dir/to; false with the reason in `error`.
bool renameInDir(const std::string& dir, const std::string& from, const std::string& to, std::string& error);

}  // namespace app::report
