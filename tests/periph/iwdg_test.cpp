// The independent watchdog through its registers (keys, prescaler, reload,
// the updates crossing into the LSI domain) and HAL_IWDG_Init against it.

#include <cmath>
#include <vector>

#include "cmsis_os.h"
#include "sim_fixture.h"
#include "stm32f4xx_hal.h"

namespace {

void idleFirmware() { osKernelStart(); }

class Iwdg : public testsupport::SimFixture {
protected:
    Iwdg() {
        board.onReset([this](sim::TruePs at, simport::ResetCause cause) {
            if (cause == simport::ResetCause::Watchdog) resets.push_back(sim::toSeconds(at));
        });
    }
    void start(double lsiHz) {
        board.setLsiHz(lsiHz);
        boot(&idleFirmware);
    }
    double now() const { return sim::toSeconds(engine.now()); }
    // Writes PR and RLR and waits for both updates to be done.
    void configure(uint32_t pr, uint32_t rlr) {
        IWDG->KR = IWDG_KEY_WRITE_ACCESS_ENABLE;
        IWDG->PR = pr;
        IWDG->RLR = rlr;
        while ((IWDG->SR & (IWDG_SR_PVU | IWDG_SR_RVU)) != 0u) runFor(10e-6);
    }

    std::vector<double> resets;
};

TEST_F(Iwdg, ExpiresRlPlusOneCountsOfLsiOverThePrescalerAfterAReload) {
    struct Case {
        uint32_t pr, rlr;
        double lsi;
    };
    const Case cases[] = {{3, 1500, 32000}, {0, 0, 32000}, {6, 0xFFF, 32000}, {7, 10, 40000}, {3, 1500, 47000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "PR " << c.pr << " RLR " << c.rlr << " LSI " << c.lsi);
        resets.clear();
        start(c.lsi);
        configure(c.pr, c.rlr);
        IWDG->KR = IWDG_KEY_ENABLE;  // starts with a reload from RLR
        const double started = now();
        const double divider = 4.0 * (1u << (c.pr > 6 ? 6 : c.pr));
        const double expected = (c.rlr + 1) * divider / c.lsi;
        runFor(expected * 1.5 + 1e-3);
        ASSERT_FALSE(resets.empty());
        EXPECT_NEAR(resets.front() - started, expected, 1e-6);
        board.powerOff();
    }
}

TEST_F(Iwdg, ReloadKeyMovesTheDeadlineOtherKeysDoNot) {
    start(32000);
    configure(3, 99);  // 100 ms
    IWDG->KR = IWDG_KEY_ENABLE;
    runFor(0.09);
    IWDG->KR = 0x1234;  // not a key: no reload
    runFor(0.009);
    IWDG->KR = IWDG_KEY_RELOAD;
    const double reloaded = now();
    runFor(0.2);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_NEAR(resets[0] - reloaded, 0.1, 1e-6);
}

TEST_F(Iwdg, PrescalerAndReloadAreWritableOnlyAfterTheAccessKey) {
    start(32000);
    IWDG->PR = 3;  // locked: ignored
    IWDG->RLR = 5;
    EXPECT_EQ(IWDG->PR, 0u);
    EXPECT_EQ(IWDG->RLR, 0xFFFu);
    IWDG->KR = IWDG_KEY_WRITE_ACCESS_ENABLE;
    IWDG->PR = 3;
    EXPECT_EQ(IWDG->SR, IWDG_SR_PVU);
    IWDG->PR = 5;  // an update in progress: ignored
    EXPECT_EQ(IWDG->PR, 3u);
    runFor(4.9 / 32000);
    EXPECT_EQ(IWDG->SR, IWDG_SR_PVU);
    runFor(0.2 / 32000);
    EXPECT_EQ(IWDG->SR, 0u);
    IWDG->KR = IWDG_KEY_RELOAD;  // closes the access again
    IWDG->RLR = 5;
    EXPECT_EQ(IWDG->RLR, 0xFFFu);
    EXPECT_EQ(IWDG->KR, 0u);  // write-only
}

TEST_F(Iwdg, StartingForcesTheLsiOn) {
    start(32000);
    EXPECT_EQ(RCC->CSR & RCC_CSR_LSIRDY, 0u);
    IWDG->KR = IWDG_KEY_ENABLE;
    EXPECT_EQ(RCC->CSR & (RCC_CSR_LSION | RCC_CSR_LSIRDY), RCC_CSR_LSION | RCC_CSR_LSIRDY);
}

// ---- HAL_IWDG_Init in a task (its wait takes simulated time)

HAL_StatusTypeDef initResult = HAL_ERROR;
double initDone = -1;
sim::Engine* engineForTask = nullptr;
IWDG_HandleTypeDef hiwdg;

void initTask(const void*) {
    hiwdg.Instance = IWDG;
    hiwdg.Init.Prescaler = IWDG_PRESCALER_32;
    hiwdg.Init.Reload = 1500;
    initResult = HAL_IWDG_Init(&hiwdg);
    if (initDone < 0) initDone = sim::toSeconds(engineForTask->now());  // the first boot's
    for (;;) osDelay(1000);
}
osThreadDef(iwdgInit, initTask, osPriorityNormal, 0, 256);
void initFirmware() {
    osThreadCreate(osThread(iwdgInit), nullptr);
    osKernelStart();
}

TEST_F(Iwdg, HalInitConfiguresThenReloadsOnceTheUpdatesAreDone) {
    engineForTask = &engine;
    initResult = HAL_ERROR;
    initDone = -1;
    board.setLsiHz(32000);
    boot(&initFirmware);
    runFor(0.01);
    ASSERT_EQ(initResult, HAL_OK);
    EXPECT_EQ(IWDG->PR, 3u);
    EXPECT_EQ(IWDG->RLR, 1500u);
    EXPECT_EQ(IWDG->SR, 0u);
    // The wait covered the five LSI periods of the updates.
    EXPECT_GE(initDone, 5.0 / 32000);
    runFor(2.0);  // the chip restarts after the first expiry and runs init again
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_NEAR(resets[0] - initDone, 1501 * 32 / 32000.0, 20e-6);
}

}  // namespace
