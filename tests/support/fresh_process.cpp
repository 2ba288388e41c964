/*
 * Runs the current test once more, alone, in a child started from the same executable, and turns a
 * bad outcome there into a failure here. An environment variable holding the test's full name
 * tells the two apart: the child finds its own name and goes on, while the parent spawns, drains
 * the output pipe, waits and returns false.
 */
#include "fresh_process.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

namespace {

constexpr const char* kMarker = "GPSDO_FRESH_TEST";

// current_test_info() is null while no test runs, so this may be called only from within a test.
// The result has the Suite.Name form that --gtest_filter takes.
std::string currentTestName() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace

bool inFreshProcess() {
    const std::string name = currentTestName();
    const char* marker = std::getenv(kMarker);
    // The name must match, not just be present: a marker meant for another test does not count.
    if (marker != nullptr && name == marker) return true;

    // The runner's own settings (repeat, shuffle, output files) stay with
    // this process: the new one runs the one test once and writes nothing
    // but its console output.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // An inherited marker is dropped too, so the one added below is the only one.
        if (std::strncmp(*e, "GTEST_", 6) != 0 && std::strncmp(*e, kMarker, std::strlen(kMarker)) != 0) {
            env.emplace_back(*e);
        }
    }
    env.push_back(std::string(kMarker) + "=" + name);
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + name, "--gtest_repeat=1",
                                     "--gtest_shuffle=0", "--gtest_color=no", "--gtest_brief=1"};
    std::vector<char*> argv, envp;
    // These pointers lead into args and env, which must stay unchanged until the spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Without this close the parent would hold a write end itself, and read() would never report
    // the end of the output.
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
        return false;
    }
    std::string output;
    char buf[4096];
    // The pipe is emptied before waitpid: a child blocked on a full pipe would never exit.
    for (;;) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n > 0) {
            output.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A test that the filter did not reach would pass silently: the new
    // process must have run it.
    const bool ran = output.find("[  PASSED  ] 1 test") != std::string::npos ||
                     output.find("[  FAILED  ] " + name) != std::string::npos;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !ran) {
        ADD_FAILURE() << name << " in its own process: " << describeStatus(status) << "\n" << output;
    }
    // Also false after a success, so the caller skips the body here.
    return false;
}

}  // namespace testsupport
