// The host backend of the kernel: tasks as fibers on virtual time.
//
// One OS thread runs everything.  Task code runs in zero simulated time;
// time passes only where the chip would spend it: in kernel waits (delay,
// notification take, mail get) and in busy waits (coreSpinCycles, blocking
// UART transmission).  A busy-waiting task keeps the core; interrupts fire
// meanwhile, and the tick's time slicing hands the core to another ready
// task of equal priority, the rest of the busy time being served later.
#pragma once

#include <cstdint>
#include <queue>
#include <vector>

#include "FreeRTOS.h"
#include "cmsis_os.h"
#include "core.h"
#include "fiber.h"
#include "sim/chip_port.h"

struct tskTaskControlBlock {
    enum class State : uint8_t { Ready, Delayed, WaitNotify, WaitMail, Parked };

    const char* name = "";
    os_pthread entry = nullptr;
    const void* argument = nullptr;
    int priority = 0;  // 0 (idle) .. configMAX_PRIORITIES - 1
    State state = State::Ready;
    uint32_t wakeTick = 0;       // for timed waits
    bool timed = false;
    uint32_t waitGeneration = 0;  // invalidates stale timer entries
    bool timedOut = false;
    uint32_t notifyCount = 0;
    osMailQId waitQueue = nullptr;
    // Busy wait in progress: end cycle while it holds the core, or the
    // cycles still owed while another task has it.
    simport::Cycles busyUntil = 0;
    simport::Cycles busyOwed = 0;
    bool busy = false;
    uint64_t runs = 0;  // times the task was given the core
    void* heapBlock = nullptr;   // control block, from the kernel heap
    void* stackBlock = nullptr;  // the chip-sized stack, from the kernel heap
    host::Fiber fiber;
};

namespace host {

class Kernel {
public:
    static constexpr size_t kHostStackBytes = 256 * 1024;

    // The boot context (reset entry and main) runs as a pseudo-task above
    // every priority until the scheduler starts.
    void boot(void (*resetEntry)(void));

    // Runs the core at the present instant; see simport::ChipPort::run.
    simport::Cycles run();

    TaskHandle_t create(const char* name, os_pthread entry, const void* arg, int priority,
                        uint32_t stackWords);
    [[noreturn]] void startScheduler();
    bool started() const { return started_; }

    // Called by the tick interrupt.
    void tick();
    uint32_t tickCount() const;

    // Blocking primitives (task context only).  Each returns false when
    // called where the caller cannot block (interrupt, before start).
    bool delayTicks(uint32_t ticks);
    bool delayUntilTick(uint32_t wakeTick);
    uint32_t notifyTake(bool clearOnExit, uint32_t ticks);
    bool waitMail(osMailQId q, uint32_t ticks);  // true when woken by a put
    void notifyGive(TaskHandle_t task, BaseType_t* woken);
    void mailPosted(osMailQId q);
    void yield();
    void busyWait(simport::Cycles cycles);

    // Interrupt exit asked for a switch.
    void requestSwitch() { switchRequested_ = true; }
    // After a handler ran on a task's stack: switch now if it asked to.
    void preemptIfNeeded();

    TaskHandle_t current() const { return current_; }
    bool inTaskContext() const {
        return current_ != nullptr && current_->fiber.running() && !core().inHandler();
    }
    const std::vector<TaskHandle_t>& tasks() const { return all_; }

    ~Kernel();

    int criticalNesting = 0;

private:
    struct Timer {
        uint32_t wakeTick;
        uint64_t seq;
        TaskHandle_t task;
        uint32_t generation;
        bool operator>(const Timer& o) const {
            int32_t d = static_cast<int32_t>(wakeTick - o.wakeTick);
            return d != 0 ? d > 0 : seq > o.seq;
        }
    };

    static void taskEntry(void* tcb);
    static void bootEntry(void* kernel);
    void makeReady(TaskHandle_t t);
    void removeReady(TaskHandle_t t);
    void block(tskTaskControlBlock::State s, bool timed, uint32_t wakeTick);
    void switchOut();  // current task gives the core to the driver
    TaskHandle_t pickNext();
    void arm(TaskHandle_t t);
    void requestTicks(bool busyWithRivals);

    std::vector<TaskHandle_t> all_;
    std::vector<TaskHandle_t> ready_[configMAX_PRIORITIES];
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
    uint64_t timerSeq_ = 0;
    TaskHandle_t current_ = nullptr;
    tskTaskControlBlock bootTask_;
    void (*resetEntry_)(void) = nullptr;
    bool started_ = false;
    bool switchRequested_ = false;
    bool sliceDue_ = false;
    uint32_t tick_ = 0;
};

extern Kernel* currentKernel;
inline Kernel& kernel() { return *currentKernel; }

}  // namespace host
