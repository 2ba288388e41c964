// The LCD module as text files and the live terminal view.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/time.h"

namespace app::report {

struct ScreenState {
    std::optional<std::array<std::string, 4>> lcd;  // rows as UTF-8, when a module is attached
    bool backlight = false;
    std::optional<bool> ledLit;  // nullopt: the chip never drove the LED pin
};

// The 20x4 screen in a frame, with the LED beside the first row.
std::string framedScreen(const ScreenState& s);

// lcd.txt: the screen at the end and the LED.
void writeLcdText(std::ostream& out, const ScreenState& s, int64_t utcUnix, double t);
// One lcd.log entry: time stamp line, then the framed screen.
void writeLcdLogEntry(std::ostream& out, const ScreenState& s, int64_t utcUnix, double t);

struct Progress {
    double t = 0.0;        // simulated seconds so far
    double total = 0.0;    // simulated seconds of the run
    double wall = 0.0;     // wall seconds so far
    int64_t utcUnix = 0;   // UTC now
    std::optional<int> mode;
    std::optional<double> freqError;
};

// "[#####.....]  45.0 %  ETA 1 min 02 s"
std::string progressBar(const Progress& p, int width);
// One plain status line (for a log, not a terminal).
std::string statusLine(const Progress& p);

// Whether a terminal of type TERM (null: unset) takes cursor movement.
bool terminalTakesEscapes(const char* term);
// Columns of the terminal on `fd` (80 when it does not say).
int terminalColumns(int fd);

// `text` cut to at most `columns` characters (UTF-8 counted by character).
std::string fitWidth(const std::string& text, int columns);

// When to print a plain status line (a log, a pipe, TERM=dumb): every 10
// simulated minutes as always (logs of long runs are thinned by counting
// them), at every tenth of the run, so that a short run shows its progress
// too, and after 30 s of wall time without one.
class PlainProgress {
public:
    // `t` simulated seconds of `total`, `wall` seconds since the start.
    bool due(double t, double total, double wall);

private:
    int tenth_ = 0;
    long long tenMinutes_ = 0;
    double lastWall_ = 0.0;
};

// The view on a terminal, redrawn in place; every line fits the width (the
// terminal never wraps one), and after a change of width the screen is
// cleared and drawn anew.
class LiveView {
public:
    LiveView(FILE* tty, int columns) : tty_(tty), columns_(columns) {}
    void draw(const ScreenState& s, const Progress& p);
    // Leaves the last picture on the screen and the cursor below it.
    void finish(const ScreenState& s, const Progress& p);
    void resize(int columns);
    // The lines of one picture, each within the width.
    std::vector<std::string> lines(const ScreenState& s, const Progress& p) const;

private:
    FILE* tty_;
    int columns_;
    int lines_ = 0;
    bool clear_ = false;
};

}  // namespace app::report
