// gpsdo-sweep: sets of gpsdo-sim runs and their comparison.
//
//   gpsdo-sweep run --out DIR [--seeds 1-4] [--sweep key=v1,v2 ...] [--jobs N] [SCENARIO] [-- gpsdo-sim args]
//   gpsdo-sweep jobs ... (the same)   writes DIR/jobs.txt and DIR/sweep.sbatch, runs nothing
//   gpsdo-sweep table DIR             DIR/sweep.csv and DIR/sweep.md from the runs found there
//   gpsdo-sweep compare DIR1 DIR2 ... --out CMP   side-by-side table and overlaid ADEV plot
//
// Exit status: 0 done, 1 a run or the plot failed, 2 bad input.
#include <CLI/CLI.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sweep.h"

// Drives the whole tool: it parses one subcommand and follows one of three paths. The table path
// reads the runs of a directory from disk and writes their figures. The compare path reads the
// given directories, writes a table of each kind and has gnuplot draw the overlaid plot. The run
// and jobs paths share the checking of the plan, its expansion and the writing of the manifest,
// job list and batch script; jobs stops there, while run starts the processes and ends in the
// table path, which finds the runs through the manifest just written.
extern char** environ;

namespace fs = std::filesystem;

namespace {

int fail(int code, const std::string& message) {
    std::fprintf(stderr, "gpsdo-sweep: %s\n", message.c_str());
    return code;
}

bool writeFile(const fs::path& p, const std::string& text, std::string& error) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
    // Closing before the test flushes the buffer, so a full disk is noticed as well; a failed open
    // leaves the stream in the same failed state and gives the same message.
    f.close();
    if (!f) {
        error = "cannot write " + p.string();
        return false;
    }
    return true;
}

// Needs nothing but the directory, so it serves a sweep run here or elsewhere alike. A run without
// results gets a row with its reason and is counted in the closing line, but does not change the
// exit status.
int table(const std::string& dir) {
    std::vector<std::string> columns, runDirs;
    std::vector<std::vector<std::string>> settings;
    std::string error;
    if (!sweep::collect(dir, columns, settings, runDirs, error)) return fail(2, error);
    if (runDirs.empty()) return fail(2, dir + ": no runs (no runs.csv, and no subdirectory with a summary.json)");
    std::vector<sweep::Figures> figs;
    // figs keeps the order of runDirs, which collect fills in step with settings; the table
    // writers pair the two by index.
    for (const auto& d : runDirs) figs.push_back(sweep::readFigures(d));
    std::ostringstream csv, md;
    sweep::writeTableCsv(csv, columns, settings, figs);
    md << "# gpsdo-sim sweep: " << dir << "\n\n";
    sweep::writeTableMarkdown(md, columns, settings, figs);
    md << "\nFigures from each run's summary.json (docs/outputs.md): frequency and time error over the run's "
          "analysis window, ADEV and TDEV of the disciplined oscillator where shown, acceptance as the "
          "mode_bounds verdict.\n";
    if (!writeFile(fs::path(dir) / "sweep.csv", csv.str(), error) || !writeFile(fs::path(dir) / "sweep.md", md.str(), error)) {
        return fail(1, error);
    }
    size_t missing = 0;
    for (const auto& f : figs) missing += f.found ? 0 : 1;
    std::printf("gpsdo-sweep: %zu runs, %zu without results; table in %s/sweep.csv and sweep.md\n", figs.size(), missing,
                dir.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{"gpsdo-sweep: runs gpsdo-sim over seeds and scenario values, tabulates and compares runs."};
    cli.footer("After --, arguments for every gpsdo-sim run (e.g. -- --duration 2h).\n"
               "docs/outputs.md (Sweeps and comparisons) tells how to run a sweep on a cluster.\n"
               "Exit status: 0 done, 1 a run or the plot failed, 2 bad input.");
    cli.require_subcommand(1);

    sweep::Plan plan;
    // Set before the options are bound, so it stays in force unless --sim overwrites it.
    plan.sim = GPSDO_SIM_BINARY;
    std::string seeds = "1";
    std::vector<std::string> axes;
    // hardware_concurrency may return 0 when the number of cores is unknown.
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    // Binds the options of run and jobs to the same variables. They cannot collide, because
    // exactly one subcommand is accepted per call.
    auto addPlan = [&](CLI::App* c) {
        c->add_option("scenario", plan.scenario, "Scenario file (default: the default scenario)");
        c->add_option("--out", plan.outDir, "Directory of the sweep: one subdirectory per run")->required();
        c->add_option("--seeds", seeds, "Seeds: 1-4, 1,3,7 (default 1)");
        // Limits each --sweep to one argument. An option that fills a vector would otherwise also
        // take the words after it, such as the scenario file.
        c->add_option("--sweep", axes, "key=v1,v2,... : values of a scenario key (repeatable: every combination)")
            ->allow_extra_args(false);
        c->add_option("--sim", plan.sim, "gpsdo-sim to run (default: the one built with this tool)");
    };
    CLI::App* runCmd = cli.add_subcommand("run", "Run the sweep here, in parallel, then write its table");
    addPlan(runCmd);
    runCmd->add_option("--jobs", jobs, "Runs at a time (default: the machine's cores)")->check(CLI::PositiveNumber);
    CLI::App* jobsCmd = cli.add_subcommand("jobs", "Write the sweep as a job list for a cluster, run nothing");
    addPlan(jobsCmd);
    std::string tableDir;
    CLI::App* tableCmd = cli.add_subcommand("table", "Table of a sweep directory's runs (sweep.csv, sweep.md)");
    tableCmd->add_option("dir", tableDir, "Sweep directory")->required();
    std::vector<std::string> compareDirs;
    std::string compareOut;
    CLI::App* compareCmd = cli.add_subcommand("compare", "Compare two or more output directories");
    compareCmd->add_option("dirs", compareDirs, "Output directories of gpsdo-sim runs")->required()->expected(2, 1000);
    compareCmd->add_option("--out", compareOut, "Where compare.md, compare.csv and compare_adev.png go")->required();
    // After "--": gpsdo-sim's own arguments for every run.
    int own = argc;
    // Cuts the command line at the first "--" before CLI11 sees it. For "gpsdo-sweep run --out d
    // -- --duration 2h" own becomes 4, CLI11 parses the words before the "--", and plan.extra
    // receives "--duration" and "2h". A second "--" is passed on as an ordinary argument.
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--") {
            own = i;
            for (int k = i + 1; k < argc; ++k) plan.extra.emplace_back(argv[k]);
            break;
        }
    }
    try {
        cli.parse(own, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return cli.exit(e);  // --help
        return fail(2, std::string(e.what()) + " (see --help)");
    }

    if (tableCmd->parsed()) return table(tableDir);

    if (compareCmd->parsed()) {
        std::vector<sweep::Figures> figs;
        for (const auto& d : compareDirs) {
            figs.push_back(sweep::readFigures(d));
            // Unlike the table of a sweep, a comparison needs results from every directory. It
            // stops at the first one without them, before the output directory is created.
            if (!figs.back().found) return fail(2, d + ": " + figs.back().error);
        }
        std::error_code ec;
        fs::create_directories(compareOut, ec);
        if (ec) return fail(2, "cannot make " + compareOut + ": " + ec.message());
        std::ostringstream md, csv;
        md << "# gpsdo-sim runs compared\n\n";
        sweep::writeComparison(md, figs);
        md << "\n![ADEV](compare_adev.png)\n";
        std::vector<std::vector<std::string>> settings;
        // The directory as typed is the single setting column of the CSV.
        for (const auto& d : compareDirs) settings.push_back({d});
        sweep::writeTableCsv(csv, {"dir"}, settings, figs);
        std::string error;
        if (!writeFile(fs::path(compareOut) / "compare.md", md.str(), error) ||
            !writeFile(fs::path(compareOut) / "compare.csv", csv.str(), error)) {
            return fail(1, error);
        }
        std::vector<std::string> abs, labels;
        for (const auto& d : compareDirs) {
            // The script gets absolute data paths, so it does not depend on gnuplot's working
            // directory; the labels keep the form the user typed.
            abs.push_back(fs::absolute(d).string());
            labels.push_back(d);
        }
        const fs::path script = fs::path(compareOut) / "compare.gp";
        const fs::path png = fs::absolute(fs::path(compareOut) / "compare_adev.png");
        if (!writeFile(script, sweep::compareScript(abs, labels, png.string()), error)) return fail(1, error);
        // posix_spawnp takes pointers to non-const characters, so the arguments live in local
        // strings that outlast the call.
        std::string a0 = "gnuplot", a1 = script.string();
        char* args[] = {a0.data(), a1.data(), nullptr};
        pid_t pid = 0;
        int status = 0;
        // The order matters: pid is valid only after a successful spawn, and status only after
        // waitpid has returned that child. Death by a signal counts as a failed plot, like a
        // nonzero exit.
        const bool plotted = posix_spawnp(&pid, "gnuplot", nullptr, nullptr, args, environ) == 0 &&
                             waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // Removed whether or not the plot worked. The error code is not looked at, since a
        // leftover script does not affect the result.
        fs::remove(script, ec);
        std::printf("gpsdo-sweep: %s/compare.md, compare.csv%s\n", compareOut.c_str(),
                    plotted ? ", compare_adev.png" : " (no plot: gnuplot missing or failed)");
        // Without a plot the status is 1, but compare.md and compare.csv are already written and
        // stay.
        return plotted ? 0 : 1;
    }

    // run and jobs
    std::string error;
    // Seeds, axes, simulator and scenario are all checked before the output directory is made, so
    // bad input leaves nothing behind.
    const auto seedList = sweep::parseSeeds(seeds, error);
    if (!seedList) return fail(2, "--seeds: " + error);
    plan.seeds = *seedList;
    for (const auto& a : axes) {
        const auto axis = sweep::parseAxis(a, error);
        if (!axis) return fail(2, error);
        plan.axes.push_back(*axis);
    }
    if (access(plan.sim.c_str(), X_OK) != 0) return fail(2, "--sim: cannot run " + plan.sim);
    if (!plan.scenario.empty() && access(plan.scenario.c_str(), R_OK) != 0) {
        return fail(2, "cannot read scenario " + plan.scenario);
    }
    std::error_code ec;
    fs::create_directories(plan.outDir, ec);
    if (ec) return fail(2, "cannot make " + plan.outDir + ": " + ec.message());
    const std::vector<sweep::Run> runs = sweep::expand(plan);
    std::ostringstream manifest, list, slurm;
    sweep::writeManifest(manifest, plan, runs);
    sweep::writeJobList(list, runs);
    // Absolute, because the batch script contains this path and may be started from another
    // directory.
    const fs::path jobsPath = fs::absolute(fs::path(plan.outDir) / "jobs.txt");
    sweep::writeSlurmScript(slurm, jobsPath.string(), runs.size());
    // Written before any run starts. The manifest lists every planned run, so a sweep that was
    // broken off can still be tabulated, with the unfinished runs shown as lacking results.
    if (!writeFile(fs::path(plan.outDir) / "runs.csv", manifest.str(), error) ||
        !writeFile(jobsPath, list.str(), error) || !writeFile(fs::path(plan.outDir) / "sweep.sbatch", slurm.str(), error)) {
        return fail(1, error);
    }
    if (jobsCmd->parsed()) {
        std::printf("gpsdo-sweep: %zu runs in %s (runs.csv, sweep.sbatch); afterwards: gpsdo-sweep table %s\n",
                    runs.size(), jobsPath.c_str(), plan.outDir.c_str());
        return 0;
    }
    const std::vector<int> status = sweep::runAll(plan.outDir, runs, jobs);
    int failed = 0;
    for (size_t i = 0; i < status.size(); ++i) {
        if (status[i] != 0) {
            ++failed;
            std::fprintf(stderr, "gpsdo-sweep: %s exited with %d (see %s/%s.log)\n", runs[i].name.c_str(), status[i],
                         plan.outDir.c_str(), runs[i].name.c_str());
        }
    }
    // The table is made even if runs failed, so the successful ones are not lost. A failed run
    // then outranks the table's own status.
    const int t = table(plan.outDir);
    return failed > 0 ? 1 : t;
}
