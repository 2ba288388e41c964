/*
 * Writes the report of a finished run as one Markdown document, from figures collected beforehand.
 * writeSummary() goes through the sections in a fixed order, and each tests its own data to decide
 * whether to appear, to say that it is not available or to print "-" in single cells. Little is
 * calculated here beyond ratios, percentages and rounding. An analysis error replaces the verdicts
 * alone; the later sections still go by what the analysis holds.
 */
#include "report/summary.h"

#include <cmath>
#include <cstdio>

#include "report/truth.h"

namespace app::report {

std::string formatDuration(double seconds) {
    // Written as a negation so that NaN, which fails every comparison, gives "?" just as a
    // negative value does.
    if (!(seconds >= 0)) return "?";
    // Rounds once, before the split, so that a carry reaches the larger units: 59.6 s becomes 60
    // and prints as "1 min 00 s", not as 60 s. Units below the leading one are padded to two
    // digits, so 3725 s reads "1 h 02 min 05 s".
    const auto total = static_cast<long long>(std::llround(seconds));
    const long long d = total / 86400, h = total / 3600 % 24, m = total / 60 % 60, s = total % 60;
    char buf[64];
    if (d > 0) {
        std::snprintf(buf, sizeof buf, "%lld d %02lld h %02lld min %02lld s", d, h, m, s);
    } else if (h > 0) {
        std::snprintf(buf, sizeof buf, "%lld h %02lld min %02lld s", h, m, s);
    } else if (m > 0) {
        std::snprintf(buf, sizeof buf, "%lld min %02lld s", m, s);
    } else {
        std::snprintf(buf, sizeof buf, "%lld s", s);
    }
    return buf;
}

namespace {

// Returns a string of its own, so several results can stand in one output expression; the shared
// buf of writeSummary() could not serve for that.
std::string sci(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3e", v);
    return buf;
}

}  // namespace

void writeSummary(std::ostream& out, const RunSummary& s) {
    // Scratch space for the whole function, also used by the lambdas below: each formatted text
    // must go to out before the next snprintf overwrites it.
    char buf[256];
    out << "# gpsdo-sim run\n\n";
    out << "| | |\n|---|---|\n";
    out << "| scenario | " << s.scenario << " |\n";
    out << "| seed | " << s.seed << " |\n";
    out << "| overrides | ";
    if (s.provenance.overrides.empty()) out << "none";
    for (size_t i = 0; i < s.provenance.overrides.size(); ++i) {
        std::string o = s.provenance.overrides[i];  // a "|" would end the table's cell
        // After the replacement, at points to the inserted backslash; stepping by 2 passes it and
        // the "|" behind it. A smaller step would find the same "|" again and never end.
        for (size_t at = 0; (at = o.find('|', at)) != std::string::npos; at += 2) o.replace(at, 1, "\\|");
        out << (i ? ", " : "") << "`" << o << "`";
    }
    out << " |\n";
    if (!s.provenance.version.empty()) out << "| program revision | " << s.provenance.version << " |\n";
    out << "| chip image | `" << s.image << "` |\n";
    out << "| start (UTC) | " << formatUtc(s.utcStart) << " |\n";
    out << "| simulated | " << formatDuration(s.simulated) << " (" << static_cast<long long>(std::llround(s.simulated))
        << " s)";
    if (s.interrupted) {
        out << ", **interrupted** before the " << formatDuration(s.requested) << " asked for";
    }
    out << " |\n";
    std::snprintf(buf, sizeof buf, "%.2f s", s.wall);
    out << "| wall time | " << buf << " |\n";
    // A wall time of 0 prints as speed 0 instead of dividing by it.
    std::snprintf(buf, sizeof buf, "%.0f x real time", s.wall > 0 ? s.simulated / s.wall : 0.0);
    out << "| speed | " << buf << " |\n";
    out << "| chip resets | " << s.resets << " (power-ups " << s.powerUps << ") |\n";
    out << "\n";

    if (!s.notes.empty()) {
        out << "## Notes\n\n";
        for (const auto& n : s.notes) out << "- " << n << "\n";
        out << "\n";
    }

    if (!s.analysis.error.empty()) {
        out << "## Analysis\n\nNot done: " << s.analysis.error << "\n\n";
    } else {
        out << "## Verdicts\n\n";
        out << "Analysis window: " << s.analysis.window.how << ".\n\n";
        out << "| check | | result |\n|---|---|---|\n";
        for (const auto& v : s.analysis.verdicts) {
            // A verdict has three states: an empty ok leaves the result cell blank, for a check
            // that was neither passed nor failed.
            out << "| " << v.id << " | " << (!v.ok ? "" : *v.ok ? "ok" : "**no**") << " | " << v.text << " |\n";
        }
        out << "\n";
    }

    out << "## Mode ladder\n\n";
    out << "Time from power-on to the first report of each mode ("
        << (s.modesFromTrace ? "trace \"mode N, diff D\" lines" : "start of the first console record of that run length")
        << ").\n\n";
    out << "| mode | run length | first reached |\n|---:|---:|---|\n";
    for (int m = 0; m < kModes; ++m) {
        // The run length doubles with each mode: mode 0 is 1 s, mode 5 is 32 s.
        out << "| " << m << " | " << (1 << m) << " s | ";
        if (s.firstReached[m]) {
            std::snprintf(buf, sizeof buf, "%.0f s (%s)", *s.firstReached[m], formatDuration(*s.firstReached[m]).c_str());
            out << buf;
        } else {
            out << "not reached";
        }
        out << " |\n";
    }
    out << "\nMode at the end: " << (s.finalMode ? std::to_string(*s.finalMode) : std::string("none reported")) << "\n\n";

    const RunAnalysis& a = s.analysis;
    // Without a pull-in stretch the paragraph is left out. Within it, frequency and time error are
    // tested separately, since either can lack samples while the other has some.
    if (a.pullInEnd > 0) {
        out << "Pull-in, t = 1 to " << a.pullInEnd << " s: largest frequency error ";
        out << (a.pullInFreq.n ? sci(a.pullInFreq.worst) + " at t = " + std::to_string(a.pullInFreq.worstAt) + " s" : "-");
        out << ", largest time error ";
        if (a.pullInTimeNs.n) {
            std::snprintf(buf, sizeof buf, "%.1f ns at t = %lld s", a.pullInTimeNs.worst,
                          static_cast<long long>(a.pullInTimeNs.worstAt));
            out << buf;
        } else {
            out << "-";
        }
        out << ".\n\n";
    }

    out << "## True frequency error of the disciplined oscillator\n\n";
    if (!s.frequencyKnown) {
        out << "Not available in this run.\n\n";
    } else {
        out << "| window | seconds | mean | RMS | worst |\n|---|---:|---:|---:|---:|\n";
        // With no samples, mean, RMS and worst would be meaningless defaults, so each shows "-"
        // while the count shows 0.
        out << "| analysis window | " << a.freq.n << " | " << (a.freq.n ? sci(a.freq.mean) : "-") << " | "
            << (a.freq.n ? sci(a.freq.rms) : "-") << " | "
            << (a.freq.n ? sci(a.freq.worst) + " at t = " + std::to_string(a.freq.worstAt) + " s" : "-") << " |\n";
        // The last cell stays blank because RecentFrequency::Stats carries no worst value; it must
        // still be written to keep the five columns.
        auto row = [&](const char* name, const RecentFrequency::Stats& st) {
            out << "| " << name << " | " << st.n << " | " << (st.n ? sci(st.mean) : "-") << " | "
                << (st.n ? sci(st.rms) : "-") << " | |\n";
        };
        row("last hour", s.lastHour);
        row("last 1000 s", s.last1000);
        out << "\n";
    }
    if (!a.modeBounds.empty()) {
        out << "Against the long modes' fall-back bounds (the worst mean over any run length of seconds inside "
               "the mode, as the acceptance check takes it; it allows half the bound):\n\n";
        out << "| mode | windows | worst run mean | bound | used |\n|---:|---:|---:|---:|---:|\n";
        for (const auto& b : a.modeBounds) {
            // The share of the full bound, not of the half that the acceptance check allows: a
            // worst mean of 2e-11 against a bound of 8e-11 reads 25 %, and the check's limit lies
            // at 50 %.
            std::snprintf(buf, sizeof buf, "%.0f %%", 100.0 * b.worstRunMean / b.bound);
            out << "| " << b.mode << " | " << b.windows << " | " << sci(b.worstRunMean) << " | " << sci(b.bound)
                << " | " << buf << " |\n";
        }
        out << "\n";
    }

    out << "## Time error of the local 1 Hz pulse\n\n";
    // Six decimals show the starting phase to the microsecond.
    std::snprintf(buf, sizeof buf, "%.6f", s.powerUpAt);
    out << "The board powered up " << buf << " s after the start, so the local pulse began at that phase to the "
           "PPS until the loop's first phase run realigned it.\n\n";
    if (a.timeNs.n == 0) {
        out << "Not available in this run.\n\n";
    } else {
        std::snprintf(buf, sizeof buf,
                      "Over the analysis window (%zu s): mean %.1f ns, RMS %.1f ns, from %.1f to %.1f ns, worst %.1f ns at t = %lld s.\n\n",
                      a.timeNs.n, a.timeNs.mean, a.timeNs.rms, a.timeNs.min, a.timeNs.max, a.timeNs.worst,
                      static_cast<long long>(a.timeNs.worstAt));
        out << buf;
    }

    if (!a.outages.empty()) {
        out << "## Outages and holdover\n\n";
        out << "| outage | from | for | PPS back at | mode before | lowest mode | time error drift "
               "| frequency error (before, during, at the end) | back in the mode before |\n"
               "|---|---:|---:|---:|---:|---:|---:|---|---|\n";
        for (const auto& o : a.outages) {
            out << "| " << o.type << " | " << static_cast<long long>(std::llround(o.at)) << " s | "
                << formatDuration(o.duration) << " | " << (o.ppsBackAt ? std::to_string(*o.ppsBackAt) + " s" : "-") << " | "
                << (o.modeBefore ? std::to_string(*o.modeBefore) : "-") << " | "
                << (o.lowestMode ? std::to_string(*o.lowestMode) : "-") << " | ";
            // The drift needs both ends, so one missing figure blanks the cell. Otherwise it shows
            // the signed drift, then the two errors it lies between.
            if (o.timeErrorBeforeNs && o.timeErrorEndNs) {
                std::snprintf(buf, sizeof buf, "%+.1f ns (%.1f to %.1f)", o.timeErrorDriftNs(), *o.timeErrorBeforeNs,
                              *o.timeErrorEndNs);
                out << buf;
            } else {
                out << "-";
            }
            // The three frequency figures are independent: each falls back to "-" alone, so their
            // order in the cell stays before, during, at the end.
            out << " | " << (o.freqBefore ? sci(*o.freqBefore) : "-") << ", " << (o.freq.n ? sci(o.freq.mean) : "-")
                << ", " << (o.freqEnd ? sci(*o.freqEnd) : "-") << " | ";
            // The order of these tests matters. An outage cut off by the end of the run has no
            // return to report, and without a mode before it there is none to come back to.
            // relockAfter is read only once it is known to be set, and exactly 0 stands for a loop
            // that kept its mode.
            if (o.pastEnd) out << "the run ended during it";
            else if (!o.modeBefore) out << "-";
            else if (!o.relockAfter) out << "**not by the end of the run**";
            else if (*o.relockAfter == 0.0) out << "never left it";
            else out << static_cast<long long>(std::llround(*o.relockAfter)) << " s after its end";
            out << " |\n";
        }
        out << "\nThe outage lasts until the PPS is back (a fix comes back some time after the event's end). Time "
               "error at the last second before it and at its last second; frequency error as the mean over the minute "
               "before it, over the outage, and over its last minute.\n\n";
    }

    if (!a.timeline.empty()) {
        out << "## Timeline\n\n| t (s) | event | for | |\n|---:|---|---:|---|\n";
        for (const auto& e : a.timeline) {
            std::snprintf(buf, sizeof buf, "%g", e.at);
            // An event without a length, such as a momentary one, leaves the "for" cell blank
            // rather than showing "0 s".
            out << "| " << buf << " | " << e.type << " | " << (e.duration > 0 ? formatDuration(e.duration) : "") << " | "
                << e.what << " |\n";
        }
        out << "\n";
    }

    out << "## Allan deviation\n\n";
    out << "Overlapping ADEV, no bias correction, from the per-second truth series over the analysis window ("
        << a.window.how << "). In brackets the 1-sigma confidence interval as the lower and upper bound relative to the "
           "value (chi-square, with the equivalent degrees of freedom for the noise type found at that tau); all "
           "taus, and the Hadamard deviation, in stability.csv.\n\n";
    using Kind = sim::analysis::Deviation;
    // Decades up to 10000 s, and beyond as far as a series shows one.
    std::vector<double> taus;
    // Gives the rows 1, 10, 100, 1000 and 10000 in every run, then goes on while some series has
    // enough ADEV terms, and ends at the first longer decade where none has. Powers of ten this
    // size are exact in a double, which the exact comparison in at() relies on. The MDEV and TDEV
    // tables use the same rows.
    for (double tau = 1;; tau *= 10) {
        bool any = false;
        for (const auto& t : a.stability) {
            if (const StabilityPoint* p = t.at(Kind::Oadev, tau)) any |= p->enough;
        }
        if (tau > 10000 && !any) break;
        taus.push_back(tau);
    }
    // Shows "-" for a tau off the series' grid (null), for too few terms and for NaN. The bounds
    // are optional even where the value is shown.
    auto cell = [&](const StabilityPoint* p) -> std::string {
        if (!p || !p->enough || std::isnan(p->value)) return "-";
        std::string c = sci(p->value);
        if (p->lo && p->hi && p->value > 0) {
            char b[48];
            // Both bounds are printed as signed percentages of the value: 2.0e-12 with bounds
            // 1.8e-12 and 2.4e-12 gives (-10 % +20 %). The test for a positive value above keeps
            // the division valid.
            std::snprintf(b, sizeof b, " (%+.2g %% %+.2g %%)", 100.0 * (*p->lo / p->value - 1.0),
                          100.0 * (*p->hi / p->value - 1.0));
            c += b;
        }
        return c;
    };
    // Header, alignment row and body all loop over a.stability, so an unavailable series keeps its
    // column, filled with "-", and its reason follows in the list below the ADEV table.
    auto table = [&](Kind kind) {
        out << "| tau (s) |";
        for (const auto& t : a.stability) out << " " << t.title << " |";
        out << "\n|---:|";
        for (size_t i = 0; i < a.stability.size(); ++i) out << "---:|";
        out << "\n";
        for (double tau : taus) {
            std::snprintf(buf, sizeof buf, "%.0f", tau);
            out << "| " << buf << " |";
            for (const auto& t : a.stability) out << " " << (t.available ? cell(t.at(kind, tau)) : "-") << " |";
            out << "\n";
        }
        out << "\n";
    };
    table(Kind::Oadev);
    for (const auto& t : a.stability) {
        if (!t.available) {
            out << "- " << t.title << ": " << t.missingReason << "\n";
        } else if (t.missing > 0) {
            out << "- " << t.title << ": " << t.missing
                << " seconds missing in the window; every estimate uses complete terms only (no term spans a gap)\n";
        }
    }
    // The record lengths follow from the term counts: N points give N - 2m terms for overlapping
    // ADEV and N - 3m + 1 for MDEV, so 2m terms take about 4m and 5m points.
    out << "- \"-\": fewer than " << kMinTermsPerFactor
        << "m terms at that tau, m = tau / 1 s (a record shorter than about 4 tau for ADEV, 5 tau for MDEV and TDEV), or "
           "the signal is not available\n\n";

    // MDEV tells white from flicker phase noise, which ADEV cannot; TDEV is
    // the time stability a user of the 1 Hz pulse reads off.
    out << "Modified Allan deviation (MDEV), same series, window and rule:\n\n";
    table(Kind::Mdev);
    out << "Time deviation (TDEV = tau MDEV / sqrt 3, in seconds):\n\n";
    table(Kind::Tdev);

    out << "## What the firmware reported\n\n";
    out << "| message | meaning | count |\n|---|---|---:|\n";
    for (const auto& f : s.faults) out << "| `" << f.pattern << "` | " << f.meaning << " | " << f.count << " |\n";
    out << "\nConsole: " << s.records << " measurement records, " << s.consoleBytes << " bytes. Trace: " << s.traceCalls
        << " calls. Truth: " << s.truthRows << " rows.\n\n";
    // The four spaces after an empty line make Markdown show the record as it stands, as a code
    // block.
    if (!s.lastRecord.empty()) out << "Last record:\n\n    " << s.lastRecord << "\n\n";

    const HealthMonitor::Figures& h = s.health;
    out << "## Health\n\n";
    out << "| check | result |\n|---|---|\n";
    out << "| kernel heap free after boot | " << h.heapBoot << " bytes (lowest ever " << h.heapLowest << ") |\n";
    out << "| seconds with the heap not back to that | " << h.heapMismatches << " of " << h.heapChecks << " |\n";
    out << "| task-minutes without the core | " << h.idleTaskMinutes << " in " << h.minutes << " minutes";
    if (!h.idleTasks.empty()) {
        out << " (";
        for (size_t i = 0; i < h.idleTasks.size(); ++i) out << (i ? ", " : "") << h.idleTasks[i];
        out << ")";
    }
    out << " |\n";
    // Adding 512 before the integer division rounds to the nearest MB: 2600 KB gives 3, where
    // plain division would give 2.
    out << "| simulator peak memory | " << (s.peakMemoryKb + 512) / 1024 << " MB";
    if (!h.peakKbAtDay.empty()) {
        const long day1 = h.peakKbAtDay.front();
        out << "; " << (day1 + 512) / 1024 << " MB at the end of day 1";
        // The growth is given once a second day has been recorded, and needs a first figure above
        // 0 to divide by: 40960 KB at day 1 and a peak of 43008 KB give +5.0 %.
        if (day1 > 0 && h.peakKbAtDay.size() > 1) {
            char pct[32];
            std::snprintf(pct, sizeof pct, "%+.1f %%", 100.0 * (static_cast<double>(s.peakMemoryKb) - day1) / day1);
            out << ", " << pct << " since";
        }
    }
    out << " |\n\n";
    out << "Per minute in health.csv.\n\n";

    writeBusTiming(out, s.busTiming);

    // The LED line goes under the screen when a module is attached and gets its own section
    // otherwise. If the chip never drove the pin, neither is written, since "dark" would claim a
    // state that was not seen.
    if (s.lcdScreen) {
        out << "## LCD at the end\n\n```\n" << *s.lcdScreen << "\n```\n\n";
        if (s.ledLit) out << "LED: " << (*s.ledLit ? "lit" : "dark") << "\n\n";
    } else if (s.ledLit) {
        out << "## LED at the end\n\n" << (*s.ledLit ? "lit" : "dark") << " (no LCD module attached)\n\n";
    }

    if (!s.plots.empty()) {
        out << "## Plots\n\n";
        // The same string is link text and target, so it has to be a path that works from where
        // the summary is read.
        for (const auto& p : s.plots) out << "- [" << p << "](" << p << ")\n";
        out << "\n";
    }
}

}  // namespace app::report
