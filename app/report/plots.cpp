/*
 * Turns a run's truth.csv and stability tables into PNG pictures by writing a gnuplot script and
 * running gnuplot on it. plotScript() builds the script as text and lists the pictures it will
 * draw; makePlots() writes that text to disk, spawns the program, waits for it and renames the
 * results. Settings in gnuplot stay in force from one plot to the next, so what a panel sets has
 * to be taken back before a later one relies on the default. Pictures get their final names only
 * after gnuplot has ended with status 0.
 */
#include "report/plots.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace app::report {

namespace {

// A gnuplot single-quoted string: a quote is written twice.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        out += c;
        // Doubling is the one escape such a string needs: it's becomes 'it''s'.
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// Given a null buffer, realpath() allocates the result itself, hence the free(). A directory that
// cannot be resolved comes back as it was given.
std::string absolute(const std::string& dir) {
    char* real = realpath(dir.c_str(), nullptr);
    if (real == nullptr) return dir;
    std::string s = real;
    std::free(real);
    return s;
}

// A panel of a multiplot whose data the run does not have.
void emptyPanel(std::ostringstream& g, const std::string& what) {
    // The y range is fixed because NaN gives gnuplot nothing to scale from. The plot command is
    // needed even without data, as it moves a multiplot on to its next cell. Label, key and range
    // are then put back for the next panel.
    g << "set ylabel ''\nunset key\nset yrange [-1:1]\n"
      << "set label 1 " << quoted(what + ": no data in this run") << " at graph 0.5, 0.5 center\n"
      << "plot NaN notitle\nunset label 1\nset key\nset autoscale y\n";
}

// The timeline's events inside [from, to] (s) as bands and lines on the
// next panel; clearMarks() takes them off again.
void marks(std::ostringstream& g, const PlotInput& in, double from, double to, double scale) {
    // Counts the events drawn and serves as their tag. Labels use 100 + n, away from the tag 1
    // that emptyPanel() takes.
    int n = 0;
    for (const auto& e : in.events) {
        const double a = e.at, b = e.at + e.duration;
        // An event that straddles an edge stays in and is clipped below: with a window of 100 to
        // 200, one at 90 lasting 20 becomes a band from 100 to 110, without a label because its
        // start is off the panel.
        if (b < from || a > to) continue;
        ++n;
        char buf[256];
        if (e.duration > 0) {
            std::snprintf(buf, sizeof buf,
                          "set object %d rect from %g, graph 0 to %g, graph 1 behind fc rgb '#e8e0f0' fs solid noborder\n",
                          n, std::max(a, from) / scale, std::min(b, to) / scale);
        } else {
            std::snprintf(buf, sizeof buf, "set arrow %d from %g, graph 0 to %g, graph 1 nohead dt 2 lc rgb '#8060a0'\n", n,
                          a / scale, a / scale);
        }
        g << buf;
        if (a >= from) {
            std::snprintf(buf, sizeof buf, "set label %d %s at %g, graph 0.97 rotate by 90 right font ',7' tc rgb '#604080'\n",
                          100 + n, quoted(e.label).c_str(), a / scale);
            g << buf;
        }
    }
}

void clearMarks(std::ostringstream& g) { g << "unset object\nunset arrow\nunset label\n"; }

}  // namespace

std::string findOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return {};
    std::stringstream dirs(path);
    std::string d;
    while (std::getline(dirs, d, ':')) {
        // An empty PATH entry stands for the current directory.
        if (d.empty()) d = ".";
        const std::string candidate = d + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

std::string plotScript(const PlotInput& in, std::vector<std::string>& pngNames) {
    const std::string dir = absolute(in.dir);
    const std::string csv = quoted(dir + "/truth.csv");
    // Time axis in a unit that keeps the numbers small.
    const char* unit = "s";
    double scale = 1.0;
    // The limits are exclusive: 600 s stays in seconds and 7200 s in minutes (0 to 120), while
    // 86400 s is shown as 24 hours.
    if (in.duration > 3 * 86400.0) {
        unit = "days";
        scale = 86400.0;
    } else if (in.duration > 2 * 3600.0) {
        unit = "hours";
        scale = 3600.0;
    } else if (in.duration > 600.0) {
        unit = "minutes";
        scale = 60.0;
    }
    // Some 20000 points per curve are plenty for a picture.
    const unsigned long every = in.rows > 20000 ? (in.rows + 19999) / 20000 : 1;
    char x[64];
    std::snprintf(x, sizeof x, "($1/%.0f)", scale);
    // The stride is rounded up to stay within 20000 points: 50000 rows give 3, so about 16700
    // points. The trailing ::1 starts at record 1, leaving out the file's first line.
    const std::string ev = "every " + std::to_string(every) + "::1";

    std::ostringstream g;
    g << "set terminal pngcairo size 1100,700 noenhanced font ',10'\n"
      << "set datafile separator ','\n"
      << "set datafile missing ''\n"
      << "set grid\n"
      // Keys in the right margin, clear of the data; fixed margins keep the
      // panels' time axes aligned whatever the key's width.
      << "set key outside right top\n"
      << "set lmargin at screen 0.09\nset rmargin at screen 0.78\n"
      << "set xlabel 'true time since start (" << unit << ")'\n";

    char range[64];
    std::snprintf(range, sizeof range, "set xrange [0:%g]\n", in.duration / scale);
    g << range;
    // The pull-in dwarfs the locked loop (a frequency error of 1e-7 against
    // 1e-11, control steps of thousands against a few units): a panel of
    // the same column from the first phase-steered mode on.
    auto lockedPanel = [&](int column, const char* style, const char* what) {
        // zoomFrom is dereferenced unchecked here, so callers test it first.
        char zoom[160];
        std::snprintf(zoom, sizeof zoom, "set xrange [%g:%g]\n", *in.zoomFrom / scale, in.duration / scale);
        g << zoom;
        marks(g, in, *in.zoomFrom, in.duration, scale);
        // Rows before the window become NaN so that they take no part in the y scale. The test is
        // on raw seconds, while the axis is in the scaled unit. The full x range is sent again
        // afterwards for the next panel.
        g << "plot " << csv << " " << ev << " using " << x << ":($1 >= " << *in.zoomFrom << " ? $" << column
          << " : NaN) with " << style << " title '" << what << " (analysis window)'\n"
          << range;
        clearMarks(g);
    };
    auto fullMarks = [&] { marks(g, in, 0.0, in.duration, scale); };
    if (in.haveFreq || in.haveTimeError || in.havePps) {
        pngNames.push_back("frequency_phase.png");
        // Two panels are there in either case, as emptyPanel() fills in for a missing column. The
        // count must match the plots sent below: with both columns and a window it is 4, which
        // also calls for the taller picture.
        const int panels = 2 + (in.haveFreq && in.zoomFrom ? 1 : 0) + (in.haveTimeError && in.zoomFrom ? 1 : 0);
        if (panels > 3) g << "set terminal pngcairo size 1100,900 noenhanced font ',10'\n";
        g << "set output " << quoted(dir + "/frequency_phase.png.part") << "\n"
          << "set multiplot layout " << panels << ",1 title 'Disciplined oscillator against true time'\n";
        if (in.haveFreq) {
            g << "set ylabel 'fractional frequency error'\nset format y '%.1e'\n";
            fullMarks();
            g << "plot " << csv << " " << ev << " using " << x << ":3 with lines lw 1 title 'true frequency error'\n";
            clearMarks(g);
            if (in.zoomFrom) lockedPanel(3, "lines lw 1", "frequency error");
        } else {
            emptyPanel(g, "true frequency error");
        }
        // Undoes the exponent format of the frequency panel, which would otherwise carry over to
        // the nanoseconds.
        g << "set format y '%g'\n";
        if (in.haveTimeError || in.havePps) {
            g << "set ylabel 'time error (ns)'\n";
            fullMarks();
            g << "plot ";
            bool first = true;
            if (in.haveTimeError) {
                g << csv << " " << ev << " using " << x << ":4 with lines lw 1 title 'local 1 Hz pulse - UTC'";
                first = false;
            }
            if (in.havePps) {
                if (!first) g << ", ";
                g << csv << " " << ev << " using " << x << ":5 with points pt 7 ps 0.3 title 'PPS at the chip - UTC'";
            }
            g << "\n";
            clearMarks(g);
            // The locked loop's time error is some ns around an offset that
            // the pull-in's microseconds would hide: on its own scale.
            if (in.haveTimeError && in.zoomFrom) lockedPanel(4, "lines lw 1", "1 Hz pulse - UTC");
        } else {
            emptyPanel(g, "time error");
        }
        g << "unset multiplot\n"
          << "set terminal pngcairo size 1100,700 noenhanced font ',10'\n";
    }

    if (in.haveControl || in.haveMode) {
        pngNames.push_back("control_mode.png");
        g << "set output " << quoted(dir + "/control_mode.png.part") << "\n"
          << "set multiplot layout " << (in.haveControl && in.zoomFrom ? 3 : 2)
          << ",1 title 'Control value and loop mode'\n";
        if (in.haveControl) {
            std::string label = "control (DAC steps)";
            if (in.freqPerStep) {
                char b[96];
                std::snprintf(b, sizeof b, "DAC steps (1 step = %.2g)", *in.freqPerStep);
                label = b;
            }
            g << "set ylabel " << quoted(label) << "\n";
            fullMarks();
            g << "plot " << csv << " " << ev << " using " << x << ":6 with steps title 'control (DAC as played)'\n";
            clearMarks(g);
            if (in.zoomFrom) lockedPanel(6, "steps", "control");
        } else {
            emptyPanel(g, "control value");
        }
        if (in.haveMode) {
            // Half a step of room keeps levels 0 and 11 off the frame. Range and tics are reset
            // after the plot so that later pictures scale themselves.
            g << "set ylabel 'mode'\nset yrange [-0.5:11.5]\nset ytics 1\n";
            fullMarks();
            g << "plot " << csv << " " << ev << " using " << x << ":7 with steps title 'mode (as reported)'\n"
              << "set autoscale y\nset ytics autofreq\n";
            clearMarks(g);
        } else {
            emptyPanel(g, "mode");
        }
        g << "unset multiplot\n";
    }

    // Stability with 1-sigma bounds: only the series with a point shown.
    auto curvesOf = [&](sim::analysis::Deviation kind) {
        std::vector<const StabilityTable*> curves;
        if (in.stability == nullptr) return curves;
        for (const auto& t : *in.stability) {
            if (!t.available) continue;
            for (const auto& p : t.points) {
                if (p.kind == kind && p.enough && p.value > 0) {
                    curves.push_back(&t);
                    break;
                }
            }
        }
        return curves;
    };
    // Runs on across calls, since data block names are shared by the whole script: if the first
    // plot takes $dev0 and $dev1, the next starts at $dev2.
    int block = 0;
    auto stabilityPlot = [&](sim::analysis::Deviation kind, const std::string& title, const std::string& ylabel) {
        const auto curves = curvesOf(kind);
        std::vector<int> blocks;
        for (const StabilityTable* t : curves) {
            g << "$dev" << block << " << EOD\n";
            for (const auto& p : t->points) {
                // The same test as in curvesOf(), so a chosen table yields at least one line.
                // Written as !(value > 0) it also drops NaN; a log axis has no place for zero.
                if (p.kind != kind || !p.enough || !(p.value > 0)) continue;
                // A missing bound falls back to the value, giving a bar of no length on that side.
                g << p.tau << " " << p.value << " " << p.lo.value_or(p.value) << " " << p.hi.value_or(p.value) << "\n";
            }
            g << "EOD\n";
            blocks.push_back(block++);
        }
        g << "set title " << quoted(title + (in.adevSpan.empty() ? "" : ", " + in.adevSpan)) << "\n"
          << "set ylabel " << quoted(ylabel) << "\nplot ";
        for (size_t i = 0; i < curves.size(); ++i) {
            if (i) g << ", ";
            g << "$dev" << blocks[i] << " using 1:2:3:4 with yerrorlines pt 7 title " << quoted(curves[i]->title);
        }
        // Tdev may have no curve where Mdev has one, and the plot command still needs an operand.
        if (curves.empty()) g << "NaN notitle";
        g << "\n";
    };
    const bool anyAdev = !curvesOf(sim::analysis::Deviation::Oadev).empty();
    const bool anyMdev = !curvesOf(sim::analysis::Deviation::Mdev).empty();
    if (anyAdev || anyMdev) {
        // The inline blocks are separated by spaces, unlike the CSV, and tau needs its own range
        // and automatic margins instead of those fixed for the time axis. No later plot reads
        // truth.csv, so these settings can stay.
        g << "set datafile separator whitespace\nset autoscale x\nset logscale xy\nset format y '%.0e'\n"
          << "set format x '%g'\nset xlabel 'tau (s)'\nset lmargin\nset rmargin\n";
    }
    if (anyAdev) {
        pngNames.push_back("adev.png");
        g << "set output " << quoted(dir + "/adev.png.part") << "\n";
        stabilityPlot(sim::analysis::Deviation::Oadev, "Overlapping Allan deviation", "ADEV (bars: 1-sigma confidence)");
    }
    if (anyMdev) {
        pngNames.push_back("mdev_tdev.png");
        g << "set output " << quoted(dir + "/mdev_tdev.png.part") << "\n"
          << "set multiplot layout 1,2\nset key outside below\n";
        stabilityPlot(sim::analysis::Deviation::Mdev, "Modified Allan deviation", "MDEV (bars: 1-sigma confidence)");
        stabilityPlot(sim::analysis::Deviation::Tdev, "Time deviation", "TDEV (s; bars: 1-sigma confidence)");
        g << "unset multiplot\n";
    }
    g << "set output\n";
    return g.str();
}

std::vector<std::string> makePlots(const PlotInput& in, std::string& note) {
    std::vector<std::string> names;
    const std::string gnuplot = findOnPath("gnuplot");
    if (gnuplot.empty()) {
        note = "gnuplot was not found on PATH, so no plots were drawn (Debian package gnuplot-nox)";
        return {};
    }
    const std::string script = plotScript(in, names);
    if (names.empty()) {
        note = "nothing to plot: no truth column has values";
        return {};
    }
    const std::string scriptPath = in.dir + "/plots.gp.part";
    const std::string logPath = in.dir + "/plots.log";
    {
        // The block closes the stream, so the script is flushed to disk before gnuplot opens it.
        std::ofstream f(scriptPath, std::ios::binary | std::ios::trunc);
        f << script;
        if (!f) {
            note = "cannot write the plot script " + scriptPath;
            return {};
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // gnuplot gets an empty input and sends both output streams to the log. The order counts:
    // descriptor 1 must be the log before 2 is made a copy of it.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string arg0 = "gnuplot";
    std::string arg1 = scriptPath;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, gnuplot.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // posix_spawn() returns its error number. The chain waits only for a child that was started,
    // and death by a signal counts as failure.
    bool ok = rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::vector<std::string> written;
    for (const auto& n : names) {
        const std::string part = in.dir + "/" + n + ".part";
        struct stat st {};
        // An empty or missing file counts as not drawn. Both names are in one directory, so
        // rename() replaces an older picture in one step.
        if (ok && stat(part.c_str(), &st) == 0 && st.st_size > 0 &&
            std::rename(part.c_str(), (in.dir + "/" + n).c_str()) == 0) {
            written.push_back(n);
        } else {
            std::remove(part.c_str());
        }
    }
    std::remove(scriptPath.c_str());
    // The log is kept only when gnuplot failed, as the note points to it. When every picture was
    // written, note is left untouched.
    if (!ok) {
        note = "gnuplot failed; its messages are in plots.log";
    } else {
        std::remove(logPath.c_str());
        if (written.size() != names.size()) note = "gnuplot did not write every plot";
    }
    return written;
}

}  // namespace app::report
