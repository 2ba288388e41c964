// gpsdo-acceptance on small synthetic runs: a truth.csv written by the same
// writer gpsdo-sim uses, with a ladder and errors chosen per case.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "report/truth.h"
#include "truth_check.h"
#include "read_file.h"

namespace fs = std::filesystem;
using acceptance::trueErrorBound;

namespace {

// A stretch of the run: `seconds` rows in `mode` (nullopt: before the first
// PPS), each with the true error error(i) for its i-th second.
struct Stretch {
    std::optional<int> mode;
    int seconds;
    std::function<double(int)> error;
};

// Error at a share of the mode's fall-back bound, every second.
std::function<double(int)> share(int mode, double fraction) {
    const double y = fraction * trueErrorBound(mode);
    // The bound is looked up once and captured by value, so the function stays valid after share()
    // returns. A negative fraction gives a constant error of negative sign.
    return [y](int) { return y; };
}

// The ladder 0 ... top as a healthy loop climbs it: each mode one full run
// and a second; the pull-in modes far off (unchecked), the long modes at
// `longShare` of their bound.
std::vector<Stretch> ladder(int top = 11, double longShare = 0.3) {
    // The 30 rows without PPS take index 0, so mode m sits at s[1 + m]; the cases below rely on
    // this when they alter, erase or insert a rung.
    std::vector<Stretch> s{{std::nullopt, 30, [](int) { return 1e-7; }}};
    for (int m = 0; m <= top; ++m) {
        // Modes 0 to 6 sit at twice their bound, so a checker that judged them would fail even the
        // healthy ladder. The default 0.3 for modes from 7 up leaves room below the half that the
        // checker allows.
        s.push_back({m, acceptance::kModeTable[m].captureNum + 1, share(m, m < 7 ? 2.0 : longShare)});
    }
    return s;
}

using testsupport::slurp;

class AcceptanceCheck : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's files.
        dir_ = fs::path(testing::TempDir()) / ("gpsdo-acceptance-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::vector<Stretch>& stretches) {
        const fs::path p = dir_ / "truth.csv";
        std::ofstream f(p);
        app::report::TruthCsv csv(f);
        // The second runs on across stretches while i restarts at 0 in each, so the rows stay
        // consecutive however the stretches are arranged.
        int64_t k = 1;
        for (const Stretch& s : stretches) {
            for (int i = 0; i < s.seconds; ++i, ++k) {
                app::report::TruthRow row;
                row.second = k;
                row.utcUnix = 1705320000 + k;
                row.freqError = s.error(i);
                row.mode = s.mode;
                // PPS presence follows from the mode: a stretch without one has no PPS and leaves
                // the PPS error unset. Otherwise that error cycles through 0, 10 and 20 ns.
                row.pps = s.mode.has_value();
                if (row.pps) row.ppsErrorNs = (k % 3) * 10.0;
                row.satellites = 12;
                csv.row(row);
            }
        }
        // The stream is closed on return, so the checker started next reads a complete file.
        return p;
    }

    // Runs the checker; returns its exit status, keeps its output.
    int check(const fs::path& truth, const std::string& args = "") {
        // Standard error is redirected after standard output, so both land in out.txt and error
        // messages can be matched as well as the report.
        const std::string cmd = std::string(GPSDO_ACCEPTANCE_BINARY) + " " + truth.string() + " " + args + " >" +
                                (dir_ / "out.txt").string() + " 2>&1";
        const int status = std::system(cmd.c_str());
        out_ = slurp(dir_ / "out.txt");
        // The value from system() is a wait status, not the exit code itself. A checker that did
        // not exit normally gives -1, which matches none of the expected codes.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path dir_;
    std::string out_;
};

// Each case builds its run by altering a healthy ladder, then checks both the exit status (0 for a
// pass, 1 for a failed verdict) and a piece of the output, so a run that fails for another reason
// does not satisfy the case.
TEST_F(AcceptanceCheck, VerdictsOnSyntheticRuns) {
    struct Case {
        const char* name;
        std::function<std::vector<Stretch>()> run;
        std::string args;
        int status;
        std::string says;  // in the output
    } cases[] = {
        {"healthy ladder", [] { return ladder(); }, "", 0, "PASS"},
        {"pull-in far beyond its bounds is not held against the run",
         [] {
             auto s = ladder();
             s[1].error = [](int) { return 1e-6; };
             return s;
         },
         "", 0, "PASS"},
        {"a long mode's run mean over half its bound",
         [] {
             auto s = ladder();
             s[1 + 10].error = share(10, 0.6);
             return s;
         },
         "", 1, "FAIL: mode 10: worst run-mean error"},
        {"the same run passes a looser fraction",
         [] {
             auto s = ladder();
             s[1 + 10].error = share(10, 0.6);
             return s;
         },
         "--fraction 0.7", 0, "PASS"},
        {"one bad second inside a long run counts through the run's mean",
         [] {
             auto s = ladder(11, 0.1);
             // The spike is diluted by its run: with 2048 seconds in mode 11, the mean is about
             // 0.1 + 19.9 / 2048 = 0.11 of the bound, although one second is at 20 times it.
             const double spike = 20 * trueErrorBound(11);
             s[1 + 11].error = [spike](int i) { return i == 1000 ? spike : 0.1 * trueErrorBound(11); };
             return s;
         },
         "", 0, "PASS"},
        {"errors that cancel over the run",
         [] {
             auto s = ladder();
             const double y = 0.9 * trueErrorBound(9);
             // Any even number of consecutive seconds averages to zero, so the run mean passes
             // although every single second is at 0.9 of the bound.
             s[1 + 9].error = [y](int i) { return i % 2 ? y : -y; };
             return s;
         },
         "", 0, "PASS"},
        {"a slow error of negative sign",
         [] {
             auto s = ladder();
             // The mean is -0.55 of the bound; it must fail by its magnitude, as a signed
             // comparison would let it through.
             s[1 + 11].error = share(11, -0.55);
             return s;
         },
         "", 1, "FAIL: mode 11:"},
        {"the ladder stops short", [] { return ladder(9); }, "", 1, "FAIL: mode 10 was never reached (highest mode reached: 9)"},
        {"a lower top mode is asked for", [] { return ladder(9); }, "--top-mode 9", 0, "PASS"},
        {"a rung skipped",
         [] {
             auto s = ladder();
             s.erase(s.begin() + 1 + 5);
             return s;
         },
         "", 1, "FAIL: mode 5 was never reached"},
        {"a fall-back in the long modes",
         [] {
             auto s = ladder();
             // 1025 s is one full run of mode 10 plus a second, so the drop from 11 to 10 is the
             // only thing to object to; the same run passes once one fall-back is allowed.
             s.push_back({10, 1025, share(10, 0.2)});
             s.push_back({11, 100, share(11, 0.2)});
             return s;
         },
         "", 1, "FAIL: 1 fall-back(s) after mode 7 was reached (allowed: 0)"},
        {"a fall-back allowed",
         [] {
             auto s = ladder();
             s.push_back({10, 1025, share(10, 0.2)});
             s.push_back({11, 100, share(11, 0.2)});
             return s;
         },
         "--max-fallbacks 1", 0, "PASS"},
        {"a fall-back during pull-in is allowed",
         [] {
             auto s = ladder();
             // Inserted between modes 3 and 4, so the drop from 3 to 2 happens before mode 7 is
             // reached and does not count.
             s.insert(s.begin() + 1 + 4, Stretch{2, 5, share(2, 2.0)});
             return s;
         },
         "", 0, "PASS"},
        {"modes out of order",
         [] {
             auto s = ladder();
             // Mode 1 takes seconds 31 to 33, right after the 30 without PPS, which pushes mode 0
             // to 34; these are the times in the expected message.
             s.insert(s.begin() + 1, Stretch{1, 3, share(1, 2.0)});
             return s;
         },
         "", 1, "FAIL: mode 1 was first reached at 31 s, not after mode 0 (34 s)"},
        {"the run ends early in the top mode: no complete run to judge",
         [] {
             auto s = ladder();
             s.back().seconds = 100;
             // At 0.9 of the bound a complete run would fail, so the pass shows that the 100 s at
             // the end are left unjudged.
             s.back().error = share(11, 0.9);
             return s;
         },
         "", 0, "no full run"},
        {"a long mode left before one complete run",
         [] {
             auto s = ladder();
             // Unlike the top mode cut off by the end of the run, mode 8 is followed by mode 9
             // here, so its missing full run is a failure.
             s[1 + 8].seconds = 100;
             return s;
         },
         "", 1, "FAIL: mode 8 was left without one complete 256 s run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(write(c.run()), c.args), c.status) << out_;
        EXPECT_NE(out_.find(c.says), std::string::npos) << out_;
    }
}

TEST_F(AcceptanceCheck, ReportsTheLadderAndTheMarginsOfTheRun) {
    // The checks below read the report left in out_, so the test stops here if the run itself does
    // not pass.
    ASSERT_EQ(check(write(ladder(11, 0.25))), 0) << out_;
    // Mode m starts after 30 s without PPS and one run plus a second of each
    // lower mode: mode 7 at 31 + (2+3+5+9+17+33+65) = 165 s.
    EXPECT_NE(out_.find("     7       128   165\n"), std::string::npos) << out_;
    // The worst run mean as a share of the bound, and the bound itself.
    EXPECT_NE(out_.find("2.930e-11  0.250"), std::string::npos) << out_;
    EXPECT_NE(out_.find("mode at the end: 11; fall-backs after mode 7 was reached: 0"), std::string::npos) << out_;
}

// Input that cannot be used exits with 2, distinct from the 1 of a failed verdict. Apart from the
// missing column and the short row, the rows are complete, with one defect each: mode 12 lies just
// past the top mode 11, and "1e-9x" begins with a valid number, so parsing only the prefix would
// miss it.
TEST_F(AcceptanceCheck, UnreadableTruthIsBadInput) {
    struct Case {
        const char* name;
        std::string text;
        std::string says;
    } cases[] = {
        {"no mode column", "t_s,freq_error\n1,1e-9\n", "no column \"mode\""},
        {"time going back", std::string(app::report::TruthCsv::header()) + "\n2,x,1e-9,,,,0,,1,,,\n1,x,1e-9,,,,0,,1,,,\n",
         "does not follow"},
        {"mode out of range", std::string(app::report::TruthCsv::header()) + "\n1,x,1e-9,,,,12,,1,,,\n", "bad mode"},
        {"garbage number", std::string(app::report::TruthCsv::header()) + "\n1,x,1e-9x,,,,1,,1,,,\n", "bad freq_error"},
        {"short row", std::string(app::report::TruthCsv::header()) + "\n1,x,1e-9\n", "fields"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the checker starts.
        std::ofstream(dir_ / "bad.csv") << c.text;
        EXPECT_EQ(check(dir_ / "bad.csv"), 2) << out_;
        EXPECT_NE(out_.find(c.says), std::string::npos) << out_;
    }
    // No case writes this file: a path that cannot be opened counts as bad input too.
    EXPECT_EQ(check(dir_ / "missing.csv"), 2);
}

}  // namespace
