// A chip pin bound to a bus line: the GPIO model pulls and releases the
// line itself through the board's binding while nobody else hears the pin.
// What the bus hears must be what it heard through the board, the board's
// own view of the pin must stay right, and whoever starts to hear the pin
// (a watcher, a trace, the chip) must hear every change from then on.

#include <memory>
#include <vector>

#include "board.h"
#include "cmsis_os.h"
#include "sim/devices/i2c_bus.h"
#include "sim_fixture.h"
#include "stm32f4xx_hal.h"

namespace {

using simport::PinId;
using simport::pinId;
using sim::I2cLine;

constexpr PinId kScl = pinId('B', 8);
constexpr PinId kSda = pinId('B', 9);

struct Edge {
    I2cLine line;
    bool level;
    sim::TruePs at;
    bool operator==(const Edge&) const = default;
};

// Every change of the bus, when the bus stamped it.
struct Recorder final : sim::I2cListener {
    explicit Recorder(sim::I2cBus& b) : bus(b) { bus.addListener(this); }
    ~Recorder() { bus.removeListener(this); }
    void lineChanged(I2cLine line, bool level) override { edges.push_back({line, level, bus.edgeTime()}); }
    sim::I2cBus& bus;
    std::vector<Edge> edges;
};

// A slave that pulls SDA low from inside the notification of every other
// fall of SCL and lets go at the next: the chip's releases of SDA meanwhile
// change nothing on the wire, and its answers are queued behind the edge.
struct Holder final : sim::I2cListener {
    explicit Holder(sim::I2cBus& b) : bus(b), id(b.addDriver("slave", sim::I2cDriverRole::Slave)) {
        bus.addListener(this);
    }
    ~Holder() { bus.removeListener(this); }
    void lineChanged(I2cLine line, bool level) override {
        if (line != I2cLine::Scl || level) return;
        holding = !holding;
        bus.driveSda(id, holding);
    }
    sim::I2cBus& bus;
    sim::I2cBus::DriverId id;
    bool holding = false;
};

// Bit-banged traffic on PB8 (SCL) and PB9 (SDA), open drain, from a task
// (so that each change is charged its write cycles): single-pin writes,
// writes that change nothing, both pins in one BSRR write and through ODR.
void traffic() {
    for (unsigned byte : {0xA5u, 0x3Cu}) {
        for (int bit = 7; bit >= 0; --bit) {
            const GPIO_PinState b = ((byte >> bit) & 1u) != 0u ? GPIO_PIN_SET : GPIO_PIN_RESET;
            HAL_GPIO_WritePin(GPIOB, GPIO_PIN_9, b);
            HAL_GPIO_WritePin(GPIOB, GPIO_PIN_9, b);  // the same again
            HAL_GPIO_WritePin(GPIOB, GPIO_PIN_8, GPIO_PIN_SET);
            coreSpinCycles(40);
            HAL_GPIO_WritePin(GPIOB, GPIO_PIN_8, GPIO_PIN_RESET);
        }
    }
    HAL_GPIO_TogglePin(GPIOB, GPIO_PIN_8 | GPIO_PIN_9);
    GPIOB->ODR = GPIOB->ODR ^ (GPIO_PIN_8 | GPIO_PIN_9);
    GPIOB->ODR = GPIOB->ODR | GPIO_PIN_8 | GPIO_PIN_9;
}

void busTask(const void*) {
    HAL_GPIO_WritePin(GPIOB, GPIO_PIN_8 | GPIO_PIN_9, GPIO_PIN_SET);
    GPIO_InitTypeDef init{};
    init.Pin = GPIO_PIN_8 | GPIO_PIN_9;
    init.Mode = GPIO_MODE_OUTPUT_OD;
    HAL_GPIO_Init(GPIOB, &init);
    for (;;) {
        osDelay(1);
        traffic();
    }
}
osThreadDef(bus, busTask, osPriorityNormal, 0, 128);
void busMain() {
    osThreadCreate(osThread(bus), nullptr);
    osKernelStart();
}

void idleMain() { osKernelStart(); }

// A board with the two pins bound to a bus, charged as the rig charges
// bit-banged pins.
struct BusBoard {
    explicit BusBoard(void (*entry)()) {
        board.setImage(std::make_unique<testsupport::InProcessImage>(entry));
        board.bindPin(kScl, &scl, sim::Board::kGpioWriteCycles);
        board.bindPin(kSda, &sda, sim::Board::kGpioWriteCycles);
    }
    ~BusBoard() {
        board.powerOff();
        board.bindPin(kScl, nullptr);
        board.bindPin(kSda, nullptr);
    }
    void runFor(double seconds) { engine.runUntil(engine.now() + sim::seconds(seconds)); }
    bool live(PinId pin) { return board.pinNet(pin)->live; }

    sim::Engine engine;
    sim::Board board{engine};
    sim::I2cBus bus{engine, "test"};
    sim::I2cChipPin scl{bus, I2cLine::Scl};
    sim::I2cChipPin sda{bus, I2cLine::Sda};
    Recorder recorder{bus};
    Holder holder{bus};
};

TEST(NetBinding, TheBusHearsTheSameEdgesAtTheSameTimesAsThroughTheBoard) {
    // The same firmware twice: once through the bindings, once with both
    // pins watched from the start, which keeps every change on the board's
    // path (a watcher changes nothing on the wire).
    auto run = [](bool watched, bool& wasLive) {
        BusBoard b(&busMain);
        if (watched) {
            b.board.watchPin(kScl, [](sim::TruePs, bool) {});
            b.board.watchPin(kSda, [](sim::TruePs, bool) {});
        }
        EXPECT_TRUE(b.board.powerOn()) << b.board.error();
        b.runFor(0.0035);
        wasLive = b.live(kScl) && b.live(kSda);
        return b.recorder.edges;
    };
    bool boundLive = false, watchedLive = true;
    const std::vector<Edge> bound = run(false, boundLive);
    const std::vector<Edge> board = run(true, watchedLive);
    EXPECT_TRUE(boundLive);
    EXPECT_FALSE(watchedLive);
    ASSERT_GT(board.size(), 100u);
    EXPECT_EQ(bound, board);

    // The write charge is in there: an SCL rise right after an SDA change
    // by the chip comes one GPIO write later.
    bool charged = false;
    for (size_t i = 1; i < bound.size(); ++i) {
        if (bound[i].line == I2cLine::Scl && bound[i].level && bound[i - 1].line == I2cLine::Sda) {
            const double cycles = sim::toSeconds(bound[i].at - bound[i - 1].at) * 16e6;
            charged = charged || (cycles > 13.9 && cycles < 14.1);
        }
    }
    EXPECT_TRUE(charged);
}

TEST(NetBinding, AWatcherAddedAfterPowerUpHearsEveryEdge) {
    BusBoard b(&busMain);
    ASSERT_TRUE(b.board.powerOn()) << b.board.error();
    b.runFor(0.0025);
    ASSERT_TRUE(b.live(kScl));
    const size_t before = b.recorder.edges.size();
    std::vector<Edge> heard;
    b.board.watchPin(kScl, [&](sim::TruePs t, bool level) { heard.push_back({I2cLine::Scl, level, t}); });
    EXPECT_FALSE(b.live(kScl));
    b.runFor(0.003);

    // Only the chip drives SCL: every SCL edge on the bus is one the board
    // must have told the watcher of, at that instant (the bus's stamp is
    // within a picosecond of it).
    std::vector<Edge> onBus;
    for (size_t i = before; i < b.recorder.edges.size(); ++i) {
        if (b.recorder.edges[i].line == I2cLine::Scl) onBus.push_back(b.recorder.edges[i]);
    }
    ASSERT_GT(onBus.size(), 50u);
    ASSERT_EQ(heard.size(), onBus.size());
    for (size_t i = 0; i < heard.size(); ++i) {
        EXPECT_EQ(heard[i].level, onBus[i].level) << i;
        EXPECT_LE(std::llabs(heard[i].at - onBus[i].at), 1) << i;
    }
}

TEST(NetBinding, TheBindingIsLiveOnlyWhileNobodyElseHearsThePinAndAnImageIsLoaded) {
    BusBoard b(&idleMain);
    EXPECT_FALSE(b.live(kSda)) << "no image loaded";
    ASSERT_TRUE(b.board.powerOn());
    EXPECT_TRUE(b.live(kSda));
    EXPECT_FALSE(b.live(pinId('B', 7))) << "a pin bound to nothing";

    const auto id = b.board.watchPin(kSda, [](sim::TruePs, bool) {});
    EXPECT_FALSE(b.live(kSda)) << "watched";
    b.board.unwatchPin(kSda, id);
    EXPECT_TRUE(b.live(kSda)) << "no longer watched";

    b.board.powerOff();
    EXPECT_FALSE(b.live(kSda)) << "unloaded";
    ASSERT_TRUE(b.board.powerOn());
    EXPECT_TRUE(b.live(kSda)) << "loaded again";

    b.board.listenPin(kSda);
    EXPECT_FALSE(b.live(kSda)) << "the chip listens";
    b.board.powerOff();
    ASSERT_TRUE(b.board.powerOn());
    EXPECT_TRUE(b.live(kSda)) << "the new image does not listen";

    struct Plain final : sim::PinPeer {
        void chipDrives(simport::Drive, bool) override {}
        bool level() const override { return true; }
    } plain;
    b.board.bindPin(kSda, &plain);
    EXPECT_FALSE(b.live(kSda)) << "a peer that is no wired-AND net";
    b.board.bindPin(kSda, nullptr);
    EXPECT_FALSE(b.live(kSda)) << "unbound";
    b.board.bindPin(kSda, &b.sda, sim::Board::kGpioWriteCycles);
    EXPECT_TRUE(b.live(kSda)) << "bound again";

    b.board.wire(kSda, pinId('C', 0));
    EXPECT_FALSE(b.live(kSda)) << "traced to another pin";
}

TEST(NetBinding, PinsOfTheSameNumberOnEveryPortDriveTheirOwnLines) {
    // Pin 5 of ports A, B, C and H, each the clock of a bus of its own and
    // bound with no write charge: a latch write on one port pulls its own
    // line and no other, and each input reads its own line.
    sim::Engine engine;
    sim::Board board{engine};
    board.setImage(std::make_unique<testsupport::InProcessImage>(&idleMain));
    GPIO_TypeDef* const ports[] = {GPIOA, GPIOB, GPIOC, GPIOH};
    const PinId pins[] = {pinId('A', 5), pinId('B', 5), pinId('C', 5), pinId('H', 5)};
    std::vector<std::unique_ptr<sim::I2cBus>> buses;
    std::vector<std::unique_ptr<sim::I2cChipPin>> chipPins;
    for (PinId pin : pins) {
        buses.push_back(std::make_unique<sim::I2cBus>(engine, "bus"));
        chipPins.push_back(std::make_unique<sim::I2cChipPin>(*buses.back(), I2cLine::Scl));
        board.bindPin(pin, chipPins.back().get());
    }
    ASSERT_TRUE(board.powerOn()) << board.error();
    for (GPIO_TypeDef* port : ports) {
        port->BSRR = GPIO_PIN_5;
        port->OTYPER = port->OTYPER | GPIO_PIN_5;
        port->MODER = (port->MODER & ~(3u << 10)) | (1u << 10);
    }
    for (size_t low = 0; low < 4; ++low) {
        ASSERT_TRUE(board.pinNet(pins[low])->live) << low;
        ports[low]->BSRR = GPIO_PIN_5 << 16;
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(buses[i]->scl(), i != low) << "port " << low << " pulled, bus " << i;
            EXPECT_EQ((ports[i]->IDR & GPIO_PIN_5) != 0u, i != low) << "port " << low << " pulled, input " << i;
        }
        ports[low]->BSRR = GPIO_PIN_5;
        EXPECT_TRUE(buses[low]->scl()) << low;
        EXPECT_EQ(buses[low]->edges(), 2u) << low;
    }
    board.powerOff();
    for (PinId pin : pins) board.bindPin(pin, nullptr);
}

// The test body plays the core (no write charges apply outside a run).
class NetBindingView : public ::testing::TestWithParam<uint32_t> {
protected:
    NetBindingView() {
        b.board.powerOn();
        // PB9 output with its latch high, open drain or push-pull.
        GPIOB->BSRR = GPIO_PIN_9;
        GPIOB->OTYPER = GetParam();
        GPIOB->MODER = (GPIOB->MODER & ~(3u << 18)) | (1u << 18);
    }
    BusBoard b{&idleMain};
};

TEST_P(NetBindingView, TheBoardsViewOfThePinStaysRight) {
    ASSERT_TRUE(b.live(kSda));
    ASSERT_TRUE(b.bus.sda());
    // The input reads the line, whoever pulls it.
    const sim::I2cBus::DriverId slave = b.bus.addDriver("slave", sim::I2cDriverRole::Slave);
    b.bus.driveSda(slave, true);
    EXPECT_EQ(GPIOB->IDR & GPIO_PIN_9, 0u);
    b.bus.driveSda(slave, false);
    EXPECT_EQ(GPIOB->IDR & GPIO_PIN_9, GPIO_PIN_9);

    GPIOB->BSRR = GPIO_PIN_9 << 16;
    EXPECT_FALSE(b.bus.sda());
    EXPECT_FALSE(b.board.levelOf(kSda));
    EXPECT_EQ(GPIOB->IDR & GPIO_PIN_9, 0u);

    // Back on the board's path, the next change must reach the wire: the
    // board knows the pin is low now, though it did not drive it there.
    std::vector<bool> heard;
    const auto id = b.board.watchPin(kSda, [&](sim::TruePs, bool level) { heard.push_back(level); });
    GPIOB->BSRR = GPIO_PIN_9;
    EXPECT_TRUE(b.bus.sda());
    EXPECT_EQ(heard, std::vector<bool>{true});

    b.board.unwatchPin(kSda, id);
    ASSERT_TRUE(b.live(kSda));
    GPIOB->BSRR = GPIO_PIN_9 << 16;
    ASSERT_FALSE(b.bus.sda());
    b.board.powerOff();
    EXPECT_TRUE(b.bus.sda()) << "a chip without power lets go of the line";
}

TEST_P(NetBindingView, APinTakenOffItsNetKeepsTheLevelTheChipLastDrove) {
    // Driven low through the binding, then unbound while the chip runs: the
    // board alone decides the pin's level from now on, and must know it is
    // low though the change never went through its pinDrive.
    ASSERT_TRUE(b.live(kSda));
    GPIOB->BSRR = GPIO_PIN_9 << 16;
    ASSERT_FALSE(b.bus.sda());
    b.board.bindPin(kSda, nullptr);
    EXPECT_FALSE(b.board.levelOf(kSda));
    GPIOB->BSRR = GPIO_PIN_9;
    EXPECT_TRUE(b.board.levelOf(kSda));
    GPIOB->BSRR = GPIO_PIN_9 << 16;
    EXPECT_FALSE(b.board.levelOf(kSda));
}

TEST_P(NetBindingView, AModeChangeGoesThroughTheBoard) {
    GPIOB->BSRR = GPIO_PIN_9 << 16;
    ASSERT_FALSE(b.bus.sda());
    GPIOB->MODER = GPIOB->MODER & ~(3u << 18);  // input: released
    EXPECT_TRUE(b.bus.sda());
    GPIOB->BSRR = GPIO_PIN_9;
    GPIOB->BSRR = GPIO_PIN_9 << 16;  // the latch of an input drives nothing
    EXPECT_TRUE(b.bus.sda());
    GPIOB->MODER = GPIOB->MODER | (1u << 18);  // an output again, driving its latch
    EXPECT_FALSE(b.bus.sda());
}

TEST_P(NetBindingView, AResetLeavesNoBindingOfTheOldImageInUse) {
    GPIOB->BSRR = GPIO_PIN_9 << 16;
    ASSERT_FALSE(b.bus.sda());
    // Asked for from an event, as the chip's own requests come: the board
    // resets once control is back at its loop.
    b.engine.at(b.engine.now() + 1, [&] { b.board.requestReset(simport::ResetCause::Software); });
    b.runFor(0.001);
    ASSERT_EQ(b.board.resets(), 1u);
    EXPECT_TRUE(b.live(kSda));
    // The new image's PB9 is an input: its latch writes go the board's way
    // and release the line, where the old image's binding would pull it.
    GPIOB->BSRR = GPIO_PIN_9;
    GPIOB->BSRR = GPIO_PIN_9 << 16;
    EXPECT_TRUE(b.bus.sda());
}

INSTANTIATE_TEST_SUITE_P(Output, NetBindingView, ::testing::Values(GPIO_PIN_9, 0u),
                         [](const auto& info) { return info.param != 0u ? "OpenDrain" : "PushPull"; });

}  // namespace
