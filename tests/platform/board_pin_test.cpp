// What a pin write costs the core: on a pin bound to a peer with a cost,
// each change the chip makes reaches the wire that many core cycles after
// the one before, though task code runs in zero simulated time.

#include <vector>

#include "cmsis_os.h"
#include "sim/pin_peer.h"
#include "sim_fixture.h"
#include "stm32f4xx_hal.h"

namespace {

// The far end of a pin: notes when each drive arrives.
struct Wire final : sim::PinPeer {
    explicit Wire(const sim::Engine& e) : engine(e) {}
    void chipDrives(simport::Drive mode, bool level) override {
        times.push_back(engine.now());
        low = mode != simport::Drive::Input && !level;
    }
    bool level() const override { return !low; }
    const sim::Engine& engine;
    std::vector<sim::TruePs> times;
    bool low = false;
};

void writerTask(const void*) {
    osDelay(1);  // into the event loop's run (at power-on the loop has not started)
    for (uint16_t pin : {GPIO_PIN_9, GPIO_PIN_10}) {
        GPIO_InitTypeDef init{};
        init.Pin = pin;
        init.Mode = GPIO_MODE_OUTPUT_OD;
        HAL_GPIO_Init(GPIOA, &init);  // drives the pin low: the first change
        HAL_GPIO_WritePin(GPIOA, pin, GPIO_PIN_SET);
        HAL_GPIO_WritePin(GPIOA, pin, GPIO_PIN_SET);  // leaves the pin as it is
        HAL_GPIO_WritePin(GPIOA, pin, GPIO_PIN_RESET);
    }
    for (;;) osDelay(1000);
}
osThreadDef(writer, writerTask, osPriorityNormal, 0, 128);
void writerMain() {
    osThreadCreate(osThread(writer), nullptr);
    osKernelStart();
}

class BoardPinTest : public testsupport::SimFixture {};

TEST_F(BoardPinTest, ChangesOnABitBangedPinAreAsFarApartAsTheChipMakesThem) {
    Wire charged(engine), free(engine);
    board.bindPin(simport::pinId('A', 9), &charged, sim::Board::kGpioWriteCycles);
    board.bindPin(simport::pinId('A', 10), &free);
    boot(&writerMain);
    runFor(0.01);
    board.powerOff();
    board.bindPin(simport::pinId('A', 9), nullptr);
    board.bindPin(simport::pinId('A', 10), nullptr);

    ASSERT_GE(charged.times.size(), 3u);
    ASSERT_GE(free.times.size(), 3u);
    // The core runs from its 16 MHz RC oscillator here.
    const double psPerCycle = 1e12 / engine.coreRate();
    const double write = sim::Board::kGpioWriteCycles * psPerCycle;
    EXPECT_NEAR(static_cast<double>(charged.times[1] - charged.times[0]), write, 2.0);
    EXPECT_NEAR(static_cast<double>(charged.times[2] - charged.times[1]), write, 2.0)
        << "a write that changes nothing is not seen, and not charged";
    EXPECT_EQ(free.times[1], free.times[0]) << "a pin bound without a cost";
    EXPECT_EQ(free.times[2], free.times[1]);
}

}  // namespace
