/*
 * Works out a run's results from its per-second samples: the analysis window, the error figures,
 * the holdover through each outage, the stability tables and the verdicts. The first pass of
 * analyseRun over the store gathers modes and PPS edges in memory and feeds BoundCheck.
 * chooseWindow and the outage tracks are built from these, and must be settled before the second
 * pass, which sorts each sample by window and outage. The third fetches one series at a time for
 * the tables, and the verdicts come last because they draw on what went before. A failed read sets
 * the error text and returns with the later steps undone.
 */
#include "report/analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>

#include "sim/analysis/adev.h"
#include "sim/world/scenario.h"
#include "truth_check.h"

namespace app::report {

namespace {

using sim::analysis::Deviation;

std::string count(long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The format must take exactly one double. Text beyond 63 characters is cut off by snprintf, not
// written past the buffer.
std::string fmt(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// The worst run-length mean of the true frequency error in each mode, as
// the acceptance check takes it: every window of the mode's run length
// inside one unbroken stretch of seconds in that mode, against the mode's
// fall-back bound.  Streams the seconds; a window's sum comes from a ring
// of prefix sums as long as the longest run.
class BoundCheck {
public:
    void add(int mode, double y) {
        // A second without a mode or a known error breaks the stretch. With stretch_ at -1 the
        // next usable second starts a new one, even in the same mode, so no window spans the gap.
        if (mode < 0 || std::isnan(y)) {
            stretch_ = -1;
            return;
        }
        // The leading zero is the sum before the stretch's first second, so the first full window
        // can be taken by the same subtraction as later ones.
        if (mode != stretch_) {
            stretch_ = mode;
            prefix_.assign(1, 0.0L);
        }
        prefix_.push_back(prefix_.back() + y);
        // The mode indexes the table unchecked: it must be below kModes.
        const size_t n = static_cast<size_t>(acceptance::kModeTable[static_cast<size_t>(mode)].captureNum);
        // A window of n seconds needs n + 1 prefix sums, the one before it and one after each of
        // its seconds. With n = 4 the first window is complete at the stretch's fourth second, and
        // from the fifth on the oldest sum is dropped so that back minus front stays the sum of
        // the last four.
        if (prefix_.size() > n + 1) prefix_.pop_front();
        if (prefix_.size() < n + 1) return;
        const double mean = static_cast<double>((prefix_.back() - prefix_.front()) / static_cast<long double>(n));
        Figures& f = modes_[static_cast<size_t>(mode)];
        ++f.windows;
        // The absolute value is taken of the mean, not of the samples, so errors of opposite sign
        // inside a window cancel.
        f.worst = std::max(f.worst, std::fabs(mean));
    }
    struct Figures {
        int64_t windows = 0;
        double worst = 0.0;
    };
    const Figures& at(int mode) const { return modes_[static_cast<size_t>(mode)]; }

private:
    int stretch_ = -1;
    std::deque<long double> prefix_;
    std::array<Figures, kModes> modes_{};
};

bool isOutage(sim::world::EventKind k) {
    return k == sim::world::EventKind::PpsOutage || k == sim::world::EventKind::FixLoss;
}

// Puts an event's extra fields into words for the timeline table; empty for kinds that have none.
std::string eventDetail(const sim::world::TimelineEvent& e) {
    using K = sim::world::EventKind;
    std::string s;
    switch (e.kind) {
    case K::Satellites:
        for (auto [name, v] : {std::pair{"gps", e.gps}, std::pair{"bds", e.bds}, std::pair{"glonass", e.glonass}}) {
            // A negative number marks a system the event doesn't set, while zero is a real
            // setting: gps 4, bds -1, glonass 0 gives "gps 4, glonass 0".
            if (v >= 0) s += (s.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(v);
        }
        return s;
    case K::GarbageBurst:
        return std::to_string(e.length) + " bytes";
    case K::LcdVanish:
    case K::SensorVanish:
        return e.duration > 0 ? "" : "for good";
    default:
        return s;
    }
}

// Kinds for which the timeline table shows the event's duration; for the others analyseRun enters
// 0 there.
bool hasDuration(sim::world::EventKind k) {
    using K = sim::world::EventKind;
    return !(k == K::Satellites || k == K::GarbageBurst || k == K::PpsMissing || k == K::PpsExtra);
}

}  // namespace

// NaN stands for an unknown value and is left out of every figure, so n counts known values only.
// mean and rms stay 0 until finish() is called.
void ErrorStats::add(int64_t second, double v) {
    if (std::isnan(v)) return;
    // The first value replaces the initial zeros; otherwise a series of only positive values would
    // report a minimum of 0.
    if (n == 0) min = max = v;
    ++n;
    sum_ += v;
    sumSq_ += static_cast<long double>(v) * v;
    min = std::min(min, v);
    max = std::max(max, v);
    // The strict comparison keeps the earliest second among equal worst values. The test for n ==
    // 1 lets a first value of 0 set worstAt too.
    if (std::fabs(v) > worst || n == 1) {
        worst = std::fabs(v);
        worstAt = second;
    }
}

// Turns the sums into mean and rms. The rms is taken about zero, not about the mean, so a constant
// offset shows in both. Without samples it returns early and avoids dividing by zero.
void ErrorStats::finish() {
    if (n == 0) return;
    mean = static_cast<double>(sum_ / n);
    rms = static_cast<double>(std::sqrt(sumSq_ / n));
}

// Picks the seconds the figures cover, always running to the end of the run. Second k is modes[k -
// 1], hence the shifts by one below.
AnalysisWindow chooseWindow(const std::vector<int8_t>& modes, std::optional<int64_t> from) {
    AnalysisWindow w;
    w.to = static_cast<int64_t>(modes.size());
    if (from) {
        // A given start is raised to at least 1 but isn't limited by the run's end. Past the end,
        // or where the loop had no mode yet, mode stays unset and locked false.
        w.from = std::max<int64_t>(1, *from);
        w.chosen = true;
        if (w.from <= w.to && modes[static_cast<size_t>(w.from - 1)] >= 0) w.mode = modes[static_cast<size_t>(w.from - 1)];
        w.locked = w.mode && *w.mode >= kFirstLongMode;
        w.how = "from t = " + std::to_string(w.from) + " s (--analysis-from) to the end, t = " + std::to_string(w.to) + " s";
        return w;
    }
    // For each mode, its first report and whether it was held: the mode,
    // or a higher one, kept for a whole run of it (2^mode s) from there.
    std::array<std::optional<int64_t>, kModes> first{};
    std::array<bool, kModes> held{};
    for (size_t i = 0; i < modes.size(); ++i) {
        const int m = modes[i];
        if (m < 0) continue;
        if (!first[static_cast<size_t>(m)]) first[static_cast<size_t>(m)] = static_cast<int64_t>(i);
    }
    for (int m = 0; m < kModes; ++m) {
        if (!first[static_cast<size_t>(m)]) continue;
        const size_t start = static_cast<size_t>(*first[static_cast<size_t>(m)]);
        // The hold is tested from the first report only. Mode 3 first seen at index 10 needs
        // indices 10 to 17 all at 3 or above; a drop to 2 at index 15 leaves it not held, even if
        // the loop stays in mode 3 later. A run that ends too early fails the test as well.
        const size_t need = size_t{1} << m;
        size_t i = start;
        while (i < modes.size() && modes[i] >= m && i - start < need) ++i;
        held[static_cast<size_t>(m)] = i - start >= need;
    }
    // Going down from the top makes the first held mode found the highest one.
    for (int m = kModes - 1; m >= 0; --m) {
        if (!held[static_cast<size_t>(m)]) continue;
        w.mode = m;
        // From index to second: index 10 is second 11.
        w.from = *first[static_cast<size_t>(m)] + 1;
        w.locked = m >= kFirstLongMode;
        w.how = "from t = " + std::to_string(w.from) + " s, the first report of mode " + std::to_string(m) +
                " (the highest mode the loop reached and held for a whole run of it), to the end, t = " +
                std::to_string(w.to) + " s";
        // A window can start at a short mode if nothing higher was held; the sentence then says
        // so, because the fall-back verdict fails in that case.
        if (!w.locked) {
            w.how += "; the loop never held a long mode (" + std::to_string(kFirstLongMode) +
                     " and up), so this is no locked part";
        }
        return w;
    }
    w.from = 1;
    w.how = "the whole run, t = 1 to " + std::to_string(w.to) + " s: the loop held no mode for a whole run of it";
    return w;
}

RunAnalysis analyseRun(SecondsStore& store, const AnalysisInput& in) {
    RunAnalysis a;
    const int64_t n = static_cast<int64_t>(store.count());

    // ---- pass 1: the modes, the fall-back bounds
    std::vector<int8_t> modes;
    // Both vectors hold second k at index k - 1, and the outage code below relies on that.
    std::vector<bool> edge;  // a PPS edge reached the chip in that second
    modes.reserve(static_cast<size_t>(n));
    edge.reserve(static_cast<size_t>(n));
    BoundCheck bounds;
    bool ok = store.read(1, n, [&](int64_t, const SecondSample& s) {
        modes.push_back(static_cast<int8_t>(s.mode));
        edge.push_back(!std::isnan(s.ppsX));
        bounds.add(s.mode, s.y);
    });
    if (!ok) {
        a.error = store.error();
        return a;
    }
    a.window = chooseWindow(modes, in.from);
    // 0 when the window starts at second 1, that is, when there is no pull-in.
    a.pullInEnd = a.window.from - 1;
    for (int8_t m : modes) {
        if (m >= 0 && (!a.highestMode || m > *a.highestMode)) a.highestMode = m;
    }
    // Starts at the window's second second, so a step down from the pull-in into the window isn't
    // counted. Each drop counts once whatever its depth: 9 to 6 is one fall-back. Seconds without
    // a mode are skipped on either side.
    for (int64_t k = a.window.from + 1; k <= a.window.to; ++k) {
        const int prev = modes[static_cast<size_t>(k - 2)], cur = modes[static_cast<size_t>(k - 1)];
        if (prev >= 0 && cur >= 0 && cur < prev) ++a.fallbacksInWindow;
    }

    // ---- the outages of the timeline
    struct Track {
        int64_t first = 0, last = 0;  // seconds without PPS: first ... last
        bool dropped = false;
        int64_t watchUntil = 0;       // fall-backs this long after it still count as its own
        ErrorStats before, end;
    };
    // Grows in step with a.outages: track i holds the working figures for outage i, and the later
    // loops index both with the same i.
    std::vector<Track> tracks;
    if (in.timeline != nullptr) {
        for (const auto& e : *in.timeline) {
            TimelineEntry t;
            t.type = sim::world::eventKindName(e.kind);
            t.at = e.at;
            t.duration = hasDuration(e.kind) ? e.duration : 0.0;
            t.what = eventDetail(e);
            a.timeline.push_back(t);
            Outage o;
            o.type = t.type;
            o.at = e.at;
            o.duration = e.duration;
            Track tr;
            // The edge of second k comes at k s: the outage takes the edges
            // from ceil(at) to ceil(at + duration) - 1.
            tr.first = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(e.at)));
            if (isOutage(e.kind) && e.duration > 0) {
                // An outage at 100.5 s lasting 10 s takes the edges of seconds 101 to 110; one at
                // exactly 100 s takes 100 to 109.
                tr.last = static_cast<int64_t>(std::ceil(e.at + e.duration)) - 1;
            } else if (e.kind == sim::world::EventKind::Satellites && tr.first <= n &&
                       !edge[static_cast<size_t>(tr.first - 1)] &&
                       std::none_of(tracks.begin(), tracks.end(), [&](const Track& other) {
                           return tr.first >= other.first && tr.first <= other.last + 1;
                       })) {
                // Too few satellites for a fix: an outage of its own, as long
                // as the PPS stays away (unless one is going on already).
                tr.last = tr.first - 1;
            } else {
                // Other events, and satellite changes that cost no edge or fall within or right
                // after a tracked outage, appear in the timeline only.
                continue;
            }
            // The PPS may stay away longer than the event (a fix comes back
            // some time after the sky does): the outage lasts until the
            // first edge after it.
            while (tr.last >= tr.first - 1 && tr.last + 1 <= n && !edge[static_cast<size_t>(tr.last)]) ++tr.last;
            // Left unset when the run ends before an edge returns.
            o.ppsBackAt = tr.last + 1 <= n ? std::optional<int64_t>(tr.last + 1) : std::nullopt;
            // A satellite event has no length of its own, so it gets the seconds the PPS was away.
            // With edges missing from 200 to 230, last starts at 199 and is moved on to 230, which
            // gives 31 s and the PPS back at 231.
            if (e.kind == sim::world::EventKind::Satellites) o.duration = static_cast<double>(tr.last - tr.first + 1);
            o.pastEnd = tr.last >= n;
            // The mode in the second just before the first missing edge. It stays unset if the
            // outage starts at second 1 or the loop hadn't reported yet, and such an outage gets
            // no relock figure.
            if (tr.first - 1 >= 1 && tr.first - 1 <= n && modes[static_cast<size_t>(tr.first - 2)] >= 0) {
                o.modeBefore = modes[static_cast<size_t>(tr.first - 2)];
            }
            // The watch runs for two runs of the earlier mode after the last missing edge: 2 * 2^7
            // = 256 s for mode 7.
            tr.watchUntil = tr.last + (o.modeBefore ? 2 * (int64_t{1} << *o.modeBefore) : 0);
            a.outages.push_back(o);
            tracks.push_back(tr);
        }
    }

    // ---- pass 2: error figures of the pull-in, the window and the outages
    ok = store.read(1, n, [&](int64_t k, const SecondSample& s) {
        if (k < a.window.from) {
            a.pullInFreq.add(k, s.y);
            a.pullInTimeNs.add(k, s.timeErrorNs);
        } else {
            a.freq.add(k, s.y);
            a.timeNs.add(k, s.timeErrorNs);
        }
        for (size_t i = 0; i < tracks.size(); ++i) {
            Track& tr = tracks[i];
            Outage& o = a.outages[i];
            if (k == tr.first - 1 && !std::isnan(s.timeErrorNs)) o.timeErrorBeforeNs = s.timeErrorNs;
            // Up to 60 seconds before the outage; fewer if it comes early in the run.
            if (k >= tr.first - 60 && k < tr.first) tr.before.add(k, s.y);
            if (k >= tr.first && k <= tr.last) {
                o.freq.add(k, s.y);
                // The last 60 seconds of the outage, or all of it when it is shorter, since the
                // enclosing test already keeps k inside it.
                if (k > tr.last - 60) tr.end.add(k, s.y);
                if (k == tr.last && !std::isnan(s.timeErrorNs)) o.timeErrorEndNs = s.timeErrorNs;
            }
            // Once relockAfter is set the outage is settled, so later fall-backs no longer change
            // lowestMode.
            if (!o.modeBefore || k < tr.first || o.relockAfter) continue;
            if (s.mode >= 0 && (!o.lowestMode || s.mode < *o.lowestMode)) o.lowestMode = s.mode;
            // Marks a fall-back from the outage's first second on. It has to come before the
            // relock test, which reads dropped.
            if (s.mode < *o.modeBefore && k <= tr.watchUntil) tr.dropped = true;
            // After a fall-back, the first second back at the earlier mode or higher gives the
            // relock time: last missing edge at 109 and mode 7 again at 400 gives 291 s. Without
            // one, "kept" (0) is set only once the watch is over, because a fall-back could still
            // come before that.
            if (k > tr.last && s.mode >= *o.modeBefore) {
                if (tr.dropped) {
                    o.relockAfter = static_cast<double>(k - tr.last);
                } else if (k > tr.watchUntil) {
                    o.relockAfter = 0.0;
                }
            }
        }
    });
    if (!ok) {
        a.error = store.error();
        return a;
    }
    // finish() must run before any mean or rms is read, here and for the outages below.
    for (ErrorStats* e : {&a.pullInFreq, &a.pullInTimeNs, &a.freq, &a.timeNs}) e->finish();
    for (size_t i = 0; i < tracks.size(); ++i) {
        Outage& o = a.outages[i];
        o.freq.finish();
        tracks[i].before.finish();
        tracks[i].end.finish();
        // Without a known sample the mean is still its initial 0, so the optional is left empty
        // rather than reporting a perfect frequency.
        if (tracks[i].before.n > 0) o.freqBefore = tracks[i].before.mean;
        if (tracks[i].end.n > 0) o.freqEnd = tracks[i].end.mean;
        // The run ended inside the watch without a fall-back: kept.
        if (o.modeBefore && !o.relockAfter && !tracks[i].dropped && !o.pastEnd && n > tracks[i].last &&
            modes.back() >= *o.modeBefore) {
            o.relockAfter = 0.0;
        }
    }

    // ---- pass 3: the stability tables, one series at a time
    struct Series {
        const char* id;
        const char* title;
        bool available;
        const char* why;
        int which;  // 0 free, 1 PPS, 2 disciplined
    };
    // The order is part of the contract: the verdicts take the free-running table as
    // a.stability[0] and the disciplined one as a.stability[2].
    const Series series[] = {
        {"free-running", "free-running oscillator", in.haveFree, "no free-running oscillator model", 0},
        {"pps", "PPS", in.havePps, "no PPS reached the chip", 1},
        {"disciplined", "disciplined oscillator", in.haveFreq, "true frequency not known", 2},
    };
    for (const Series& sr : series) {
        StabilityTable t;
        t.series = sr.id;
        t.title = sr.title;
        t.available = sr.available;
        t.missingReason = sr.why;
        if (sr.available) {
            // Scoped to the loop body, so one series is released before the next is read.
            std::vector<double> v;
            v.reserve(static_cast<size_t>(std::max<int64_t>(0, a.window.to - a.window.from + 1)));
            ok = store.read(a.window.from, a.window.to, [&](int64_t, const SecondSample& s) {
                v.push_back(sr.which == 0 ? s.freeY : sr.which == 1 ? s.ppsX : s.y);
            });
            if (!ok) {
                a.error = store.error();
                return a;
            }
            auto unknown = [](const std::vector<double>& x) {
                return static_cast<size_t>(std::count_if(x.begin(), x.end(), [](double v) { return std::isnan(v); }));
            };
            std::vector<std::vector<double>> segments;
            if (sr.which == 1) {
                // Phase as measured: a second without an edge is a missing
                // point.  The record runs from the first edge.
                const auto firstEdge = std::find_if(v.begin(), v.end(), [](double x) { return !std::isnan(x); });
                // With no edge in the window firstEdge equals the end and the segment is empty.
                // Seconds before the first edge don't count as missing, those after it do.
                segments.emplace_back(firstEdge, v.end());
                t.missing = unknown(segments.back());
            } else {
                // These two series are frequency and are first turned into phase, possibly in
                // several segments, so the missing seconds are counted in the input instead.
                segments = sim::analysis::phaseWithoutMean(v, 1.0);
                t.missing = unknown(v);
            }
            computeStability(t, segments, 1.0);
            // A series the caller said exists can still have nothing in this window; the verdicts
            // test this final value.
            t.available = t.samples > 0;
            if (!t.available) t.missingReason = "no samples in the window";
        }
        a.stability.push_back(std::move(t));
    }

    // ---- verdicts
    const StabilityTable& freeT = a.stability[0];
    const StabilityTable& discT = a.stability[2];
    if (freeT.available && discT.available) {
        for (const auto& d : discT.points) {
            // Only overlapping ADEV points with enough data and a lower bound are compared.
            if (d.kind != Deviation::Oadev || !d.enough || !d.lo) continue;
            const StabilityPoint* f = freeT.at(Deviation::Oadev, d.tau);
            // The loop is called worse only where the error bars don't meet: a lower bound of
            // 3e-11 against a free-running upper bound of 2e-11 is listed, 1.5e-11 against 2e-11
            // is not.
            if (f && f->enough && f->hi && *d.lo > *f->hi) a.worseThanFree.push_back(d.tau);
        }
    }
    for (int m = kFirstLongMode; m < kModes; ++m) {
        const auto& f = bounds.at(m);
        // A long mode never kept for one full run has no mean to judge, so it gets no entry.
        if (f.windows == 0) continue;
        a.modeBounds.push_back({m, f.windows, f.worst, acceptance::trueErrorBound(m)});
    }
    {
        // The acceptance check's own verdict on the same seconds.
        const acceptance::CheckOptions opt;
        std::array<std::optional<size_t>, kModes> first{};
        for (size_t i = 0; i < modes.size(); ++i) {
            if (modes[i] >= 0 && !first[static_cast<size_t>(modes[i])]) first[static_cast<size_t>(modes[i])] = i + 1;
        }
        // Modes must be reached one by one from 0, each strictly later than the one below. Mode 6
        // first seen at 290 s and mode 5 at 300 s is a failure, and so is a mode whose lower
        // neighbour never appeared.
        for (int m = 0; m <= opt.topMode && m < kModes; ++m) {
            if (!first[static_cast<size_t>(m)]) {
                a.acceptanceFailures.push_back("mode " + std::to_string(m) + " was never reached");
            } else if (m > 0 && (!first[static_cast<size_t>(m - 1)] ||
                                 *first[static_cast<size_t>(m)] <= *first[static_cast<size_t>(m - 1)])) {
                a.acceptanceFailures.push_back("mode " + std::to_string(m) + " was first reached before mode " +
                                               std::to_string(m - 1));
            }
        }
        int longFallbacks = 0;
        bool inLong = false;
        int last = -1;
        for (int8_t m : modes) {
            if (m < 0) continue;
            // Tested before inLong is updated. inLong is never cleared, so once a long mode was
            // seen, drops among the short modes count too: with fromMode 7, the modes 6, 7, 6, 5
            // make two.
            if (last >= 0 && m < last && inLong) ++longFallbacks;
            if (m >= opt.fromMode) inLong = true;
            last = m;
        }
        if (longFallbacks > opt.maxFallbacks) {
            a.acceptanceFailures.push_back(count(longFallbacks, "fall-back", "fall-backs") + " once in the long modes");
        }
        for (const auto& b : a.modeBounds) {
            // Using exactly the allowed fraction of the bound already fails.
            if (b.worstRunMean >= opt.fraction * b.bound) {
                a.acceptanceFailures.push_back("mode " + std::to_string(b.mode) + ": worst run mean " +
                                               fmt("%.3g", b.worstRunMean) + " uses " +
                                               fmt("%.0f", 100.0 * b.worstRunMean / b.bound) + " % of the bound " +
                                               fmt("%.3g", b.bound) + " (at most " +
                                               fmt("%.0f", 100.0 * opt.fraction) + " % allowed)");
            }
        }
    }

    // A verdict without a value is a figure to read, neither pass nor fail.
    auto verdict = [&](std::string id, std::optional<bool> good, std::string text) {
        a.verdicts.push_back({std::move(id), good, std::move(text)});
    };
    // The time comes from the caller's firstReached, while the highest mode in the failing text
    // comes from the stored seconds.
    if (in.firstReached[kTopMode]) {
        verdict("top_mode", true, "top mode " + std::to_string(kTopMode) + " reached at t = " +
                                      fmt("%.0f", *in.firstReached[kTopMode]) + " s");
    } else {
        verdict("top_mode", false, "top mode " + std::to_string(kTopMode) + " not reached (highest: " +
                                       (a.highestMode ? std::to_string(*a.highestMode) : std::string("none")) + ")");
    }
    if (a.window.locked) {
        verdict("fallbacks_after_lock", a.fallbacksInWindow == 0,
                count(a.fallbacksInWindow, "mode fall-back", "mode fall-backs") + " after lock (in the analysis window)");
    } else {
        verdict("fallbacks_after_lock", false, "the loop never held a long mode: no locked part");
    }
    // Left out altogether when either table is missing, rather than counted as a failure.
    if (freeT.available && discT.available) {
        std::string taus;
        for (double t : a.worseThanFree) taus += (taus.empty() ? "" : ", ") + fmt("%.0f", t) + " s";
        verdict("disciplined_vs_free", a.worseThanFree.empty(),
                a.worseThanFree.empty()
                    ? "the disciplined oscillator's ADEV is nowhere above the free-running one's beyond their 1-sigma bounds"
                    : "the disciplined oscillator's ADEV is above the free-running one's beyond their 1-sigma bounds at tau = " + taus);
    }
    if (!a.modeBounds.empty()) {
        double used = 0.0;
        int at = 0;
        for (const auto& b : a.modeBounds) {
            // Modes are compared by their share of their own bound, as the bounds can differ:
            // 2e-10 of 1e-9 (20 %) ranks below 1e-10 of 2e-10 (50 %). On a tie the higher mode is
            // named.
            if (b.worstRunMean / b.bound >= used) {
                used = b.worstRunMean / b.bound;
                at = b.mode;
            }
        }
        // Passes only if the whole acceptance list is empty, so a mode reached out of order fails
        // it too. The text quotes the first failure and counts the rest.
        verdict("mode_bounds", a.acceptanceFailures.empty(),
                a.acceptanceFailures.empty()
                    ? "the acceptance check passes: worst run mean at " + fmt("%.0f", 100.0 * used) +
                          " % of its mode's bound (mode " + std::to_string(at) + ")"
                    : "the acceptance check fails: " + a.acceptanceFailures.front() +
                          (a.acceptanceFailures.size() > 1 ? " (and " + std::to_string(a.acceptanceFailures.size() - 1) + " more)" : ""));
    } else {
        verdict("mode_bounds", false, "no long mode was held for a whole run: the acceptance check fails" +
                                          (a.acceptanceFailures.empty() ? std::string() : ": " + a.acceptanceFailures.front()));
    }
    if (a.timeNs.n > 0) {
        verdict("time_error", std::nullopt,
                "time error over the window: mean " + fmt("%.1f", a.timeNs.mean) + " ns, RMS " + fmt("%.1f", a.timeNs.rms) +
                    " ns, worst " + fmt("%.1f", a.timeNs.worst) + " ns at t = " + std::to_string(a.timeNs.worstAt) + " s");
    }
    for (size_t i = 0; i < a.outages.size(); ++i) {
        const Outage& o = a.outages[i];
        std::string text = o.type + " at t = " + fmt("%.0f", o.at) + " s for " + fmt("%.0f", o.duration) + " s: ";
        std::optional<bool> good;
        // The order of the tests matters: an outage cut off by the run's end, or begun before any
        // mode, has no relock time either, but must stay without a verdict instead of failing as
        // "not regained".
        if (o.pastEnd) {
            text += "the run ended during it";
        } else if (!o.modeBefore) {
            text += "before the loop reported any mode";
        } else if (!o.relockAfter) {
            good = false;
            text += "mode " + std::to_string(*o.modeBefore) + " not regained by the end of the run";
        } else if (*o.relockAfter == 0.0) {
            good = true;
            text += "mode " + std::to_string(*o.modeBefore) + " kept";
        } else {
            good = true;
            text += "back in mode " + std::to_string(*o.modeBefore) + " " + fmt("%.0f", *o.relockAfter) + " s after its end";
        }
        // Signed: 20 ns before and 120 ns at the end reads +100.0 ns.
        if (o.timeErrorBeforeNs && o.timeErrorEndNs) text += "; time error drift " + fmt("%+.1f", o.timeErrorDriftNs()) + " ns";
        if (o.freq.n > 0) text += ", mean frequency error " + fmt("%.2e", o.freq.mean);
        verdict("outage_" + std::to_string(i + 1), good, text);
    }
    return a;
}

}  // namespace app::report
