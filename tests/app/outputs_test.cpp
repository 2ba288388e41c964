// gpsdo-sim's output directory as a user meets it: one run at a time, the
// previous run's files kept until the new ones are complete, a failed write
// or a stop leaving a directory that is one run's, the exit status telling
// which.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "read_file.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

using testsupport::slurp;

// Every file of a directory with its size and a hash of its bytes (short
// enough to print when two differ).
std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string bytes = slurp(e.path());
        out[e.path().filename().string()] =
            std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
    }
    return out;
}

class Outputs : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(testing::TempDir()) / ("gpsdo-outputs-" + std::to_string(::getpid()) + "-" +
                                               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        out_ = dir_ / "out";
    }
    void TearDown() override {
        if (mounted_) umount(out_.c_str());
        fs::remove_all(dir_);
    }

    // Runs gpsdo-sim through the shell (`prefix` runs first, e.g. a ulimit);
    // returns its exit status and keeps its stderr.
    int run(const std::string& args, const std::string& prefix = "") {
        const fs::path err = dir_ / "stderr.txt";
        const std::string cmd = prefix + "exec " + std::string(GPSDO_SIM_BINARY) + " " + args + " >" +
                                (dir_ / "stdout.txt").string() + " 2>" + err.string() + " </dev/null";
        const int status = std::system(cmd.c_str());
        stderr_ = slurp(err);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Starts a slow run into out_ in the background; waits until it holds
    // the directory.
    pid_t start(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {GPSDO_SIM_BINARY, "--duration", "1h", "--speed", "20x", "--quiet", "--out",
                                         out_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, (dir_ / "background.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        const std::string mine = std::to_string(pid) + "\n";
        for (int i = 0; i < 3000 && slurp(out_ / ".gpsdo-sim.lock") != mine; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(slurp(out_ / ".gpsdo-sim.lock"), mine);
        return pid;
    }

    static int waitFor(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // A finished short run in out_, to be kept by the runs that fail.
    std::map<std::string, std::string> previous() {
        EXPECT_EQ(run("--duration 20s --quiet --out " + out_.string()), 0) << stderr_;
        return contents(out_);
    }

    // Nothing of an unfinished run is left: no staging, no lock, no part files.
    void expectNoLeftovers() {
        EXPECT_FALSE(fs::exists(out_ / ".gpsdo-sim-new"));
        EXPECT_FALSE(fs::exists(out_ / ".gpsdo-sim.lock"));
        for (const auto& e : fs::directory_iterator(dir_)) EXPECT_NE(e.path().extension(), ".part") << e.path();
    }

    fs::path dir_, out_;
    std::string stderr_;
    bool mounted_ = false;
};

// A second run into a directory in use exits 2 naming the holder and leaves
// the first run's work alone; the first, stopped by SIGTERM, exits 143 with
// a complete, interrupted set of outputs.
TEST_F(Outputs, TwoRunsOnOneDirectory) {
    const pid_t first = start();
    EXPECT_EQ(run("--duration 20s --quiet --out " + out_.string()), 2);
    EXPECT_EQ(stderr_, "gpsdo-sim: output directory " + out_.string() + " is in use by another run (pid " +
                           std::to_string(first) + "); wait for it to end or give another --out\n");
    kill(first, SIGTERM);
    EXPECT_EQ(waitFor(first), 143) << slurp(dir_ / "background.txt");
    const std::string summary = slurp(out_ / "summary.md");
    EXPECT_NE(summary.find("**interrupted**"), std::string::npos) << summary;
    for (const char* f : {"truth.csv", "console.log", "trace.log", "scenario.toml", "provenance.toml"}) {
        EXPECT_TRUE(fs::exists(out_ / f)) << f;
    }
    expectNoLeftovers();
}

// Ctrl-C: 130 and the outputs so far.  Two in a row (the second while the
// outputs are being finished): 130 and the previous run's outputs as they
// were, nothing half-replaced.
TEST_F(Outputs, InterruptOnceAndTwice) {
    const pid_t once = start();
    kill(once, SIGINT);
    EXPECT_EQ(waitFor(once), 130);
    EXPECT_NE(slurp(out_ / "summary.md").find("**interrupted**"), std::string::npos);
    expectNoLeftovers();

    const auto before = previous();
    const pid_t twice = start();
    // Again and again until it ends: two sent before it took the first
    // would be merged into one by the system.
    int status = 0;
    kill(twice, SIGINT);
    while (waitpid(twice, &status, WNOHANG) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        kill(twice, SIGINT);
    }
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_NE(slurp(dir_ / "background.txt").find("stopped again while finishing"), std::string::npos)
        << slurp(dir_ / "background.txt");
    EXPECT_EQ(contents(out_), before);
    expectNoLeftovers();
}

// A lock left by a run that died is taken over.
TEST_F(Outputs, StaleLockTakenOver) {
    fs::create_directories(out_);
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitFor(dead);
    std::ofstream(out_ / ".gpsdo-sim.lock") << dead << "\n";
    ASSERT_EQ(run("--duration 5s --out " + out_.string()), 0) << stderr_;
    EXPECT_NE(stderr_.find("took over the lock of " + out_.string() + " left by pid " + std::to_string(dead)),
              std::string::npos)
        << stderr_;
    EXPECT_TRUE(fs::exists(out_ / "summary.md"));
    expectNoLeftovers();
}

// A lock held by a live process that is not a run (here the test itself)
// counts as held all the same.
TEST_F(Outputs, LockHeldByAnotherProcess) {
    const auto before = previous();
    const int fd = open((out_ / ".gpsdo-sim.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const std::string pid = std::to_string(getpid()) + "\n";
    ASSERT_EQ(write(fd, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));
    EXPECT_EQ(run("--duration 5s --quiet --out " + out_.string()), 2);
    EXPECT_NE(stderr_.find("(pid " + std::to_string(getpid()) + ")"), std::string::npos) << stderr_;
    close(fd);
    fs::remove(out_ / ".gpsdo-sim.lock");
    EXPECT_EQ(contents(out_), before);
}

// A write that fails stops the run at once with exit 1, names the file and
// the system's reason, and leaves the previous outputs and nothing else.
// The file size limit makes the system refuse a write as a full disk would.
TEST_F(Outputs, FailedWriteKeepsThePreviousRun) {
    const auto before = previous();
    // A 100-day run: that it ends at all shows it stopped at the failure.
    EXPECT_EQ(run("--duration 100d --quiet --out " + out_.string(), "trap '' XFSZ; ulimit -f 64; "), 1);
    EXPECT_EQ(stderr_.rfind("gpsdo-sim: cannot write " + out_.string() + "/", 0), 0u) << stderr_;
    EXPECT_NE(stderr_.find(": File too large (the run is stopped; "), std::string::npos) << stderr_;
    EXPECT_EQ(std::count(stderr_.begin(), stderr_.end(), '\n'), 1) << stderr_;
    EXPECT_EQ(contents(out_), before);
    expectNoLeftovers();
}

// The same on a small disk of its own, where the system can give one.
TEST_F(Outputs, FullDisk) {
    fs::create_directories(out_);
    if (getuid() != 0 || mount("tmpfs", out_.c_str(), "tmpfs", 0, "size=256k") != 0) {
        GTEST_SKIP() << "no small disk to mount here";
    }
    mounted_ = true;
    const auto before = previous();
    EXPECT_EQ(run("--duration 1d --quiet --out " + out_.string()), 1);
    EXPECT_NE(stderr_.find(": No space left on device (the run is stopped; "), std::string::npos) << stderr_;
    EXPECT_EQ(contents(out_), before);
    expectNoLeftovers();
}

// Bad files named on the command line are found before the directory is
// touched: the previous outputs stay byte for byte, and nothing is left.
TEST_F(Outputs, BadInputsLeaveThePreviousOutputs) {
    const auto before = previous();
    std::ofstream(dir_ / "not-an-image.so") << "text";
    fs::create_directories(dir_ / "a-directory");
    const std::string out = " --quiet --out " + out_.string();
    struct Case {
        std::string args, message;
    } cases[] = {
        {"--duration 20s --vcd " + (dir_ / "nodir" / "pins.vcd").string() + out, "--vcd: cannot write in "},
        {"--duration 20s --vcd " + (dir_ / "a-directory").string() + out, "it is a directory"},
        {"--duration 20s --vcd " + (dir_ / "pins.vcd").string() + " --vcd-from 20s" + out,
         "--vcd-from 20 s is not before the end of the run (20 s)"},
        {"--duration 1h --vcd " + (dir_ / "pins.vcd").string() + out, "--vcd: a dump of 1 h 00 min 00 s"},
        {"--duration 1h --vcd " + (dir_ / "pins.vcd").string() + " --vcd-from 10m" + out, "a dump of 50 min 00 s"},
        {"--duration 20s --image " + (dir_ / "not-an-image.so").string() + out, "cannot load chip image"},
        {"--duration 20s --lcd-png " + (dir_ / "nodir" / "lcd.png").string() + out, "--lcd-png: cannot write in"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.args), 2) << c.args << "\n" << stderr_;
        EXPECT_NE(stderr_.find(c.message), std::string::npos) << c.args << "\n" << stderr_;
        EXPECT_EQ(contents(out_), before) << c.args;
        EXPECT_FALSE(fs::exists(dir_ / "pins.vcd")) << c.args;
        expectNoLeftovers();
    }
    // An output's name taken by a directory: refused up front as well.
    fs::remove(out_ / "summary.md");
    fs::create_directories(out_ / "summary.md");
    EXPECT_EQ(run("--duration 5s --quiet --out " + out_.string()), 2);
    EXPECT_NE(stderr_.find("cannot write " + out_.string() + "/summary.md: it is a directory"), std::string::npos)
        << stderr_;
    EXPECT_EQ(contents(out_).at("truth.csv"), before.at("truth.csv"));
}

// A dump of a long run is written when its window is given (the refusal of
// the same run without one is a case above).
TEST_F(Outputs, LongRunDumpWithItsWindow) {
    const fs::path vcd = dir_ / "pins.vcd";
    ASSERT_EQ(run("--vcd " + vcd.string() + " --vcd-from 60s --vcd-duration 1s --duration 20m --quiet --out " +
                  out_.string()),
              0)
        << stderr_;
    EXPECT_NE(slurp(vcd).find("$enddefinitions $end"), std::string::npos);
    EXPECT_EQ(run("--vcd " + vcd.string() + " --duration 25m --quiet --out " + out_.string()), 2);  // 2.7 GB
    EXPECT_EQ(stderr_,
              "gpsdo-sim: --vcd: a dump of 25 min 00 s would take some 3 GB; give its window with --vcd-duration (and "
              "--vcd-from), or --vcd-force\n");
}

}  // namespace
