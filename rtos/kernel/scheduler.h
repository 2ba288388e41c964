// The kernel: tasks, ready lists at seven priorities, timed waits,
// direct notifications and mail waits.  One source for every target; what
// differs (how a task's context is kept and switched, where the tick comes
// from, how interrupts are masked) is the port's, behind rtos/kernel/port.h.
//
// The lists are intrusive (links in the control blocks), so the kernel
// itself allocates nothing: stacks and control blocks come from the kernel
// heap when a task is created, as on the chip.
#pragma once

#include <cstdint>

#include "FreeRTOS.h"
#include "cmsis_os.h"
#include "port.h"

struct tskTaskControlBlock {
    enum class State : uint8_t { Ready, Delayed, WaitNotify, WaitMail, Parked };

    const char* name = "";
    os_pthread entry = nullptr;
    const void* argument = nullptr;
    int priority = 0;  // 0 (idle) .. configMAX_PRIORITIES - 1
    State state = State::Ready;
    bool inReady = false;
    bool timed = false;     // in the timer list
    bool timedOut = false;  // the last wait ended by its timeout
    uint32_t wakeTick = 0;  // for timed waits
    uint32_t notifyCount = 0;
    osMailQId waitQueue = nullptr;
    uint64_t runs = 0;           // times the task was given the core
    void* stackBlock = nullptr;  // from the kernel heap
    tskTaskControlBlock* readyPrev = nullptr;
    tskTaskControlBlock* readyNext = nullptr;
    tskTaskControlBlock* timerNext = nullptr;
    tskTaskControlBlock* allNext = nullptr;  // every task, in creation order
    kport::TaskContext context;             // the port's part
};

namespace rtos {

class Scheduler {
public:
    using State = tskTaskControlBlock::State;

    TaskHandle_t create(const char* name, os_pthread entry, const void* arg, int priority,
                        uint32_t stackWords);
    // Marks the scheduler started (the port then runs the first task).
    void start();
    bool started() const { return started_; }

    // The tick interrupt.  Returns true when a switch is due on its exit.
    bool tick() { return tick(tickCount()); }
    bool tick(uint32_t now);  // the same, `now` being tickCount()
    uint32_t tickCount() const { return started_ ? kport::tickCount() : 0; }

    // Blocking primitives (task context only).  Each returns false when
    // called where the caller cannot block (interrupt, before start).
    bool delayTicks(uint32_t ticks);
    bool delayUntilTick(uint32_t wakeTick);
    uint32_t notifyTake(bool clearOnExit, uint32_t ticks);
    bool waitMail(osMailQId q, uint32_t ticks);  // true when woken by a put
    void notifyGive(TaskHandle_t task, BaseType_t* woken);
    void mailPosted(osMailQId q);
    void yield();

    // A task function returned: the task leaves the ready list for good.
    void park(TaskHandle_t t);
    // The same for a task stopped for another reason (reported by the caller).
    void stop(TaskHandle_t t);

    // An interrupt asked for a switch on its exit.
    void requestSwitch() { switchRequested_ = true; }
    bool switchRequested() const { return switchRequested_; }
    // A ready task above this priority?
    bool higherReady(int priority) const;
    // Ready tasks at this priority (0 outside the seven levels).  Inline:
    // the host's busy waits ask it at every wait.
    uint32_t readyCount(int priority) const {
        return priority >= 0 && priority < configMAX_PRIORITIES ? ready_[priority].count : 0;
    }
    // Where that count is kept, for a port that watches it (outside the
    // seven levels: a count that stays 0).
    const uint32_t* readyCounter(int priority) const {
        static constexpr uint32_t kNone = 0;
        return priority >= 0 && priority < configMAX_PRIORITIES ? &ready_[priority].count : &kNone;
    }

    // The port's switch: the task to run next (nullptr: none is ready).  A
    // pending time slice or switch request sends the running task behind
    // its equals first.
    TaskHandle_t pickNext();
    void setCurrent(TaskHandle_t t) { current_ = t; }
    TaskHandle_t current() const { return current_; }

    // The earliest timed wait, if any.
    bool nextWake(uint32_t& tick) const;

    TaskHandle_t firstTask() const { return allHead_; }

private:
    void makeReady(TaskHandle_t t);
    void removeReady(TaskHandle_t t);
    void addTimer(TaskHandle_t t, uint32_t wakeTick);
    void removeTimer(TaskHandle_t t);
    void block(State s, bool timed, uint32_t wakeTick);
    void wake(TaskHandle_t t);

    struct List {
        TaskHandle_t head = nullptr;
        TaskHandle_t tail = nullptr;
        uint32_t count = 0;
    };
    List ready_[configMAX_PRIORITIES];
    uint32_t readyMask_ = 0;  // bit p: a task is ready at priority p
    TaskHandle_t timers_ = nullptr;  // sorted by wake tick, equal ticks in order of arrival
    TaskHandle_t allHead_ = nullptr;
    TaskHandle_t allTail_ = nullptr;
    TaskHandle_t current_ = nullptr;
    bool started_ = false;
    bool switchRequested_ = false;
    bool sliceDue_ = false;
};

// The scheduler of the chip that runs now (the port keeps it).
Scheduler& scheduler();

}  // namespace rtos

// Empties the kernel heap (a fresh chip on the host).
void kernelHeapReset();
