/*
 * Draws the simulated LCD, the LED and the run's progress as text, for streams, for status lines
 * and for a terminal picture redrawn in place. framedScreen() is the shared base: the LCD writers
 * put a heading over it, and LiveView::lines() adds status and a progress bar before draw() sends
 * it with escape sequences. LiveView keeps the height of its last picture to move the cursor back
 * over it, so other output to that terminal between draws would shift the picture.
 */
#include "report/screen.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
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
        // Without a module the frame holds 20 blanks to keep its width. The rows of an attached
        // one must be 20 columns wide for the right edge to line up.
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
    // Clamped so that neither run of characters below gets a negative length. The cut to int
    // rounds down: 25 s of 100 at width 40 gives 10 marks.
    const double frac = p.total > 0 ? std::min(1.0, std::max(0.0, p.t / p.total)) : 0.0;
    const int filled = static_cast<int>(frac * width);
    std::string bar = "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
    char buf[96];
    std::snprintf(buf, sizeof buf, " %5.1f %%", frac * 100.0);
    bar += buf;
    if (p.t > 0 && p.wall > 0 && frac < 1.0) {
        // Assumes the pace so far holds: 25 of 100 s simulated in 10 s leaves 30 s.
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

bool terminalTakesEscapes(const char* term) {
    if (term == nullptr || *term == '\0') return false;
    const std::string t(term);
    return t != "dumb" && t != "unknown";
}

int terminalColumns(int fd) {
    // 80 stands in when the call fails, as on a file or pipe, or reports no width.
    winsize ws {};
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

std::string fitWidth(const std::string& text, int columns) {
    int count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // A character starts at every byte that is not a continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // The cut falls before the first byte of the character too many, so no UTF-8 sequence
            // is split.
            if (count == columns) return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

bool PlainProgress::due(double t, double total, double wall) {
    const double fraction = total > 0 ? std::min(1.0, std::max(0.0, t / total)) : 1.0;
    const int tenth = static_cast<int>(std::floor(fraction * 10.0));
    const auto tenMinutes = static_cast<long long>(std::floor(t / 600.0));
    // A new tenth of the run, a new ten simulated minutes or 30 wall seconds since the last report
    // is enough. Several at once give one report, and whichever it was, the 30 s start again.
    if (tenth > tenth_ || tenMinutes > tenMinutes_ || wall - lastWall_ >= 30.0) {
        tenth_ = std::max(tenth_, tenth);
        tenMinutes_ = std::max(tenMinutes_, tenMinutes);
        lastWall_ = wall;
        return true;
    }
    return false;
}

std::vector<std::string> LiveView::lines(const ScreenState& s, const Progress& p) const {
    std::string text = framedScreen(s);
    char buf[256];
    const double speed = p.wall > 0 ? p.t / p.wall : 0.0;
    std::string freq = "-";
    if (p.freqError) {
        char f[32];
        std::snprintf(f, sizeof f, "%+.3e", *p.freqError);
        freq = f;
    }
    // The last column is left free: some terminals wrap on writing it.
    const int fit = std::max(1, columns_ - 1);
    std::snprintf(buf, sizeof buf, "%s   %.0fx real time", formatUtc(p.utcUnix).c_str(), speed);
    const std::string when = buf;
    std::snprintf(buf, sizeof buf, "mode %s   true freq error %s", p.mode ? std::to_string(*p.mode).c_str() : "-",
                  freq.c_str());
    const std::string loop = buf;
    // On one line where it fits, else on two, so that the frequency error
    // is not the part cut off.
    const std::string status = when + "   " + loop;
    text += static_cast<int>(status.size()) <= fit ? status + "\n" : when + "\n" + loop + "\n";
    // The bar takes what the percentage and the ETA leave of the width.
    const int width = std::max(5, std::min(40, columns_ - 30));
    text += progressBar(p, width) + "\n";
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        // The text ends in a newline, so find() succeeds for each piece.
        const size_t nl = text.find('\n', start);
        out.push_back(fitWidth(text.substr(start, nl - start), fit));
        start = nl + 1;
    }
    return out;
}

void LiveView::draw(const ScreenState& s, const Progress& p) {
    std::string out;
    if (clear_) {
        out += "\x1b[H\x1b[2J";  // the old picture may have been wrapped anew: start from a clean screen
        clear_ = false;
    } else if (lines_ > 0) {
        out += "\x1b[" + std::to_string(lines_) + "A\r";
    }
    const std::vector<std::string> picture = lines(s, p);
    // Each line is erased before it is written, and the closing sequence clears what a taller last
    // picture left below, as when the status goes from two lines to one.
    for (const std::string& line : picture) out += "\x1b[2K" + line + "\n";
    out += "\x1b[J";
    lines_ = static_cast<int>(picture.size());
    std::fputs(out.c_str(), tty_);
    std::fflush(tty_);
}

void LiveView::finish(const ScreenState& s, const Progress& p) { draw(s, p); }

void LiveView::resize(int columns) {
    // An unchanged width is ignored so that the screen is not wiped for nothing; otherwise the
    // clearing waits for the next draw().
    if (columns == columns_) return;
    columns_ = columns;
    clear_ = true;
}

}  // namespace app::report
