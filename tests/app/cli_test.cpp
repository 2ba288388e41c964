// gpsdo-sim as a user runs it: exit codes, messages, the files it leaves.
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "read_file.h"

namespace fs = std::filesystem;

namespace {

using testsupport::slurp;

// Fixture for running the simulator as a separate process. A test calls run() with a command line,
// then checks the returned status, the kept stderr text and the files under dir_. Every call
// overwrites stdout.txt and stderr.txt, so a test that needs the output of one run must read it
// before starting the next.
class Cli : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep test processes that run side by side out
        // of each other's directories. Process ids are reused, so a directory of the same name may
        // still exist and is emptied first.
        dir_ = fs::path(testing::TempDir()) / ("gpsdo-cli-" + std::to_string(::getpid()) + "-" +
                                               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    // gtest calls this after a failed assertion too, so the files of a failing test are gone
    // afterwards. That is why the checks print stderr_ or the file text in their failure messages.
    void TearDown() override { fs::remove_all(dir_); }

    // Runs gpsdo-sim with `args` (shell words); returns its exit status and
    // keeps what it wrote to stderr.
    int run(const std::string& args) {
        const fs::path err = dir_ / "stderr.txt";
        // The string goes through the shell, so an argument with spaces, quotes or brackets must
        // arrive already quoted in `args`. With stdin on /dev/null the program cannot sit waiting
        // for a terminal.
        const std::string cmd = std::string(GPSDO_SIM_BINARY) + " " + args + " >" + (dir_ / "stdout.txt").string() +
                                " 2>" + err.string() + " </dev/null";
        const int status = std::system(cmd.c_str());
        stderr_ = slurp(err);
        // std::system returns a wait status, not the exit code, so the code has to be unpacked. A
        // shell that did not exit normally gives -1, a value no test here expects.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path dir_;
    // Text of the latest run only; stdout is not kept in a member and is read from stdout.txt
    // where needed.
    std::string stderr_;
};

TEST_F(Cli, InputErrorsExitWithTwoAndSayWhy) {
    std::ofstream(dir_ / "bad.toml") << "[oscillator\noffset = 1\n";
    std::ofstream(dir_ / "typo.toml") << "[oscillator]\nofset = 1e-7\n";
    std::ofstream(dir_ / "plain") << "x";
    const std::string out = " --out " + (dir_ / "out").string();
    // `message` is a fragment to be found somewhere in stderr, not the full text. In the last case
    // the dump would begin at 2 min = 120 s, past the 60 s end of the run.
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {"--duration 5x" + out, "bad --duration"},
        {"--duration 0s" + out, "bad --duration"},
        {"--speed warp" + out, "bad --speed"},
        {"--set nokey" + out, "bad --set"},
        {(dir_ / "missing.toml").string() + out, "cannot read scenario"},
        {(dir_ / "bad.toml").string() + out, "bad.toml:1:"},
        {(dir_ / "typo.toml").string() + out, "unknown key 'oscillator.ofset'"},
        {"--set oscillator.offset=abc" + out, "oscillator.offset: expected a number"},
        {"--set no.such.key=1" + out, "unknown key 'no.such.key'"},
        {"--nmea-replay " + (dir_ / "none.nmea").string() + out, "cannot read NMEA replay file"},
        {"--image " + (dir_ / "none.so").string() + out, "cannot load chip image"},
        {"--duration 60s --out " + (dir_ / "plain").string(), "not a directory"},
        {"--duration 60s --out " + (dir_ / "plain" / "sub").string(), "output directory"},
        {"--no-such-flag", "no-such-flag"},
        {"--lcd-png " + (dir_ / "nodir" / "lcd.png").string() + out, "--lcd-png"},
        {"--vcd " + (dir_ / "p.vcd").string() + " --vcd-from 2x" + out, "bad --vcd-from \"2x\""},
        {"--duration 60s --vcd " + (dir_ / "p.vcd").string() + " --vcd-from 2m" + out, "is not before the end"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.args), 2) << c.args << "\n" << stderr_;
        EXPECT_NE(stderr_.find(c.message), std::string::npos) << c.args << "\n" << stderr_;
        // The cases given `out` share one directory, so a summary written by one of them would
        // also fail those after it. An input error must be caught before any results are written
        // there.
        EXPECT_FALSE(fs::exists(dir_ / "out" / "summary.md")) << c.args;
    }
}

// Every mistake of the command line gets one line that says what is wrong
// and, for a near miss, what was meant.
TEST_F(Cli, OptionErrorsOnOneLine) {
    const std::string out = " --out " + (dir_ / "out").string();
    // `line` is the complete message without the program's prefix and the newline. Of the two
    // refused seeds, 18446744073709551615 is 2^64 - 1: it would fit an unsigned 64-bit integer,
    // but the limit is 2^63 - 1.
    struct Case {
        std::string args, line;
    } cases[] = {
        {"--durtion 5s", "unknown option --durtion (did you mean --duration?); gpsdo-sim --help lists the options"},
        {"--vcd-form=5s", "unknown option --vcd-form (did you mean --vcd-from?); gpsdo-sim --help lists the options"},
        {"--frobnicate", "unknown option --frobnicate; gpsdo-sim --help lists the options"},
        {"a.toml b.toml", "unexpected argument \"b.toml\": one scenario file at most (the first was \"a.toml\")"},
        {"--seed -1", "bad --seed \"-1\": expected an integer from 0 to 9223372036854775807"},
        {"--seed 18446744073709551615", "bad --seed \"18446744073709551615\": expected an integer from 0 to "
                                        "9223372036854775807"},
        {"--duration 101d", "bad --duration \"101d\": longer than the limit of 100 days"},
        {"--duration 1,5h", "bad --duration \"1,5h\": use a number with s, m, h or d (e.g. 90s, 1.5h, 3d)"},
        {"--set scenario=1" + out, "--set scenario=1: unknown key 'scenario' ('scenario' is a section: give one of its "
                                   "keys, such as 'scenario.name')"},
        {"--set reciever.ttff=1" + out, "--set reciever.ttff=1: unknown key 'reciever.ttff' (did you mean "
                                        "'receiver.ttff'?)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.args), 2) << c.args;
        // Equality rather than a search: a second line, a usage text or a changed word fails the
        // case.
        EXPECT_EQ(stderr_, "gpsdo-sim: " + c.line + "\n") << c.args;
    }
    // A scenario with two problems: a line for each, each marked.
    std::ofstream(dir_ / "two.toml") << "[oscillator]\nofset = 1\n[receiver]\nttff = -1\n";
    // The misspelt key and the negative ttff sit in different sections, so reading must go on past
    // the first problem to report both.
    EXPECT_EQ(run((dir_ / "two.toml").string() + out), 2);
    std::istringstream lines(stderr_);
    int count = 0;
    // rfind with position 0 can match only at the start, so this is a "begins with" test. The loop
    // counts marked and unmarked lines alike; with the count of 2 below, exactly two lines came
    // out and both carry the prefix.
    for (std::string line; std::getline(lines, line); ++count) EXPECT_EQ(line.rfind("gpsdo-sim: ", 0), 0u) << line;
    EXPECT_EQ(count, 2) << stderr_;
}

TEST_F(Cli, HelpAndVersion) {
    EXPECT_EQ(run("--help"), 0);
    // Read now, because the --version run below overwrites stdout.txt.
    const std::string help = slurp(dir_ / "stdout.txt");
    for (const char* opt : {"--duration", "--seed", "--set", "--out", "--quiet", "--speed", "--lcd-png", "--vcd",
                            "--vcd-duration", "--vcd-from", "--vcd-force", "--nmea-replay", "--image", "--version"}) {
        EXPECT_NE(help.find(opt), std::string::npos) << opt;
    }
    EXPECT_EQ(run("--version"), 0);
    const std::string version = slurp(dir_ / "stdout.txt");
    EXPECT_EQ(version.rfind("gpsdo-sim ", 0), 0u);
    EXPECT_NE(version.find(" (revision "), std::string::npos) << version;
}

// A short run writes every file under its final name, nothing half-done,
// and clears what an earlier run left in the directory.
TEST_F(Cli, ShortRunOutputs) {
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    std::ofstream(out / "plots.log") << "stale";  // only a failed plot writes it
    std::ofstream(out / "summary.md") << "stale";
    ASSERT_EQ(run("--duration 60s --quiet --out " + out.string()), 0) << stderr_;
    // With --quiet a successful run must be silent on both streams.
    EXPECT_EQ(stderr_, "");
    EXPECT_EQ(slurp(dir_ / "stdout.txt"), "");
    for (const char* f : {"console.log", "trace.log", "truth.csv", "summary.md", "lcd.txt", "lcd.log", "health.csv"}) {
        EXPECT_TRUE(fs::exists(out / f)) << f;
    }
    for (const auto& e : fs::directory_iterator(out)) {
        EXPECT_NE(e.path().extension(), ".part") << e.path();
    }
    EXPECT_FALSE(fs::exists(out / "plots.log"));  // an earlier run's leftovers are gone
    // The default board has its LCD module; at one minute it shows the
    // scenario's date (2024-01-15, shown in local time by the firmware).
    const std::string lcdLog = slurp(out / "lcd.log");
    // The first entry is stamped 12:01:00 at t = 60 s, so simulated time starts at 12:00:00Z.
    EXPECT_EQ(lcdLog.rfind("== 2024-01-15T12:01:00Z  t = 60 s\n", 0), 0u) << lcdLog;
    EXPECT_NE(lcdLog.find("|2024/01/15"), std::string::npos) << lcdLog;

    std::istringstream truth(slurp(out / "truth.csv"));
    std::string line;
    std::getline(truth, line);
    // The whole header is compared, so adding, renaming or reordering a column fails here. Reading
    // it also leaves only data rows for the count below.
    EXPECT_EQ(line,
              "t_s,utc,freq_error,time_error_ns,pps_error_ns,control,mode,temperature_c,pps,satellites,free_freq_error,"
              "free_phase_ns");
    int rows = 0;
    while (std::getline(truth, line)) ++rows;
    EXPECT_EQ(rows, 59);  // seconds 1 ... 59: second k needs the run to reach k + 0.5 s

    const std::string summary = slurp(out / "summary.md");
    // These texts also prove that the stale summary.md was replaced. The command line names no
    // scenario and no seed, so "default" and seed 1 are what the program falls back to.
    EXPECT_NE(summary.find("| scenario | default"), std::string::npos);
    EXPECT_NE(summary.find("## Allan deviation"), std::string::npos);
    EXPECT_NE(summary.find("| 10000 |"), std::string::npos);
    EXPECT_NE(summary.find("| seed | 1 |"), std::string::npos);

    // One health row for the minute; the heap is back to its settled value
    // at every look, and every task has had the core.
    std::istringstream health(slurp(out / "health.csv"));
    std::getline(health, line);
    EXPECT_EQ(line, "minute,time_s,heap_free,heap_boot,heap_lowest,heap_mismatches,tasks_idle,resets");
    std::getline(health, line);
    // Only minute 1 and time 60 are fixed; the heap figures after them are left open.
    EXPECT_EQ(line.rfind("1,60,", 0), 0u) << line;
    EXPECT_FALSE(std::getline(health, line));
    // The total is part of the text, so a change in how many of the 60 seconds are judged fails
    // here as well, not just a heap mismatch.
    EXPECT_NE(summary.find("| seconds with the heap not back to that | 0 of 54 |"), std::string::npos) << summary;
    EXPECT_NE(summary.find("| task-minutes without the core | 0 in 1 minutes |"), std::string::npos) << summary;
}

TEST_F(Cli, PinDumpAndPictureOnRequest) {
    const fs::path vcd = dir_ / "pins.vcd", png = dir_ / "lcd.png";
    ASSERT_EQ(run("--duration 5s --quiet --vcd " + vcd.string() + " --lcd-png " + png.string() + " --out " +
                  (dir_ / "out").string()),
              0)
        << stderr_;
    // The eight bytes every PNG file starts with. None of them is zero, so comparing with a plain
    // string literal covers them all.
    EXPECT_EQ(slurp(png).substr(0, 8), "\x89PNG\r\n\x1a\n");
    const std::string text = slurp(vcd);
    EXPECT_EQ(text.rfind("$version gpsdo-sim $end", 0), 0u);
    EXPECT_NE(text.find("PC13_led_n"), std::string::npos);
    // This keyword closes the header of a VCD file, so finding it shows that the declarations were
    // written to their end.
    EXPECT_NE(text.find("$enddefinitions $end"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "pins.vcd.part"));
}

// A watchdog reset in the middle: the heap's settled value is learnt again
// after the new boot, and the reset is counted.
TEST_F(Cli, HealthStartsOverAfterAReset) {
    const fs::path out = dir_ / "out";
    // The single quotes are for the shell: they keep the brackets, spaces and inner double quotes
    // together as one --set argument. The core is held from 20 s to 22 s, which leaves most of the
    // minute for the new boot.
    ASSERT_EQ(run("--duration 60s --quiet --set 'timeline=[{type=\"core_hold\", at=20, duration=2}]' --out " +
                  out.string()),
              0)
        << stderr_;
    std::istringstream health(slurp(out / "health.csv"));
    std::string line;
    std::getline(health, line);
    std::getline(health, line);
    // resets is the last column, so its value is whatever follows the last comma.
    EXPECT_EQ(line.substr(line.rfind(',') + 1), "1") << line;  // resets
    const std::string summary = slurp(out / "summary.md");
    // The space after the 1 keeps counts such as 10 or 12 from matching.
    EXPECT_NE(summary.find("| chip resets | 1 "), std::string::npos) << summary;
    EXPECT_NE(summary.find("| seconds with the heap not back to that | 0 of "), std::string::npos) << summary;
}

TEST_F(Cli, SeededRunIsRepeatable) {
    // Same seed, separate output directories: the second run would otherwise replace the files it
    // is to be compared with.
    ASSERT_EQ(run("--duration 60s --quiet --seed 5 --out " + (dir_ / "a").string()), 0) << stderr_;
    ASSERT_EQ(run("--duration 60s --quiet --seed 5 --out " + (dir_ / "b").string()), 0) << stderr_;
    for (const char* f : {"console.log", "trace.log", "truth.csv", "lcd.log", "health.csv", "stability.csv"}) {
        const std::string a = slurp(dir_ / "a" / f), b = slurp(dir_ / "b" / f);
        EXPECT_EQ(a, b) << f;
    }
    // Two empty texts would also compare equal, so the trace must be shown to hold something.
    EXPECT_FALSE(slurp(dir_ / "a" / "trace.log").empty());
    ASSERT_EQ(run("--duration 60s --quiet --seed 6 --out " + (dir_ / "c").string()), 0) << stderr_;
    EXPECT_NE(slurp(dir_ / "a" / "truth.csv"), slurp(dir_ / "c" / "truth.csv"));  // the seed reaches the world
}

}  // namespace
