/*
 * Host versions of the HAL pin calls, the core's busy wait, the kernel calls and the trace write,
 * so bus drivers run unchanged in a test. Pin, time and trace calls look up the live board, then
 * act on its wires, clock or logs. Simulated time moves here only through the waiting calls; pin
 * and mail calls take none. Mail queues stand apart from the board and outlive it.
 */
#include "pin_board.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "cmsis_os.h"
#include "core_cm4.h"

namespace testsupport {

namespace {
PinBoard* live = nullptr;
}

PinBoard::PinBoard() {
    live = this;
    // CMSIS ITM_SendChar drops its byte unless both the trace unit and port 0 are enabled.
    hostItm.TCR = ITM_TCR_ITMENA_Msk;
    hostItm.TER = ITM_TER_PORT0;
}
PinBoard::~PinBoard() { live = nullptr; }

PinBoard& PinBoard::current() {
    if (live == nullptr) {
        std::fprintf(stderr, "pin board: no board in this test\n");
        std::abort();
    }
    return *live;
}

void PinBoard::wire(GPIO_TypeDef* port, uint16_t pin, sim::I2cBus& bus, sim::I2cLine line) {
    wires_.push_back(Wire{port, pin, &bus, line, bus.addDriver("chip pin")});
}

const PinBoard::Wire* PinBoard::find(GPIO_TypeDef* port, uint16_t pin) const {
    for (const Wire& w : wires_) {
        // The mask must match exactly: a write to two pins at once, such as 0x0300, finds neither
        // 0x0100 nor 0x0200.
        if (w.port == port && w.pin == pin) {
            return &w;
        }
    }
    return nullptr;
}

}  // namespace testsupport

using testsupport::PinBoard;

void HAL_GPIO_WritePin(GPIO_TypeDef* port, uint16_t pin, GPIO_PinState state) {
    if (const PinBoard::Wire* w = PinBoard::current().find(port, pin)) {
        // True pulls the line low, so the pin state is inverted here. Writes to unwired pins are
        // ignored.
        w->bus->drive(w->line, w->driver, state == GPIO_PIN_RESET);
    }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* port, uint16_t pin) {
    const PinBoard::Wire* w = PinBoard::current().find(port, pin);
    // An unwired pin floats; the internal pull-ups are off, call it high.
    return (w == nullptr || w->bus->level(w->line)) ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void coreSpinCycles(uint32_t cycles) {
    PinBoard& b = PinBoard::current();
    b.spinCycles += cycles;
    // Six cycles, for example, advance the clock by 60 ns.
    b.clock.advance(static_cast<sim::TruePs>(cycles) * PinBoard::kPsPerCycle);
}

osStatus osDelay(uint32_t millisec) {
    PinBoard& b = PinBoard::current();
    b.delays.push_back(millisec);
    // A zero delay still costs 1 ms, so a loop polling with it makes progress; the log keeps the
    // 0.
    b.clock.advance(static_cast<sim::TruePs>(millisec == 0 ? 1 : millisec) * sim::kPsPerMs);
    return osOK;
}

uint32_t osKernelSysTick(void) {
    return static_cast<uint32_t>(PinBoard::current().clock.now() / sim::kPsPerMs);
}

osStatus osDelayUntil(uint32_t* previousWakeTime, uint32_t millisec) {
    PinBoard& b = PinBoard::current();
    const sim::TruePs wake = static_cast<sim::TruePs>(*previousWakeTime + millisec) * sim::kPsPerMs;
    // A wake time already past never turns the clock back. With previous 100, period 50 and now
    // 170, the call returns at once and stores 150, so the next one waits until 200.
    if (wake > b.clock.now()) b.clock.set(wake);
    *previousWakeTime += millisec;
    return osOK;
}

uint32_t ulTaskNotifyTake(BaseType_t, TickType_t ticksToWait) {
    PinBoard::current().clock.advance(static_cast<sim::TruePs>(ticksToWait) * sim::kPsPerMs);
    return 0;
}

// ---------------------------------------------------------------- mail

struct os_mailQ_cb {
    // The pool owns the blocks; the other two lists only point into it.
    std::vector<std::unique_ptr<unsigned char[]>> pool;
    std::vector<void*> free;
    std::deque<void*> queued;
};

namespace {
// Queues live for the test program, as the kernel's would.
std::vector<std::unique_ptr<os_mailQ_cb>> queues;
}  // namespace

osMailQId osMailCreate(const osMailQDef_t* def, osThreadId) {
    // Each queue is allocated separately, so handles stay valid when the vector grows.
    os_mailQ_cb* q = queues.emplace_back(std::make_unique<os_mailQ_cb>()).get();
    for (uint32_t i = 0; i < def->queue_sz; ++i) {
        q->pool.emplace_back(new unsigned char[def->item_sz]());
        q->free.push_back(q->pool.back().get());
    }
    *def->cb = q;
    return q;
}

void* osMailAlloc(osMailQId q, uint32_t) {
    if (q == nullptr || q->free.empty()) return nullptr;
    void* block = q->free.back();
    q->free.pop_back();
    return block;
}

void* osMailCAlloc(osMailQId q, uint32_t millisec) { return osMailAlloc(q, millisec); }

osStatus osMailPut(osMailQId q, void* mail) {
    if (q == nullptr || mail == nullptr) return osErrorParameter;
    q->queued.push_back(mail);
    return osOK;
}

osEvent osMailGet(osMailQId q, uint32_t) {
    osEvent e{};
    if (q == nullptr) {
        e.status = osErrorParameter;
    } else if (q->queued.empty()) {
        // Empty returns at once, without advancing the clock by the timeout.
        e.status = osEventTimeout;
    } else {
        e.status = osEventMail;
        e.value.p = q->queued.front();
        e.def.mail_id = q;
        // The block now belongs to the caller, who must hand it to osMailFree or the pool runs
        // dry.
        q->queued.pop_front();
    }
    return e;
}

osStatus osMailFree(osMailQId q, void* mail) {
    if (q == nullptr || mail == nullptr) return osErrorParameter;
    q->free.push_back(mail);
    return osOK;
}

// ---------------------------------------------------------------- registers

// The port blocks the firmware's bus objects name; a test wires them with
// PinBoard::wire like any other.
GPIO_TypeDef hostGPIO[8];

// ---------------------------------------------------------------- trace

ITM_Type hostItm{};
void hostItmWrite(uint32_t, uint8_t byte) {
    PinBoard::current().trace += static_cast<char>(byte);
}
