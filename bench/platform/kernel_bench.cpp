// Speed of the host kernel: a bare fiber switch, and six tasks doing the
// firmware's typical waits with a 1 kHz interrupt, in simulated seconds per
// wall second.

#include <benchmark/benchmark.h>

#include <memory>

#include "board.h"
#include "chip/host_chip.h"
#include "cmsis_os.h"
#include "engine.h"
#include "fiber.h"
#include "stm32f4xx_hal.h"

namespace {

host::Fiber* pingFiber = nullptr;
host::Fiber* mainFiber = nullptr;
void pingEntry(void*) {
    for (;;) pingFiber->switchTo(*mainFiber);
}

void BM_FiberSwitch(benchmark::State& state) {
    host::Fiber main;
    host::Fiber f;
    pingFiber = &f;
    mainFiber = &main;
    f.create(&pingEntry, nullptr, 64 * 1024);
    for (auto _ : state) {
        main.switchTo(f);  // two switches: in and back
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_FiberSwitch);

class InProcessImage final : public sim::ChipImage {
public:
    explicit InProcessImage(void (*entry)(void)) : entry_(entry) {}
    simport::ChipPort* load(simport::HostPort& host, std::string&) override { return host::createHostChip(host, entry_); }
    void unload() override { host::destroyHostChip(); }

private:
    void (*entry_)(void);
};

TIM_HandleTypeDef htim11;
volatile uint32_t work = 0;

void periodic(const void* arg) {
    const uint32_t period = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    for (;;) {
        ++work;
        osDelay(period);
    }
}
void notified(const void*) {
    for (;;) {
        ulTaskNotifyTake(pdTRUE, 1);
        ++work;
        osDelay(1);
    }
}
osThreadDef(t1, periodic, osPriorityNormal, 0, 128);
osThreadDef(t2, periodic, osPriorityNormal, 0, 128);
osThreadDef(t10, periodic, osPriorityNormal, 0, 128);
osThreadDef(t100, periodic, osPriorityNormal, 0, 128);
osThreadDef(t100b, periodic, osPriorityNormal, 0, 128);
osThreadDef(tn, notified, osPriorityNormal, 0, 128);

void sixTaskMain() {
    static VectorHandler table[kVectorCount] = {};
    table[16 + TIM1_TRG_COM_TIM11_IRQn] = [] { HAL_TIM_IRQHandler(&htim11); };
    table[16 + SysTick_IRQn] = [] { osSystickHandler(); };
    hostInstallVectorTable(table, kVectorCount);
    // A 1 kHz timer interrupt, as the HAL tick is.
    htim11.Instance = TIM11;
    htim11.Init.Prescaler = 15;
    htim11.Init.Period = 999;
    HAL_TIM_Base_Init(&htim11);
    HAL_NVIC_EnableIRQ(TIM1_TRG_COM_TIM11_IRQn);
    HAL_TIM_Base_Start_IT(&htim11);
    osThreadCreate(osThread(t1), reinterpret_cast<void*>(1));
    osThreadCreate(osThread(t2), reinterpret_cast<void*>(2));
    osThreadCreate(osThread(t10), reinterpret_cast<void*>(10));
    osThreadCreate(osThread(t100), reinterpret_cast<void*>(100));
    osThreadCreate(osThread(t100b), reinterpret_cast<void*>(100));
    osThreadCreate(osThread(tn), nullptr);
    osKernelStart();
}

void BM_SixTasksSimulatedSecond(benchmark::State& state) {
    sim::Engine engine;
    sim::Board board(engine);
    board.setImage(std::make_unique<InProcessImage>(&sixTaskMain));
    board.powerOn();
    for (auto _ : state) {
        engine.runUntil(engine.now() + sim::kPsPerSecond);
    }
    state.counters["sim_s_per_wall_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                            benchmark::Counter::kIsRate);
    board.powerOff();
}
BENCHMARK(BM_SixTasksSimulatedSecond)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
