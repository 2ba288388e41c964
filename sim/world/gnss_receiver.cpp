/*
 * Models a GNSS receiver as a queue of timed events: PPS edges, serial bytes, power changes and
 * one decision per second. nextEventTime finds the earliest event and advanceTo works through them
 * in order, reporting levels and bytes to the sink. decideSecond runs shortly before each second,
 * steps the noise and the fix, and sets up the pulse and the text that buildSecond queues.
 * Scenario calls only add entries to time-ordered lists or windows, which the stepping reads
 * later. Commands arrive through receiveByte and change the rates and constellations used for the
 * seconds built afterwards.
 */
#include "sim/world/gnss_receiver.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sim::world {

namespace {

// Sub-streams of the receiver's random numbers.
enum : uint64_t { kNoise = 1, kFaults = 2, kSky = 3, kBurst = 4 };

// A second is decided this long before its nominal edge, so that the edge
// (a few tens of ns either side) is always in the future.
constexpr TruePs kDecisionLead = kPsPerMs;

constexpr NmeaType kCasicOrder[] = {NmeaType::GGA, NmeaType::GLL, NmeaType::GSA, NmeaType::GSV,
                                    NmeaType::RMC, NmeaType::VTG, NmeaType::ZDA};
constexpr NmeaType kMediaTekOrder[] = {NmeaType::RMC, NmeaType::VTG, NmeaType::GGA, NmeaType::GSA,
                                       NmeaType::GSV, NmeaType::GLL, NmeaType::ZDA};

// Indexed like systems_, sats_ and skyView_: GPS, BDS, GLONASS.
const char* const kSystemTalker[kConstellations] = {"GP", "BD", "GL"};
// NMEA 4.1 GNSS system ids for GSA.
const int kSystemId[kConstellations] = {1, 4, 2};

// One exact step of a mean-reverting random process: the spread settles at sigma whatever dt is.
// With tau 100 and dt 1, a is about 0.990 and the fresh noise is weighted by 0.141 sigma. With
// sigma zero or less no random number is drawn.
double ouStep(double value, double mean, double sigma, double tau, double dt, Rng& rng) {
    if (sigma <= 0.0) return mean;
    if (tau <= 0.0) return mean + sigma * rng.normal();
    const double a = std::exp(-dt / tau);
    return mean + a * (value - mean) + sigma * std::sqrt(1.0 - a * a) * rng.normal();
}

// A decimal integer field; nullopt if empty or not a number.
std::optional<int> intField(std::string_view f) {
    // The limit of six characters, sign included, keeps v far below the range of int.
    if (f.empty() || f.size() > 6) return std::nullopt;
    bool neg = false;
    if (f[0] == '-') {
        neg = true;
        f.remove_prefix(1);
        if (f.empty()) return std::nullopt;
    }
    int v = 0;
    for (char c : f) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return neg ? -v : v;
}

// Skips the two talker letters, so $GPRMC and $GNRMC both match.
bool isRmc(const std::string& line) {
    return line.size() > 6 && line[0] == '$' && line.compare(3, 3, "RMC") == 0;
}

}  // namespace

const char* nmeaTypeName(NmeaType t) {
    static const char* const names[kNmeaTypes] = {"GGA", "GLL", "GSA", "GSV", "RMC", "VTG", "ZDA"};
    return names[static_cast<size_t>(t)];
}

GnssReceiver::GnssReceiver(const ReceiverParams& params, const UtcDateTime& start, Rng rng,
                           const Timeline& timeline)
    : params_(params),
      startUnix_(toUnixSeconds(start)),
      noise_(rng.fork(kNoise)),
      faultRng_(rng.fork(kFaults)),
      sky_(rng.fork(kSky)),
      burstRng_(rng.fork(kBurst)) {
    // The baud rate is a divisor in the next lines and in bytePeriod, so it must not be zero or
    // negative.
    params_.baud = std::max(params_.baud, 1);
    // A byte takes ten bit times: start, eight data bits, stop. At 9600 baud that is 1041666666 ps
    // with a remainder of 6400/9600 ps, which refreshByteTime and advanceTo carry from byte to
    // byte.
    byteQuot_ = 10 * kPsPerSecond / params_.baud;
    byteRem_ = 10 * kPsPerSecond % params_.baud;

    for (const std::string& line : params_.replayLines) {
        if (line.empty()) continue;
        // A group is the output of one second. It is closed by the second RMC, not the first, so
        // lines ahead of the first RMC stay with it: GGA, RMC, GSA, RMC gives one group of three
        // lines and one that starts at the last RMC.
        if (replayGroups_.empty() || (isRmc(line) && !replayGroups_.back().empty() &&
                                      std::any_of(replayGroups_.back().begin(),
                                                  replayGroups_.back().end(), isRmc))) {
            replayGroups_.emplace_back();
        }
        replayGroups_.back().push_back(line);
    }

    for (const TimelineEvent& e : timeline) {
        switch (e.kind) {
        case EventKind::PpsOutage: ppsOutage(e.at, e.end()); break;
        case EventKind::FixLoss: loseFix(e.at, e.end()); break;
        case EventKind::Satellites: setSatellites(e.at, e.gps, e.bds, e.glonass); break;
        case EventKind::Corruption: setFaults(e.at, e.end(), e.faults); break;
        case EventKind::PowerCycle: powerCycle(e.at, e.duration); break;
        case EventKind::PpsMissing: missPps(e.at); break;
        case EventKind::PpsExtra: extraPps(e.at); break;
        case EventKind::GarbageBurst: garbageBurst(e.at, e.length); break;
        default: break;  // events of other parts of the board
        }
    }

    // The sky: a fixed set of satellites per constellation, strongest first.
    const int idBase[kConstellations] = {1, 1, 65};
    const int idCount[kConstellations] = {32, 37, 24};
    for (size_t c = 0; c < kConstellations; ++c) {
        std::vector<int> ids;
        for (int i = 0; i < idCount[c]; ++i) ids.push_back(idBase[c] + i);
        // Shuffles the ids, so that the 16 taken below are distinct.
        for (size_t i = ids.size() - 1; i > 0; --i) std::swap(ids[i], ids[sky_.below(i + 1)]);
        for (size_t i = 0; i < 16; ++i) {
            SatelliteView s;
            s.id = ids[i];
            s.elevation = 5 + static_cast<int>(sky_.below(81));
            s.azimuth = static_cast<int>(sky_.below(360));
            s.snr = 22 + static_cast<int>(sky_.below(27));
            skyView_[c].push_back(s);
        }
        // inView and the GSA code take satellites from the front of this list, so a lower count
        // removes the weakest ones first.
        std::stable_sort(skyView_[c].begin(), skyView_[c].end(),
                         [](const SatelliteView& a, const SatelliteView& b) { return a.snr > b.snr; });
    }

    sats_ = params_.satellites;
    // The slow processes start at a random point of their settled spread, so there is no warm-up
    // phase. The draws share one stream with decideSecond; changing their order changes the whole
    // run for a given seed.
    clockEps_ = params_.clockOffsetPpm * 1e-6 + params_.clockWanderPpm * 1e-6 * noise_.normal();
    wanderNs_ = params_.ppsWanderNs * noise_.normal();
    gridPhase_ = noise_.uniform();
    powerOn(0);
}

// ---------------------------------------------------------------- scenario face

void GnssReceiver::loseFix(double from, double until) { fixLoss_.emplace_back(from, until); }
void GnssReceiver::ppsOutage(double from, double until) { ppsOutage_.emplace_back(from, until); }

void GnssReceiver::setSatellites(double at, int gps, int bds, int glonass) {
    SatChange c{at, {gps, bds, glonass}};
    // The search starts at satNext_ because the entries before it are already used; inserting
    // among them would shift the index. upper_bound keeps entries of equal time in call order, so
    // the later call takes effect last. The other ordered lists follow the same pattern.
    auto pos = std::upper_bound(satChanges_.begin() + static_cast<std::ptrdiff_t>(satNext_),
                                satChanges_.end(), at,
                                [](double t, const SatChange& s) { return t < s.at; });
    satChanges_.insert(pos, c);
}

void GnssReceiver::setFaults(double from, double until, const LineFaults& faults) {
    faultWindows_.push_back({from, until, faults});
}

void GnssReceiver::powerCycle(double at, double offSeconds) {
    const TruePs off = seconds(at);
    // A negative duration counts as zero. The off entry is inserted first and stays ahead of an on
    // entry of the same time, so a cycle of zero length still restarts the receiver.
    const TruePs on = seconds(at + std::max(0.0, offSeconds));
    for (auto change : {std::pair<TruePs, bool>{off, false}, std::pair<TruePs, bool>{on, true}}) {
        auto pos = std::upper_bound(
            powerChanges_.begin() + static_cast<std::ptrdiff_t>(powerNext_), powerChanges_.end(),
            change.first, [](TruePs t, const std::pair<TruePs, bool>& p) { return t < p.first; });
        powerChanges_.insert(pos, change);
    }
}

void GnssReceiver::missPps(double at) {
    // Second k is suppressed by a window [from, until) with from <= k < until.
    ppsOutage_.emplace_back(at, at + 1.0);
}

void GnssReceiver::extraPps(double at) {
    const TruePs rise = seconds(at);
    extraRises_.insert(std::upper_bound(extraRises_.begin() + static_cast<std::ptrdiff_t>(extraNext_),
                                        extraRises_.end(), rise),
                       rise);
}

void GnssReceiver::garbageBurst(double at, int length) {
    if (length <= 0) return;
    const std::pair<double, int> b{at, length};
    bursts_.insert(std::upper_bound(bursts_.begin() + static_cast<std::ptrdiff_t>(burstNext_), bursts_.end(), b,
                                    [](const auto& x, const auto& y) { return x.first < y.first; }),
                   b);
}

int GnssReceiver::satellitesInUse() const {
    int n = 0;
    for (size_t c = 0; c < kConstellations; ++c) {
        // A constellation switched off by command adds nothing, whatever its count. fixConditions
        // uses this sum, so such a command can cost the fix.
        if (systems_[c]) n += std::max(0, sats_[c]);
    }
    return n;
}

// Rounded down to whole picoseconds. Adding it up over many bytes would drift from the times that
// refreshByteTime computes.
TruePs GnssReceiver::bytePeriod() const { return 10 * kPsPerSecond / params_.baud; }

// ---------------------------------------------------------------- stepping

void GnssReceiver::refreshByteTime() {
    // With nothing to send, kNoByte has to lie beyond every real event, since nextEventTime takes
    // the minimum with it.
    if (queue_.empty()) {
        byteEnd_ = kNoByte;
        return;
    }
    // Bytes of one run follow each other at exact multiples of 10 s / baud
    // (kept as whole picoseconds plus a remainder, so no drift); a chunk
    // that is not due yet starts a new run at its earliest time.
    const TruePs earliest = queue_.front().earliest;
    byteNewRun_ = earliest > lineFree_;
    byteStart_ = byteNewRun_ ? earliest : lineFree_;
    // Only a forecast: lineAcc_ itself is updated in advanceTo when the byte ends. That lets queue
    // call this again for the same byte without counting its remainder twice.
    const int64_t acc = (byteNewRun_ ? 0 : lineAcc_) + byteRem_;
    byteEnd_ = byteStart_ + byteQuot_ + (acc >= params_.baud ? 1 : 0);
}

TruePs GnssReceiver::nextEventTime() const {
    // The decision of the next second is always pending, so there is always a next event, also
    // while the receiver is off.
    TruePs t = nextSecond_ * kPsPerSecond - kDecisionLead;
    if (pendingRise_) t = std::min(t, *pendingRise_);
    if (pendingFall_) t = std::min(t, *pendingFall_);
    if (extraNext_ < extraRises_.size()) t = std::min(t, extraRises_[extraNext_]);
    if (extraFall_) t = std::min(t, *extraFall_);
    t = std::min(t, byteEnd_);
    if (powerNext_ < powerChanges_.size()) t = std::min(t, powerChanges_[powerNext_].first);
    return t;
}

void GnssReceiver::advanceTo(TruePs t, Sink& sink) {
    while (true) {
        const TruePs e = nextEventTime();
        // Events at exactly t are still handled. Every branch below must use up or move its event,
        // or the loop would find it again forever.
        if (e > t) return;
        // The order of the branches settles ties. A power change comes first, so a byte that would
        // end at the instant of power-off is lost. Falls come before rises, so a pulse that starts
        // just as another ends still gives an edge.
        if (powerNext_ < powerChanges_.size() && powerChanges_[powerNext_].first == e) {
            const bool on = powerChanges_[powerNext_++].second;
            if (on && !powered_) powerOn(e);
            if (!on && powered_) powerOff(e, &sink);
            continue;
        }
        if (pendingFall_ && *pendingFall_ == e) {
            pendingFall_.reset();
            ownHigh_ = false;
            setPpsLine(e, &sink);
            continue;
        }
        if (extraFall_ && *extraFall_ == e) {
            extraFall_.reset();
            extraHigh_ = false;
            setPpsLine(e, &sink);
            continue;
        }
        if (pendingRise_ && *pendingRise_ == e) {
            pendingRise_.reset();
            ownHigh_ = true;
            setPpsLine(e, &sink);
            continue;
        }
        if (extraNext_ < extraRises_.size() && extraRises_[extraNext_] == e) {
            ++extraNext_;
            // An extra pulse is discarded while the receiver is off or an earlier extra pulse is
            // still high; it does not lengthen that one.
            if (powered_ && !extraHigh_) {
                extraHigh_ = true;
                extraFall_ = e + seconds(params_.ppsWidth);
                ++stats_.extraEdges;
                setPpsLine(e, &sink);
            }
            continue;
        }
        if (byteEnd_ == e) {
            Chunk& chunk = queue_.front();
            // Start and end are copied because refreshByteTime replaces both members with those of
            // the next byte before the sink is called.
            const TruePs start = byteStart_;
            const TruePs end = byteEnd_;
            if (byteNewRun_) lineAcc_ = 0;
            // Adds up the fractions of a picosecond. At 9600 baud lineAcc_ goes 6400, 3200, 0 and
            // the bytes get 0, 1 and 1 ps extra, so three bytes take exactly 3.125 ms.
            lineAcc_ += byteRem_;
            if (lineAcc_ >= params_.baud) lineAcc_ -= params_.baud;
            lineFree_ = end;
            uint8_t b = static_cast<uint8_t>(chunk.bytes[chunkPos_]);
            ++chunkPos_;
            --queuedBytes_;
            const LineFaults& f = faultsAt(toSeconds(start));
            // This must precede the test for a finished chunk: a glitch after the last byte
            // lengthens the chunk, which then stays in the queue for one more byte.
            if (f.glitchRate > 0.0 && faultRng_.chance(f.glitchRate)) {
                // A glitch on the line before the next byte starts: the UART
                // takes it for a start bit and, finding no stop bit, stores
                // 0x00.  It occupies a byte time of its own.
                chunk.bytes.insert(chunkPos_, 1, '\0');
                ++queuedBytes_;
                ++stats_.glitches;
            }
            if (chunkPos_ >= chunk.bytes.size()) {
                queue_.pop_front();
                chunkPos_ = 0;
            }
            // Done before the byte's fate is drawn, so a dropped byte still takes up its time on
            // the line and the queue is consistent when the sink is called.
            refreshByteTime();
            if (f.dropRate > 0.0 && faultRng_.chance(f.dropRate)) {
                ++stats_.droppedBytes;
                continue;
            }
            if (f.corruptRate > 0.0 && faultRng_.chance(f.corruptRate)) {
                // Flips one of the eight bits: 0x47 ("G") with bit 0 flipped is 0x46 ("F").
                b ^= static_cast<uint8_t>(1u << faultRng_.below(8));
                ++stats_.corruptedBytes;
            }
            sink.nmeaByte(start, end, b);
            continue;
        }
        // Otherwise it is the decision of the next second.
        decideSecond();
    }
}

// A restart brings back the configured rates and constellations, so settings made by command are
// lost. The satellite counts, the noise and the position in the replay carry on.
void GnssReceiver::powerOn(TruePs t) {
    powered_ = true;
    powerOnAt_ = t;
    rates_ = params_.rates;
    systems_ = params_.constellations;
    readyAt_ = toSeconds(t) + params_.ttff;
    conditionsLost_ = false;
    fix_ = false;
    timeKnown_ = false;
    const TruePs firstOutput = t + seconds(params_.bootDelay);
    // Rounds up to the next whole second: with power at 0 and a boot delay of 0.3 s or of 1.0 s,
    // output starts with second 1.
    firstOutputSecond_ = (firstOutput + kPsPerSecond - 1) / kPsPerSecond;
    rxLine_.clear();
    rxInSentence_ = false;
}

void GnssReceiver::powerOff(TruePs t, Sink* sink) {
    powered_ = false;
    fix_ = false;
    // Whatever was on its way is lost, the byte on the line included.
    queue_.clear();
    chunkPos_ = 0;
    queuedBytes_ = 0;
    lineFree_ = t;
    lineAcc_ = 0;
    pendingRise_.reset();
    pendingFall_.reset();
    extraFall_.reset();
    ownHigh_ = extraHigh_ = false;
    // The flags are cleared first, so a line that is still high falls now and the sink sees that
    // edge.
    setPpsLine(t, sink);
    rxLine_.clear();
    rxInSentence_ = false;
    // Needed after the queue is emptied: a stale byteEnd_ would make advanceTo take the front of
    // an empty queue.
    refreshByteTime();
}

void GnssReceiver::setPpsLine(TruePs t, Sink* sink) {
    // The receiver's own pulse and an extra one share the line. Where they overlap they merge into
    // one high level, and only real changes are reported. Without a sink just the state is
    // updated.
    const bool high = ownHigh_ || extraHigh_;
    if (high == ppsHigh_) return;
    ppsHigh_ = high;
    if (sink) sink->ppsLevel(t, high);
}

void GnssReceiver::queueBurst(double at, int length, TruePs now) {
    std::string junk(static_cast<size_t>(length), '\0');
    for (char& c : junk) {
        uint8_t b;
        // Line ends are drawn again, so the burst cannot close a line and runs into whatever text
        // follows it.
        do {
            b = static_cast<uint8_t>(burstRng_.below(256));
        } while (b == '\r' || b == '\n');
        c = static_cast<char>(b);
    }
    stats_.burstBytes += junk.size();
    // A burst whose time has already passed starts at the decision instant, not in the past.
    queue(std::move(junk), std::max(seconds(at), now));
}

bool GnssReceiver::fixConditions(double t) const {
    if (satellitesInUse() < params_.minSatellites) return false;
    // Loss windows include their start but not their end, and any one of them is enough.
    for (const auto& [from, until] : fixLoss_) {
        if (t >= from && t < until) return false;
    }
    return true;
}

void GnssReceiver::decideSecond() {
    const int64_t k = nextSecond_++;
    const TruePs nominal = k * kPsPerSecond;
    const double ts = static_cast<double>(k);

    // Changes take effect at whole seconds: one at 10.2 s counts from second 11. A negative count
    // leaves that constellation as it was.
    while (satNext_ < satChanges_.size() && satChanges_[satNext_].at <= ts) {
        for (size_t c = 0; c < kConstellations; ++c) {
            if (satChanges_[satNext_].counts[c] >= 0) sats_[c] = satChanges_[satNext_].counts[c];
        }
        ++satNext_;
    }

    // The noise processes run whether or not there is an edge, so a
    // scenario's events do not shift the random numbers of later seconds.
    const ReceiverParams& p = params_;
    wanderNs_ = ouStep(wanderNs_, 0.0, p.ppsWanderNs, p.ppsWanderTau, 1.0, noise_);
    clockEps_ = ouStep(clockEps_, p.clockOffsetPpm * 1e-6, p.clockWanderPpm * 1e-6,
                       p.clockWanderTau, 1.0, noise_);
    const double jitterNs = p.ppsJitterNs * noise_.normal();
    // The receiver clock advances clockHz (1 + eps) periods per second; the
    // edge goes out on the first period boundary after the ideal instant.
    const double advance = std::fmod(p.clockHz, 1.0) + p.clockHz * clockEps_;
    // Only the fraction of a clock period matters. At 26 MHz and an error of 1e-9 the phase moves
    // by 0.026 per second. floor also wraps negative steps, so the phase stays between 0 and 1.
    gridPhase_ += advance - std::floor(advance);
    gridPhase_ -= std::floor(gridPhase_);
    const double periodNs = 1e9 / (p.clockHz * (1.0 + clockEps_));
    // Centred on zero, so the error spans half a period either way. At 26 MHz a period is 38.46
    // ns; phase 0.25 gives 0.25 periods, about 9.6 ns late.
    const double sawtoothNs = (1.0 - gridPhase_) * periodNs - 0.5 * periodNs;
    const double diurnalNs = p.ppsDiurnalNs * std::sin(2.0 * std::numbers::pi * ts / 86400.0);
    const double offsetNs = p.ppsBiasNs + wanderNs_ + diurnalNs + sawtoothNs + jitterNs;
    // The lower bound keeps the edge after the instant of this decision even with large noise
    // settings; otherwise advanceTo would step back in time.
    const TruePs edge = std::max(nominal - kDecisionLead + 1,
                                 nominal + static_cast<TruePs>(std::llround(offsetNs * 1000.0)));

    // Bursts due before the next decision go on the line after this
    // second's sentences are queued (or in their place, if the line is
    // busy by then); a burst while the receiver is off is lost.
    const size_t burstsFrom = burstNext_;
    while (burstNext_ < bursts_.size() && bursts_[burstNext_].first < ts + 1.0) ++burstNext_;

    if (!powered_) return;

    // Acquisition: conditions must hold; after a loss the fix returns only
    // `reacquire` seconds after they hold again.
    if (!fixConditions(ts)) {
        conditionsLost_ = true;
        fix_ = false;
    } else {
        if (conditionsLost_) {
            // If the conditions fail from 100 to 105 s and reacquire is 3, readyAt_ becomes 108
            // and the fix returns with second 108. The maximum keeps a loss during the first
            // acquisition from shortening it.
            readyAt_ = std::max(readyAt_, ts + p.reacquire);
            conditionsLost_ = false;
        }
        fix_ = ts >= readyAt_;
    }
    // Stays set when the fix is lost; only powerOn clears it. Sentences can thus go on carrying
    // the time without a fix.
    if (fix_) timeKnown_ = true;

    bool outage = false;
    // An outage holds back the pulse alone; the fix and the sentences are not affected.
    for (const auto& [from, until] : ppsOutage_) outage |= ts >= from && ts < until;
    if (fix_ && !outage) {
        pendingRise_ = edge;
        pendingFall_ = edge + seconds(p.ppsWidth);
        ++stats_.edges;
    }
    // The edge is passed on even if no pulse goes out, so the text keeps its timing through an
    // outage.
    if (k >= firstOutputSecond_) buildSecond(k, edge);
    for (size_t i = burstsFrom; i < burstNext_; ++i) queueBurst(bursts_[i].first, bursts_[i].second, nominal - kDecisionLead);
}

// ---------------------------------------------------------------- sentences

std::string GnssReceiver::talker() const {
    // A single constellation uses its own talker; several, or none at all, give "GN".
    int n = 0;
    size_t only = 0;
    for (size_t c = 0; c < kConstellations; ++c) {
        if (systems_[c]) {
            ++n;
            only = c;
        }
    }
    return n == 1 ? kSystemTalker[only] : "GN";
}

std::vector<SatelliteView> GnssReceiver::inView(Constellation c) const {
    const size_t i = static_cast<size_t>(c);
    if (!timeKnown_) return {};
    // With 8 in use and 3 extra, 11 are listed and the last 3 get an SNR of 0. The list ends at
    // the 16 satellites stored.
    const size_t n = std::min(skyView_[i].size(),
                              static_cast<size_t>(std::max(0, sats_[i] + params_.extraInView)));
    std::vector<SatelliteView> v(skyView_[i].begin(), skyView_[i].begin() + static_cast<std::ptrdiff_t>(n));
    // Those beyond the ones in use are seen but too weak to track.
    for (size_t j = static_cast<size_t>(std::max(0, sats_[i])); j < v.size(); ++j) v[j].snr = 0;
    return v;
}

void GnssReceiver::queue(std::string bytes, TruePs earliest) {
    if (bytes.empty()) return;
    queuedBytes_ += bytes.size();
    // In order of earliest start; a chunk already on the line stays first.
    auto pos = queue_.end();
    // Chunks are never interleaved: one that falls due during another waits until that one is
    // sent. Equal times keep their order of arrival.
    while (pos != queue_.begin()) {
        auto prev = std::prev(pos);
        if (prev->earliest <= earliest || (prev == queue_.begin() && chunkPos_ > 0)) break;
        pos = prev;
    }
    queue_.insert(pos, Chunk{std::move(bytes), earliest});
    refreshByteTime();
}

void GnssReceiver::buildSecond(int64_t k, TruePs mark) {
    const ReceiverParams& p = params_;
    const TruePs earliest = mark + seconds(p.nmeaDelay);
    // A receiver whose line is still busy with a whole second's worth drops
    // the new second rather than fall ever further behind.
    if (queuedBytes_ > static_cast<size_t>(p.baud / 10)) {
        ++stats_.droppedSeconds;
        return;
    }
    std::string batch;
    if (!p.replayLines.empty()) {
        // Without looping, the seconds after the last group have an empty batch, which queue
        // ignores.
        if (replayNext_ >= replayGroups_.size() && p.replayLoop) replayNext_ = 0;
        if (replayNext_ < replayGroups_.size()) {
            for (const std::string& line : replayGroups_[replayNext_]) batch += line + "\r\n";
            ++replayNext_;
        }
    } else {
        FixReport f;
        f.timeKnown = timeKnown_;
        f.utc = utcOfSecond(k);
        f.timeDecimals = p.timeDecimals;
        f.fix = fix_;
        f.latitude = p.latitude;
        f.longitude = p.longitude;
        f.altitude = p.altitude;
        f.geoid = p.geoid;
        f.satsInUse = satellitesInUse();
        // Guards the division. Eight satellites give an HDOP of 1.0, a VDOP of 1.4 and a PDOP of
        // about 1.72.
        if (f.satsInUse > 0) {
            f.hdop = 0.5 + 4.0 / f.satsInUse;
            f.vdop = 1.4 * f.hdop;
            f.pdop = std::sqrt(f.hdop * f.hdop + f.vdop * f.vdop);
        }
        const std::string tk = talker();
        int systems = 0;
        for (bool on : systems_) systems += on ? 1 : 0;
        // Counted from the first output second, so that second carries every enabled sentence; a
        // rate of 5 then sends at n = 0, 5, 10.
        const int64_t n = k - firstOutputSecond_;
        // Both tables must have the same length, or the conditional no longer yields an array to
        // loop over.
        const auto& order = p.family == ReceiverFamily::Casic ? kCasicOrder : kMediaTekOrder;
        for (NmeaType type : order) {
            const int rate = rates_[static_cast<size_t>(type)];
            if (rate <= 0 || n % rate != 0) continue;
            switch (type) {
            case NmeaType::GGA: batch += ggaSentence(tk, f); break;
            case NmeaType::GLL: batch += gllSentence(tk, f); break;
            case NmeaType::RMC: batch += rmcSentence(tk, f); break;
            case NmeaType::VTG: batch += vtgSentence(tk, f); break;
            case NmeaType::ZDA: batch += zdaSentence(tk, f); break;
            case NmeaType::GSA:
                // One per constellation in use.
                for (size_t c = 0; c < kConstellations; ++c) {
                    if (!systems_[c]) continue;
                    std::vector<int> ids;
                    // At most 12 ids are listed, which also keeps the index within the 16
                    // satellites stored.
                    for (int j = 0; j < std::min<int>(sats_[c], 12); ++j) {
                        ids.push_back(skyView_[c][static_cast<size_t>(j)].id);
                    }
                    batch += gsaSentence(tk, f, ids, systems > 1 ? kSystemId[c] : 0);
                }
                break;
            case NmeaType::GSV:
                for (size_t c = 0; c < kConstellations; ++c) {
                    if (!systems_[c]) continue;
                    for (const std::string& s :
                         gsvSentences(kSystemTalker[c], inView(static_cast<Constellation>(c)))) {
                        batch += s;
                    }
                }
                break;
            }
        }
    }

    const LineFaults& faults = faultsAt(static_cast<double>(k));
    if (faults.overlongRate > 0.0 && faultRng_.chance(faults.overlongRate)) {
        // A text sentence far beyond the 82 characters of the standard.
        std::string body = "GPTXT,01,01,02,";
        const size_t target = static_cast<size_t>(std::max(faults.overlongLength, 24));
        while (body.size() + 6 < target) body += static_cast<char>('A' + body.size() % 26);
        batch += nmeaSentence(body);
        ++stats_.overlong;
    }
    queue(std::move(batch), earliest);
    ++stats_.seconds;

    if (faults.garbageRate > 0.0 && faultRng_.chance(faults.garbageRate)) {
        const size_t len = 1 + faultRng_.below(static_cast<uint64_t>(std::max(1, faults.garbageMaxBytes)));
        std::string junk;
        // Unlike in queueBurst, line ends may occur here, so this garbage can also cut a line in
        // two.
        for (size_t i = 0; i < len; ++i) junk += static_cast<char>(faultRng_.below(256));
        queue(std::move(junk), mark + static_cast<TruePs>(faultRng_.uniform() * kPsPerSecond));
        ++stats_.garbageBursts;
    }
}

const LineFaults& GnssReceiver::faultsAt(double t) const {
    // Searched from the newest entry, so where windows overlap the one added last applies. The
    // result refers into faultWindows_ and must not be kept across a call of setFaults, which may
    // move the entries.
    for (auto it = faultWindows_.rbegin(); it != faultWindows_.rend(); ++it) {
        if (t >= it->from && t < it->until) return it->faults;
    }
    return params_.faults;
}

// ---------------------------------------------------------------- commands

void GnssReceiver::receiveByte(TruePs t, uint8_t byte) {
    if (!powered_) return;
    // A "$" starts afresh even in the middle of a sentence, so a command cut short does not spoil
    // the next one.
    if (byte == '$') {
        rxLine_.clear();
        rxLine_.push_back('$');
        rxInSentence_ = true;
        return;
    }
    if (!rxInSentence_) return;
    if (byte == '\r' || byte == '\n') {
        // Cleared at the CR, so the LF that follows is ignored and the command runs once.
        rxInSentence_ = false;
        processCommand(t, rxLine_);
        return;
    }
    rxLine_ += static_cast<char>(byte);
    if (rxLine_.size() > 255) rxInSentence_ = false;  // not a command; wait for the next "$"
}

void GnssReceiver::processCommand(TruePs t, const std::string& line) {
    if (!nmeaChecksumValid(line)) return;
    const auto fields = nmeaFields(nmeaBody(line));
    const std::string_view name = fields[0];
    ++stats_.commands;
    // The comparison also guarantees the four characters that commandMediaTek cuts off. A command
    // of the other family is counted but has no effect.
    if (name.substr(0, 4) == "PCAS") {
        if (params_.family == ReceiverFamily::Casic) commandCasic(fields);
    } else if (name.substr(0, 4) == "PMTK") {
        if (params_.family == ReceiverFamily::MediaTek) commandMediaTek(t, fields);
    }
}

void GnssReceiver::commandCasic(const std::vector<std::string_view>& f) {
    if (f[0] == "PCAS03") {
        // Rates in the order GGA, GLL, GSA, GSV, RMC, VTG, ZDA, then others
        // this model does not send; an empty field keeps the present rate.
        constexpr NmeaType order[] = {NmeaType::GGA, NmeaType::GLL, NmeaType::GSA, NmeaType::GSV,
                                      NmeaType::RMC, NmeaType::VTG, NmeaType::ZDA};
        // Changes are collected in a copy, so a bad field leaves all rates untouched.
        // "PCAS03,1,,,0" sets GGA to 1 and GSV to 0 and keeps the rest.
        std::array<int, kNmeaTypes> next = rates_;
        for (size_t i = 1; i < f.size(); ++i) {
            if (f[i].empty()) continue;
            const auto v = intField(f[i]);
            if (!v || *v < 0 || *v > 9) return;  // malformed: ignored as a whole
            if (i - 1 < std::size(order)) next[static_cast<size_t>(order[i - 1])] = *v;
        }
        rates_ = next;
    } else if (f[0] == "PCAS04" && f.size() >= 2) {
        const auto v = intField(f[1]);
        if (!v || *v < 1 || *v > 7) return;
        // One bit per constellation: 5 selects GPS and GLONASS. Zero is refused above, so one
        // always remains.
        systems_ = {(*v & 1) != 0, (*v & 2) != 0, (*v & 4) != 0};
    }
}

void GnssReceiver::commandMediaTek(TruePs t, const std::vector<std::string_view>& f) {
    const auto number = intField(f[0].substr(4));
    // Without a readable number there is nothing to acknowledge, so no reply is sent.
    if (!number || *number < 0) return;
    int flag = 1;  // unsupported
    switch (*number) {
    case 314: {
        if (f.size() == 2 && f[1] == "-1") {
            rates_ = params_.rates;
            flag = 3;
            break;
        }
        // GLL, RMC, VTG, GGA, GSA, GSV, six more, ..., ZDA in the 18th place.
        constexpr NmeaType order[] = {NmeaType::GLL, NmeaType::RMC, NmeaType::VTG,
                                      NmeaType::GGA, NmeaType::GSA, NmeaType::GSV};
        flag = 0;
        // All six leading rates are required, and an empty field is refused, unlike in PCAS03.
        // "PMTK314,0,1,0,1,0,0" leaves RMC and GGA on; ZDA keeps its rate because the 18th field
        // is absent.
        if (f.size() < 7) break;
        std::array<int, kNmeaTypes> next = rates_;
        bool ok = true;
        for (size_t i = 1; i < f.size() && ok; ++i) {
            const auto v = intField(f[i]);
            ok = v && *v >= 0 && *v <= 5;
            if (!ok) break;
            if (i - 1 < std::size(order)) next[static_cast<size_t>(order[i - 1])] = *v;
            if (i == 18) next[static_cast<size_t>(NmeaType::ZDA)] = *v;
        }
        if (ok) {
            rates_ = next;
            flag = 3;
        }
        break;
    }
    case 353: {
        // GPS, GLONASS, Galileo[, Galileo full, BeiDou].
        flag = 0;
        if (f.size() < 4) break;
        // The -1 marks an absent BeiDou field, which keeps the present setting: "PMTK353,1,1,0"
        // turns GPS and GLONASS on and leaves BDS alone. The Galileo fields are checked but change
        // nothing.
        std::array<int, 5> v = {0, 0, 0, 0, -1};
        bool ok = true;
        for (size_t i = 1; i < f.size() && i <= 5; ++i) {
            const auto x = intField(f[i]);
            ok &= x && (*x == 0 || *x == 1);
            if (ok) v[i - 1] = *x;
        }
        if (!ok) break;
        std::array<bool, kConstellations> next = systems_;
        next[static_cast<size_t>(Constellation::Gps)] = v[0] == 1;
        next[static_cast<size_t>(Constellation::Glonass)] = v[1] == 1;
        if (v[4] >= 0) next[static_cast<size_t>(Constellation::Bds)] = v[4] == 1;
        if (std::none_of(next.begin(), next.end(), [](bool b) { return b; })) {
            flag = 2;  // valid, but a receiver with no constellation cannot be set
            break;
        }
        systems_ = next;
        flag = 3;
        break;
    }
    case 256:  // timing product mode
    case 286:  // interference cancellation
    case 313:  // SBAS
    case 352:  // QZSS
        flag = 3;  // accepted; no effect on what the model sends
        break;
    default:
        break;
    }
    // Refused and unsupported commands are answered too, with their flag. The reply is due at once
    // but waits for text already on the line.
    queue(pmtkAck(*number, flag), t);
    ++stats_.acknowledgements;
}

}  // namespace sim::world
