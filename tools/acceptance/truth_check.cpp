/*
 * Parses the truth table strictly, then measures it in a single pass and judges the measurements
 * afterwards. readTruth delivers rows in strictly increasing seconds with modes inside the table,
 * and check depends on both: it indexes arrays by mode and searches the rows by second. check
 * first gathers figures per mode, sliding a window of the mode's run length over each unbroken
 * stretch, and then turns them into a list of failures. printReport formats that result and
 * computes no verdict of its own.
 */
#include "truth_check.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <ostream>

namespace acceptance {

namespace {

// Gives one field more than there are commas, so an empty line is one empty field and a trailing
// comma adds an empty last one. Quotes have no special meaning here.
std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = line.find(',', start);
        if (comma == std::string::npos) {
            out.push_back(line.substr(start));
            return out;
        }
        out.push_back(line.substr(start, comma - start));
        start = comma + 1;
    }
}

// A finite number filling the whole field; empty -> nullopt, garbage -> false.
bool parseNumber(const std::string& field, std::optional<double>& value) {
    value.reset();
    if (field.empty()) return true;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(field.c_str(), &end);
    // Stopping short of the field's end means trailing characters, as in "12x". The finite test
    // refuses "nan" and "inf" as well as "1e999", which strtod turns into infinity.
    if (end != field.c_str() + field.size() || !std::isfinite(v)) return false;
    value = v;
    return true;
}

std::string fmt(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

}  // namespace

bool readTruth(std::istream& in, std::vector<TruthSample>& rows, std::string& error) {
    rows.clear();
    std::string line;
    if (!std::getline(in, line)) {
        error = "empty file: no header line";
        return false;
    }
    // With CRLF line ends getline leaves the CR on the last field, and a header name such as
    // "mode" would then not be found.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> header = splitFields(line);
    auto column = [&](const char* name) -> std::optional<size_t> {
        const auto it = std::find(header.begin(), header.end(), name);
        if (it == header.end()) return std::nullopt;
        return static_cast<size_t>(it - header.begin());
    };
    // pps_error_ns is missing from the required names below: without it the samples carry no PPS
    // error and the PPS figure stays unset, while the rest of the check works as usual.
    const auto cT = column("t_s"), cF = column("freq_error"), cP = column("pps_error_ns"), cM = column("mode");
    for (auto [c, name] : {std::pair{cT, "t_s"}, std::pair{cF, "freq_error"}, std::pair{cM, "mode"}}) {
        if (!c) {
            error = std::string("header has no column \"") + name + "\"";
            return false;
        }
    }
    uint64_t lineNo = 1;
    while (std::getline(in, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const std::vector<std::string> f = splitFields(line);
        // Equal field counts keep the column positions found in the header valid as indexes into
        // this row.
        if (f.size() != header.size()) {
            error = "line " + std::to_string(lineNo) + ": " + std::to_string(f.size()) + " fields, the header has " +
                    std::to_string(header.size());
            return false;
        }
        TruthSample s;
        std::optional<double> t, mode;
        // The second is the one value that may not be empty, and it must be whole: "1e3" is read
        // as 1000, "1.5" is refused.
        if (!parseNumber(f[*cT], t) || !t || *t != std::floor(*t)) {
            error = "line " + std::to_string(lineNo) + ": bad t_s \"" + f[*cT] + "\"";
            return false;
        }
        s.second = static_cast<int64_t>(*t);
        // Repeated or backward seconds are refused, because check finds rows by binary search on
        // the second. Gaps are accepted here; check ends a stretch at them.
        if (!rows.empty() && s.second <= rows.back().second) {
            error = "line " + std::to_string(lineNo) + ": t_s " + f[*cT] + " does not follow " +
                    std::to_string(rows.back().second);
            return false;
        }
        // An empty field passes and leaves the error unknown; check then uses the row for the mode
        // ladder but not for the error figures.
        if (!parseNumber(f[*cF], s.freqError)) {
            error = "line " + std::to_string(lineNo) + ": bad freq_error \"" + f[*cF] + "\"";
            return false;
        }
        if (cP && !parseNumber(f[*cP], s.ppsErrorNs)) {
            error = "line " + std::to_string(lineNo) + ": bad pps_error_ns \"" + f[*cP] + "\"";
            return false;
        }
        // An empty mode is accepted as unknown. A given one must be a whole number from 0 to
        // kModes - 1, since check uses it as an array index without testing it again.
        if (!parseNumber(f[*cM], mode) || (mode && (*mode != std::floor(*mode) || *mode < 0 || *mode >= kModes))) {
            error = "line " + std::to_string(lineNo) + ": bad mode \"" + f[*cM] + "\"";
            return false;
        }
        if (mode) s.mode = static_cast<int>(*mode);
        rows.push_back(s);
    }
    return true;
}

CheckResult check(const std::vector<TruthSample>& rows, const CheckOptions& options) {
    CheckResult r;
    r.rows = static_cast<int64_t>(rows.size());
    // Set for modes never reached too, so used() has a nonzero divisor whichever mode it is called
    // for.
    for (int m = 0; m < kModes; ++m) r.modes[m].bound = trueErrorBound(m);

    // The PPS edge error of second k, for the PPS part of a run's count.
    auto ppsAt = [&rows](int64_t k) -> std::optional<double> {
        const auto it = std::lower_bound(rows.begin(), rows.end(), k,
                                         [](const TruthSample& s, int64_t v) { return s.second < v; });
        if (it == rows.end() || it->second != k) return std::nullopt;
        return it->ppsErrorNs;
    };

    std::array<double, kModes> sumSquares{};
    std::optional<int> lastMode;
    bool inLongModes = false;
    // The current stretch of consecutive seconds in one mode with a known
    // error: its prefix sums give every run-length window's mean.
    std::vector<double> prefix;
    std::optional<int> stretchMode;

    for (size_t i = 0; i < rows.size(); ++i) {
        const TruthSample& s = rows[i];
        if (s.mode) {
            const int m = *s.mode;
            if (!r.modes[m].firstReached) r.modes[m].firstReached = s.second;
            // A drop counts once however deep it is: 9 to 6 is one fall-back, 9 to 8 to 7 is two.
            // inLongModes is never cleared, so later drops between short modes count as well. Rows
            // without a mode leave lastMode alone, so a drop across them is still seen.
            if (lastMode && m < *lastMode && inLongModes) ++r.fallbacksInLongModes;
            if (m >= options.fromMode) inLongModes = true;
            lastMode = m;
        }
        // A stretch goes on only while the mode is the same, the error is known and the second
        // follows directly. The windows below count entries, not time, so a missing second inside
        // a stretch would make a window span more than n seconds.
        const bool continues = stretchMode && s.mode == stretchMode && s.freqError && i > 0 &&
                               rows[i - 1].second + 1 == s.second;
        if (!continues) {
            // The leading zero makes prefix[i] the sum of the stretch's first i errors, so a
            // window starting at its first second needs no special case.
            prefix.assign(1, 0.0);
            stretchMode = (s.mode && s.freqError) ? s.mode : std::nullopt;
        }
        if (!s.mode || !s.freqError) continue;
        const int m = *s.mode;
        ModeFigures& f = r.modes[m];
        const double y = *s.freqError;
        ++f.seconds;
        sumSquares[m] += y * y;
        f.worstSecond = std::max(f.worstSecond, std::fabs(y));
        prefix.push_back(prefix.back() + y);

        const int64_t n = kModeTable[m].captureNum;
        // The stretch has prefix.size() - 1 seconds so far. In mode 2, with n = 4, the fourth
        // second gives the first mean, (prefix[4] - prefix[0]) / 4, and the fifth gives (prefix[5]
        // - prefix[1]) / 4; a stretch of 10 seconds has 7 windows.
        if (static_cast<int64_t>(prefix.size()) - 1 < n) continue;
        // Window of seconds (k - n, k]: the run's PPS edges are those of
        // seconds k - n and k.
        const double mean = (prefix.back() - prefix[prefix.size() - 1 - n]) / static_cast<double>(n);
        ++f.windows;
        // With >= the first window sets worstRunEnd even if its mean is exactly zero; among equal
        // means the latest window is kept.
        if (std::fabs(mean) >= f.worstRunMean) {
            f.worstRunMean = std::fabs(mean);
            f.worstRunEnd = s.second;
        }
        // Second k - n lies just before the window and may belong to the previous mode or be
        // absent, so it is looked up in all rows rather than in the stretch. If either edge error
        // is unknown the window still counts for the mean.
        const auto e0 = ppsAt(s.second - n), e1 = s.ppsErrorNs;
        if (e0 && e1) {
            const double ticks = std::fabs(*e1 - *e0) / 10.0;  // one tick is 10 ns
            // Edge errors of -20 ns and +15 ns differ by 35 ns, or 3.5 ticks. value_or lets a
            // difference of zero set the figure, which keeps it apart from "not measured".
            f.worstPpsTicks = std::max(f.worstPpsTicks.value_or(0.0), ticks);
        }
    }
    for (int m = 0; m < kModes; ++m) {
        if (r.modes[m].seconds > 0) r.modes[m].rms = std::sqrt(sumSquares[m] / static_cast<double>(r.modes[m].seconds));
    }
    r.finalMode = lastMode;

    // ---- verdict
    if (rows.empty()) {
        // Returning here leaves one reason instead of a "never reached" line for each required
        // mode.
        r.failures.push_back("truth.csv has no rows");
        return r;
    }
    int highest = -1;
    for (int m = 0; m < kModes; ++m) {
        if (r.modes[m].firstReached) highest = m;
    }
    for (int m = 0; m <= options.topMode && m < kModes; ++m) {
        if (!r.modes[m].firstReached) {
            r.failures.push_back("mode " + std::to_string(m) + " was never reached (highest mode reached: " +
                                 (highest < 0 ? std::string("none") : std::to_string(highest)) + ")");
        }
    }
    for (int m = 1; m < kModes; ++m) {
        const auto& a = r.modes[m - 1].firstReached;
        const auto& b = r.modes[m].firstReached;
        // Compares each mode with its lower neighbour, also above topMode. A jump from 3 to 5
        // fails for mode 5, whether mode 4 comes later or not at all.
        if (b && (!a || *b <= *a)) {
            r.failures.push_back("mode " + std::to_string(m) + " was first reached at " + std::to_string(*b) +
                                 " s, " + (a ? "not after mode " + std::to_string(m - 1) + " (" + std::to_string(*a) + " s)"
                                             : "but mode " + std::to_string(m - 1) + " never"));
        }
    }
    if (r.fallbacksInLongModes > options.maxFallbacks) {
        r.failures.push_back(std::to_string(r.fallbacksInLongModes) + " fall-back(s) after mode " +
                             std::to_string(options.fromMode) + " was reached (allowed: " +
                             std::to_string(options.maxFallbacks) + ")");
    }
    for (int m = std::max(0, options.fromMode); m < kModes; ++m) {
        const ModeFigures& f = r.modes[m];
        // A mode that was never reached is already reported above if topMode requires it.
        if (!f.firstReached) continue;
        if (f.windows == 0) {
            // A mode the run ended in before one of its runs was over.
            if (r.finalMode != m) {
                r.failures.push_back("mode " + std::to_string(m) + " was left without one complete " +
                                     std::to_string(kModeTable[m].captureNum) + " s run of known frequency");
            }
            continue;
        }
        // Using exactly the allowed share fails too. In mode 7 the bound is 16 / (128 x 1e8) =
        // 1.25e-9, so at a fraction of 0.5 the worst mean has to stay below 6.25e-10.
        if (!(f.used() < options.fraction)) {
            r.failures.push_back("mode " + std::to_string(m) + ": worst run-mean error " + fmt("%.3e", f.worstRunMean) +
                                 " (run ending at " + std::to_string(f.worstRunEnd) + " s) is " +
                                 fmt("%.2f", f.used()) + " of the fall-back bound " + fmt("%.3e", f.bound) +
                                 ", more than the allowed " + fmt("%.2f", options.fraction));
        }
    }
    return r;
}

void printReport(std::ostream& out, const CheckResult& r, const CheckOptions& o) {
    char line[256];
    out << "Mode ladder (first second of each mode in truth.csv, " << r.rows << " rows)\n";
    out << "  mode   run (s)   first reached (s)\n";
    for (int m = 0; m < kModes; ++m) {
        const auto& t = r.modes[m].firstReached;
        std::snprintf(line, sizeof line, "  %4d   %7d   %s\n", m, kModeTable[m].captureNum,
                      t ? std::to_string(*t).c_str() : "-");
        out << line;
    }
    out << "  mode at the end: " << (r.finalMode ? std::to_string(*r.finalMode) : std::string("-"))
        << "; fall-backs after mode " << o.fromMode << " was reached: " << r.fallbacksInLongModes << "\n\n";

    out << "True frequency error per mode (freq_error). bound = fall-back limit / (run length x 1e8 ticks/s);\n"
           "run mean = worst |mean| over any run-length window inside the mode; used = run mean / bound;\n"
           "PPS = worst |PPS edge error difference| across those windows, in ticks (limit in ticks beside it)\n";
    out << "  mode  seconds   RMS (1 s)  worst (1 s)    run mean       bound   used   PPS ticks / limit  checked\n";
    for (int m = 0; m < kModes; ++m) {
        const ModeFigures& f = r.modes[m];
        if (!f.firstReached) continue;
        const bool checked = m >= o.fromMode;
        // Without a complete window worstRunMean still holds its initial 0, which would read as a
        // perfect result, so words are shown instead.
        std::string runMean = f.windows ? fmt("%.3e", f.worstRunMean) : std::string("no full run");
        std::string used = f.windows ? fmt("%.3f", f.used()) : std::string("-");
        std::string pps = f.worstPpsTicks ? fmt("%.1f", *f.worstPpsTicks) : std::string("-");
        std::snprintf(line, sizeof line, "  %4d  %7lld  %10.3e  %11.3e  %11s  %10.3e  %5s  %9s / %-5d  %s\n", m,
                      static_cast<long long>(f.seconds), f.rms, f.worstSecond, runMean.c_str(), f.bound, used.c_str(),
                      pps.c_str(), kModeTable[m].fallbackLimit,
                      checked ? ("< " + fmt("%.2f", o.fraction)).c_str() : "no (pull-in)");
        out << line;
    }
    out << '\n';
    if (r.passed()) {
        out << "PASS: modes 0 to " << o.topMode << " reached in order; from mode " << o.fromMode
            << " on the worst run mean stays below " << o.fraction << " of each mode's fall-back bound\n";
    } else {
        for (const std::string& f : r.failures) out << "FAIL: " << f << '\n';
    }
}

}  // namespace acceptance
