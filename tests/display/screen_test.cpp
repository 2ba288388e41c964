// The display task, the clock task and the sensor task on the simulated
// chip, with the LCD module and the sensor wired to the chip's bus pins:
// what a person at the bench would read off the screen.  The display queue
// is the kernel's own, served by the display task.
//
// The chip runs in-process, so the firmware's globals are the test's own;
// each boot starts them over as far as they can be reached from here.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chip/bench_clock.h"
#include "cmsis_os.h"
#include "discipline/pll_state.h"
#include "display/task_clock.h"
#include "display/task_sc1602.h"
#include "gnss/nmea.h"
#include "sensor/task_bme280.h"
#include "sim/devices/bme280_model.h"
#include "sim/devices/hd44780.h"
#include "sim_fixture.h"
#include "stm32f4xx_hal.h"
#include "task.h"

// The handle the PPS interrupt notifies (the start-up code's, on the chip).
osThreadId clockTaskHandle = nullptr;

namespace {

using simport::pinId;
using sim::kPsPerMs;
using sim::kPsPerSecond;

sim::Engine* screenEngine = nullptr;
sim::TruePs kernelStart = -1;

// ---------------------------------------------------------------- chip side


void ppsHandler() {
    HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_4);
    BaseType_t woken = pdFALSE;
    if (clockTaskHandle != nullptr) {
        vTaskNotifyGiveFromISR(clockTaskHandle, &woken);
    }
    portYIELD_FROM_ISR(woken);
}

// As the start-up code's table: PendSV too, which the PPS handler pends
// when its notification wakes the clock task.  Whether it does depends on
// where in its 10 ms pass the edge finds the task.
void installVectors() {
    static VectorHandler table[kVectorCount] = {};
    table[16 + SysTick_IRQn] = [] { osSystickHandler(); };
    table[16 + PendSV_IRQn] = &PendSV_Handler;
    table[16 + EXTI4_IRQn] = &ppsHandler;
    hostInstallVectorTable(table, kVectorCount);
}

void gpioConfig() {
    // Bus lines released before they become open-drain outputs.
    HAL_GPIO_WritePin(GPIOA, GPIO_PIN_9 | GPIO_PIN_10, GPIO_PIN_SET);
    HAL_GPIO_WritePin(GPIOB, GPIO_PIN_8 | GPIO_PIN_9, GPIO_PIN_SET);
    GPIO_InitTypeDef init{};
    init.Pin = GPIO_PIN_9 | GPIO_PIN_10;
    init.Mode = GPIO_MODE_OUTPUT_OD;
    init.Pull = GPIO_NOPULL;
    init.Speed = GPIO_SPEED_FREQ_LOW;
    HAL_GPIO_Init(GPIOA, &init);
    init.Pin = GPIO_PIN_8 | GPIO_PIN_9;
    HAL_GPIO_Init(GPIOB, &init);
    GPIO_InitTypeDef pps{};
    pps.Pin = GPIO_PIN_4;
    pps.Mode = GPIO_MODE_IT_RISING;
    pps.Pull = GPIO_NOPULL;
    HAL_GPIO_Init(GPIOB, &pps);
    HAL_NVIC_SetPriority(EXTI4_IRQn, 5, 0);
    HAL_NVIC_EnableIRQ(EXTI4_IRQn);
}

osThreadDef(clockTask, TaskClock, osPriorityNormal, 0, 512);
osThreadDef(sc1602Task, TaskSc1602, osPriorityNormal, 0, 512);
osThreadDef(bme280Task, TaskBme280, osPriorityNormal, 0, 256);

void screenMain() {
    installVectors();
    HAL_Init();
    host::configureBenchClock();
    gpioConfig();
    clockTaskHandle = osThreadCreate(osThread(clockTask), nullptr);
    osThreadCreate(osThread(sc1602Task), nullptr);
    osThreadCreate(osThread(bme280Task), nullptr);
    kernelStart = screenEngine->now();
    osKernelStart();
}

// Texts a task of the chip posts to the display queue at given kernel
// ticks (several at one tick go out back to back), and what each post
// returned.
struct Post {
    uint32_t atMs;
    std::string text;
    uint8_t line, column;
};
std::vector<Post> scheduledPosts;
std::vector<int> postResults;

void posterTask(const void*) {
    for (const Post& p : scheduledPosts) {
        const uint32_t now = osKernelSysTick();
        if (p.atMs > now) osDelay(p.atMs - now);
        postResults.push_back(sendStringSc1602(p.text.c_str(), p.line, p.column));
    }
    for (;;) osDelay(1000);
}
osThreadDef(poster, posterTask, osPriorityNormal, 0, 256);

// The display task alone with the poster: nothing else draws.
void queueMain() {
    installVectors();
    HAL_Init();
    host::configureBenchClock();
    gpioConfig();
    osThreadCreate(osThread(sc1602Task), nullptr);
    osThreadCreate(osThread(poster), nullptr);
    kernelStart = screenEngine->now();
    osKernelStart();
}

// ---------------------------------------------------------------- world side

// Binds a chip pin to one line of a bus: the pin pulls the line low when it
// drives 0, releases it otherwise; reads see the line.
void bindLine(sim::Board& board, simport::PinId pin, sim::I2cBus& bus, sim::I2cLine line,
              sim::I2cBus::DriverId id, std::vector<std::unique_ptr<sim::I2cChipPin>>& keep) {
    keep.push_back(std::make_unique<sim::I2cChipPin>(bus, line, id));
    board.bindPin(pin, keep.back().get());
}

void setUtc(int year, int month, int day, int hour, int min, int sec) {
    gns.year = static_cast<uint8_t>(year);
    gns.month = static_cast<uint8_t>(month);
    gns.day = static_cast<uint8_t>(day);
    gns.hour = static_cast<uint8_t>(hour);
    gns.min = static_cast<uint8_t>(min);
    gns.sec = static_cast<uint8_t>(sec);
}

struct ScreenOptions {
    std::optional<uint8_t> lcdAddress = 0x27;
    bool sensor = true;
    sim::Ambient ambient{23.45, 101325.0, 45.0};
};

class Screen : public testsupport::SimFixture {
protected:
    void start(const ScreenOptions& options = {}, void (*entry)(void) = &screenMain) {
        // Globals of the firmware back to their start-up values.
        gns = gns_type{};
        gpsTime = tm{};
        gpsdoStatus.temperature = 0;
        SC1602MailHandle = nullptr;
        sc1602 = SC1602_I2C(0x4E, GPIOA, GPIO_PIN_10, GPIOA, GPIO_PIN_9);
        bme280 = BME280(0xEC, GPIOB, GPIO_PIN_8, GPIOB, GPIO_PIN_9);
        clockTaskHandle = nullptr;

        screenEngine = &engine;
        lcdBus = std::make_unique<sim::I2cBus>(engine, "lcd");
        sensorBus = std::make_unique<sim::I2cBus>(engine, "sensor");
        lcdMonitor = std::make_unique<sim::I2cMonitor>(*lcdBus);
        if (options.lcdAddress) lcd = std::make_unique<sim::LcdModule>(*lcdBus, *options.lcdAddress);
        if (options.sensor) {
            sensor = std::make_unique<sim::Bme280Model>(*sensorBus);
            sensor->setAmbient(options.ambient);
        }
        bindLine(board, pinId('A', 10), *lcdBus, sim::I2cLine::Scl, lcdBus->addDriver("PA10"), chipPins);
        bindLine(board, pinId('A', 9), *lcdBus, sim::I2cLine::Sda, lcdBus->addDriver("PA9"), chipPins);
        bindLine(board, pinId('B', 8), *sensorBus, sim::I2cLine::Scl, sensorBus->addDriver("PB8"), chipPins);
        bindLine(board, pinId('B', 9), *sensorBus, sim::I2cLine::Sda, sensorBus->addDriver("PB9"), chipPins);
        boot(entry);
        ASSERT_GE(kernelStart, 0);
    }
    // A handler missing from the table, or any other stop of the core,
    // freezes the screen: say so rather than leave it to the texts.
    void TearDown() override { EXPECT_FALSE(diagnosed("core stopped")) << testing::PrintToString(diagnostics); }
    ~Screen() override {
        board.powerOff();  // before the buses the pins are bound to go
        for (simport::PinId pin : {pinId('A', 10), pinId('A', 9), pinId('B', 8), pinId('B', 9)}) {
            board.bindPin(pin, nullptr);
        }
    }

    sim::TruePs at(double seconds) const { return kernelStart + sim::seconds(seconds); }
    void runTo(double seconds) { engine.runUntil(at(seconds)); }
    std::array<std::string, 4> rows() const { return lcd->rows(); }
    static std::string blankRow() { return std::string(20, ' '); }

    // Calls fn at every multiple of `step` until `end` (kernel time, s).
    void sampleEvery(double step, double end, std::function<void(double)> fn) {
        for (double t = step; t <= end + 1e-9; t += step) {
            engine.at(at(t), [fn, t] { fn(t); });
        }
    }

    // Six PPS edges a second apart from `firstEdge` (kernel time, s), the
    // receiver's time of each edge set shortly after it.  Local time is
    // UTC+9 and one second on: the edge at k shows 21:00:(10+k).
    void expectTimeChangesAtEdgesFrom(double firstEdge) {
        start();
        for (int k = 0; k < 6; ++k) {
            const double edge = firstEdge + k;
            engine.at(at(edge), [this] { board.driveInput(pinId('B', 4), true); });
            engine.at(at(edge + 0.1), [this] { board.driveInput(pinId('B', 4), false); });
            // The receiver's sentence for the second of this edge: 12:00:(10+k) UTC.
            engine.at(at(edge + 0.15), [k] { setUtc(24, 6, 1, 12, 0, 10 + k); });
        }
        std::vector<std::pair<double, std::string>> times;
        sampleEvery(0.01, firstEdge + 5.9, [&](double t) {
            const std::string shown = rows()[0].substr(12);
            if (times.empty() || times.back().second != shown) times.emplace_back(t, shown);
        });
        runTo(firstEdge + 5.9);
        for (int k = 2; k < 6; ++k) {
            char expected[16];
            std::snprintf(expected, sizeof expected, "21:00:%02d", 10 + k);
            bool found = false;
            for (const auto& [t, text] : times) {
                if (text == expected) {
                    found = true;
                    const double edge = firstEdge + k;
                    EXPECT_GE(t, edge) << expected;
                    EXPECT_LT(t, edge + 0.2) << expected << " drawn soon after its edge";
                }
            }
            EXPECT_TRUE(found) << expected;
        }
        EXPECT_EQ(rows()[0].substr(0, 12), "2024/06/01  ");
    }

    std::unique_ptr<sim::I2cBus> lcdBus;
    std::unique_ptr<sim::I2cBus> sensorBus;
    std::vector<std::unique_ptr<sim::I2cChipPin>> chipPins;
    std::unique_ptr<sim::I2cMonitor> lcdMonitor;
    std::unique_ptr<sim::LcdModule> lcd;
    std::unique_ptr<sim::Bme280Model> sensor;
};

const std::array<std::string, 4> kBootScreen = {
    " GPSDO 10.000000MHz ",
    "    Reference Clock ",
    " GPS  ATMG336H-5N71 ",
    "V1.0.3  by quillmoth",
};

// ---------------------------------------------------------------- tests

TEST_F(Screen, BootScreenForThreeSecondsThenCleared) {
    start();
    double shown = -1;
    double cleared = -1;
    sampleEvery(0.005, 6.0, [&](double t) {
        const auto r = rows();
        if (shown < 0 && r == kBootScreen) shown = t;
        if (shown >= 0 && cleared < 0 && r == std::array<std::string, 4>{blankRow(), blankRow(), blankRow(), blankRow()}) {
            cleared = t;
        }
    });
    runTo(6.0);
    ASSERT_GT(shown, 0.5) << "the display is left alone for half a second";
    ASSERT_LT(shown, 3.5);
    ASSERT_GT(cleared, 0);
    EXPECT_GE(cleared - shown, 3.0);
    EXPECT_LT(cleared - shown, 3.1);
    const sim::Hd44780& hd = lcd->controller();
    EXPECT_TRUE(hd.displayOn());
    EXPECT_FALSE(hd.cursorOn());
    EXPECT_EQ(hd.lostWhileBusy(), 0u);
    EXPECT_NE(SC1602MailHandle, nullptr);
    EXPECT_TRUE(lcd->backlight());
}

TEST_F(Screen, ModuleAtTheOtherAddressIsFoundToo) {
    start(ScreenOptions{.lcdAddress = 0x3F});
    runTo(4.0);
    EXPECT_EQ(sc1602.deviceAddress, 0x7E);
    EXPECT_EQ(rows(), kBootScreen);
}

TEST_F(Screen, TemperatureAtRowThreeColumnThirteen) {
    start();
    runTo(7.0);
    EXPECT_EQ(bme280.temperature, 2345);
    EXPECT_EQ(gpsdoStatus.temperature, 2345);
    EXPECT_EQ(rows()[3], std::string(13, ' ').append(" 23.45℃"));
    EXPECT_EQ(sensor->peek(0xF4), 0x93);
    EXPECT_EQ(sensor->peek(0xF5), 0x64);
}

TEST_F(Screen, AbsentSensorShowsZero) {
    start(ScreenOptions{.sensor = false});
    runTo(7.0);
    EXPECT_EQ(rows()[3], std::string(13, ' ').append("  0.00℃"));
}

// The clock screen without PPS: the task's own second stands in, the time
// comes from gns as the receiver left it.
TEST_F(Screen, LocalTimeTableOnTheScreen) {
    start();
    runTo(5.0);  // boot screen gone, queue up
    const struct {
        int year, month, day, hour, min, sec;
        const char* row0;
        const char* row1;
    } cases[] = {
        {23, 12, 31, 14, 59, 59, "2024/01/01  00:00:00", "[Mon]"},
        {24, 1, 31, 14, 59, 59, "2024/02/01  00:00:00", "[Thu]"},
        {24, 2, 28, 15, 0, 0, "2024/02/29  00:00:01", "[Thu]"},
        {0, 12, 31, 23, 59, 59, "2001/01/01  09:00:00", "[Mon]"},
        {0, 2, 28, 14, 59, 59, "2000/02/29  00:00:00", "[Tue]"},
        {0, 0, 0, 0, 0, 0, "1999/12/31  09:00:01", "[Fri]"},
    };
    double t = 5.0;
    for (const auto& c : cases) {
        setUtc(c.year, c.month, c.day, c.hour, c.min, c.sec);
        t += 2.5;
        runTo(t);
        EXPECT_EQ(rows()[0], c.row0) << c.row0;
        EXPECT_EQ(rows()[1].substr(0, 5), c.row1) << c.row0;
    }
    // All-zero record: the status text stops after the satellite count.
    EXPECT_EQ(rows()[1].substr(5, 5), "00   ");
}

TEST_F(Screen, ReceiverStatusText) {
    start();
    gns.numSat = 8;
    gns.quality = 'F';
    gns.status = 1;
    gns.gsaFixType = '3';
    runTo(6.5);
    EXPECT_EQ(rows()[1].substr(5, 5), "08FA3");
    gns.numSat = 11;
    gns.quality = 'N';
    gns.status = 0;
    gns.gsaFixType = '1';
    runTo(8.0);
    EXPECT_EQ(rows()[1].substr(5, 5), "11Nv1");
}

// With PPS the new second appears at the edge that marks it: the receiver
// reports each second shortly after its edge, the clock derives the next
// one at 950 ms and draws it at the next edge.
TEST_F(Screen, TimeChangesAtThePpsEdge) { expectTimeChangesAtEdgesFrom(5.0); }

// The edge may find the clock task anywhere in its 10 ms pass: waiting the
// tick for the notification (the handler wakes it and yields) or sleeping
// out the pass (it takes the notification at the start of the next one).
// Steps of half a millisecond through a pass reach both.
class PpsEdgeInThePass : public Screen, public ::testing::WithParamInterface<int> {};

TEST_P(PpsEdgeInThePass, TimeChangesAtTheEdge) { expectTimeChangesAtEdgesFrom(5.0 + GetParam() * 0.0005); }

INSTANTIATE_TEST_SUITE_P(HalfMillisecondSteps, PpsEdgeInThePass, ::testing::Range(1, 20),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // e.g. Plus1_5ms
                             return "Plus" + std::to_string(info.param / 2) + (info.param % 2 != 0 ? "_5ms" : "_0ms");
                         });

// No module on the bus: every busy-flag read goes unanswered and reads as
// not busy, so the display task gets through its start and keeps serving
// the queue; the other tasks do not notice.
TEST_F(Screen, WholeFirmwareRunsWithoutTheDisplay) {
    start(ScreenOptions{.lcdAddress = std::nullopt});
    runTo(6.0);
    EXPECT_NE(SC1602MailHandle, nullptr) << "the display task reached its message loop";
    lcdMonitor->clear();
    runTo(10.0);
    size_t transfers = 0;
    for (const auto& e : lcdMonitor->events()) transfers += e.kind == sim::I2cMonitor::Event::Start;
    EXPECT_GT(transfers, 100u) << "still drawing the clock's texts into the void";
    EXPECT_EQ(bme280.temperature, 2345);
    EXPECT_EQ(gpsdoStatus.temperature, 2345);
    EXPECT_EQ(sc1602.deviceAddress, 0x4E);
}

// A text that would run past column 19 is cut at the row's end: the
// controller's address would otherwise carry on into another row (row 0
// into row 2, row 1 into row 3).  A text starting beyond the row is not
// drawn at all.
TEST_F(Screen, TextsAreCutAtTheEndOfTheirRow) {
    start();
    runTo(5.0);  // boot screen gone, queue up
    ASSERT_EQ(rows()[2], blankRow());
    ASSERT_EQ(rows()[3].substr(0, 3), "   ");
    sendStringSc1602("ABCDEFGH", 1, 15);
    sendStringSc1602("abcdefgh", 0, 15);
    sendStringSc1602("Q", 2, 20);
    runTo(5.5);
    const auto after = rows();
    EXPECT_EQ(after[1].substr(15), "ABCDE");
    EXPECT_EQ(after[3].substr(0, 3), "   ") << "row 1 ran on into row 3";
    EXPECT_EQ(after[2], blankRow()) << "row 0 ran on into row 2, or the text beyond the row was drawn";
}

// ---------------------------------------------------------------- the queue

class DisplayQueue : public Screen {
protected:
    DisplayQueue() {
        scheduledPosts.clear();
        postResults.clear();
    }
    void startWith(std::vector<Post> posts) {
        scheduledPosts = std::move(posts);
        start({}, &queueMain);
    }
};

// Nothing is queued before the display task has created the queue (after
// its boot screen); then texts are drawn in the order posted, at their
// place, cut to 20 characters; an empty text draws nothing.
TEST_F(DisplayQueue, TextsDrawnInOrderAtTheirPlaceAtMostTwentyCharacters) {
    startWith({
        {100, "too early", 0, 0},
        {5000, "12345678901234567890", 0, 0},
        {5000, "abcdefghijklmnopqrstuvwx", 3, 0},
        {5000, "first", 2, 2},
        {5000, "second", 2, 2},
        {5000, "", 1, 5},
        {5000, "z", 1, 19},
    });
    runTo(7.0);
    EXPECT_EQ(postResults, (std::vector<int>{0, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(rows(), (std::array<std::string, 4>{"12345678901234567890", std::string(19, ' ') + "z",
                                                  "  second            ", "abcdefghijklmnopqrst"}));
}

// A full queue drops what is posted until the display task has drawn a
// text and freed its block; the blocks it frees take new texts.
TEST_F(DisplayQueue, FullQueueDropsUntilTheDisplayTaskFreesBlocks) {
    std::vector<Post> posts;
    for (unsigned round = 0; round < 2; ++round) {
        for (unsigned i = 0; i <= SC1602_MAIL_COUNT; ++i) {
            const char text[2] = {static_cast<char>((round == 0 ? 'a' : 'A') + i % 20), '\0'};
            posts.push_back({round == 0 ? 5000u : 8000u, text, static_cast<uint8_t>(i / 20),
                             static_cast<uint8_t>(i % 20)});
        }
    }
    startWith(posts);
    runTo(11.0);
    std::vector<int> expected;
    for (unsigned round = 0; round < 2; ++round) {
        expected.insert(expected.end(), SC1602_MAIL_COUNT, 1);
        expected.push_back(0);  // the queue holds SC1602_MAIL_COUNT texts
    }
    EXPECT_EQ(postResults, expected);
    // The second round was drawn over the first; the dropped text of each
    // round (row 1, column 12) left its place as it was.
    EXPECT_EQ(rows()[0], "ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(rows()[1], "ABCDEFGHIJKL        ");
}

}  // namespace
