// Sets of gpsdo-sim runs: the runs of a sweep over seeds and scenario
// values, their command lines (run here in parallel, or written as a job
// list for a cluster), the table of their key figures, and the comparison
// of output directories.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace sweep {

struct Axis {
    std::string key;                  // scenario key, as for --set
    std::vector<std::string> values;  // in the order given
};

struct Plan {
    std::string sim;                  // gpsdo-sim to run
    std::string scenario;             // empty: the default scenario
    std::vector<uint64_t> seeds = {1};
    std::vector<Axis> axes;
    std::vector<std::string> extra;   // further gpsdo-sim arguments, as given
    std::string outDir;
};

struct Run {
    std::string name;  // subdirectory of the sweep's directory
    uint64_t seed = 1;
    std::vector<std::pair<std::string, std::string>> settings;  // key, value
    std::string command;  // one shell line
};

// "1-4", "1,3,7", "2-3,9".  nullopt (with the reason) when bad.
std::optional<std::vector<uint64_t>> parseSeeds(const std::string& text, std::string& error);
// "receiver.pps_jitter_ns=1,10,50".  nullopt when bad.
std::optional<Axis> parseAxis(const std::string& text, std::string& error);

// Every combination of the axes' values and the seeds, the last axis and
// then the seed varying fastest.  Command lines run from any directory.
std::vector<Run> expand(const Plan& plan);

// A word for a POSIX shell: single-quoted unless it is plainly safe.
std::string shellWord(const std::string& s);

// runs.csv of a sweep: name, seed, one column per axis.
void writeManifest(std::ostream& out, const Plan& plan, const std::vector<Run>& runs);
// jobs.txt (one command per line, for GNU parallel) and the Slurm array
// script that runs line $SLURM_ARRAY_TASK_ID of it.
void writeJobList(std::ostream& out, const std::vector<Run>& runs);
void writeSlurmScript(std::ostream& out, const std::string& jobsPath, size_t count);

// Runs the commands, at most `jobs` at a time; each one's output goes to
// <dir>/<name>.log.  Returns the exit status of each.
std::vector<int> runAll(const std::string& dir, const std::vector<Run>& runs, unsigned jobs);

// The key figures of one output directory, from its summary.json.
struct Figures {
    std::string dir;
    bool found = false;
    std::string error;
    std::map<std::string, std::string> values;  // by column name, as text
};
const std::vector<std::string>& figureColumns();
Figures readFigures(const std::string& dir);

// The table of a set of directories, with the settings of each (columns
// `settingColumns` before the figures).
void writeTableCsv(std::ostream& out, const std::vector<std::string>& settingColumns,
                   const std::vector<std::vector<std::string>>& settings, const std::vector<Figures>& figs);
void writeTableMarkdown(std::ostream& out, const std::vector<std::string>& settingColumns,
                        const std::vector<std::vector<std::string>>& settings, const std::vector<Figures>& figs);

// Reads a sweep directory back: runs.csv if there is one, else every
// subdirectory holding a summary.json.
bool collect(const std::string& dir, std::vector<std::string>& settingColumns,
             std::vector<std::vector<std::string>>& settings, std::vector<std::string>& runDirs, std::string& error);

// The comparison: a side-by-side table (figures as rows, directories as
// columns) and a gnuplot script overlaying their ADEV curves with bounds.
void writeComparison(std::ostream& out, const std::vector<Figures>& figs);
std::string compareScript(const std::vector<std::string>& dirs, const std::vector<std::string>& labels,
                          const std::string& png);

}  // namespace sweep
