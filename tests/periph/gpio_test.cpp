// GPIO and SYSCFG/EXTI through their registers, as the reference manual
// describes them, and the GPIO operations of the HAL against those models.
// The test body plays the core: its register accesses are the chip's, the
// board shows what reached the pins.

#include <deque>
#include <string>
#include <vector>

#include "cmsis_os.h"
#include "core.h"
#include "sim_fixture.h"
#include "stm32f4xx_hal.h"

namespace {

constexpr simport::PinId kPB2 = simport::pinId('B', 2);
constexpr simport::PinId kPB4 = simport::pinId('B', 4);
constexpr simport::PinId kPC13 = simport::pinId('C', 13);

void idleFirmware() { osKernelStart(); }

int callbacks = 0;
uint16_t callbackPin = 0;

class Gpio : public testsupport::SimFixture {
protected:
    Gpio() {
        callbacks = 0;
        callbackPin = 0;
        boot(&idleFirmware);
    }
    // Every level the board saw on `pin`, from now on.
    std::vector<bool>& watch(simport::PinId pin) {
        seen_.emplace_back();
        std::vector<bool>* levels = &seen_.back();
        board.watchPin(pin, [levels](sim::TruePs, bool level) { levels->push_back(level); });
        return *levels;
    }

private:
    std::deque<std::vector<bool>> seen_;
};

TEST_F(Gpio, ResetValuesLeaveTheDebugPinsInTheirFunction) {
    EXPECT_EQ(GPIOA->MODER, 0xA8000000u);
    EXPECT_EQ(GPIOA->PUPDR, 0x64000000u);
    EXPECT_EQ(GPIOA->OSPEEDR, 0x0C000000u);
    EXPECT_EQ(GPIOB->MODER, 0x00000280u);
    EXPECT_EQ(GPIOB->PUPDR, 0x00000100u);
    EXPECT_EQ(GPIOC->MODER, 0u);
    EXPECT_EQ(GPIOC->ODR, 0u);
}

TEST_F(Gpio, BsrrSetsAndResetsTheLatchAtomicallyAndReadsZero) {
    GPIOC->MODER = 1u << (2 * 13);  // PC13 output, push-pull
    auto& pc13 = watch(kPC13);
    GPIOC->BSRR = 1u << 13;
    EXPECT_EQ(GPIOC->ODR, 1u << 13);
    EXPECT_TRUE(board.levelOf(kPC13));
    GPIOC->BSRR = 1u << (13 + 16);
    EXPECT_EQ(GPIOC->ODR, 0u);
    EXPECT_FALSE(board.levelOf(kPC13));
    // Set and reset of one pin in one write: set wins.
    GPIOC->BSRR = (1u << 13) | (1u << (13 + 16));
    EXPECT_EQ(GPIOC->ODR, 1u << 13);
    // Other pins are untouched by a write that names only PC13.
    GPIOC->ODR = (1u << 13) | (1u << 2);
    GPIOC->BSRR = 1u << (13 + 16);
    EXPECT_EQ(GPIOC->ODR, 1u << 2);
    EXPECT_EQ(GPIOC->BSRR, 0u);  // write-only
    EXPECT_EQ(pc13, (std::vector<bool>{true, false, true, false}));
}

TEST_F(Gpio, OutputLevelWrittenBeforeTheModeIsWhereThePinStarts) {
    auto& pc13 = watch(kPC13);
    GPIOC->BSRR = 1u << 13;  // still an input: nothing on the pin
    EXPECT_TRUE(pc13.empty());
    GPIOC->MODER = 1u << (2 * 13);
    EXPECT_EQ(pc13, std::vector<bool>{true});
}

TEST_F(Gpio, OpenDrainPullsLowOrReleasesAndIdrReadsTheLine) {
    GPIOB->OTYPER = 1u << 2;
    GPIOB->MODER = (GPIOB->MODER & ~(3u << 4)) | (1u << 4);  // PB2 output, open drain
    GPIOB->BSRR = 1u << (2 + 16);
    EXPECT_FALSE(board.levelOf(kPB2));
    EXPECT_EQ(GPIOB->IDR & (1u << 2), 0u);
    GPIOB->BSRR = 1u << 2;  // released: the line's own level
    board.driveInput(kPB2, false);
    EXPECT_EQ(GPIOB->IDR & (1u << 2), 0u);
    board.driveInput(kPB2, true);
    EXPECT_EQ(GPIOB->IDR & (1u << 2), 1u << 2);
    EXPECT_EQ(GPIOB->IDR, 1u << 2);  // PB4 and the rest read low
}

TEST_F(Gpio, AlternateFunctionWithoutAPeripheralOutputDoesNotDrive) {
    auto& pc13 = watch(kPC13);
    GPIOC->ODR = 1u << 13;
    GPIOC->MODER = 2u << (2 * 13);  // alternate function 0: nothing drives PC13 here
    EXPECT_TRUE(pc13.empty());
    GPIOC->MODER = 1u << (2 * 13);
    EXPECT_EQ(pc13, std::vector<bool>{true});
}

TEST_F(Gpio, AnUnmodelledRegisterIsReportedOncePerRegister) {
    GPIOB->LCKR = 0x00010004u;
    GPIOB->LCKR = 0x00000004u;
    EXPECT_EQ(GPIOB->LCKR, 0u);
    GPIOA->LCKR = 1u;
    int gpiob = 0, gpioa = 0;
    for (const std::string& d : diagnostics) {
        gpiob += d.find("GPIOB LCKR") != std::string::npos;
        gpioa += d.find("GPIOA LCKR") != std::string::npos;
    }
    EXPECT_EQ(gpiob, 1);
    EXPECT_EQ(gpioa, 1);
}

// ---- EXTI

void selectLine4(uint32_t port) { SYSCFG->EXTICR[1] = (SYSCFG->EXTICR[1] & ~0xFu) | port; }

TEST_F(Gpio, ExtiPendsOnTheArmedEdgeOfTheSelectedPortAndClearsByWritingOne) {
    struct Case {
        const char* name;
        uint32_t rtsr, ftsr;
        bool rise, fall;  // does each edge pend?
    };
    const Case cases[] = {
        {"rising", 1u << 4, 0u, true, false},
        {"falling", 0u, 1u << 4, false, true},
        {"both", 1u << 4, 1u << 4, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        board.driveInput(kPB4, false);
        EXTI->PR = 0xFFFFu;
        selectLine4(1);  // PB
        EXTI->RTSR = c.rtsr;
        EXTI->FTSR = c.ftsr;
        EXTI->IMR = 1u << 4;
        board.driveInput(kPB4, true);
        EXPECT_EQ((EXTI->PR & (1u << 4)) != 0u, c.rise);
        EXTI->PR = 1u << 4;
        board.driveInput(kPB4, false);
        EXPECT_EQ((EXTI->PR & (1u << 4)) != 0u, c.fall);
        // Writing 0 leaves a pending bit; writing 1 clears it.
        EXTI->PR = 0u;
        EXPECT_EQ((EXTI->PR & (1u << 4)) != 0u, c.fall);
        EXTI->PR = 1u << 4;
        EXPECT_EQ(EXTI->PR, 0u);
    }
    // A reserved port code selects no pin.
    selectLine4(0xF);
    EXTI->RTSR = 1u << 4;
    board.driveInput(kPB4, false);
    board.driveInput(kPB4, true);
    EXPECT_EQ(EXTI->PR, 0u);
    // Line 4 taken by PA4: an edge on PB4 does not pend it.
    selectLine4(0);
    EXTI->RTSR = 1u << 4;
    board.driveInput(kPB4, true);
    EXPECT_EQ(EXTI->PR, 0u);
}

TEST_F(Gpio, ExtiInterruptOnlyWhileTheLineIsUnmasked) {
    selectLine4(1);
    EXTI->RTSR = 1u << 4;
    EXTI->IMR = 0u;
    board.driveInput(kPB4, true);
    EXPECT_EQ(EXTI->PR, 1u << 4);  // pending bit set, but no interrupt
    EXPECT_FALSE(host::core().pending(EXTI4_IRQn));
    EXTI->PR = 1u << 4;
    EXTI->IMR = 1u << 4;
    board.driveInput(kPB4, false);
    board.driveInput(kPB4, true);
    EXPECT_TRUE(host::core().pending(EXTI4_IRQn));
    // A software trigger pends the line as an edge would.
    EXTI->PR = 1u << 4;
    host::core().clearPending(EXTI4_IRQn);
    EXTI->SWIER = 1u << 4;
    EXPECT_EQ(EXTI->PR, 1u << 4);
    EXPECT_TRUE(host::core().pending(EXTI4_IRQn));
}

// ---- the HAL's GPIO operations on the models

TEST_F(Gpio, HalOpenDrainOutputStartsReleasedWhenSetFirst) {
    auto& pb2 = watch(kPB2);
    HAL_GPIO_WritePin(GPIOB, GPIO_PIN_2, GPIO_PIN_SET);
    GPIO_InitTypeDef init{};
    init.Pin = GPIO_PIN_2;
    init.Mode = GPIO_MODE_OUTPUT_OD;
    init.Pull = GPIO_NOPULL;
    HAL_GPIO_Init(GPIOB, &init);
    EXPECT_EQ(GPIOB->OTYPER, 1u << 2);
    EXPECT_EQ((GPIOB->MODER >> 4) & 3u, 1u);
    EXPECT_TRUE(pb2.empty() || pb2.back());  // never pulled low on the way
    HAL_GPIO_WritePin(GPIOB, GPIO_PIN_2, GPIO_PIN_RESET);
    EXPECT_FALSE(board.levelOf(kPB2));
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_2), GPIO_PIN_RESET);
    HAL_GPIO_TogglePin(GPIOB, GPIO_PIN_2);
    EXPECT_EQ(GPIOB->ODR & GPIO_PIN_2, GPIO_PIN_2);
}

TEST_F(Gpio, HalExtiInitArmsTheLineAndTheHandlerClearsItAndCallsBack) {
    GPIO_InitTypeDef init{};
    init.Pin = GPIO_PIN_4;
    init.Mode = GPIO_MODE_IT_RISING;
    init.Pull = GPIO_NOPULL;
    HAL_GPIO_Init(GPIOB, &init);
    EXPECT_EQ((GPIOB->MODER >> 8) & 3u, 0u);  // input
    EXPECT_EQ(GPIOB->PUPDR & (3u << 8), 0u);  // NJTRST's pull-up gone
    EXPECT_EQ(SYSCFG->EXTICR[1] & 0xFu, 1u);  // line 4 from port B
    board.driveInput(kPB4, true);
    EXPECT_TRUE(host::core().pending(EXTI4_IRQn));
    HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_4);
    EXPECT_EQ(EXTI->PR, 0u);
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(callbackPin, GPIO_PIN_4);
    HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_4);  // nothing pending: no call
    EXPECT_EQ(callbacks, 1);
    board.driveInput(kPB4, false);  // falling edge: not armed
    EXPECT_EQ(EXTI->PR, 0u);
}

}  // namespace

void HAL_GPIO_EXTI_Callback(uint16_t pin) {
    ++callbacks;
    callbackPin = pin;
}
