/*
 * Checks how command-line text becomes run settings: durations, seeds, speeds, and whole argument
 * lists with the exit code they lead to. Single values go straight to their parsers from tables of
 * accepted and refused text. Whole argument lists go through a helper that builds an argv,
 * swallows what is printed and folds the optional exit code into an int. Every list is parsed into
 * a fresh app::Options, so a value set by one cannot leak into the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace {

struct DurationCase {
    const char* text;
    long long ps;         // -1: rejected
    const char* why = "";  // part of the reason given when rejected
};

// Products with this stay in 64 bits only because durations are short: 100 days is 8.64e18 ps,
// against a limit of about 9.22e18.
constexpr long long kS = sim::kPsPerSecond;

TEST(Duration, Table) {
    // The 99.999999999999d row is 86400 ps short of 100 days. A double near 8.64e18 moves in steps
    // of 1024 ps and cannot hold that value, so the parser has to stay exact.
    const DurationCase cases[] = {
        {"90s", 90 * kS},
        {"45m", 2700 * kS},
        {"6h", 21600 * kS},
        {"3d", 259200 * kS},
        {"1", 1 * kS},
        {"100d", 8640000 * kS},
        {"1.5h", 5400 * kS},
        {"5.5h", 19800 * kS},
        {"0.25m", 15 * kS},
        {".5s", kS / 2},
        {"0.001s", kS / 1000},
        {"1.000000000001s", kS + 1},  // to the picosecond
        {"99.999999999999d", 8639999999999913600LL},
        {"0s", -1, "above 0"},
        {"0.0005s", -1, "1 ms"},
        {"101d", -1, "100 days"},
        {"100.5d", -1, "100 days"},
        {"2401h", -1, "100 days"},
        {"999999999d", -1, "100 days"},
        {"1.0000000000001s", -1, "picosecond"},
        {"", -1, "s, m, h or d"},
        {"s", -1, "s, m, h or d"},
        {"-5s", -1, "s, m, h or d"},
        {"1.s", -1, "s, m, h or d"},
        {"1..5h", -1, "s, m, h or d"},
        {"6hours", -1, "s, m, h or d"},
        {"6H", -1, "s, m, h or d"},
        {" 6h", -1, "s, m, h or d"},
        {"6h ", -1, "s, m, h or d"},
        {"1e3s", -1, "s, m, h or d"},
        {"9999999999s", -1, "digits"},
        {"2w", -1, "s, m, h or d"},
    };
    for (const auto& c : cases) {
        std::string why;
        const auto d = app::parseDuration(c.text, &why);
        if (c.ps < 0) {
            EXPECT_FALSE(d.has_value()) << '"' << c.text << '"';
            // A refused row needs a non-empty `why`, since an empty one is found in any text.
            EXPECT_NE(why.find(c.why), std::string::npos) << '"' << c.text << "\": " << why;
        } else {
            // ASSERT rather than EXPECT, because the next line dereferences the result.
            ASSERT_TRUE(d.has_value()) << '"' << c.text << "\": " << why;
            EXPECT_EQ(*d, c.ps) << c.text;
        }
    }
}

// The seed takes what scenario.seed takes: 0 to 2^63 - 1, digits only.
TEST(Seed, Range) {
    EXPECT_EQ(app::parseSeed("0"), 0u);
    EXPECT_EQ(app::parseSeed("42"), 42u);
    EXPECT_EQ(app::parseSeed("9223372036854775807"), 9223372036854775807u);
    // The second value is 2^63 and the third 2^64 - 1: both fit an unsigned 64-bit integer and
    // must still be refused. The row of nines does not fit at all.
    for (const char* bad : {"-1", "9223372036854775808", "18446744073709551615", "99999999999999999999", "", "1e3",
                            "+1", " 1", "0x10", "1.0"}) {
        EXPECT_FALSE(app::parseSeed(bad).has_value()) << '"' << bad << '"';
    }
}

// "max" is represented by 0.0, so "0x" has to be refused or it would give the same value.
TEST(Speed, Table) {
    EXPECT_EQ(app::parseSpeed("max"), 0.0);
    EXPECT_EQ(app::parseSpeed("realtime"), 1.0);
    EXPECT_EQ(app::parseSpeed("1x"), 1.0);
    EXPECT_EQ(app::parseSpeed("250x"), 250.0);
    for (const char* bad : {"", "x", "0x", "-1x", "1.5x", "10", "fast", "MAX", "99999999x"}) {
        EXPECT_FALSE(app::parseSpeed(bad).has_value()) << '"' << bad << '"';
    }
}

// parseOptions on an argument list: the exit code it asks for (-1: go on).
int parse(std::vector<std::string> args, app::Options& opt) {
    args.insert(args.begin(), "gpsdo-sim");
    std::vector<char*> argv;
    // These point into the strings of `args`, which must not be changed or resized from here on.
    for (auto& a : args) argv.push_back(a.data());
    // As in main(), argv ends in a null pointer that argc does not count.
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto code = app::parseOptions(static_cast<int>(args.size()), argv.data(), opt);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    // Exit code 0 is a real answer (--help gives it), so "go on" needs a value outside the exit
    // codes.
    return code ? *code : -1;
}

TEST(Options, ExitCodes) {
    struct Case {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"--help"}, 0},
        {{"--version"}, 0},
        {{"--duration", "5x"}, 2},
        {{"--duration", "0s"}, 2},
        {{"--speed", "warp"}, 2},
        {{"--set", "novalue"}, 2},
        {{"--set", "=1"}, 2},
        {{"--no-such-option"}, 2},
        {{"--seed", "abc"}, 2},
        {{"a.toml", "b.toml"}, 2},
        {{"--duration", "45m", "--speed", "realtime"}, -1},
        {{"--vcd", "a.vcd", "--vcd-duration", "90x"}, 2},
        {{"--vcd", "a.vcd", "--vcd-duration", "0s"}, 2},
        {{"--vcd-duration", "90s"}, 2},  // a window of no dump
        {{"--vcd", "a.vcd", "--vcd-duration", "90s"}, -1},
        {{"--vcd-force"}, 2},
        {{"--vcd", "a.vcd", "--vcd-force"}, -1},
        {{"--vcd", "a.vcd", "--vcd-from", "0"}, -1},
        {{"--seed", "-1"}, 2},
        {{"--seed", "9223372036854775808"}, 2},
        {{"--seed", "9223372036854775807"}, -1},
        {{"--duration", "1.5h"}, -1},
    };
    for (auto& c : cases) {
        app::Options opt;
        EXPECT_EQ(parse(c.args, opt), c.code) << testing::PrintToString(c.args);
    }
}

TEST(Options, DefaultsAndValues) {
    app::Options opt;
    ASSERT_EQ(parse({}, opt), -1);
    EXPECT_EQ(opt.duration, 6 * 3600 * sim::kPsPerSecond);
    EXPECT_EQ(opt.seed, 1u);
    EXPECT_EQ(opt.outDir, "gpsdo-out");
    EXPECT_TRUE(opt.scenario.empty());
    EXPECT_FALSE(opt.quiet);

    app::Options o2;
    // The scenario path stands between options, and the two --set values must keep their order.
    ASSERT_EQ(parse({"--set", "a.b=1", "my.toml", "--set", "c=2", "--seed", "42", "--quiet", "--out", "x"}, o2), -1);
    EXPECT_EQ(o2.scenario, "my.toml");
    EXPECT_EQ(o2.overrides, (std::vector<std::string>{"a.b=1", "c=2"}));
    EXPECT_EQ(o2.seed, 42u);
    EXPECT_TRUE(o2.quiet);
    EXPECT_EQ(o2.outDir, "x");
    EXPECT_FALSE(o2.vcdDuration);

    app::Options o3;
    ASSERT_EQ(parse({"--vcd", "a.vcd", "--vcd-duration", "2m"}, o3), -1);
    EXPECT_EQ(o3.vcd, "a.vcd");
    EXPECT_EQ(o3.vcdDuration, 120 * sim::kPsPerSecond);
    EXPECT_FALSE(o3.partsAtEdge);

    app::Options o4;
    ASSERT_EQ(parse({"--parts-at-edge"}, o4), -1);
    EXPECT_TRUE(o4.partsAtEdge);
}

}  // namespace
