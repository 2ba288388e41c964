// Sweeps: the plan's parsing and expansion, and a real sweep of two values
// over two seeds run in parallel, its job list run as it is, its table
// rebuilt from the collected directories, and two runs compared.
#include "sweep.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "read_file.h"

namespace fs = std::filesystem;

namespace {

using testsupport::slurp;

int sh(const std::string& cmd) {
    const int st = std::system((cmd + " >/dev/null 2>&1 </dev/null").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(SweepPlan, SeedsAxesAndShellWords) {
    std::string err;
    struct SeedCase {
        const char* text;
        std::vector<uint64_t> want;  // empty: refused
    } seeds[] = {
        {"1-4", {1, 2, 3, 4}}, {"1,3,7", {1, 3, 7}}, {"2-3,9", {2, 3, 9}}, {"0", {0}},
        {"4-1", {}}, {"-1", {}}, {"x", {}}, {"", {}}, {"1,,2", {}},
    };
    for (const auto& c : seeds) {
        const auto got = sweep::parseSeeds(c.text, err);
        EXPECT_EQ(got.value_or(std::vector<uint64_t>{}), c.want) << c.text;
    }
    const auto axis = sweep::parseAxis("receiver.pps_jitter_ns=1,10,50", err);
    ASSERT_TRUE(axis);
    EXPECT_EQ(axis->key, "receiver.pps_jitter_ns");
    EXPECT_EQ(axis->values, (std::vector<std::string>{"1", "10", "50"}));
    for (const char* bad : {"novalue", "=1,2", "key=", "key=1,,2"}) EXPECT_FALSE(sweep::parseAxis(bad, err)) << bad;

    EXPECT_EQ(sweep::shellWord("receiver.pps_jitter_ns=10"), "receiver.pps_jitter_ns=10");
    EXPECT_EQ(sweep::shellWord("a b"), "'a b'");
    EXPECT_EQ(sweep::shellWord("it's"), "'it'\\''s'");
    EXPECT_EQ(sweep::shellWord(""), "''");
}

// Two axes and two seeds: eight runs, the last axis and then the seed
// varying fastest, each with its own directory and a command that says
// everything.
TEST(SweepPlan, EveryCombination) {
    sweep::Plan plan;
    plan.sim = "/opt/gpsdo-sim";
    plan.outDir = "/data/sw";
    plan.seeds = {1, 2};
    plan.axes = {{"a.x", {"1", "2"}}, {"b.y", {"p q", "r"}}};
    plan.extra = {"--duration", "2h"};
    const auto runs = sweep::expand(plan);
    ASSERT_EQ(runs.size(), 8u);
    EXPECT_EQ(runs[0].name, "a.x=1_b.y=p_q_seed-1");
    EXPECT_EQ(runs[1].name, "a.x=1_b.y=p_q_seed-2");
    EXPECT_EQ(runs[2].name, "a.x=1_b.y=r_seed-1");
    EXPECT_EQ(runs[7].name, "a.x=2_b.y=r_seed-2");
    EXPECT_EQ(runs[0].command,
              "/opt/gpsdo-sim --quiet --seed 1 --set a.x=1 --set 'b.y=p q' --duration 2h --out /data/sw/a.x=1_b.y=p_q_seed-1");
    std::set<std::string> names;
    for (const auto& r : runs) names.insert(r.name);
    EXPECT_EQ(names.size(), 8u);
    plan.axes.clear();
    EXPECT_EQ(sweep::expand(plan).size(), 2u);
}

class Sweep : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(testing::TempDir()) / ("gpsdo-sweep-" + std::to_string(::getpid()) + "-" +
                                               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string tool() const { return GPSDO_SWEEP_BINARY; }
    fs::path dir_;
};

TEST_F(Sweep, TwoValuesOverTwoSeeds) {
    const fs::path sw = dir_ / "sw";
    ASSERT_EQ(sh(tool() + " run --out " + sw.string() +
                 " --seeds 1-2 --sweep receiver.pps_jitter_ns=1,50 --jobs 4 -- --duration 2m"),
              0);
    const char* names[] = {"receiver.pps_jitter_ns=1_seed-1", "receiver.pps_jitter_ns=1_seed-2",
                           "receiver.pps_jitter_ns=50_seed-1", "receiver.pps_jitter_ns=50_seed-2"};
    std::map<std::string, double> ppsAdev1;
    for (const char* n : names) {
        SCOPED_TRACE(n);
        const auto j = nlohmann::json::parse(slurp(sw / n / "summary.json"));
        EXPECT_EQ(j["run"]["seed"], std::string(n).back() - '0');
        EXPECT_EQ(j["run"]["simulated_s"], 120.0);
        for (const auto& s : j["stability"]["series"]) {
            if (s["series"] == "pps") ppsAdev1[n] = s["points"][0]["value"];
        }
    }
    // The value reached the runs: 50 ns of jitter against 1 ns shows at 1 s.
    EXPECT_GT(ppsAdev1[names[2]], 5 * ppsAdev1[names[0]]);
    EXPECT_GT(ppsAdev1[names[3]], 5 * ppsAdev1[names[1]]);

    // The table: one row per run with its settings.
    const std::string csv = slurp(sw / "sweep.csv");
    std::istringstream lines(csv);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line.rfind("run,seed,receiver.pps_jitter_ns,status,simulated_s,", 0), 0u) << line;
    int rows = 0;
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.rfind(std::string(names[rows]) + "," + std::string(1, names[rows][std::strlen(names[rows]) - 1]) +
                                 "," + (rows < 2 ? "1" : "50") + ",done,120,",
                             0),
                  0u)
            << line;
        ++rows;
    }
    EXPECT_EQ(rows, 4);
    EXPECT_NE(slurp(sw / "sweep.md").find("| receiver.pps_jitter_ns=50_seed-2 | 2 | 50 | done | 120 |"), std::string::npos);

    // The job list runs as it is (as a cluster node would run it) and gives
    // the same run; the table built again from the collected directories is
    // the same table.
    std::istringstream jobs(slurp(sw / "jobs.txt"));
    std::string first;
    std::getline(jobs, first);
    const std::string truth = slurp(sw / names[0] / "truth.csv");
    fs::remove_all(sw / names[0]);
    ASSERT_EQ(sh("sh -c '" + first + "'"), 0) << first;
    EXPECT_EQ(slurp(sw / names[0] / "truth.csv"), truth);
    EXPECT_NE(slurp(sw / "sweep.sbatch").find("#SBATCH --array=1-4"), std::string::npos);
    fs::remove(sw / "sweep.csv");
    ASSERT_EQ(sh(tool() + " table " + sw.string()), 0);
    EXPECT_EQ(slurp(sw / "sweep.csv"), csv);

    // Two of them compared side by side.
    const fs::path cmp = dir_ / "cmp";
    const int status = sh(tool() + " compare " + (sw / names[0]).string() + " " + (sw / names[2]).string() + " --out " +
                          cmp.string());
    const std::string md = slurp(cmp / "compare.md");
    EXPECT_NE(md.find("| figure | " + (sw / names[0]).string() + " | " + (sw / names[2]).string() + " |"),
              std::string::npos)
        << md;
    EXPECT_NE(md.find("| adev_1s |"), std::string::npos);
    // The overlaid plot needs gnuplot, which the machine may lack.
    if (status == 0) {
        EXPECT_GT(fs::file_size(cmp / "compare_adev.png"), 1000u);
    }
}

// A run that fails is reported, its row says so, and the sweep exits 1;
// bad sweep options exit 2 before anything runs.
TEST_F(Sweep, FailuresAndBadInput) {
    const fs::path sw = dir_ / "sw";
    EXPECT_EQ(sh(tool() + " run --out " + sw.string() + " --sweep oscillator.nokey=1,2 -- --duration 1m"), 1);
    EXPECT_NE(slurp(sw / "sweep.csv").find(",no summary.json,"), std::string::npos);
    EXPECT_NE(slurp(sw / "oscillator.nokey=1_seed-1.log").find("nokey"), std::string::npos);
    EXPECT_EQ(sh(tool() + " run --out " + (dir_ / "b").string() + " --seeds 3-1"), 2);
    EXPECT_EQ(sh(tool() + " run --out " + (dir_ / "b").string() + " --sweep novalue"), 2);
    EXPECT_EQ(sh(tool() + " jobs --out " + (dir_ / "b").string() + " " + (dir_ / "none.toml").string()), 2);
    EXPECT_EQ(sh(tool() + " run --seeds 1"), 2);  // no --out
    EXPECT_FALSE(fs::exists(dir_ / "b" / "jobs.txt"));
    EXPECT_EQ(sh(tool() + " table " + (dir_ / "empty").string()), 2);
    EXPECT_EQ(sh(tool() + " compare " + (dir_ / "x").string() + " " + (dir_ / "y").string() + " --out " + (dir_ / "c").string()), 2);
}

}  // namespace
