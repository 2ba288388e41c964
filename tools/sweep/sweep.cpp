/*
 * Holds the parts a sweep is built from: parsing of seeds and axes, expansion into runs, process
 * control, and reading and tabulating results. expand turns a plan into an ordered list of runs,
 * each with a name and a complete shell command; the manifest, the job list and runAll all keep
 * that order. The name is the link back: it is the run's output directory and the first manifest
 * column, through which collect finds the results again. readFigures reduces a summary to
 * formatted strings keyed by column name, and the table writers look them up by the names in
 * figureColumns.
 */
#include "sweep.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

extern char** environ;

namespace sweep {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::stringstream ss(s);
    while (std::getline(ss, cur, sep)) out.push_back(cur);
    // getline yields nothing after a final separator. Adding the empty part back turns "1,2," into
    // three parts, so the callers can refuse it. An empty string gives no parts at all.
    if (!s.empty() && s.back() == sep) out.emplace_back();
    return out;
}

std::optional<uint64_t> number(const std::string& s) {
    // Nineteen digits are at most 9999999999999999999, below the 64-bit limit of about 1.8e19, so
    // stoull cannot overflow. Allowing digits only also keeps out "-1", which stoull would accept
    // and wrap to a huge value.
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(s);
}

// A name part that is safe as a directory name.
std::string tidy(const std::string& s) {
    std::string out;
    // The cast is needed because isalnum is undefined for negative char values, which bytes above
    // 127 can be.
    for (char c : s) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+') ? c : '_';
    return out.empty() ? "_" : out;
}

std::string csvField(const std::string& s) {
    // Quotes a field only if it holds a comma, a quote or a newline, and doubles the quotes
    // inside: a"b becomes "a""b".
    if (s.find_first_of(",\"\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string sci(const json& v) {
    // Null or any other non-number becomes an empty string, which the CSV leaves blank and the
    // Markdown table shows as a dash.
    if (!v.is_number()) return "";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3e", v.get<double>());
    return buf;
}

// The format must take exactly one double.
std::string fixed(const json& v, const char* f) {
    if (!v.is_number()) return "";
    char buf[32];
    std::snprintf(buf, sizeof buf, f, v.get<double>());
    return buf;
}

}  // namespace

// Accepts single seeds and ranges mixed, in the order given: "1-4,7" gives 1, 2, 3, 4, 7.
std::optional<std::vector<uint64_t>> parseSeeds(const std::string& text, std::string& error) {
    std::vector<uint64_t> seeds;
    for (const std::string& part : split(text, ',')) {
        const size_t dash = part.find('-');
        if (dash == std::string::npos) {
            const auto v = number(part);
            if (!v) {
                error = "bad seed \"" + part + "\" (a whole number 0 or above)";
                return std::nullopt;
            }
            seeds.push_back(*v);
            continue;
        }
        const auto a = number(part.substr(0, dash)), b = number(part.substr(dash + 1));
        // The last test runs only when *b is at least *a, so the unsigned difference cannot wrap.
        // It limits one range to 100001 seeds. "1-2-3" fails because "2-3" is not a number.
        if (!a || !b || *b < *a || *b - *a > 100000) {
            error = "bad seed range \"" + part + "\" (FIRST-LAST, FIRST <= LAST)";
            return std::nullopt;
        }
        // number() keeps *b well below the largest 64-bit value, so s can pass it and the loop
        // ends.
        for (uint64_t s = *a; s <= *b; ++s) seeds.push_back(s);
    }
    if (seeds.empty()) {
        error = "no seeds";
        return std::nullopt;
    }
    return seeds;
}

std::optional<Axis> parseAxis(const std::string& text, std::string& error) {
    // Splits at the first '=', so a value may itself contain one. Both the key and the value list
    // must be non-empty.
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) {
        error = "bad --sweep \"" + text + "\": use key=v1,v2,... (e.g. receiver.pps_jitter_ns=1,10,50)";
        return std::nullopt;
    }
    Axis a;
    a.key = text.substr(0, eq);
    a.values = split(text.substr(eq + 1), ',');
    for (const auto& v : a.values) {
        if (v.empty()) {
            error = "bad --sweep \"" + text + "\": an empty value";
            return std::nullopt;
        }
    }
    return a;
}

// Makes one word of a POSIX shell command. Plain words stay readable; others, the empty string
// included, go into single quotes, where an inner quote is written as close, escaped quote,
// reopen: it's becomes 'it'\''s'.
std::string shellWord(const std::string& s) {
    if (!s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_+-.,/:=@%") ==
                          std::string::npos) {
        return s;
    }
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Makes a run for every combination of axis values with every seed. Axes of 2 and 3 values with 2
// seeds give 12 runs, the seeds of one combination standing next to each other.
std::vector<Run> expand(const Plan& plan) {
    std::vector<Run> runs;
    // One position per axis, together naming the current combination. Each axis needs at least one
    // value, which parseAxis ensures.
    std::vector<size_t> index(plan.axes.size(), 0);
    const std::string root = fs::absolute(plan.outDir).lexically_normal().string();
    for (;;) {
        for (uint64_t seed : plan.seeds) {
            Run r;
            r.seed = seed;
            for (size_t i = 0; i < plan.axes.size(); ++i) {
                r.settings.emplace_back(plan.axes[i].key, plan.axes[i].values[index[i]]);
                // One axis and seed 3 give a name like receiver.pps_jitter_ns=10_seed-3. The name
                // uses the tidied value, while the command below passes the value as typed.
                r.name += tidy(plan.axes[i].key) + "=" + tidy(plan.axes[i].values[index[i]]) + "_";
            }
            r.name += "seed-" + std::to_string(seed);
            std::string cmd = shellWord(plan.sim) + " --quiet";
            // The scenario and output paths are made absolute, as the command may be carried out
            // in another working directory, for instance on a cluster.
            if (!plan.scenario.empty()) cmd += " " + shellWord(fs::absolute(plan.scenario).string());
            cmd += " --seed " + std::to_string(seed);
            for (const auto& [k, v] : r.settings) cmd += " --set " + shellWord(k + "=" + v);
            for (const auto& e : plan.extra) cmd += " " + shellWord(e);
            cmd += " --out " + shellWord(root + "/" + r.name);
            r.command = cmd;
            runs.push_back(std::move(r));
        }
        // Next combination, the last axis fastest.
        size_t i = plan.axes.size();
        // Counts like an odometer. With 2 and 3 values, {0,2} runs over in the last place, which
        // returns to 0 and carries to {1,0}. From {1,2} both places run over, and the carry out of
        // axis 0 ends the expansion.
        while (i > 0) {
            --i;
            if (++index[i] < plan.axes[i].values.size()) break;
            index[i] = 0;
            if (i == 0) return runs;
        }
        // Without axes the loop above does nothing; the single pass over the seeds was the whole
        // sweep.
        if (plan.axes.empty()) return runs;
    }
}

// The run name must stay the first column, since collect takes the directory from there. The
// setting columns line up because expand stores the settings in axis order.
void writeManifest(std::ostream& out, const Plan& plan, const std::vector<Run>& runs) {
    out << "run,seed";
    for (const auto& a : plan.axes) out << ',' << csvField(a.key);
    out << '\n';
    for (const auto& r : runs) {
        out << csvField(r.name) << ',' << r.seed;
        for (const auto& s : r.settings) out << ',' << csvField(s.second);
        out << '\n';
    }
}

void writeJobList(std::ostream& out, const std::vector<Run>& runs) {
    for (const auto& r : runs) out << r.command << '\n';
}

// The array runs from 1 to count because sed numbers lines from 1, so task k takes the k-th run of
// the list. The line goes through sh -c, which undoes the quoting applied by shellWord.
void writeSlurmScript(std::ostream& out, const std::string& jobsPath, size_t count) {
    out << "#!/bin/sh\n"
        << "# One gpsdo-sim run per array task: line SLURM_ARRAY_TASK_ID of the job list.\n"
        << "#   sbatch " << "sweep.sbatch\n"
        << "#SBATCH --job-name=gpsdo-sweep\n"
        << "#SBATCH --array=1-" << count << "\n"
        << "#SBATCH --cpus-per-task=1\n"
        << "#SBATCH --output=" << fs::path(jobsPath).parent_path().string() << "/slurm-%A_%a.log\n"
        << "line=$(sed -n \"${SLURM_ARRAY_TASK_ID}p\" " << shellWord(jobsPath) << ")\n"
        << "exec sh -c \"$line\"\n";
}

// Keeps up to jobs children alive and blocks until all have ended. The result has one entry per
// run, in the order of runs, whatever order they finish in.
std::vector<int> runAll(const std::string& dir, const std::vector<Run>& runs, unsigned jobs) {
    std::vector<int> status(runs.size(), -1);
    std::map<pid_t, size_t> running;
    size_t next = 0;
    auto reap = [&] {
        int st = 0;
        // Waits for whichever child ends first; the map leads from its pid back to the run. A pid
        // that is not in the map is ignored.
        const pid_t pid = waitpid(-1, &st, 0);
        if (pid <= 0) return;
        const auto it = running.find(pid);
        if (it == running.end()) return;
        // A run killed by a signal is reported as a shell would: signal 9 gives 137.
        status[it->second] = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
        std::fprintf(stderr, "gpsdo-sweep: %s finished (%d)\n", runs[it->second].name.c_str(), status[it->second]);
        running.erase(it);
    };
    while (next < runs.size() || !running.empty()) {
        // Free slots are filled first, since continue skips the wait below. With jobs at 0 nothing
        // could ever start, hence the minimum of one.
        if (next < runs.size() && running.size() < std::max(1u, jobs)) {
            const Run& r = runs[next];
            // The log lies beside the run's directory, not in it, so it can be opened before that
            // directory exists.
            const std::string log = dir + "/" + r.name + ".log";
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            // The actions are carried out in the order added, so descriptor 1 must already be the
            // log when it is copied to 2. Output and errors then share one file.
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
            std::string a0 = "sh", a1 = "-c", a2 = r.command;
            char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
            pid_t pid = 0;
            const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
            posix_spawn_file_actions_destroy(&actions);
            if (rc != 0) {
                // posix_spawn returns its error directly. 127 is the shell's code for a command
                // that could not be started; the run never enters the map, so nothing waits for
                // it.
                status[next] = 127;
            } else {
                running[pid] = next;
            }
            ++next;
            continue;
        }
        reap();
    }
    return status;
}

// The order here is the column order of the tables. A name has to match a key set in readFigures,
// otherwise its column stays blank.
const std::vector<std::string>& figureColumns() {
    static const std::vector<std::string> cols = {
        "simulated_s", "highest_mode", "top_mode_s", "window_from_s", "fallbacks_after_lock",
        "freq_rms", "freq_worst", "time_rms_ns", "time_pp_ns", "adev_1s", "adev_100s", "adev_1000s",
        "tdev_100s", "acceptance", "verdicts_failed"};
    return cols;
}

// Never fails as a call on a missing or unparsable file: found stays false and error holds the
// reason, which the tables print in place of a status.
Figures readFigures(const std::string& dir) {
    Figures f;
    f.dir = dir;
    std::ifstream in(dir + "/summary.json");
    if (!in) {
        f.error = "no summary.json";
        return f;
    }
    json j;
    try {
        j = json::parse(in);
    } catch (const std::exception& e) {
        f.error = std::string("summary.json unreadable: ") + e.what();
        return f;
    }
    f.found = true;
    auto& v = f.values;
    // The document is not const, so looking up an absent member creates a null, and the formatting
    // helpers turn that into an empty string.
    v["simulated_s"] = fixed(j["run"]["simulated_s"], "%.0f");
    v["highest_mode"] = j["modes"]["highest"].is_number() ? std::to_string(j["modes"]["highest"].get<int>()) : "";
    const json& ladder = j["modes"]["ladder"];
    // The last ladder entry belongs to the highest mode listed, so this is the time at which that
    // mode was first reached.
    v["top_mode_s"] = ladder.is_array() && !ladder.empty() ? fixed(ladder.back()["first_reached_s"], "%.0f") : "";
    v["window_from_s"] = j["window"]["from_s"].is_number() ? std::to_string(j["window"]["from_s"].get<int64_t>()) : "";
    v["fallbacks_after_lock"] = std::to_string(j["modes"]["fallbacks_in_window"].get<int>());
    v["freq_rms"] = sci(j["frequency_error"]["window"]["rms"]);
    v["freq_worst"] = sci(j["frequency_error"]["window"]["worst"]);
    const json& te = j["time_error_ns"]["window"];
    v["time_rms_ns"] = fixed(te["rms"], "%.1f");
    // Peak to peak: a minimum of -40 ns and a maximum of 60 ns give 100.0.
    if (te["max"].is_number() && te["min"].is_number()) v["time_pp_ns"] = fixed(te["max"].get<double>() - te["min"].get<double>(), "%.1f");
    for (const auto& s : j["stability"]["series"]) {
        if (s["series"] != "disciplined" || !s.contains("points")) continue;
        for (const auto& p : s["points"]) {
            if (!p["shown"].get<bool>()) continue;
            const double tau = p["tau_s"];
            const std::string d = p["deviation"];
            // The key is built from tau, so 100 fills adev_100s. Points at other averaging times,
            // or not marked as shown, leave no entry.
            if (d == "adev" && (tau == 1 || tau == 100 || tau == 1000)) v["adev_" + fixed(p["tau_s"], "%.0f") + "s"] = sci(p["value"]);
            if (d == "tdev" && tau == 100) v["tdev_100s"] = sci(p["value"]);
        }
    }
    int failed = 0;
    for (const auto& verdict : j["verdicts"]) {
        // A verdict whose ok is not a boolean is not counted as failed.
        if (verdict["ok"].is_boolean() && !verdict["ok"].get<bool>()) ++failed;
        if (verdict["id"] == "mode_bounds") v["acceptance"] = verdict["ok"].get<bool>() ? "pass" : "fail";
    }
    v["verdicts_failed"] = std::to_string(failed);
    return f;
}

void writeTableCsv(std::ostream& out, const std::vector<std::string>& settingColumns,
                   const std::vector<std::vector<std::string>>& settings, const std::vector<Figures>& figs) {
    for (const auto& c : settingColumns) out << csvField(c) << ',';
    out << "status";
    for (const auto& c : figureColumns()) out << ',' << c;
    out << '\n';
    for (size_t i = 0; i < figs.size(); ++i) {
        // Relies on settings having a row for each entry of figs, with as many values as there are
        // setting columns.
        for (const auto& s : settings[i]) out << csvField(s) << ',';
        out << (figs[i].found ? "done" : csvField(figs[i].error));
        for (const auto& c : figureColumns()) {
            const auto it = figs[i].values.find(c);
            out << ',' << (it == figs[i].values.end() ? "" : it->second);
        }
        out << '\n';
    }
}

void writeTableMarkdown(std::ostream& out, const std::vector<std::string>& settingColumns,
                        const std::vector<std::vector<std::string>>& settings, const std::vector<Figures>& figs) {
    out << "|";
    for (const auto& c : settingColumns) out << ' ' << c << " |";
    out << " status |";
    for (const auto& c : figureColumns()) out << ' ' << c << " |";
    out << "\n|";
    // Settings and status left-aligned, figures right-aligned.
    for (size_t i = 0; i < settingColumns.size() + 1 + figureColumns().size(); ++i) {
        // With two settings the first three cells are left-aligned and the fifteen figures
        // right-aligned.
        out << (i < settingColumns.size() + 1 ? "---|" : "---:|");
    }
    out << '\n';
    for (size_t i = 0; i < figs.size(); ++i) {
        out << "|";
        for (const auto& s : settings[i]) out << ' ' << s << " |";
        out << ' ' << (figs[i].found ? "done" : figs[i].error) << " |";
        for (const auto& c : figureColumns()) {
            const auto it = figs[i].values.find(c);
            out << ' ' << (it == figs[i].values.end() || it->second.empty() ? "-" : it->second) << " |";
        }
        out << '\n';
    }
}

bool collect(const std::string& dir, std::vector<std::string>& settingColumns,
             std::vector<std::vector<std::string>>& settings, std::vector<std::string>& runDirs, std::string& error) {
    std::ifstream manifest(dir + "/runs.csv");
    // A manifest takes precedence over looking at the directory, because it also names runs that
    // left no results and carries their settings.
    if (manifest) {
        std::string line;
        std::getline(manifest, line);
        settingColumns = split(line, ',');
        while (std::getline(manifest, line)) {
            if (line.empty()) continue;
            auto row = split(line, ',');
            // Pads or cuts the row to the header's length, so the table writers can rely on equal
            // widths.
            row.resize(settingColumns.size());
            runDirs.push_back(dir + "/" + row[0]);
            settings.push_back(row);
        }
        return true;
    }
    std::error_code ec;
    std::set<std::string> names;
    // With an error code the iterator does not throw if the directory cannot be opened: the loop
    // has no passes and the error is reported below. The set sorts the names, as directory order
    // is unspecified.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.is_directory() && fs::exists(e.path() / "summary.json")) names.insert(e.path().filename().string());
    }
    if (ec) {
        error = "cannot read " + dir + ": " + ec.message();
        return false;
    }
    settingColumns = {"run"};
    for (const auto& n : names) {
        runDirs.push_back(dir + "/" + n);
        settings.push_back({n});
    }
    return true;
}

// Turned round against the sweep table: figures are rows and runs are columns, which suits a few
// runs with many figures.
void writeComparison(std::ostream& out, const std::vector<Figures>& figs) {
    out << "| figure |";
    for (const auto& f : figs) out << ' ' << f.dir << " |";
    out << "\n|---|";
    for (size_t i = 0; i < figs.size(); ++i) out << "---:|";
    out << '\n';
    for (const auto& c : figureColumns()) {
        out << "| " << c << " |";
        for (const auto& f : figs) {
            const auto it = f.values.find(c);
            out << ' ' << (!f.found ? f.error : it == f.values.end() || it->second.empty() ? "-" : it->second) << " |";
        }
        out << '\n';
    }
}

std::string compareScript(const std::vector<std::string>& dirs, const std::vector<std::string>& labels,
                          const std::string& png) {
    auto q = [](const std::string& s) {
        std::string o = "'";
        for (char c : s) {
            o += c;
            // Inside a single-quoted gnuplot string a quote is written twice.
            if (c == '\'') o += '\'';
        }
        return o + "'";
    };
    std::ostringstream g;
    // noenhanced keeps underscores in directory names from being drawn as subscripts.
    g << "set terminal pngcairo size 1100,700 noenhanced font ',10'\n"
      << "set output " << q(png) << "\n"
      << "set datafile separator ','\nset logscale xy\nset grid\nset format y '%.0e'\nset format x '%g'\n"
      << "set key outside right top\n"
      << "set title 'Overlapping Allan deviation of the disciplined oscillator (bars: 1-sigma)'\n"
      << "set xlabel 'tau (s)'\nset ylabel 'ADEV'\nplot ";
    for (size_t i = 0; i < dirs.size(); ++i) {
        if (i) g << ", ";
        // Rows of the disciplined ADEV that are shown: series, deviation, shown.
        g << q(dirs[i] + "/stability.csv")
          << " using 3:((strcol(1) eq 'disciplined' && strcol(2) eq 'adev' && $6 == 1) ? $4 : NaN):10:11"
          << " with yerrorlines pt 7 title " << q(labels[i]);
    }
    // An empty set output closes the image file, so it is completely written.
    g << "\nset output\n";
    return g.str();
}

}  // namespace sweep
