#include "run.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>


#include "board.h"
#include "dir_lock.h"
#include "engine.h"
#include "replay_notes.h"
#include "report/provenance.h"
#include "version.h"
#include "report/analysis.h"
#include "report/lcd_png.h"
#include "report/logs.h"
#include "report/output_file.h"
#include "report/pin_vcd.h"
#include "report/plots.h"
#include "report/screen.h"
#include "report/seconds.h"
#include "report/stability.h"
#include "report/health.h"
#include "report/summary.h"
#include "report/truth.h"
#include "sim/world/scenario.h"
#include "world_rig.h"
#include "sim/devices/hd44780.h"
#include "sim/world/civil_time.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// Interrupts: the first stops the run, which still writes its outputs; a
// second while they are being finished drops them.
volatile std::sig_atomic_t gStops = 0;
volatile std::sig_atomic_t gStopSignal = 0;
void onStopSignal(int sig) {
    if (gStops == 0) gStopSignal = sig;
    if (gStops < 2) gStops = gStops + 1;
}
volatile std::sig_atomic_t gResized = 0;
void onResize(int) { gResized = 1; }

// 130 for Ctrl-C, 143 for SIGTERM, as shells report a process they ended.
int stopStatus() { return 128 + (gStopSignal != 0 ? static_cast<int>(gStopSignal) : SIGINT); }

const char* const kDefaultScenario = GPSDO_SCENARIO_DIR "/default.toml";

// Every file a run may write in its directory: a previous run's copy that
// this run did not write is removed once this run's outputs are in place,
// so that none of them passes for this run's.
const std::vector<std::string> kOutputs = {"console.log",      "trace.log",           "truth.csv",     "summary.md",
                                           "lcd.txt",          "lcd.log",             "plots.log",     "adev.png",
                                           "control_mode.png", "frequency_phase.png", "health.csv",    "scenario.toml",
                                           "provenance.toml",  "summary.json",        "stability.csv", "mdev_tdev.png"};

// A value change dump of the default board takes some 1.4 to 1.8 MB per
// simulated second (both buses busy; more once the loop is locked); over
// about 2 GB it needs asking for.
constexpr double kVcdBytesPerSecond = 1.8e6;
constexpr double kVcdLimitBytes = 2e9;

// Readable regular file; the reason otherwise.
std::string unreadable(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::strerror(errno);
    return {};
}

// A path that an output file may replace: nothing there yet, or a regular
// file.  The reason otherwise.  A device, a pipe, a directory or a link is
// never removed to make room (as root, "--vcd /dev/null" would otherwise
// put a plain file in place of the device).
std::string notReplaceable(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::string() : std::strerror(errno);
    if (S_ISREG(st.st_mode)) return {};
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    return "it is not a regular file";
}

// Every line of the message (a scenario may have several problems) on its
// own "gpsdo-sim:" line.
int fail(int code, const std::string& message) {
    size_t start = 0;
    while (start <= message.size()) {
        size_t nl = message.find('\n', start);
        if (nl == std::string::npos) nl = message.size();
        std::fprintf(stderr, "gpsdo-sim: %s\n", message.substr(start, nl - start).c_str());
        start = nl + 1;
    }
    return code;
}

// The directory a file is to go in exists and takes files; the reason
// otherwise.  (Asked without writing there: nothing is touched before every
// input has been checked.)
std::string unwritableDirOf(const std::string& path) {
    const fs::path p(path);
    const std::string dir = p.has_parent_path() ? p.parent_path().string() : std::string(".");
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return "cannot write in " + dir + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "cannot write in " + dir + ": it is not a directory";
    if (access(dir.c_str(), W_OK | X_OK) != 0) return "cannot write in " + dir + ": " + std::strerror(errno);
    return {};
}

// The output directory, if it exists, is one.
std::string notADirectory(const std::string& dir) {
    if (dir.empty()) return "empty output directory name";
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return dir + " exists and is not a directory";
    return {};
}

// The chip image loads and has its entry point; the reason otherwise.
// Loaded and unloaded once here, so that a wrong file is told before the
// output directory is touched (every power-up loads it afresh anyway).
std::string unloadable(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* e = dlerror();
        return "cannot load chip image " + path + ": " + (e ? e : "unknown error");
    }
    const bool entry = dlsym(handle, "gpsdo_chip_create") != nullptr;
    dlclose(handle);
    if (!entry) return "chip image " + path + " has no gpsdo_chip_create: it is not a chip image";
    return {};
}

std::string defaultImage() {
    const std::string firmware = std::string(GPSDO_CHIP_DIR) + "/gpsdo_chip.so";
    struct stat st {};
    if (stat(firmware.c_str(), &st) == 0) return firmware;
    return std::string(GPSDO_CHIP_DIR) + "/gpsdo_demo_chip.so";
}

constexpr simport::PinId kLedPin = simport::pinId('C', 13);   // lit when low
constexpr simport::PinId kLocalPulsePin = simport::pinId('B', 5);
constexpr simport::PinId kPpsPin = simport::pinId('A', 1);

}  // namespace

int run(const Options& optIn) {
    Options opt = optIn;
    std::vector<std::string> notes;

    // ---- inputs, all checked before the output directory is touched
    sim::world::LoadResult loaded;
    bool fromFile = true;
    std::string scenarioFile = opt.scenario;
    if (!opt.scenario.empty()) {
        if (auto why = unreadable(opt.scenario); !why.empty()) {
            return fail(2, "cannot read scenario " + opt.scenario + ": " + why);
        }
        loaded = sim::world::loadScenario(opt.scenario);
    } else if (unreadable(kDefaultScenario).empty()) {
        scenarioFile = kDefaultScenario;
        loaded = sim::world::loadScenario(kDefaultScenario);
    } else {
        fromFile = false;
        scenarioFile.clear();
        loaded = sim::world::loadScenarioText("", "(built-in defaults)");
        notes.push_back(std::string("the default scenario file ") + kDefaultScenario +
                        " was not found: the built-in defaults were used");
    }
    if (!loaded) return fail(2, loaded.error);
    sim::world::Scenario scenario = std::move(loaded.scenario);
    for (const auto& kv : opt.overrides) {
        if (auto r = sim::world::applyOverride(scenario, kv); !r) return fail(2, r.error);
    }
    if (!opt.nmeaReplay.empty()) {
        if (auto why = unreadable(opt.nmeaReplay); !why.empty()) {
            return fail(2, "cannot read NMEA replay file " + opt.nmeaReplay + ": " + why);
        }
        std::string err;
        if (!sim::world::readNmeaLog(opt.nmeaReplay, scenario.receiver.replayLines, err)) {
            return fail(2, "NMEA replay file " + opt.nmeaReplay + ": " + err);
        }
        scenario.replayPath = opt.nmeaReplay;
    }
    if (opt.partsAtEdge) scenario.devices.partsAtEdge = true;
    if (opt.seedGiven) scenario.seed = opt.seed;
    if (!opt.durationGiven && fromFile) opt.duration = scenario.durationPs();
    const std::string scenarioName =
        scenario.name + " (" + (opt.scenario.empty() ? std::string(fromFile ? kDefaultScenario : "built in") : opt.scenario) + ")";
    if (!scenario.replayPath.empty()) {
        ReplayPlan plan;
        plan.start = scenario.start;
        plan.runSeconds = sim::toSeconds(opt.duration);
        plan.bootDelay = scenario.receiver.bootDelay;
        plan.loop = scenario.receiver.replayLoop;
        // Said now as well as in the summary: a log of the wrong day is
        // better known before a long run than after it.
        for (auto& n : replayNotes(scenario.receiver.replayLines, scenario.replayPath, plan)) {
            if (!opt.quiet) std::fprintf(stderr, "gpsdo-sim: note: %s\n", n.c_str());
            notes.push_back(std::move(n));
        }
    }
    if (opt.analysisFrom && *opt.analysisFrom >= opt.duration) {
        return fail(2, "--analysis-from " + std::to_string(static_cast<long long>(sim::toSeconds(*opt.analysisFrom))) +
                           " s is not before the end of the run (" +
                           std::to_string(static_cast<long long>(sim::toSeconds(opt.duration))) + " s)");
    }
    if (opt.image.empty()) opt.image = defaultImage();
    if (auto why = unreadable(opt.image); !why.empty()) {
        return fail(2, "cannot load chip image " + opt.image + ": " + why);
    }
    if (auto why = unloadable(opt.image); !why.empty()) return fail(2, why);
    const double speed = parseSpeed(opt.speed).value_or(0.0);
    if (!opt.lcdPng.empty()) {
        // Checked now so that a typo does not cost a whole run.
        if (auto why = unwritableDirOf(opt.lcdPng); !why.empty()) return fail(2, "--lcd-png: " + why);
        if (auto why = notReplaceable(opt.lcdPng); !why.empty()) {
            return fail(2, "--lcd-png: cannot write " + opt.lcdPng + ": " + why);
        }
    }
    if (!opt.vcd.empty()) {
        if (auto why = unwritableDirOf(opt.vcd); !why.empty()) return fail(2, "--vcd: " + why);
        if (auto why = notReplaceable(opt.vcd); !why.empty()) {
            return fail(2, "--vcd: cannot write " + opt.vcd + ": " + why);
        }
        if (opt.vcdFrom >= opt.duration) {
            return fail(2, "--vcd-from " + report::formatDuration(sim::toSeconds(opt.vcdFrom)) +
                               " is not before the end of the run (" +
                               report::formatDuration(sim::toSeconds(opt.duration)) + ")");
        }
        const double window = sim::toSeconds(opt.duration - opt.vcdFrom);
        const double bytes = window * kVcdBytesPerSecond;
        if (!opt.vcdDuration && !opt.vcdForce && bytes > kVcdLimitBytes) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.0f GB", bytes / 1e9);
            return fail(2, "--vcd: a dump of " + report::formatDuration(window) + " would take some " + buf +
                               "; give its window with --vcd-duration (and --vcd-from), or --vcd-force");
        }
    }
    if (auto why = notADirectory(opt.outDir); !why.empty()) return fail(2, "output directory: " + why);
    for (const std::string& name : kOutputs) {
        // A previous run's file is replaced by a rename (a link by the new
        // file); a directory or a device in its place is no output of ours.
        const std::string path = opt.outDir + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            return fail(2, "output directory: cannot write " + path + ": " +
                               (S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file"));
        }
    }

    // What was run, recorded in the directory with the outputs.
    report::Provenance prov;
    prov.argv = opt.argv;
    {
        std::error_code ec;
        prov.workingDir = fs::current_path(ec).string();
    }
    prov.version = buildRevision();
    prov.scenarioPath = scenarioFile;
    prov.overrides = opt.overrides;
    prov.seed = scenario.seed;
    prov.duration = sim::toSeconds(opt.duration);
    prov.replayPath = scenario.replayPath;
    prov.imagePath = opt.image;
    for (auto [path, hash] : {std::pair{&prov.scenarioPath, &prov.scenarioSha256},
                              std::pair{&prov.replayPath, &prov.replaySha256},
                              std::pair{&prov.imagePath, &prov.imageSha256}}) {
        if (path->empty()) continue;
        std::string err;
        *hash = report::sha256File(*path, err);
        if (hash->empty()) return fail(2, err);
    }
    sim::world::Scenario asRun = scenario;
    asRun.duration = sim::toSeconds(opt.duration);

    // ---- the output directory: held by this run, written aside
    // The handlers stay to the end of the process: an interrupt that comes
    // as the run returns must not cut its exit (and its status) short.
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    if (auto why = report::prepareOutputDir(opt.outDir); !why.empty()) {
        return fail(2, "output directory: " + why);
    }
    DirLock lock;
    switch (lock.acquire(opt.outDir)) {
    case DirLock::Result::Taken: break;
    case DirLock::Result::Busy:
        return fail(2, "output directory " + opt.outDir + " is in use by another run" +
                           (lock.holder() ? " (pid " + std::to_string(*lock.holder()) + ")" : std::string()) +
                           "; wait for it to end or give another --out");
    case DirLock::Result::Error: return fail(2, "output directory: " + lock.error());
    }
    if (lock.takenOverFrom() && !opt.quiet) {
        std::fprintf(stderr, "gpsdo-sim: note: took over the lock of %s left by pid %ld, which has ended\n",
                     opt.outDir.c_str(), *lock.takenOverFrom());
    }
    report::OutputSet outputs(opt.outDir);
    if (auto why = outputs.begin(); !why.empty()) return fail(2, "output directory: " + why);
    std::string openError;
    auto create = [&](const char* name) { return outputs.create(name, openError); };
    report::OutputFile* consoleFile = create("console.log");
    report::OutputFile* traceFile = consoleFile ? create("trace.log") : nullptr;
    report::OutputFile* truthFile = traceFile ? create("truth.csv") : nullptr;
    report::OutputFile* healthFile = truthFile ? create("health.csv") : nullptr;
    if (!healthFile) return fail(2, "output directory: " + openError);
    {
        report::OutputFile* f = create("scenario.toml");
        if (!f) return fail(2, "output directory: " + openError);
        f->stream() << "# The scenario as run: every key with the value used (command-line overrides,\n"
                       "# seed and duration included).  Given back to gpsdo-sim, it runs the same world.\n\n"
                    << sim::world::effectiveToml(asRun);
        report::OutputFile* g = create("provenance.toml");
        if (!g) return fail(2, "output directory: " + openError);
        report::writeProvenance(g->stream(), prov);
    }

    report::OutputFile* vcdFile = nullptr;
    if (!opt.vcd.empty()) {
        vcdFile = outputs.createOutside(opt.vcd, openError);
        if (!vcdFile) return fail(2, "--vcd: " + openError);
    }

    // ---- the board
    sim::Engine engine;
    sim::Board board(engine);
    board.setImage(sim::sharedObjectImage(opt.image));
    sim::rig::WorldRig rig(engine, board, scenario);
    const int64_t utcStart = sim::world::toUnixSeconds(scenario.start);

    report::LoopEvents events;
    report::ConsoleLog console(consoleFile->stream(),
                               [&](sim::TruePs t, const std::string& line) { events.consoleLine(t, line); });
    report::TraceLog trace(traceFile->stream(),
                           [&](sim::TruePs t, const std::string& text) { events.traceCall(t, text); });
    board.onUartTx(6, [&](sim::TruePs t, uint8_t b) { console.byte(t, b); });
    board.onTrace([&](sim::TruePs t, uint8_t b) { trace.byte(t, b); });
    std::optional<bool> ledLit;
    board.watchPin(kLedPin, [&](sim::TruePs, bool level) { ledLit = !level; });
    report::RecentEdges ppsRises;
    board.watchPin(kPpsPin, [&](sim::TruePs t, bool level) {
        if (level) ppsRises.add(t);
    });

    // The dump: the chip's LED, PPS and local pulse pins as the board sees
    // them, and both buses on the wire, whoever drives them.  Declared after
    // the rig, so the probes and watches go before the buses and the board.
    std::optional<report::PinVcd> vcd;
    std::vector<std::unique_ptr<report::BusVcdProbe>> vcdBuses;
    struct PinWatches {
        sim::Board& board;
        std::vector<std::pair<simport::PinId, sim::Board::WatchId>> ids;
        ~PinWatches() {
            for (const auto& [pin, id] : ids) board.unwatchPin(pin, id);
        }
    } vcdPins{board, {}};
    if (vcdFile) {
        const sim::TruePs until = opt.vcdDuration && *opt.vcdDuration < std::numeric_limits<sim::TruePs>::max() - opt.vcdFrom
                                      ? opt.vcdFrom + *opt.vcdDuration
                                      : std::numeric_limits<sim::TruePs>::max();
        vcd.emplace(vcdFile->stream(), until, opt.vcdFrom);
        const std::pair<simport::PinId, const char*> probes[] = {
            {kLedPin, "PC13_led_n"}, {kPpsPin, "PA1_pps"}, {kLocalPulsePin, "PB5_pulse_1hz"}};
        for (const auto& [pin, name] : probes) {
            const size_t signal = vcd->declare(name);
            vcdPins.ids.emplace_back(
                pin, board.watchPin(pin, [&vcd, signal](sim::TruePs t, bool level) { vcd->change(signal, t, level); }));
        }
        // The buses' probes listen over the window only: outside it every
        // edge would still pay for a look at the clock.
        const bool later = opt.vcdFrom > 0;
        if (sim::I2cBus* bus = rig.lcdBus()) {
            vcdBuses.push_back(
                std::make_unique<report::BusVcdProbe>(*vcd, *bus, "PA10_lcd_scl", "PA9_lcd_sda", !later));
        } else {
            notes.push_back("--vcd: the scenario has no LCD module, so the dump has no LCD bus");
        }
        if (sim::I2cBus* bus = rig.sensorBus()) {
            vcdBuses.push_back(
                std::make_unique<report::BusVcdProbe>(*vcd, *bus, "PB8_sensor_scl", "PB9_sensor_sda", !later));
        }
        if (later) {
            engine.at(opt.vcdFrom, [&vcdBuses] {
                for (auto& probe : vcdBuses) probe->start();
            });
        }
        // Changes at the window's last instant are still written.
        if (until < std::numeric_limits<sim::TruePs>::max()) {
            engine.at(until + 1, [&vcdBuses] {
                for (auto& probe : vcdBuses) probe->stop();
            });
        }
    }

    // ---- the per-second truth sampler, live view and pacing
    report::TruthCsv truth(truthFile->stream());
    // The seconds the analysis after the run works on.
    report::SecondsStore seconds;
    if (!seconds.open()) return fail(1, seconds.error());
    long double freePhase = 0.0L;  // the free-running twin's time error, s
    report::RecentFrequency recent;
    bool haveFree = false, haveFreq = false, haveTime = false, havePps = false, haveControl = false, haveMode = false;
    std::optional<double> lastFreq;

    // A terminal that can take escape codes gets the live view; anything
    // else (a log, a pipe, TERM=dumb) plain lines now and then.
    const bool tty = !opt.quiet && isatty(STDERR_FILENO) == 1 && report::terminalTakesEscapes(std::getenv("TERM"));
    const bool plain = !opt.quiet && !tty;
    report::PlainProgress plainLines;
    std::optional<report::LiveView> live;
    struct sigaction oldWinch {};
    if (tty) {
        live.emplace(stderr, report::terminalColumns(STDERR_FILENO));
        struct sigaction sa {};
        sa.sa_handler = onResize;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGWINCH, &sa, &oldWinch);
    }
    const auto wall0 = std::chrono::steady_clock::now();
    auto wallSince = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count(); };
    double lastDraw = -1.0;
    bool stopped = false;

    report::OutputFile* lcdLog = nullptr;
    auto screen = [&] {
        report::ScreenState s;
        if (const sim::LcdModule* lcd = rig.lcd()) {
            s.lcd = lcd->rows();
            s.backlight = lcd->backlight();
        }
        s.ledLit = ledLit;
        return s;
    };
    auto progress = [&](double t) {
        report::Progress p;
        p.t = t;
        p.total = sim::toSeconds(opt.duration);
        p.wall = wallSince();
        p.utcUnix = utcStart + static_cast<int64_t>(t);
        p.mode = events.mode();
        p.freqError = lastFreq;
        return p;
    };
    if (rig.lcd()) {
        lcdLog = create("lcd.log");
        if (!lcdLog) return fail(2, "output directory: " + openError);
    }

    std::function<void(int64_t)> second = [&](int64_t k) {
        if (lcdLog && k % 60 == 0) {
            report::writeLcdLogEntry(lcdLog->stream(), screen(), utcStart + k, static_cast<double>(k));
        }
        const sim::TruePs next = (k + 1) * sim::kPsPerSecond;
        if (next <= opt.duration) engine.at(next, [&second, k] { second(k + 1); });
    };
    engine.at(sim::kPsPerSecond, [&second] { second(1); });
    rig.onTruth([&](const sim::world::TruthSecond& record) {
        const int64_t k = record.second;
        if (k < 1) return;
        const sim::TruePs centre = k * sim::kPsPerSecond;
        report::TruthRow row;
        row.second = k;
        row.utcUnix = utcStart + k;
        row.freqError = record.meanFractionalError;
        row.control = record.control;
        if (record.pulseError) row.timeErrorNs = *record.pulseError * 1e9;
        if (const auto edge = ppsRises.near(centre)) {
            row.ppsErrorNs = static_cast<double>(*edge - centre) / sim::kPsPerNs;
            row.pps = true;
        }
        row.mode = events.mode();
        row.temperatureC = rig.temperatureC(centre);
        row.satellites = rig.receiver().satellitesInUse();
        const std::optional<double> freeRunning = rig.freeRunningMeanError(centre - sim::kPsPerSecond, centre);
        if (freeRunning) {
            freePhase += static_cast<long double>(*freeRunning);
            row.freeFreqError = freeRunning;
            row.freePhaseNs = static_cast<double>(freePhase * 1e9L);
        }
        truth.row(row);

        if (row.freqError) {
            haveFreq = true;
            recent.add(*row.freqError);
        }
        lastFreq = row.freqError;
        haveFree |= freeRunning.has_value();
        havePps |= row.ppsErrorNs.has_value();
        report::SecondSample sample;
        if (freeRunning) sample.freeY = *freeRunning;
        if (row.ppsErrorNs) sample.ppsX = *row.ppsErrorNs * 1e-9;
        if (row.freqError) sample.y = *row.freqError;
        if (row.timeErrorNs) sample.timeErrorNs = *row.timeErrorNs;
        if (row.mode) sample.mode = *row.mode;
        seconds.add(sample);
        if (seconds.failed()) engine.stop();  // the run's figures could not be kept
        haveTime |= row.timeErrorNs.has_value();
        haveControl |= row.control.has_value();
        haveMode |= row.mode.has_value();

        const double t = sim::toSeconds(engine.now());
        if (plain && plainLines.due(t, sim::toSeconds(opt.duration), wallSince())) {
            std::fprintf(stderr, "%s\n", report::statusLine(progress(t)).c_str());
        }
        if (live) {
            const double w = wallSince();
            if (gResized) {
                gResized = 0;
                live->resize(report::terminalColumns(STDERR_FILENO));
                lastDraw = -1.0;
            }
            if (w - lastDraw >= 0.1) {
                live->draw(screen(), progress(t));
                lastDraw = w;
            }
        }
        if (speed > 0) {
            const double ahead = t / speed - wallSince();
            if (ahead > 0) std::this_thread::sleep_for(std::chrono::duration<double>(ahead));
        }
        if (gStops > 0) {
            stopped = true;
            engine.stop();
        }
        // A file that could not be written ends the run now, not at the end.
        if (!outputs.failure().empty()) engine.stop();
    });

    report::HealthMonitor health(engine, board, &healthFile->stream());
    health.start(opt.duration);

    if (!board.powerOn()) return fail(1, "the chip did not start: " + board.error());
    engine.runUntil(opt.duration);
    const double wall = wallSince();
    const report::ScreenState endScreen = screen();
    // Before the chip lets go of its pins: the end of the run is no bus event.
    report::BusTiming busTiming = report::collectBusTiming(rig);
    board.powerOff();
    const double simulated = stopped ? sim::toSeconds(engine.now()) : sim::toSeconds(opt.duration);
    if (live) {
        live->finish(screen(), progress(simulated));
        sigaction(SIGWINCH, &oldWinch, nullptr);
    } else if (plain) {
        std::fprintf(stderr, "%s\n", report::statusLine(progress(simulated)).c_str());
    }
    // A write that failed: the run is lost, the previous outputs stay.
    auto writeFailed = [&](const std::string& why) {
        outputs.abandon();
        return fail(1, why + " (the run is stopped; " + opt.outDir + " keeps what it held before)");
    };
    if (auto why = outputs.failure(); !why.empty()) return writeFailed(why);
    if (seconds.failed()) return writeFailed(seconds.error());
    // A second interrupt while the outputs are being finished: drop them.
    auto stoppedAgain = [&] {
        if (gStops < 2) return false;
        outputs.abandon();
        std::fprintf(stderr,
                     "gpsdo-sim: stopped again while finishing the outputs: this run's are dropped, %s keeps what it "
                     "held before\n",
                     opt.outDir.c_str());
        return true;
    };

    // ---- finish the files: logs and truth first, the summary last
    if (vcd) {
        vcd->finish(engine.now());
        if (vcd->late() > 0) {
            notes.push_back("--vcd: " + std::to_string(vcd->late()) +
                            " level changes came in after a later one and were written at that later time stamp");
        }
    }
    if (std::string why; !outputs.closeAll(why)) return writeFailed(why);
    if (stoppedAgain()) return stopStatus();
    if (!opt.lcdPng.empty()) {
        if (const sim::LcdModule* lcd = rig.lcd()) {
            std::string err;
            if (!report::writePng(report::drawLcd(lcd->controller(), lcd->backlight()), outputs.stagedOutside(opt.lcdPng),
                                  err)) {
                return writeFailed("--lcd-png: " + err);
            }
        } else {
            notes.push_back("--lcd-png: the scenario has no LCD module, so there is no picture");
        }
    }
    if (endScreen.lcd) {
        report::OutputFile* lcdText = create("lcd.txt");
        if (!lcdText) return writeFailed(openError);
        report::writeLcdText(lcdText->stream(), endScreen, utcStart + static_cast<int64_t>(simulated), simulated);
        if (std::string why; !outputs.closeAll(why)) return writeFailed(why);
    }

    report::RunSummary s;
    s.scenario = scenarioName;
    s.seed = scenario.seed;
    s.image = opt.image;
    s.provenance = prov;
    s.utcStart = utcStart;
    s.requested = sim::toSeconds(opt.duration);
    s.simulated = simulated;
    s.wall = wall;
    s.interrupted = stopped;
    for (int m = 0; m < report::kModes; ++m) {
        if (auto t = events.firstReached(m)) s.firstReached[m] = sim::toSeconds(*t);
    }
    s.modesFromTrace = events.modesFromTrace() || events.records() == 0;
    s.finalMode = events.mode();
    s.frequencyKnown = haveFreq;
    s.lastHour = recent.last(3600);
    s.powerUpAt = sim::toSeconds(rig.powerUpAt());
    s.last1000 = recent.last(1000);
    report::AnalysisInput analysisIn;
    if (opt.analysisFrom) analysisIn.from = static_cast<int64_t>(sim::toSeconds(*opt.analysisFrom));
    analysisIn.timeline = &scenario.timeline;
    analysisIn.firstReached = s.firstReached;
    analysisIn.haveFree = haveFree;
    analysisIn.havePps = havePps;
    analysisIn.haveFreq = haveFreq;
    s.resets = board.resets();
    s.powerUps = board.powerUps();
    s.faults = events.faults();
    s.records = events.records();
    s.consoleBytes = console.bytes();
    s.traceCalls = trace.calls();
    s.truthRows = truth.rows();
    s.lastRecord = events.lastRecord();
    if (endScreen.lcd) {
        s.lcdScreen = (*endScreen.lcd)[0] + "\n" + (*endScreen.lcd)[1] + "\n" + (*endScreen.lcd)[2] + "\n" +
                      (*endScreen.lcd)[3];
    }
    s.ledLit = ledLit;
    s.health = health.figures();
    s.busTiming = std::move(busTiming);
    // The run's own peak, before the analysis holds a series in memory.
    s.peakMemoryKb = report::HealthMonitor::peakKb();
    s.analysis = report::analyseRun(seconds, analysisIn);

    report::PlotInput plot;
    plot.dir = outputs.stagingDir();
    plot.duration = simulated;
    plot.rows = truth.rows();
    plot.haveFreq = haveFreq;
    plot.haveTimeError = haveTime;
    plot.havePps = havePps;
    plot.haveControl = haveControl;
    plot.haveMode = haveMode;
    plot.stability = &s.analysis.stability;
    for (const auto& e : s.analysis.timeline) plot.events.push_back({e.at, e.duration, e.type});
    {
        const auto& o = scenario.oscillator;
        plot.freqPerStep = o.efcGain * (o.efcVoltsMax - o.efcVoltsMin) / 524288.0;
    }
    if (s.analysis.window.from > 1) plot.zoomFrom = static_cast<double>(s.analysis.window.from);
    plot.adevSpan = "t = " + std::to_string(s.analysis.window.from) + " to " + std::to_string(s.analysis.window.to) + " s";
    std::string plotNote;
    s.plots = report::makePlots(plot, plotNote);
    if (!plotNote.empty()) s.notes.push_back(plotNote);
    s.notes.insert(s.notes.begin(), notes.begin(), notes.end());

    if (stoppedAgain()) return stopStatus();
    report::OutputFile* stabilityFile = create("stability.csv");
    if (!stabilityFile) return writeFailed(openError);
    report::writeStabilityCsv(stabilityFile->stream(), s.analysis.stability);
    report::OutputFile* jsonFile = create("summary.json");
    if (!jsonFile) return writeFailed(openError);
    report::writeSummaryJson(jsonFile->stream(), s);
    report::OutputFile* summaryFile = create("summary.md");
    if (!summaryFile) return writeFailed(openError);
    report::writeSummary(summaryFile->stream(), s);
    if (std::string why; !outputs.closeAll(why)) return writeFailed(why);
    if (stoppedAgain()) return stopStatus();
    if (auto why = outputs.commit(kOutputs, "summary.md"); !why.empty()) return fail(1, why);

    if (!opt.quiet) {
        std::printf("gpsdo-sim: %s%s simulated in %.2f s (%.0fx real time), chip resets: %u\n",
                    report::formatDuration(simulated).c_str(), stopped ? " (stopped early)" : "", wall,
                    wall > 0 ? simulated / wall : 0.0, board.resets());
        std::printf("  outputs in %s/: summary.md, summary.json, stability.csv, truth.csv, console.log, trace.log, "
                    "health.csv, scenario.toml, provenance.toml",
                    opt.outDir.c_str());
        for (const auto& p : s.plots) std::printf(", %s", p.c_str());
        if (endScreen.lcd) std::printf(", lcd.txt, lcd.log");
        std::printf("\n");
        if (!plotNote.empty()) std::printf("  note: %s\n", plotNote.c_str());
    }
    return stopped ? stopStatus() : 0;
}

}  // namespace app
