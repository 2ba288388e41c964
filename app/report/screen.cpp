#include "report/screen.h"

#include <cmath>
#include <sstream>

#include "report/summary.h"
#include "report/truth.h"

namespace app::report {

namespace {

std::string ledText(const ScreenState& s) {
    if (!s.ledLit) return "LED  -  (never driven)";
    return *s.ledLit ? "LED (*) lit" : "LED ( ) dark";
}

}  // namespace

std::string framedScreen(const ScreenState& s) {
    std::ostringstream o;
    const std::string bar = "+--------------------+";
    o << bar << "\n";
    for (int r = 0; r < 4; ++r) {
        o << "|" << (s.lcd ? (*s.lcd)[r] : std::string(20, ' ')) << "|";
        if (r == 0) o << "  " << ledText(s);
        if (r == 1 && s.lcd) o << "  backlight " << (s.backlight ? "on" : "off");
        if (r == 1 && !s.lcd) o << "  (no LCD module attached)";
        o << "\n";
    }
    o << bar << "\n";
    return o.str();
}

void writeLcdText(std::ostream& out, const ScreenState& s, int64_t utcUnix, double t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", t);
    out << "LCD at the end of the run, " << formatUtc(utcUnix) << " (t = " << buf << " s)\n" << framedScreen(s);
}

void writeLcdLogEntry(std::ostream& out, const ScreenState& s, int64_t utcUnix, double t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", t);
    out << "== " << formatUtc(utcUnix) << "  t = " << buf << " s\n" << framedScreen(s);
}

std::string progressBar(const Progress& p, int width) {
    const double frac = p.total > 0 ? std::min(1.0, std::max(0.0, p.t / p.total)) : 0.0;
    const int filled = static_cast<int>(frac * width);
    std::string bar = "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
    char buf[96];
    std::snprintf(buf, sizeof buf, " %5.1f %%", frac * 100.0);
    bar += buf;
    if (p.t > 0 && p.wall > 0 && frac < 1.0) {
        const double eta = p.wall * (p.total - p.t) / p.t;
        bar += "  ETA " + formatDuration(eta);
    }
    return bar;
}

std::string statusLine(const Progress& p) {
    char buf[256];
    const double speed = p.wall > 0 ? p.t / p.wall : 0.0;
    std::string mode = p.mode ? std::to_string(*p.mode) : std::string("-");
    std::string freq = "-";
    if (p.freqError) {
        char f[32];
        std::snprintf(f, sizeof f, "%+.3e", *p.freqError);
        freq = f;
    }
    std::snprintf(buf, sizeof buf, "gpsdo-sim: %s  t = %.0f s of %.0f (%.0f %%)  mode %s  freq error %s  %.0fx real time",
                  formatUtc(p.utcUnix).c_str(), p.t, p.total, p.total > 0 ? 100.0 * p.t / p.total : 0.0, mode.c_str(),
                  freq.c_str(), speed);
    return buf;
}

void LiveView::draw(const ScreenState& s, const Progress& p) {
    std::string out;
    if (lines_ > 0) out += "\x1b[" + std::to_string(lines_) + "A";
    std::string text = framedScreen(s);
    char buf[256];
    const double speed = p.wall > 0 ? p.t / p.wall : 0.0;
    std::string freq = "-";
    if (p.freqError) {
        char f[32];
        std::snprintf(f, sizeof f, "%+.3e", *p.freqError);
        freq = f;
    }
    std::snprintf(buf, sizeof buf, "%s   %.0fx real time   mode %s   true freq error %s\n", formatUtc(p.utcUnix).c_str(),
                  speed, p.mode ? std::to_string(*p.mode).c_str() : "-", freq.c_str());
    text += buf;
    text += progressBar(p, 40) + "\n";
    int lines = 0;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        out += "\x1b[2K" + text.substr(start, nl - start) + "\n";
        ++lines;
        start = nl + 1;
    }
    lines_ = lines;
    std::fputs(out.c_str(), tty_);
    std::fflush(tty_);
}

void LiveView::finish(const ScreenState& s, const Progress& p) { draw(s, p); }

}  // namespace app::report
