/*
 * Checks a recorded NMEA log against the planned run and returns warnings in plain text, or an
 * empty list when there is nothing to say. One pass over the lines gathers the failed checksums,
 * the number of one-second groups and the first usable date. Up to three notes follow from these:
 * mostly bad sentences, a date other than the scenario's, and a log shorter than the run.
 */
#include "replay_notes.h"

#include <cstdio>
#include <cstdlib>

namespace app {

namespace {

// Skips the two talker letters, so "$GPRMC" and "$GNRMC" both match. The checksum is not looked
// at.
bool isRmc(const std::string& line) { return line.size() > 6 && line[0] == '$' && line.compare(3, 3, "RMC") == 0; }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "$...*hh" with hh the XOR of the characters between "$" and "*".
bool checksumGood(const std::string& line) {
    if (line.empty() || line[0] != '$') return false;
    const size_t star = line.rfind('*');
    // Exactly two characters must follow the star, so a line that still carries its carriage
    // return counts as bad.
    if (star == std::string::npos || star + 3 != line.size()) return false;
    const int hi = hexDigit(line[star + 1]), lo = hexDigit(line[star + 2]);
    if (hi < 0 || lo < 0) return false;
    unsigned sum = 0;
    for (size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(line[i]);
    return sum == static_cast<unsigned>(hi * 16 + lo);
}

// Field `n` (from 0, the address being 0) of a sentence, without the checksum.
std::string field(const std::string& line, size_t n) {
    size_t start = 0;
    // Each turn moves just past the next comma. A sentence with too few fields gives an empty
    // string, the same as an empty field.
    for (size_t k = 0; k < n; ++k) {
        start = line.find(',', start);
        if (start == std::string::npos) return {};
        ++start;
    }
    const size_t end = line.find_first_of(",*", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

std::vector<std::string> replayNotes(const std::vector<std::string>& lines, const std::string& path,
                                     const ReplayPlan& plan) {
    std::vector<std::string> notes;
    size_t bad = 0, groups = 0;
    bool groupHasRmc = false;
    std::string firstDate;
    for (const std::string& line : lines) {
        if (!checksumGood(line)) ++bad;
        // One second per group, a new group at every RMC once the current
        // one has its own, as the receiver sends them.
        if (groups == 0 || (isRmc(line) && groupHasRmc)) {
            ++groups;
            groupHasRmc = false;
        }
        if (isRmc(line)) {
            groupHasRmc = true;
            // Field 9 of an RMC is the date as ddmmyy. Sentences with a bad checksum or an empty
            // date are passed over until one supplies six digits.
            if (firstDate.empty() && checksumGood(line)) {
                const std::string d = field(line, 9);
                if (d.size() == 6 && d.find_first_not_of("0123456789") == std::string::npos) firstDate = d;
            }
        }
    }
    // snprintf cuts a note to this size, so a very long path shortens the text.
    char buf[320];
    // Strictly more than half must be bad: 5 of 10 lines give no note, 6 do.
    if (!lines.empty() && 2 * bad > lines.size()) {
        std::snprintf(buf, sizeof buf,
                      "%zu of the %zu lines of the replay log %s fail their checksum or have none: the firmware drops "
                      "such sentences",
                      bad, lines.size(), path.c_str());
        notes.push_back(buf);
    }
    if (!firstDate.empty()) {
        const int day = std::atoi(firstDate.substr(0, 2).c_str()), month = std::atoi(firstDate.substr(2, 2).c_str());
        const int yy = std::atoi(firstDate.substr(4, 2).c_str());
        // 79 becomes 2079 and 80 becomes 1980.
        const int year = yy < 80 ? 2000 + yy : 1900 + yy;  // as the sentence's two digits are read
        if (day != plan.start.day || month != plan.start.month || year != plan.start.year) {
            std::snprintf(buf, sizeof buf,
                          "the replay log %s starts on %04d-%02d-%02d, the scenario on %04d-%02d-%02d: the firmware "
                          "follows the log's date while the outputs' times follow the scenario's (set scenario.start "
                          "to match)",
                          path.c_str(), year, month, day, plan.start.year, plan.start.month, plan.start.day);
            notes.push_back(buf);
        }
    }
    // Each group lasts one second, and sending starts after the boot delay: with a delay of 2 s
    // and 600 groups the log ends at 602 s. A looping log does not run out, so it gets no note.
    const double covered = plan.bootDelay + static_cast<double>(groups);
    if (!plan.loop && covered < plan.runSeconds) {
        std::snprintf(buf, sizeof buf,
                      "the replay log %s holds %zu seconds of sentences and the run lasts %.0f s: the receiver falls "
                      "silent at about t = %.0f s (receiver.replay_loop = true starts the log again)",
                      path.c_str(), groups, plan.runSeconds, covered);
        notes.push_back(buf);
    }
    return notes;
}

}  // namespace app
