// summary.json: everything summary.md says, for programs.
#include <cmath>

#include <nlohmann/json.hpp>

#include "report/summary.h"
#include "report/truth.h"

namespace app::report {

namespace {

using nlohmann::json;

// A number, or null where it is not known (JSON has no NaN).
json num(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }
// An empty optional becomes null. A floating-point value goes through num, so a NaN held inside
// the optional also comes out as null and not as a number.
template <typename T>
json opt(const std::optional<T>& v) {
    if (!v) return nullptr;
    // Other types are returned as they are: an int sent through num would turn into a double, and
    // mode 3 would print as 3.0.
    if constexpr (std::is_floating_point_v<T>) return num(*v);
    else return *v;
}

// With no samples the object holds nothing but "seconds": 0, so a reader has to look at that count
// before asking for the mean or the extremes.
json stats(const ErrorStats& e) {
    if (e.n == 0) return json{{"seconds", 0}};
    return {{"seconds", e.n}, {"mean", num(e.mean)},   {"rms", num(e.rms)},     {"min", num(e.min)},
            {"max", num(e.max)}, {"worst", num(e.worst)}, {"worst_at_s", e.worstAt}};
}

// Same convention as stats for an empty span, but with just the mean and the rms to report.
json recent(const RecentFrequency::Stats& st) {
    if (st.n == 0) return json{{"seconds", 0}};
    return {{"seconds", st.n}, {"mean", num(st.mean)}, {"rms", num(st.rms)}};
}

}  // namespace

// Builds the whole document in memory and writes it in one go at the end. nlohmann::json keeps
// object keys sorted, so the order of the assignments here does not set the order in the output;
// arrays do keep theirs.
void writeSummaryJson(std::ostream& out, const RunSummary& s) {
    const RunAnalysis& a = s.analysis;
    json j;
    j["format"] = "gpsdo-sim summary 1";
    // A list of pairs that each start with a string becomes an object. Speed is simulated over
    // wall time: 3600 s run in 12 s gives 300, and a wall time of zero gives 0 without dividing.
    json run = {
        {"scenario", s.scenario},
        {"seed", s.seed},
        {"chip_image", s.image},
        {"start_utc", formatUtc(s.utcStart)},
        {"requested_s", num(s.requested)},
        {"simulated_s", num(s.simulated)},
        {"wall_s", num(s.wall)},
        {"speed", num(s.wall > 0 ? s.simulated / s.wall : 0.0)},
        {"interrupted", s.interrupted},
        {"chip_resets", s.resets},
        {"power_ups", s.powerUps},
    };
    const Provenance& pv = s.provenance;
    run["power_up_at_s"] = num(s.powerUpAt);
    run["provenance"] = {
        {"argv", pv.argv},
        {"working_dir", pv.workingDir},
        {"revision", pv.version},
        {"scenario_path", pv.scenarioPath},
        {"scenario_sha256", pv.scenarioSha256},
        {"overrides", pv.overrides},
        {"seed", pv.seed},
        {"duration_s", num(pv.duration)},
        {"replay_path", pv.replayPath},
        {"replay_sha256", pv.replaySha256},
        {"image_path", pv.imagePath},
        {"image_sha256", pv.imageSha256},
    };
    // This copies run, so fields added to run after this point would not reach the document.
    j["run"] = run;
    j["notes"] = s.notes;

    j["analysis_error"] = a.error.empty() ? json(nullptr) : json(a.error);
    j["window"] = {{"from_s", a.window.from}, {"to_s", a.window.to},       {"chosen", a.window.chosen},
                   {"mode", opt(a.window.mode)}, {"locked", a.window.locked}, {"description", a.window.how}};
    // Starts as an explicit array: a default json is null, and a run without verdicts would then
    // give null where readers expect an empty list.
    json verdicts = json::array();
    for (const auto& v : a.verdicts) verdicts.push_back({{"id", v.id}, {"ok", opt(v.ok)}, {"text", v.text}});
    j["verdicts"] = verdicts;

    json modes = json::array();
    for (int m = 0; m < kModes; ++m) {
        // The run length doubles with each mode, 2^m seconds: mode 0 gives 1, mode 3 gives 8. A
        // mode the run did not reach stays in the ladder with a null time.
        modes.push_back({{"mode", m}, {"run_length_s", 1 << m}, {"first_reached_s", opt(s.firstReached[static_cast<size_t>(m)])}});
    }
    j["modes"] = {{"from_trace", s.modesFromTrace}, {"ladder", modes},
                  {"final", opt(s.finalMode)}, {"highest", opt(a.highestMode)},
                  {"fallbacks_in_window", a.fallbacksInWindow}};
    j["pull_in"] = {{"to_s", a.pullInEnd}, {"frequency_error", stats(a.pullInFreq)}, {"time_error_ns", stats(a.pullInTimeNs)}};

    json bounds = json::array();
    for (const auto& b : a.modeBounds) {
        // "used" is the share of the bound taken up: a worst mean of 2e-11 against a bound of
        // 8e-11 gives 0.25. A zero bound gives an infinity or NaN, which num turns into null.
        bounds.push_back({{"mode", b.mode}, {"windows", b.windows}, {"worst_run_mean", num(b.worstRunMean)},
                          {"bound", num(b.bound)}, {"used", num(b.worstRunMean / b.bound)}});
    }
    j["frequency_error"] = {{"known", s.frequencyKnown},
                            {"window", stats(a.freq)},
                            {"last_hour", recent(s.lastHour)},
                            {"last_1000s", recent(s.last1000)},
                            {"mode_bounds", bounds},
                            {"acceptance_failures", a.acceptanceFailures}};
    j["time_error_ns"] = {{"window", stats(a.timeNs)}};

    json stab = json::array();
    for (const auto& t : a.stability) {
        json series = {{"series", t.series}, {"title", t.title}, {"available", t.available}};
        // A series carries either the reason it is missing or its samples and points, so readers
        // must test "available" before looking for the points.
        if (!t.available) {
            series["missing_reason"] = t.missingReason;
        } else {
            series["samples"] = t.samples;
            series["missing_samples"] = t.missing;
            json pts = json::array();
            for (const auto& p : t.points) {
                // A point with no terms has no estimate and is left out. One with too few terms
                // stays in, marked by "shown" being false, so the tau values listed can differ
                // between series.
                if (p.terms == 0) continue;
                pts.push_back({{"deviation", deviationName(p.kind)}, {"tau_s", num(p.tau)}, {"value", num(p.value)},
                               {"terms", p.terms}, {"shown", p.enough}, {"noise_alpha", opt(p.alpha)},
                               {"noise_alpha_carried", p.alphaCarried}, {"edf", opt(p.edf)},
                               {"lo_1sigma", opt(p.lo)}, {"hi_1sigma", opt(p.hi)}});
            }
            series["points"] = pts;
        }
        stab.push_back(series);
    }
    // The confidence is the one-sigma probability of a normal distribution, which is what
    // lo_1sigma and hi_1sigma refer to.
    j["stability"] = {{"min_terms_per_factor", kMinTermsPerFactor}, {"confidence", 0.682689492137}, {"series", stab}};
    json worse = json::array();
    for (double t : a.worseThanFree) worse.push_back(t);
    // Has to follow the assignment of j["stability"] above, which replaces the whole object and
    // would drop this key.
    j["stability"]["disciplined_worse_than_free_at_tau_s"] = worse;

    json outages = json::array();
    for (const auto& o : a.outages) {
        // Both drifts need a value at either end and are null otherwise; the test comes first
        // because reading an empty optional is undefined. The frequency drift is end minus before:
        // from 1e-10 to 3e-10 gives 2e-10, positive when the error rose.
        outages.push_back({{"type", o.type}, {"at_s", num(o.at)}, {"duration_s", num(o.duration)},
                           {"pps_back_at_s", opt(o.ppsBackAt)}, {"mode_before", opt(o.modeBefore)}, {"lowest_mode", opt(o.lowestMode)},
                           {"time_error_before_ns", opt(o.timeErrorBeforeNs)}, {"time_error_end_ns", opt(o.timeErrorEndNs)},
                           {"time_error_drift_ns", o.timeErrorBeforeNs && o.timeErrorEndNs ? num(o.timeErrorDriftNs()) : json(nullptr)},
                           {"frequency_error_before", opt(o.freqBefore)}, {"frequency_error_during", stats(o.freq)},
                           {"frequency_error_end", opt(o.freqEnd)},
                           {"frequency_error_drift", o.freqBefore && o.freqEnd ? num(*o.freqEnd - *o.freqBefore) : json(nullptr)},
                           {"relock_after_s", opt(o.relockAfter)},
                           {"run_ended_during_it", o.pastEnd}});
    }
    j["outages"] = outages;
    json timeline = json::array();
    for (const auto& e : a.timeline) {
        timeline.push_back({{"type", e.type}, {"at_s", num(e.at)}, {"duration_s", num(e.duration)}, {"detail", e.what}});
    }
    j["timeline"] = timeline;

    json faults = json::array();
    for (const auto& f : s.faults) faults.push_back({{"message", f.pattern}, {"meaning", f.meaning}, {"count", f.count}});
    j["firmware"] = {{"faults", faults},     {"console_records", s.records}, {"console_bytes", s.consoleBytes},
                     {"trace_calls", s.traceCalls}, {"truth_rows", s.truthRows}, {"last_record", s.lastRecord}};

    const HealthMonitor::Figures& h = s.health;
    // Peak memory comes from the summary itself, the other figures from the health monitor.
    j["health"] = {{"heap_boot", h.heapBoot},
                   {"heap_lowest", h.heapLowest},
                   {"heap_mismatches", h.heapMismatches},
                   {"heap_checks", h.heapChecks},
                   {"idle_task_minutes", h.idleTaskMinutes},
                   {"minutes", h.minutes},
                   {"idle_tasks", h.idleTasks},
                   {"peak_memory_kb", s.peakMemoryKb},
                   {"peak_memory_kb_at_day", h.peakKbAtDay}};
    json timing = json::array();
    for (const auto& t : s.busTiming.tables) {
        json rows = json::array();
        for (const auto& r : t.rows) {
            // A null smallest means there is no measured value for the rule, which is different
            // from a measured 0.
            rows.push_back({{"rule", r.rule},
                            {"limit_s", num(r.limit)},
                            {"smallest_s", r.smallest ? num(*r.smallest) : json(nullptr)},
                            {"violations", r.violations}});
        }
        timing.push_back({{"name", t.name}, {"part", t.part}, {"rules", rows}});
    }
    j["bus_timing"] = {{"parts_at_edge", s.busTiming.partsAtEdge},
                       {"violations", s.busTiming.violations()},
                       {"tables", timing}};
    // The rows stay one string; their line feeds are escaped in the JSON, so split on them to get
    // the rows back.
    j["lcd"] = s.lcdScreen ? json(*s.lcdScreen) : json(nullptr);
    j["led_lit"] = opt(s.ledLit);
    j["plots"] = s.plots;
    out << j.dump(2) << '\n';
}

}  // namespace app::report
