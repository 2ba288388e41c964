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
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

std::string absolute(const std::string& dir) {
    char* real = realpath(dir.c_str(), nullptr);
    if (real == nullptr) return dir;
    std::string s = real;
    std::free(real);
    return s;
}

// A panel of a multiplot whose data the run does not have.
void emptyPanel(std::ostringstream& g, const std::string& what) {
    g << "set ylabel ''\nunset key\nset yrange [-1:1]\n"
      << "set label 1 " << quoted(what + ": no data in this run") << " at graph 0.5, 0.5 center\n"
      << "plot NaN notitle\nunset label 1\nset key\nset autoscale y\n";
}

}  // namespace

std::string findOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return {};
    std::stringstream dirs(path);
    std::string d;
    while (std::getline(dirs, d, ':')) {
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
    const std::string ev = "every " + std::to_string(every) + "::1";

    std::ostringstream g;
    g << "set terminal pngcairo size 1100,700 noenhanced font ',10'\n"
      << "set datafile separator ','\n"
      << "set datafile missing ''\n"
      << "set grid\n"
      << "set key top right\n"
      << "set xlabel 'true time since start (" << unit << ")'\n";

    char range[64];
    std::snprintf(range, sizeof range, "set xrange [0:%g]\n", in.duration / scale);
    g << range;
    // The pull-in dwarfs the locked loop (a frequency error of 1e-7 against
    // 1e-11, control steps of thousands against a few units): a panel of
    // the same column from the first phase-steered mode on.
    auto lockedPanel = [&](int column, const char* style, const char* what) {
        char zoom[160];
        std::snprintf(zoom, sizeof zoom, "set xrange [%g:%g]\n", *in.zoomFrom / scale, in.duration / scale);
        g << zoom << "plot " << csv << " " << ev << " using " << x << ":($1 >= " << *in.zoomFrom << " ? $" << column
          << " : NaN) with " << style << " title '" << what << " in the analysis window'\n"
          << range;
    };
    if (in.haveFreq || in.haveTimeError || in.havePps) {
        pngNames.push_back("frequency_phase.png");
        g << "set output " << quoted(dir + "/frequency_phase.png.part") << "\n"
          << "set multiplot layout " << (in.haveFreq && in.zoomFrom ? 3 : 2)
          << ",1 title 'Disciplined oscillator against true time'\n";
        if (in.haveFreq) {
            g << "set ylabel 'fractional frequency error'\nset format y '%.1e'\n"
              << "plot " << csv << " " << ev << " using " << x << ":3 with lines lw 1 title 'true frequency error'\n";
            if (in.zoomFrom) lockedPanel(3, "lines lw 1", "true frequency error");
        } else {
            emptyPanel(g, "true frequency error");
        }
        g << "set format y '%g'\n";
        if (in.haveTimeError || in.havePps) {
            g << "set ylabel 'time error (ns)'\nset key right center\nplot ";
            bool first = true;
            if (in.haveTimeError) {
                g << csv << " " << ev << " using " << x << ":4 with lines lw 1 title 'local 1 Hz pulse - UTC'";
                first = false;
            }
            if (in.havePps) {
                if (!first) g << ", ";
                g << csv << " " << ev << " using " << x << ":5 with points pt 7 ps 0.3 title 'PPS at the chip - UTC'";
            }
            g << "\nset key top right\n";
        } else {
            emptyPanel(g, "time error");
        }
        g << "unset multiplot\n";
    }

    if (in.haveControl || in.haveMode) {
        pngNames.push_back("control_mode.png");
        g << "set output " << quoted(dir + "/control_mode.png.part") << "\n"
          << "set multiplot layout " << (in.haveControl && in.zoomFrom ? 3 : 2)
          << ",1 title 'Control value and loop mode'\n";
        if (in.haveControl) {
            g << "set ylabel 'EFC control value'\n"
              << "plot " << csv << " " << ev << " using " << x << ":6 with steps title 'control (DAC as played)'\n";
            if (in.zoomFrom) lockedPanel(6, "steps", "control");
        } else {
            emptyPanel(g, "control value");
        }
        if (in.haveMode) {
            g << "set ylabel 'mode'\nset yrange [-0.5:11.5]\nset ytics 1\nset key bottom right\n"
              << "plot " << csv << " " << ev << " using " << x << ":7 with steps title 'mode (as reported)'\n"
              << "set autoscale y\nset ytics autofreq\nset key top right\n";
        } else {
            emptyPanel(g, "mode");
        }
        g << "unset multiplot\n";
    }

    // ADEV with its 1-sigma bounds: only the series with a point shown.
    std::vector<const StabilityTable*> curves;
    if (in.stability != nullptr) {
        for (const auto& t : *in.stability) {
            if (!t.available) continue;
            for (const auto& p : t.points) {
                if (p.kind == sim::analysis::Deviation::Oadev && p.enough && p.value > 0) {
                    curves.push_back(&t);
                    break;
                }
            }
        }
    }
    if (!curves.empty()) {
        pngNames.push_back("adev.png");
        for (size_t i = 0; i < curves.size(); ++i) {
            g << "$adev" << i << " << EOD\n";
            for (const auto& p : curves[i]->points) {
                if (p.kind != sim::analysis::Deviation::Oadev || !p.enough || !(p.value > 0)) continue;
                g << p.tau << " " << p.value << " " << p.lo.value_or(p.value) << " " << p.hi.value_or(p.value) << "\n";
            }
            g << "EOD\n";
        }
        g << "set datafile separator whitespace\nset autoscale x\n"
          << "set output " << quoted(dir + "/adev.png.part") << "\n"
          << "set title " << quoted("Overlapping Allan deviation" + (in.adevSpan.empty() ? "" : ", " + in.adevSpan)) << "\n"
          << "set logscale xy\nset format y '%.0e'\nset format x '%g'\n"
          << "set xlabel 'tau (s)'\nset ylabel 'ADEV (bars: 1-sigma confidence)'\nplot ";
        for (size_t i = 0; i < curves.size(); ++i) {
            if (i) g << ", ";
            g << "$adev" << i << " using 1:2:3:4 with yerrorlines pt 7 title " << quoted(curves[i]->title);
        }
        g << "\n";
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
        std::ofstream f(scriptPath, std::ios::binary | std::ios::trunc);
        f << script;
        if (!f) {
            note = "cannot write the plot script " + scriptPath;
            return {};
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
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
    bool ok = rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::vector<std::string> written;
    for (const auto& n : names) {
        const std::string part = in.dir + "/" + n + ".part";
        struct stat st {};
        if (ok && stat(part.c_str(), &st) == 0 && st.st_size > 0 &&
            std::rename(part.c_str(), (in.dir + "/" + n).c_str()) == 0) {
            written.push_back(n);
        } else {
            std::remove(part.c_str());
        }
    }
    std::remove(scriptPath.c_str());
    if (!ok) {
        note = "gnuplot failed; its messages are in plots.log";
    } else {
        std::remove(logPath.c_str());
        if (written.size() != names.size()) note = "gnuplot did not write every plot";
    }
    return written;
}

}  // namespace app::report
