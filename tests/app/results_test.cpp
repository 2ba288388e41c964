// The machine-readable results of a real run against the run's own files:
// summary.json and stability.csv say what truth.csv holds, and what
// summary.md says.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sim/analysis/adev.h"
#include "truth_check.h"
#include "read_file.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using testsupport::slurp;

// truth.csv as columns by header name, NaN for an empty field.
std::map<std::string, std::vector<double>> readTruth(const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    std::vector<std::string> names;
    std::stringstream h(line);
    for (std::string f; std::getline(h, f, ',');) names.push_back(f);
    std::map<std::string, std::vector<double>> cols;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        size_t start = 0;
        for (size_t i = 0; i <= line.size(); ++i) {
            if (i == line.size() || line[i] == ',') {
                f.push_back(line.substr(start, i - start));
                start = i + 1;
            }
        }
        for (size_t i = 0; i < names.size() && i < f.size(); ++i) {
            cols[names[i]].push_back(f[i].empty() || names[i] == "utc" ? std::nan("") : std::stod(f[i]));
        }
    }
    return cols;
}

class Results : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::path(testing::TempDir()) / ("gpsdo-results-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // 20 minutes of the default scenario (mode 8 reached and held) with
        // a minute without PPS in the middle; the power-up instant pinned,
        // as the trajectory through the modes depends on it.
        const std::string cmd = std::string(GPSDO_SIM_BINARY) +
                                " --quiet --duration 20m --set devices.power_up_at=0"
                                " --set 'timeline=[{type=\"pps_outage\", at=700, duration=60}]'"
                                " --out " + (dir_ / "out").string() + " >/dev/null 2>&1 </dev/null";
        status_ = std::system(cmd.c_str());
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    static fs::path out() { return dir_ / "out"; }

    static inline fs::path dir_;
    static inline int status_ = -1;
};

TEST_F(Results, JsonSaysWhatTheTruthHolds) {
    ASSERT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 0);
    const json j = json::parse(slurp(out() / "summary.json"));
    auto truth = readTruth(out() / "truth.csv");
    const auto& t = truth["t_s"];
    ASSERT_EQ(t.size(), 1199u);
    EXPECT_EQ(j["run"]["seed"], 1);
    EXPECT_TRUE(j["run"]["provenance"].is_object());
    // The wires' timing as the summary's table has it: every bus and part
    // timed, and the firmware within every part's limits.
    EXPECT_EQ(j["bus_timing"]["tables"].size(), 4u);
    EXPECT_EQ(j["bus_timing"]["violations"], 0);
    for (const auto& table : j["bus_timing"]["tables"]) {
        for (const auto& rule : table["rules"]) {
            if (!rule["smallest_s"].is_null()) {
                EXPECT_GE(rule["smallest_s"].get<double>(), rule["limit_s"].get<double>()) << rule["rule"];
            }
        }
    }

    // The window: from the first second of the highest mode in the mode
    // column (reached at 542 s and held for its 256 s) to the end.
    const auto& mode = truth["mode"];
    double highest = -1;
    for (double m : mode) {
        if (!std::isnan(m)) highest = std::max(highest, m);
    }
    size_t first = 0;
    while (mode[first] != highest) ++first;
    const auto& w = j["window"];
    EXPECT_EQ(w["mode"], static_cast<int>(highest));
    EXPECT_EQ(w["from_s"], static_cast<int64_t>(t[first]));
    EXPECT_EQ(w["to_s"], 1199);
    EXPECT_FALSE(w["chosen"].get<bool>());
    EXPECT_NE(slurp(out() / "summary.md").find("Analysis window: " + w["description"].get<std::string>()),
              std::string::npos);

    // The frequency error over the window, from the column.
    const auto& y = truth["freq_error"];
    double sum = 0, sumSq = 0, worst = 0;
    size_t n = 0;
    for (size_t i = first; i < y.size(); ++i) {
        sum += y[i];
        sumSq += y[i] * y[i];
        worst = std::max(worst, std::fabs(y[i]));
        ++n;
    }
    const auto& fw = j["frequency_error"]["window"];
    EXPECT_EQ(fw["seconds"], n);
    EXPECT_NEAR(fw["rms"].get<double>(), std::sqrt(sumSq / n), 1e-6 * std::sqrt(sumSq / n));
    EXPECT_NEAR(fw["worst"].get<double>(), worst, 1e-6 * worst);
    EXPECT_NEAR(fw["mean"].get<double>(), sum / n, 1e-6 * std::sqrt(sumSq / n));

    // Every table's ADEV at 1, 10 and 100 s recomputed from truth.csv's
    // columns over the window: the disciplined and the free-running
    // oscillator from their frequency, the PPS from its edges (the
    // outage's seconds unknown).
    std::vector<double> disc(y.begin() + first, y.end());
    std::vector<double> freeY(truth["free_freq_error"].begin() + first, truth["free_freq_error"].end());
    std::vector<double> pps;
    for (size_t i = first; i < t.size(); ++i) pps.push_back(truth["pps_error_ns"][i] * 1e-9);
    const std::map<std::string, std::vector<std::vector<double>>> phase = {
        {"disciplined", sim::analysis::phaseWithoutMean(disc, 1.0)},
        {"free-running", sim::analysis::phaseWithoutMean(freeY, 1.0)},
        {"pps", {pps}},
    };
    const std::map<std::string, double> digits = {{"disciplined", 1e-5}, {"free-running", 1e-6}, {"pps", 1e-6}};
    int checked = 0;
    for (const auto& series : j["stability"]["series"]) {
        const std::string name = series["series"];
        ASSERT_TRUE(series["available"].get<bool>()) << name;
        for (const auto& p : series["points"]) {
            const double tau = p["tau_s"];
            if (p["deviation"] != "adev" || (tau != 1 && tau != 10 && tau != 100)) continue;
            SCOPED_TRACE(name + " tau " + std::to_string(tau));
            const auto want = sim::analysis::deviation(sim::analysis::Deviation::Oadev, std::span(phase.at(name)), 1.0,
                                                       static_cast<size_t>(tau));
            EXPECT_EQ(p["terms"], want.terms);
            EXPECT_NEAR(p["value"].get<double>(), want.value, digits.at(name) * want.value);
            EXPECT_LT(p["lo_1sigma"].get<double>(), p["value"].get<double>());
            EXPECT_GT(p["hi_1sigma"].get<double>(), p["value"].get<double>());
            ++checked;
        }
        if (name == "pps") {
            EXPECT_EQ(series["missing_samples"], 60);
        }
    }
    EXPECT_EQ(checked, 9);

    // The outage: in the timeline, with its holdover figures.
    ASSERT_EQ(j["timeline"].size(), 1u);
    EXPECT_EQ(j["timeline"][0]["type"], "pps_outage");
    ASSERT_EQ(j["outages"].size(), 1u);
    const auto& o = j["outages"][0];
    EXPECT_EQ(o["at_s"], 700);
    EXPECT_EQ(o["duration_s"], 60);
    EXPECT_EQ(o["mode_before"], static_cast<int>(mode[698]));
    EXPECT_NEAR(o["time_error_drift_ns"].get<double>(), truth["time_error_ns"][758] - truth["time_error_ns"][698], 1e-3);
    EXPECT_EQ(o["frequency_error_during"]["seconds"], 60);

    // Every verdict has its id and text; the one of the top mode says no.
    std::map<std::string, json> verdicts;
    for (const auto& v : j["verdicts"]) verdicts[v["id"]] = v;
    for (const char* id : {"top_mode", "fallbacks_after_lock", "disciplined_vs_free", "mode_bounds", "time_error", "outage_1"}) {
        EXPECT_EQ(verdicts.count(id), 1u) << id;
    }
    EXPECT_EQ(verdicts["top_mode"]["ok"], false);
    EXPECT_TRUE(verdicts["time_error"]["ok"].is_null());
}

// The long modes' figures are the acceptance check's own on the same
// truth.csv, and so is its verdict.
TEST_F(Results, ModeBoundsAsTheAcceptanceCheckJudges) {
    ASSERT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 0);
    const json j = json::parse(slurp(out() / "summary.json"));
    std::ifstream in(out() / "truth.csv");
    std::vector<acceptance::TruthSample> rows;
    std::string error;
    ASSERT_TRUE(acceptance::readTruth(in, rows, error)) << error;
    const acceptance::CheckResult r = acceptance::check(rows, acceptance::CheckOptions{});
    const json& bounds = j["frequency_error"]["mode_bounds"];
    size_t compared = 0;
    for (int m = 7; m < acceptance::kModes; ++m) {
        const auto& f = r.modes[static_cast<size_t>(m)];
        const json* b = nullptr;
        for (const auto& x : bounds) {
            if (x["mode"] == m) b = &x;
        }
        if (f.windows == 0) {
            EXPECT_EQ(b, nullptr) << m;
            continue;
        }
        ASSERT_NE(b, nullptr) << m;
        EXPECT_EQ((*b)["windows"], f.windows) << m;
        // truth.csv holds seven digits of each second.
        EXPECT_NEAR((*b)["worst_run_mean"].get<double>(), f.worstRunMean, 1e-6 * f.worstRunMean) << m;
        EXPECT_DOUBLE_EQ((*b)["bound"].get<double>(), f.bound) << m;
        ++compared;
    }
    EXPECT_GE(compared, 2u);  // modes 7 and 8 in 20 minutes
    EXPECT_EQ(j["frequency_error"]["acceptance_failures"].empty(), r.passed());
    for (const auto& v : j["verdicts"]) {
        if (v["id"] == "mode_bounds") {
            EXPECT_EQ(v["ok"].get<bool>(), r.passed());
        }
    }
}

// stability.csv and summary.json carry the same points.
TEST_F(Results, CsvAndJsonAgree) {
    ASSERT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 0);
    const json j = json::parse(slurp(out() / "summary.json"));
    std::map<std::string, const json*> byKey;
    for (const auto& series : j["stability"]["series"]) {
        for (const auto& p : series["points"]) {
            byKey[series["series"].get<std::string>() + "," + p["deviation"].get<std::string>() + "," +
                  std::to_string(static_cast<long>(p["tau_s"].get<double>()))] = &p;
        }
    }
    std::istringstream csv(slurp(out() / "stability.csv"));
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line, "series,deviation,tau_s,value,terms,shown,noise_alpha,noise_alpha_carried,edf,lo_1sigma,hi_1sigma");
    size_t rows = 0;
    while (std::getline(csv, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string c; std::getline(ss, c, ',');) f.push_back(c);
        ASSERT_GE(f.size(), 6u) << line;
        const auto it = byKey.find(f[0] + "," + f[1] + "," + f[2]);
        ASSERT_NE(it, byKey.end()) << line;
        const json& p = *it->second;
        EXPECT_NEAR(std::stod(f[3]), p["value"].get<double>(), 1e-6 * p["value"].get<double>()) << line;
        EXPECT_EQ(std::stoul(f[4]), p["terms"].get<size_t>()) << line;
        EXPECT_EQ(f[5] == "1", p["shown"].get<bool>()) << line;
        ++rows;
    }
    EXPECT_EQ(rows, byKey.size());
}

// Its own runs: the fixture's 20-minute run is not needed here.
TEST(ResultsWindow, AnalysisFromOption) {
    const fs::path dir = fs::path(testing::TempDir()) / ("gpsdo-results-from-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string base = std::string(GPSDO_SIM_BINARY) + " --quiet --duration 10m --out " + (dir / "from").string();
    ASSERT_EQ(WEXITSTATUS(std::system((base + " --analysis-from 300s >/dev/null 2>&1").c_str())), 0);
    const json j = json::parse(slurp(dir / "from" / "summary.json"));
    EXPECT_EQ(j["window"]["from_s"], 300);
    EXPECT_TRUE(j["window"]["chosen"].get<bool>());
    EXPECT_EQ(j["frequency_error"]["window"]["seconds"], 599 - 300 + 1);
    EXPECT_EQ(j["pull_in"]["to_s"], 299);
    for (const char* bad : {" --analysis-from 10m", " --analysis-from 2x", " --analysis-from -5s"}) {
        const int status = std::system((base + bad + " >/dev/null 2>&1").c_str());
        EXPECT_EQ(WEXITSTATUS(status), 2) << bad;
    }
    // The analysis' temporary file cannot be made: exit 1, saying so.
    const std::string noTmp = "TMPDIR=" + (dir / "missing").string() + " " + base + " 2>" + (dir / "err").string();
    EXPECT_EQ(WEXITSTATUS(std::system(noTmp.c_str())), 1);
    EXPECT_NE(slurp(dir / "err").find("gpsdo-sim: cannot make a temporary file for the analysis in"), std::string::npos)
        << slurp(dir / "err");
    fs::remove_all(dir);
}

}  // namespace
