#include "run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
#include "engine.h"
#include "report/lcd_png.h"
#include "report/logs.h"
#include "report/output_file.h"
#include "report/pin_vcd.h"
#include "report/plots.h"
#include "report/screen.h"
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

volatile std::sig_atomic_t gStopRequested = 0;
void onStopSignal(int) { gStopRequested = 1; }

// Every file a run may write: an earlier run's copies are removed first,
// so that none of them passes for this run's.
const char* const kDefaultScenario = GPSDO_SCENARIO_DIR "/default.toml";

const std::vector<std::string> kOutputs = {"console.log", "trace.log",           "truth.csv",        "summary.md",
                                           "lcd.txt",     "lcd.log",             "plots.log",        "adev.png",
                                           "control_mode.png", "frequency_phase.png", "health.csv"};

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

int fail(int code, const std::string& message) {
    std::fprintf(stderr, "gpsdo-sim: %s\n", message.c_str());
    return code;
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

    // ---- inputs, all checked before anything is written
    sim::world::LoadResult loaded;
    bool fromFile = true;
    if (!opt.scenario.empty()) {
        if (auto why = unreadable(opt.scenario); !why.empty()) {
            return fail(2, "cannot read scenario " + opt.scenario + ": " + why);
        }
        loaded = sim::world::loadScenario(opt.scenario);
    } else if (unreadable(kDefaultScenario).empty()) {
        loaded = sim::world::loadScenario(kDefaultScenario);
    } else {
        fromFile = false;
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
    if (opt.image.empty()) opt.image = defaultImage();
    if (auto why = unreadable(opt.image); !why.empty()) {
        return fail(2, "cannot load chip image " + opt.image + ": " + why);
    }
    const double speed = parseSpeed(opt.speed).value_or(0.0);
    if (!opt.lcdPng.empty()) {
        // Checked now so that a typo does not cost a whole run.
        const fs::path p(opt.lcdPng);
        const std::string dir = p.has_parent_path() ? p.parent_path().string() : std::string(".");
        if (auto why = unreadable(dir); !why.empty() && why != "it is a directory") {
            return fail(2, "--lcd-png: cannot write in " + dir + ": " + why);
        }
        if (auto why = notReplaceable(opt.lcdPng); !why.empty()) {
            return fail(2, "--lcd-png: cannot write " + opt.lcdPng + ": " + why);
        }
        std::remove(opt.lcdPng.c_str());
    }
    if (!opt.vcd.empty()) {
        if (auto why = notReplaceable(opt.vcd); !why.empty()) {
            return fail(2, "--vcd: cannot write " + opt.vcd + ": " + why);
        }
    }

    // ---- output directory and the streamed files
    if (auto why = report::prepareOutputDir(opt.outDir); !why.empty()) {
        return fail(2, "output directory: " + why);
    }
    report::removeStale(opt.outDir, kOutputs);
    report::OutputFile consoleFile, traceFile, truthFile, healthFile;
    for (auto [file, name] : {std::pair{&consoleFile, "console.log"}, std::pair{&traceFile, "trace.log"},
                              std::pair{&truthFile, "truth.csv"}, std::pair{&healthFile, "health.csv"}}) {
        if (!file->open(opt.outDir, name)) return fail(2, "output directory: " + file->error());
    }

    std::optional<report::OutputFile> vcdFile;
    if (!opt.vcd.empty()) {
        const fs::path p(opt.vcd);
        const std::string dir = p.has_parent_path() ? p.parent_path().string() : std::string(".");
        vcdFile.emplace();
        std::remove(opt.vcd.c_str());
        if (!vcdFile->open(dir, p.filename().string())) return fail(2, "--vcd: " + vcdFile->error());
    }

    // ---- the board
    sim::Engine engine;
    sim::Board board(engine);
    board.setImage(sim::sharedObjectImage(opt.image));
    sim::rig::WorldRig rig(engine, board, scenario);
    const int64_t utcStart = sim::world::toUnixSeconds(scenario.start);

    report::LoopEvents events;
    report::ConsoleLog console(consoleFile.stream(),
                               [&](sim::TruePs t, const std::string& line) { events.consoleLine(t, line); });
    report::TraceLog trace(traceFile.stream(),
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
    report::TruthCsv truth(truthFile.stream());
    // Stability over the whole run and from the first mode steered by the
    // phase alone on: the pull-in's large steps would swamp what the locked
    // loop does.
    struct Trio {
        report::StabilitySeries free, pps, disciplined;
        bool ppsEver = false;
        void add(const std::optional<double>& freeY, const std::optional<double>& ppsX, const std::optional<double>& y) {
            if (freeY) free.addFrequency(*freeY);
            if (y) disciplined.addFrequency(*y);
            if (ppsX) {
                ppsEver = true;
                pps.addPhase(*ppsX);
            } else if (ppsEver) {
                pps.gap();
            }
        }
    } whole, settled;
    std::optional<int64_t> settledFrom;
    constexpr int kSettledMode = 7;
    report::RecentFrequency recent;
    bool haveFree = false, haveFreq = false, haveTime = false, havePps = false, haveControl = false, haveMode = false;
    std::optional<double> lastFreq;

    const bool tty = !opt.quiet && isatty(STDERR_FILENO) == 1;
    report::LiveView live(stderr);
    const auto wall0 = std::chrono::steady_clock::now();
    auto wallSince = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count(); };
    double lastDraw = -1.0;
    bool stopped = false;

    std::optional<report::OutputFile> lcdLog;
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
        lcdLog.emplace();
        if (!lcdLog->open(opt.outDir, "lcd.log")) return fail(2, "output directory: " + lcdLog->error());
    }

    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);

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
        truth.row(row);

        if (row.freqError) {
            haveFreq = true;
            recent.add(*row.freqError);
        }
        lastFreq = row.freqError;
        haveFree |= freeRunning.has_value();
        havePps |= row.ppsErrorNs.has_value();
        std::optional<double> ppsX;
        if (row.ppsErrorNs) ppsX = *row.ppsErrorNs * 1e-9;
        whole.add(freeRunning, ppsX, row.freqError);
        if (!settledFrom && row.mode && *row.mode >= kSettledMode) settledFrom = k;
        if (settledFrom) settled.add(freeRunning, ppsX, row.freqError);
        haveTime |= row.timeErrorNs.has_value();
        haveControl |= row.control.has_value();
        haveMode |= row.mode.has_value();

        const double t = sim::toSeconds(engine.now());
        if (!opt.quiet && !tty && k % 600 == 0) std::fprintf(stderr, "%s\n", report::statusLine(progress(t)).c_str());
        if (tty) {
            const double w = wallSince();
            if (w - lastDraw >= 0.1) {
                live.draw(screen(), progress(t));
                lastDraw = w;
            }
        }
        if (speed > 0) {
            const double ahead = t / speed - wallSince();
            if (ahead > 0) std::this_thread::sleep_for(std::chrono::duration<double>(ahead));
        }
        if (gStopRequested) {
            stopped = true;
            engine.stop();
        }
    });

    report::HealthMonitor health(engine, board, &healthFile.stream());
    health.start(opt.duration);

    if (!board.powerOn()) return fail(1, "the chip did not start: " + board.error());
    engine.runUntil(opt.duration);
    const double wall = wallSince();
    const report::ScreenState endScreen = screen();
    // Before the chip lets go of its pins: the end of the run is no bus event.
    report::BusTiming busTiming = report::collectBusTiming(rig);
    board.powerOff();
    const double simulated = stopped ? sim::toSeconds(engine.now()) : sim::toSeconds(opt.duration);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    if (tty) live.finish(screen(), progress(simulated));

    // ---- finish the files: logs and truth first, the summary last
    for (auto* f : {&consoleFile, &traceFile, &truthFile, &healthFile}) {
        if (!f->commit()) return fail(1, f->error());
    }
    if (vcd) {
        vcd->finish(engine.now());
        if (vcd->late() > 0) {
            notes.push_back("--vcd: " + std::to_string(vcd->late()) +
                            " level changes came in after a later one and were written at that later time stamp");
        }
        if (!vcdFile->commit()) return fail(1, vcdFile->error());
    }
    if (lcdLog && !lcdLog->commit()) return fail(1, lcdLog->error());
    if (!opt.lcdPng.empty()) {
        if (const sim::LcdModule* lcd = rig.lcd()) {
            std::string err;
            if (!report::writePng(report::drawLcd(lcd->controller(), lcd->backlight()), opt.lcdPng, err)) {
                return fail(1, "--lcd-png: " + err);
            }
        } else {
            notes.push_back("--lcd-png: the scenario has no LCD module, so there is no picture");
        }
    }
    if (endScreen.lcd) {
        report::OutputFile lcdText;
        if (!lcdText.open(opt.outDir, "lcd.txt")) return fail(1, lcdText.error());
        report::writeLcdText(lcdText.stream(), endScreen, utcStart + static_cast<int64_t>(simulated), simulated);
        if (!lcdText.commit()) return fail(1, lcdText.error());
    }

    report::RunSummary s;
    s.scenario = scenarioName;
    s.seed = scenario.seed;
    s.image = opt.image;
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
    s.last1000 = recent.last(1000);
    auto column = [](std::string name, const report::StabilitySeries& series, bool available, std::string why) {
        report::RunSummary::Column c;
        c.name = std::move(name);
        c.available = available && series.samples() > 0;
        c.missingReason = available ? "no samples" : std::move(why);
        for (size_t tau : report::kTableTaus) {
            c.points.push_back(series.oadevAtTau(tau));
            c.mdev.push_back(series.mdevAtTau(tau));
            c.tdev.push_back(series.tdevAtTau(tau));
        }
        c.gaps = series.gaps();
        return c;
    };
    const Trio& stats = settledFrom ? settled : whole;
    if (settledFrom) {
        s.adevSpan = "from t = " + std::to_string(*settledFrom) + " s, when the loop first reported mode " +
                     std::to_string(kSettledMode) + " (the first mode steered by the phase alone), to the end";
    } else {
        s.adevSpan = "over the whole run, pull-in included: the loop never reported mode " +
                     std::to_string(kSettledMode) + " or above";
    }
    s.adev.push_back(column("free-running oscillator", stats.free, haveFree, "no free-running oscillator model"));
    s.adev.push_back(column("PPS", stats.pps, stats.ppsEver, "no PPS reached the chip"));
    s.adev.push_back(column("disciplined oscillator", stats.disciplined, haveFreq, "true frequency not known"));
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
    s.peakMemoryKb = report::HealthMonitor::peakKb();

    report::PlotInput plot;
    plot.dir = opt.outDir;
    plot.duration = simulated;
    plot.rows = truth.rows();
    plot.haveFreq = haveFreq;
    plot.haveTimeError = haveTime;
    plot.havePps = havePps;
    plot.haveControl = haveControl;
    plot.haveMode = haveMode;
    auto curve = [](std::string title, const report::StabilitySeries& series) {
        report::PlotInput::Curve c;
        c.title = std::move(title);
        c.points = series.plotPoints();
        return c;
    };
    plot.adev.push_back(curve("free-running oscillator", stats.free));
    plot.adev.push_back(curve("PPS", stats.pps));
    plot.adev.push_back(curve("disciplined oscillator", stats.disciplined));
    if (settledFrom) plot.zoomFrom = static_cast<double>(*settledFrom);
    plot.adevSpan = settledFrom ? "from t = " + std::to_string(*settledFrom) + " s (mode " +
                                      std::to_string(kSettledMode) + " reached) to the end"
                                : "whole run";
    std::string plotNote;
    s.plots = report::makePlots(plot, plotNote);
    if (!plotNote.empty()) s.notes.push_back(plotNote);
    s.notes.insert(s.notes.begin(), notes.begin(), notes.end());

    report::OutputFile summaryFile;
    if (!summaryFile.open(opt.outDir, "summary.md")) return fail(1, summaryFile.error());
    report::writeSummary(summaryFile.stream(), s);
    if (!summaryFile.commit()) return fail(1, summaryFile.error());

    if (!opt.quiet) {
        std::printf("gpsdo-sim: %s%s simulated in %.2f s (%.0fx real time), chip resets: %u\n",
                    report::formatDuration(simulated).c_str(), stopped ? " (stopped early)" : "", wall,
                    wall > 0 ? simulated / wall : 0.0, board.resets());
        std::printf("  outputs in %s/: summary.md, truth.csv, console.log, trace.log, health.csv",
                    opt.outDir.c_str());
        for (const auto& p : s.plots) std::printf(", %s", p.c_str());
        if (endScreen.lcd) std::printf(", lcd.txt, lcd.log");
        std::printf("\n");
        if (!plotNote.empty()) std::printf("  note: %s\n", plotNote.c_str());
    }
    return stopped ? 130 : 0;
}

}  // namespace app
