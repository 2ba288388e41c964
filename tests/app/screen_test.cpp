// The live view: every line within the terminal's width, a clean redraw
// after the width changes; plain lines for a dumb terminal or a file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "report/screen.h"

namespace fs = std::filesystem;
using namespace app::report;

extern char** environ;

namespace {

// Characters of a UTF-8 line.
size_t width(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

ScreenState sample() {
    ScreenState s;
    s.lcd = std::array<std::string, 4>{"2024/01/15  13:00:00", "[Mon]07Lv1 +1.2e-12", " #Lock OK           ",
                                       "              20.00\xE2\x84\x83"};
    s.backlight = true;
    s.ledLit = true;
    return s;
}

Progress progress() {
    Progress p;
    p.t = 1800;
    p.total = 3600;
    p.wall = 4;
    p.utcUnix = 1705323600;
    p.mode = 7;
    p.freqError = 1.25e-12;
    return p;
}

TEST(FitWidth, CountsCharactersNotBytes) {
    EXPECT_EQ(fitWidth("abcdef", 4), "abcd");
    EXPECT_EQ(fitWidth("abc", 4), "abc");
    EXPECT_EQ(fitWidth("20.00\xE2\x84\x83|", 6), "20.00\xE2\x84\x83");  // the degree sign whole
    EXPECT_EQ(fitWidth("20.00\xE2\x84\x83|", 5), "20.00");
    EXPECT_EQ(fitWidth("", 3), "");
}

// The picture at any width: no line reaches the last column (where some
// terminals wrap), and a wide terminal gets it whole.
TEST(LiveViewLines, FitEveryWidth) {
    for (int columns : {20, 30, 50, 79, 200}) {
        const LiveView view(stdout, columns);
        const auto lines = view.lines(sample(), progress());
        EXPECT_EQ(lines.size(), columns >= 79 ? 8u : 9u) << columns;  // the status on one line or two
        for (const auto& l : lines) EXPECT_LT(width(l), static_cast<size_t>(columns)) << columns << ": " << l;
    }
    const auto wide = LiveView(stdout, 200).lines(sample(), progress());
    EXPECT_EQ(wide[4], "|              20.00\xE2\x84\x83|");
    EXPECT_NE(wide[6].find("real time   mode 7   true freq error +1.250e-12"), std::string::npos) << wide[6];
    EXPECT_NE(wide[7].find(" 50.0 %"), std::string::npos) << wide[7];
    // Narrower, the status takes two lines rather than lose the frequency
    // error, and the bar shrinks before the percentage and the ETA are cut.
    const auto narrow = LiveView(stdout, 50).lines(sample(), progress());
    EXPECT_EQ(narrow[7], "mode 7   true freq error +1.250e-12");
    EXPECT_NE(narrow[8].find(" 50.0 %  ETA"), std::string::npos) << narrow[8];
}

// Redrawn in place over the last picture; after a change of width the
// screen is cleared first, because the terminal may have wrapped the old
// lines anew.
TEST(LiveViewDraw, InPlaceAndAfterResize) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    ASSERT_NE(f, nullptr);
    LiveView view(f, 80);
    view.draw(sample(), progress());
    std::fflush(f);
    const std::string first(buf, size);
    EXPECT_EQ(first.find("\x1b[H"), std::string::npos);
    EXPECT_EQ(first.find("A\r"), std::string::npos);  // nothing to go back over yet
    view.draw(sample(), progress());
    std::fflush(f);
    const std::string second = std::string(buf, size).substr(first.size());
    EXPECT_EQ(second.rfind("\x1b[8A\r", 0), 0u);  // the picture's 8 lines at 80 columns
    view.resize(40);
    view.draw(sample(), progress());
    std::fflush(f);
    const std::string third = std::string(buf, size).substr(first.size() + second.size());
    EXPECT_EQ(third.rfind("\x1b[H\x1b[2J", 0), 0u);
    std::istringstream lines(third.substr(7));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("\x1b[2K", 0) == 0) {
            EXPECT_LT(width(line.substr(4)), 40u) << line;
        }
    }
    std::fclose(f);
    std::free(buf);
}

TEST(PlainProgress, TenthsTenMinutesAndHalfMinutes) {
    struct Case {
        const char* what;
        double total, wallPerSecond;
        std::vector<double> printed;  // simulated seconds with a line
    } cases[] = {
        // A short quick run: each tenth.
        {"100 s", 100, 0.01, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
        // A long quick run: every 10 minutes, the tenths among them.
        {"2 h", 7200, 0.001, {600, 720, 1200, 1440, 1800, 2160, 2400, 2880, 3000, 3600, 4200, 4320, 4800, 5040,
                             5400, 5760, 6000, 6480, 6600, 7200}},
        // A slow run: a line after every 30 s of wall time as well.
        {"realtime", 100, 1.0, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
        {"slower", 100, 7.0, {5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75, 80, 85, 90, 95, 100}},
    };
    for (const auto& c : cases) {
        PlainProgress p;
        std::vector<double> printed;
        for (int k = 1; k <= static_cast<int>(c.total); ++k) {
            if (p.due(k, c.total, k * c.wallPerSecond)) printed.push_back(k);
        }
        EXPECT_EQ(printed, c.printed) << c.what;
    }
}

TEST(TerminalTakesEscapes, Table) {
    EXPECT_TRUE(terminalTakesEscapes("xterm-256color"));
    EXPECT_TRUE(terminalTakesEscapes("screen"));
    EXPECT_FALSE(terminalTakesEscapes("dumb"));
    EXPECT_FALSE(terminalTakesEscapes(""));
    EXPECT_FALSE(terminalTakesEscapes(nullptr));
}

// gpsdo-sim on a pseudo-terminal of a given size and TERM: what it wrote.
// After `resizeAfterMs` the terminal is made `newColumns` wide.
std::string onTerminal(const std::string& term, int columns, const std::vector<std::string>& args,
                       int resizeAfterMs = -1, int newColumns = 0) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    const std::string slaveName = ptsname(master);
    const int slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY);
    winsize ws{};
    ws.ws_row = 40;
    ws.ws_col = static_cast<unsigned short>(columns);
    ioctl(slave, TIOCSWINSZ, &ws);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "TERM=", 5) != 0) env.push_back(*e);
    }
    if (!term.empty()) env.push_back("TERM=" + term);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> all = {GPSDO_SIM_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, slave, 2);
    posix_spawn_file_actions_addclose(&fa, master);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);

    std::string out;
    const auto t0 = std::chrono::steady_clock::now();
    bool resized = resizeAfterMs < 0;
    bool exited = false;
    for (;;) {
        pollfd pfd{master, POLLIN, 0};
        if (poll(&pfd, 1, 20) > 0) {
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
                continue;
            }
        }
        if (exited) break;
        if (!resized && std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(resizeAfterMs)) {
            ws.ws_col = static_cast<unsigned short>(newColumns);
            ioctl(slave, TIOCSWINSZ, &ws);
            kill(pid, SIGWINCH);
            resized = true;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) exited = true;  // one more read for what is left
    }
    close(slave);
    close(master);
    return out;
}

TEST(LiveViewRun, FitsANarrowTerminalAndRedrawsOnResize) {
    const fs::path out = fs::path(testing::TempDir()) / ("gpsdo-screen-" + std::to_string(getpid()));
    const std::string text = onTerminal("xterm", 50, {"--duration", "30s", "--speed", "30x", "--out", out.string()},
                                        400, 36);
    fs::remove_all(out);
    ASSERT_NE(text.find("\x1b[2K"), std::string::npos) << text;
    const size_t clear = text.find("\x1b[H\x1b[2J");
    ASSERT_NE(clear, std::string::npos) << "no redraw after the resize";
    // Every line of the view, before and after, within its width.
    auto check = [](const std::string& part, size_t columns) {
        size_t start = 0, lines = 0;
        while ((start = part.find("\x1b[2K", start)) != std::string::npos) {
            start += 4;
            const size_t end = part.find_first_of("\r\n", start);
            EXPECT_LT(width(part.substr(start, end - start)), columns) << part.substr(start, end - start);
            ++lines;
        }
        EXPECT_GT(lines, 0u);
    };
    check(text.substr(0, clear), 50);
    check(text.substr(clear), 36);
}

TEST(LiveViewRun, PlainLinesForADumbTerminal) {
    const fs::path out = fs::path(testing::TempDir()) / ("gpsdo-screen-dumb-" + std::to_string(getpid()));
    const std::string text = onTerminal("dumb", 80, {"--duration", "20s", "--out", out.string()});
    fs::remove_all(out);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("gpsdo-sim: 2024-", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 11u) << text;  // each tenth, and the end
}

}  // namespace
