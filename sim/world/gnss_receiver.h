// The GNSS receiver module: its PPS output and its serial line.
//
// Face for the board: a step API.  nextEventTime() says when the receiver
// next does something (a PPS level change, the end of a byte on its TX line,
// or an internal decision); advanceTo(t, sink) performs everything up to t
// and reports the PPS level changes and the bytes (with their start and stop
// times at the configured baud rate, 10 bits per byte) to the sink.
// receiveByte() takes the bytes the firmware sends it.
//
// Face for scenarios and tests: lose the fix, PPS outages, single missing
// and spurious PPS edges, satellite counts, line faults, bursts of garbage,
// power cycles (the timeline's events are applied through the same calls),
// and observers of its state.
//
// The second k of the run (true time k s) is UTC start + k.  Its PPS edge is
// placed on the receiver's own clock grid (the quantisation sawtooth, which
// drifts with the receiver clock's wandering offset), plus a constant bias,
// white jitter, a slow wander and a daily term.  The sentences of second k
// follow that edge by `nmeaDelay` and carry the UTC time of second k.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sim/rng.h"
#include "sim/time.h"
#include "sim/world/civil_time.h"
#include "sim/world/nmea_out.h"
#include "sim/world/timeline.h"

namespace sim::world {

enum class ReceiverFamily {
    Casic,     // obeys $PCAS03 / $PCAS04, ignores $PMTK
    MediaTek,  // obeys $PMTK314 / $PMTK353 and acknowledges every $PMTK; ignores $PCAS
};

enum class NmeaType { GGA, GLL, GSA, GSV, RMC, VTG, ZDA };
constexpr size_t kNmeaTypes = 7;
const char* nmeaTypeName(NmeaType t);

enum class Constellation { Gps, Bds, Glonass };
constexpr size_t kConstellations = 3;

struct ReceiverParams {
    ReceiverFamily family = ReceiverFamily::Casic;

    // Acquisition.
    double ttff = 32.0;       // s from power-on to the first fix
    double reacquire = 2.0;   // s to regain the fix after it was lost
    double bootDelay = 1.0;   // s from power-on to the first sentence
    int minSatellites = 4;    // fewer in use: no fix

    // Serial output.
    int baud = 9600;
    double nmeaDelay = 0.15;  // s from a second's edge to its first byte
    int timeDecimals = 2;     // hhmmss.ss
    // Output rate per sentence type at power-up (0 off, n: every n seconds),
    // indexed by NmeaType.
    std::array<int, kNmeaTypes> rates = {1, 1, 1, 1, 1, 1, 0};
    // Constellations enabled at power-up, indexed by Constellation.
    std::array<bool, kConstellations> constellations = {true, true, false};

    // Sky: satellites in use per constellation (when enabled) and how many
    // more each constellation has in view.
    std::array<int, kConstellations> satellites = {8, 6, 5};
    int extraInView = 2;

    // Position.
    double latitude = 48.1173;   // degrees
    double longitude = 11.5167;  // degrees
    double altitude = 520.0;     // m
    double geoid = 47.0;         // m

    // PPS.
    double ppsWidth = 0.1;         // s high
    double ppsBiasNs = 20.0;       // constant, unobservable
    double ppsJitterNs = 3.0;      // white, RMS
    double ppsWanderNs = 3.0;      // Ornstein-Uhlenbeck, RMS
    double ppsWanderTau = 600.0;   // s
    double ppsDiurnalNs = 2.0;     // amplitude of a 24 h sine
    double clockHz = 48e6;         // receiver clock: the PPS grid is one period
    double clockOffsetPpm = 0.3;   // mean offset of the receiver clock
    double clockWanderPpm = 0.05;  // Ornstein-Uhlenbeck around it, RMS
    double clockWanderTau = 3600.0;

    LineFaults faults;

    // Replay: recorded sentences sent in place of the synthetic ones, one
    // group per second, a group starting at each RMC sentence (lines before
    // the first RMC go with it).  PPS stays synthetic.
    std::vector<std::string> replayLines;
    bool replayLoop = false;  // start again at the end; otherwise fall silent
};

class GnssReceiver {
public:
    class Sink {
    public:
        virtual void ppsLevel(TruePs t, bool high) = 0;
        // A byte on the receiver's TX line: start bit at `start`, stop bit
        // complete at `end`.
        virtual void nmeaByte(TruePs start, TruePs end, uint8_t byte) = 0;

    protected:
        ~Sink() = default;
    };

    // Powered at t = 0.  `timeline` may hold any events; the receiver takes
    // the ones that concern it (PPS outage, missing or extra PPS edge, fix
    // loss, satellites, corruption, garbage burst, power cycle).
    GnssReceiver(const ReceiverParams& params, const UtcDateTime& start, Rng rng,
                 const Timeline& timeline = {});

    TruePs nextEventTime() const;
    void advanceTo(TruePs t, Sink& sink);

    // A byte from the firmware, complete at time t.
    void receiveByte(TruePs t, uint8_t byte);

    // Scenario face (times in seconds since the start).
    void loseFix(double from, double until);
    void ppsOutage(double from, double until);
    void setSatellites(double at, int gps, int bds, int glonass);  // -1 = unchanged
    void setFaults(double from, double until, const LineFaults& faults);
    void powerCycle(double at, double offSeconds);
    // The edge of the first second at or after `at` is not sent.
    void missPps(double at);
    // One spurious pulse of the usual width rising at `at`, whatever the
    // fix.  The line is the OR of both pulses: an extra pulse that overlaps
    // the receiver's own merges with it.
    void extraPps(double at);
    // `length` random bytes, none of them CR or LF, go on the line at `at`
    // (after whatever is on it then), as one unbroken run.
    void garbageBurst(double at, int length);

    // Observers.
    bool powered() const { return powered_; }
    bool hasFix() const { return fix_; }
    int satellitesInUse() const;
    const std::array<int, kNmeaTypes>& rates() const { return rates_; }
    const std::array<bool, kConstellations>& constellations() const { return systems_; }
    ReceiverFamily family() const { return params_.family; }
    UtcDateTime utcOfSecond(int64_t k) const { return fromUnixSeconds(startUnix_ + k); }
    TruePs bytePeriod() const;
    struct Stats {
        uint64_t edges = 0;
        uint64_t seconds = 0;          // batches of sentences queued
        uint64_t droppedSeconds = 0;   // batches dropped: the line was still busy
        uint64_t commands = 0;         // well-formed commands received
        uint64_t acknowledgements = 0;
        uint64_t corruptedBytes = 0, droppedBytes = 0, garbageBursts = 0, overlong = 0;
        uint64_t extraEdges = 0;  // spurious PPS pulses sent
        uint64_t burstBytes = 0;  // bytes of the timeline's garbage bursts queued
        uint64_t glitches = 0;    // 0x00 bytes put on the line by glitches
    };
    const Stats& stats() const { return stats_; }

private:
    struct Chunk {
        std::string bytes;
        TruePs earliest = 0;
    };
    struct Window {
        double from, until;
        LineFaults faults;
    };
    struct SatChange {
        double at;
        int counts[kConstellations];
    };

    void decideSecond();
    void setPpsLine(TruePs t, Sink* sink);
    void queueBurst(double at, int length, TruePs now);
    void powerOff(TruePs t, Sink* sink);
    void powerOn(TruePs t);
    bool fixConditions(double t) const;
    void queue(std::string bytes, TruePs earliest);
    void buildSecond(int64_t k, TruePs mark);
    void processCommand(TruePs t, const std::string& line);
    void commandCasic(const std::vector<std::string_view>& f);
    void commandMediaTek(TruePs t, const std::vector<std::string_view>& f);
    const LineFaults& faultsAt(double t) const;
    void refreshByteTime();
    std::vector<SatelliteView> inView(Constellation c) const;
    std::string talker() const;

    ReceiverParams params_;
    int64_t startUnix_;
    Rng noise_, faultRng_, sky_, burstRng_;
    std::vector<std::vector<std::string>> replayGroups_;
    size_t replayNext_ = 0;

    // Scenario events.
    std::vector<std::pair<double, double>> fixLoss_, ppsOutage_;
    std::vector<Window> faultWindows_;
    std::vector<SatChange> satChanges_;  // in time order
    size_t satNext_ = 0;
    std::vector<std::pair<TruePs, bool>> powerChanges_;  // in time order
    size_t powerNext_ = 0;
    std::vector<std::pair<double, int>> bursts_;  // at, length; in time order
    size_t burstNext_ = 0;
    std::vector<TruePs> extraRises_;  // in time order
    size_t extraNext_ = 0;

    // Power and acquisition.
    bool powered_ = true;
    TruePs powerOnAt_ = 0;
    int64_t firstOutputSecond_ = 0;
    double readyAt_ = 0.0;  // the fix is available from then on while conditions hold
    bool conditionsLost_ = false;
    bool fix_ = false;
    bool timeKnown_ = false;
    std::array<int, kNmeaTypes> rates_;
    std::array<bool, kConstellations> systems_;
    std::array<int, kConstellations> sats_;
    std::array<std::vector<SatelliteView>, kConstellations> skyView_;

    // PPS.
    int64_t nextSecond_ = 1;
    std::optional<TruePs> pendingRise_, pendingFall_;
    std::optional<TruePs> extraFall_;
    bool ownHigh_ = false, extraHigh_ = false;  // the receiver's pulse, a spurious one
    bool ppsHigh_ = false;                      // the line: either of them
    double wanderNs_ = 0.0;
    double clockEps_ = 0.0;  // receiver clock offset, fractional
    double gridPhase_ = 0.0; // receiver clock phase at the ideal edge, fraction of a period

    // TX line.
    std::deque<Chunk> queue_;
    size_t chunkPos_ = 0;
    TruePs lineFree_ = 0;  // end of the last byte sent
    int64_t lineAcc_ = 0;  // remainder of the present run's byte times, in 1/baud ps
    size_t queuedBytes_ = 0;
    static constexpr TruePs kNoByte = INT64_MAX;
    int64_t byteQuot_ = 0, byteRem_ = 0;  // 10 s = byteQuot_ * baud + byteRem_
    TruePs byteStart_ = 0, byteEnd_ = kNoByte;  // the next byte, if any
    bool byteNewRun_ = false;

    // RX line.
    std::string rxLine_;
    bool rxInSentence_ = false;

    Stats stats_;
};

}  // namespace sim::world
