#include "report/summary.h"

#include <cmath>
#include <cstdio>

#include "report/truth.h"

namespace app::report {

std::string formatDuration(double seconds) {
    if (!(seconds >= 0)) return "?";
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

std::string sci(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3e", v);
    return buf;
}

}  // namespace

void writeSummary(std::ostream& out, const RunSummary& s) {
    char buf[256];
    out << "# gpsdo-sim run\n\n";
    out << "| | |\n|---|---|\n";
    out << "| scenario | " << s.scenario << " |\n";
    out << "| seed | " << s.seed << " |\n";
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
    std::snprintf(buf, sizeof buf, "%.0f x real time", s.wall > 0 ? s.simulated / s.wall : 0.0);
    out << "| speed | " << buf << " |\n";
    out << "| chip resets | " << s.resets << " (power-ups " << s.powerUps << ") |\n";
    out << "\n";

    if (!s.notes.empty()) {
        out << "## Notes\n\n";
        for (const auto& n : s.notes) out << "- " << n << "\n";
        out << "\n";
    }

    out << "## Mode ladder\n\n";
    out << "Time from power-on to the first report of each mode ("
        << (s.modesFromTrace ? "trace \"mode N, diff D\" lines" : "start of the first console record of that run length")
        << ").\n\n";
    out << "| mode | run length | first reached |\n|---:|---:|---|\n";
    for (int m = 0; m < kModes; ++m) {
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

    out << "## True frequency error of the disciplined oscillator\n\n";
    if (!s.frequencyKnown) {
        out << "Not available in this run.\n\n";
    } else {
        out << "| window | seconds | mean | RMS |\n|---|---:|---:|---:|\n";
        auto row = [&](const char* name, const RecentFrequency::Stats& st) {
            out << "| " << name << " | " << st.n << " | " << (st.n ? sci(st.mean) : "-") << " | "
                << (st.n ? sci(st.rms) : "-") << " |\n";
        };
        row("last hour", s.lastHour);
        row("last 1000 s", s.last1000);
        out << "\n";
    }

    out << "## Allan deviation\n\n";
    out << "Overlapping ADEV, no bias correction, from the per-second truth series";
    if (!s.adevSpan.empty()) out << ", " << s.adevSpan;
    out << ".\n\n";
    using Points = std::vector<sim::analysis::DevPoint> RunSummary::Column::*;
    auto table = [&](Points points) {
        out << "| tau (s) |";
        for (const auto& c : s.adev) out << " " << c.name << " |";
        out << "\n|---:|";
        for (size_t i = 0; i < s.adev.size(); ++i) out << "---:|";
        out << "\n";
        for (size_t i = 0; i < kTableTaus.size(); ++i) {
            out << "| " << kTableTaus[i] << " |";
            for (const auto& c : s.adev) {
                const auto& p = c.*points;
                if (!c.available || i >= p.size() || std::isnan(p[i].value)) {
                    out << " - |";
                } else {
                    out << " " << sci(p[i].value) << " |";
                }
            }
            out << "\n";
        }
        out << "\n";
    };
    table(&RunSummary::Column::points);
    for (const auto& c : s.adev) {
        if (!c.available) out << "- " << c.name << ": " << c.missingReason << "\n";
        else if (c.gaps > 0) out << "- " << c.name << ": " << c.gaps << " seconds missing, joined over\n";
    }
    out << "- \"-\": the run is too short for that tau (it needs at least 2 tau + 1 seconds)\n\n";

    // MDEV tells white from flicker phase noise, which ADEV cannot; TDEV is
    // the time stability a user of the 1 Hz pulse reads off.
    out << "Modified Allan deviation (MDEV), same series and span (\"-\" below 3 tau + 1 seconds):\n\n";
    table(&RunSummary::Column::mdev);
    out << "Time deviation (TDEV = tau MDEV / sqrt 3, in seconds):\n\n";
    table(&RunSummary::Column::tdev);

    out << "## What the firmware reported\n\n";
    out << "| message | meaning | count |\n|---|---|---:|\n";
    for (const auto& f : s.faults) out << "| `" << f.pattern << "` | " << f.meaning << " | " << f.count << " |\n";
    out << "\nConsole: " << s.records << " measurement records, " << s.consoleBytes << " bytes. Trace: " << s.traceCalls
        << " calls. Truth: " << s.truthRows << " rows.\n\n";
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
    out << "| simulator peak memory | " << (s.peakMemoryKb + 512) / 1024 << " MB";
    if (!h.peakKbAtDay.empty()) {
        const long day1 = h.peakKbAtDay.front();
        out << "; " << (day1 + 512) / 1024 << " MB at the end of day 1";
        if (day1 > 0 && h.peakKbAtDay.size() > 1) {
            char pct[32];
            std::snprintf(pct, sizeof pct, "%+.1f %%", 100.0 * (static_cast<double>(s.peakMemoryKb) - day1) / day1);
            out << ", " << pct << " since";
        }
    }
    out << " |\n\n";
    out << "Per minute in health.csv.\n\n";

    writeBusTiming(out, s.busTiming);

    if (s.lcdScreen) {
        out << "## LCD at the end\n\n```\n" << *s.lcdScreen << "\n```\n\n";
        if (s.ledLit) out << "LED: " << (*s.ledLit ? "lit" : "dark") << "\n\n";
    } else if (s.ledLit) {
        out << "## LED at the end\n\n" << (*s.ledLit ? "lit" : "dark") << " (no LCD module attached)\n\n";
    }

    if (!s.plots.empty()) {
        out << "## Plots\n\n";
        for (const auto& p : s.plots) out << "- [" << p << "](" << p << ")\n";
        out << "\n";
    }
}

}  // namespace app::report
