/*
 * Runs the firmware's tasks on the host, each on a fiber of its own, under a kernel that follows
 * simulated core time. The event loop enters run(), which picks the highest-priority ready task
 * and resumes its fiber until that fiber yields, and returns the cycle at which it next needs to
 * be entered. Tasks hand control back through switchOut(), reached by blocking, yielding,
 * pre-emption or a busy wait. Timed waits sit in timers_ until tick() ends them, while
 * notifications and mail end waits early. The C functions at the end forward to the one kernel
 * object.
 */
#include "kernel.h"

#include <algorithm>
#include <cstdio>

#include "core.h"
#include "runtime.h"
#include "stm32f4xx.h"

namespace host {

namespace {
using State = tskTaskControlBlock::State;
// The control block's size on the chip, charged to the kernel heap.
constexpr size_t kChipTcbBytes = sizeof(StaticTask_t);
}  // namespace


// all_ owns the control blocks that create() makes with new. The boot task is a member of the
// kernel and never enters that list.
Kernel::~Kernel() {
    for (TaskHandle_t t : all_) {
        delete t;
    }
}

// Only prepares the start-up context; the entry code first runs when run() resumes its fiber. The
// boot priority is one above the highest that create() grants, and the boot task stays out of the
// ready lists: pickNext() names it directly until the scheduler has started.
void Kernel::boot(void (*resetEntry)(void)) {
    resetEntry_ = resetEntry;
    bootTask_.name = "reset";
    bootTask_.priority = configMAX_PRIORITIES;
    bootTask_.state = State::Ready;
    bootTask_.fiber.create(&Kernel::bootEntry, this, kHostStackBytes);
    current_ = &bootTask_;
}

void Kernel::bootEntry(void* self) {
    Kernel* k = static_cast<Kernel*>(self);
    k->resetEntry_();
    // The reset entry returned: on the chip it would fall into an endless
    // loop.  Nothing runs from here on.
    diagnostic("the reset entry returned; the core stops");
    core().halt("reset entry returned");
    k->bootTask_.state = State::Parked;
    k->bootTask_.fiber.exit();
}

void Kernel::taskEntry(void* tcb) {
    TaskHandle_t t = static_cast<TaskHandle_t>(tcb);
    t->entry(t->argument);
    // A task function must never return; park the task so nothing else is
    // disturbed.
    diagnostic("task \"%s\" returned from its function; it is parked", t->name);
    Kernel& k = kernel();
    // pickNext() goes by the ready lists and not by the state, so a finished task must leave its
    // list or its ended fiber would be chosen again.
    k.removeReady(t);
    t->state = State::Parked;
    t->fiber.exit();
}

// Returns null when the entry is missing or either allocation fails, with nothing left allocated.
// The two kernel-heap blocks only charge the task's cost on the chip: the task really runs on the
// fiber's host stack, and its working control block comes from new.
TaskHandle_t Kernel::create(const char* name, os_pthread entry, const void* arg, int priority,
                            uint32_t stackWords) {
    if (entry == nullptr) {
        diagnostic("thread \"%s\" created without an entry function", name ? name : "?");
        return nullptr;
    }
    // Stack first, then the control block, both from the kernel heap, as
    // the kernel does on the chip.
    void* stack = pvPortMalloc(static_cast<size_t>(stackWords) * sizeof(StackType_t));
    if (stack == nullptr) {
        return nullptr;
    }
    void* tcbMem = pvPortMalloc(kChipTcbBytes);
    if (tcbMem == nullptr) {
        vPortFree(stack);
        return nullptr;
    }
    TaskHandle_t t = new tskTaskControlBlock;
    t->name = name ? name : "";
    t->entry = entry;
    t->argument = arg;
    // Out-of-range priorities are pulled to the nearest level: with seven levels, 9 becomes 6 and
    // -1 becomes 0. The result indexes the ready lists, so it must stay in range.
    t->priority = std::clamp(priority, 0, configMAX_PRIORITIES - 1);
    t->heapBlock = tcbMem;
    t->stackBlock = stack;
    t->fiber.create(&Kernel::taskEntry, t, kHostStackBytes);
    all_.push_back(t);
    makeReady(t);
    // A task created by a running task with a higher priority takes over.
    if (started_ && current_ != nullptr && t->priority > current_->priority && inTaskContext()) {
        // The creator stays in its ready list and resumes here later. A new task of equal priority
        // does not get here; it waits at the end of the list for its turn.
        switchOut();
    }
    return t;
}

void Kernel::startScheduler() {
    StaticTask_t* tcb = nullptr;
    StackType_t* stack = nullptr;
    uint32_t words = 0;
    // The memory handed back by both hooks is not used, since no idle or timer task is created
    // here; an idle core is simply pickNext() finding nobody.
    vApplicationGetIdleTaskMemory(&tcb, &stack, &words);
    vApplicationGetTimerTaskMemory(&tcb, &stack, &words);
    if (!inTaskContext() || current_ != &bootTask_) {
        diagnostic("osKernelStart called from a task or an interrupt");
        for (;;) {
            switchOut();
        }
    }
    started_ = true;
    // The kernel programs SysTick from the core clock: 1 kHz.
    core().setPriority(SysTick_IRQn, 15);
    core().setPriority(PendSV_IRQn, 15);
    // A reload value of N gives a period of N + 1 cycles, hence the minus one: 16000000 / 1000 - 1
    // = 15999. The clock is read once, so it must have its final value by now.
    core().startSysTick(SystemCoreClock / configTICK_RATE_HZ - 1);
    // Must precede the switch: pickNext() would otherwise see a ready boot task and use its
    // priority, which has no ready list, as an index.
    bootTask_.state = State::Parked;
    for (;;) {
        switchOut();  // main's context is never resumed
    }
}


// Joins the tail of its priority's list, which gives round-robin order among equals. A task
// already listed keeps its place and is not entered twice.
void Kernel::makeReady(TaskHandle_t t) {
    t->state = State::Ready;
    auto& q = ready_[t->priority];
    if (std::find(q.begin(), q.end(), t) == q.end()) {
        q.push_back(t);
    }
}

void Kernel::removeReady(TaskHandle_t t) {
    if (t == &bootTask_) {
        return;
    }
    auto& q = ready_[t->priority];
    auto it = std::find(q.begin(), q.end(), t);
    if (it != q.end()) {
        q.erase(it);
    }
}

// A due slice or a requested switch first moves the running task behind its equals: with A running
// and the list A, B, it becomes B, A and B is chosen. Without either flag the front task keeps the
// core. A task that has just blocked has already left its list, so nothing is rotated for it.
TaskHandle_t Kernel::pickNext() {
    if (!started_) {
        return bootTask_.state == State::Ready ? &bootTask_ : nullptr;
    }
    if ((sliceDue_ || switchRequested_) && current_ != nullptr && current_->state == State::Ready) {
        auto& q = ready_[current_->priority];
        if (q.size() > 1 && q.front() == current_) {
            q.erase(q.begin());
            q.push_back(current_);
        }
    }
    sliceDue_ = false;
    switchRequested_ = false;
    for (int p = configMAX_PRIORITIES - 1; p >= 0; --p) {
        if (!ready_[p].empty()) {
            return ready_[p].front();
        }
    }
    return nullptr;
}

// Returns the end of a hold, the end of the chosen task's busy wait, or kNever when the core is
// halted or no task is ready. The dispatch comes before the pick, so a task made ready there
// already counts in this round.
simport::Cycles Kernel::run() {
    Core& c = core();
    if (const simport::Cycles held = c.heldUntil(); held != 0) {
        return held;  // nothing runs until the hold ends
    }
    c.dispatch();
    for (;;) {
        if (c.halted()) {
            return simport::kNever;
        }
        TaskHandle_t next = pickNext();
        const simport::Cycles now = c.cycles();
        if (current_ != nullptr && current_ != next && current_->busy && !current_->busyOwed &&
            current_->busyUntil != 0) {
            // Pre-empted in the middle of a busy wait: the rest is owed.
            current_->busyOwed = current_->busyUntil > now ? current_->busyUntil - now : 0;
            current_->busyUntil = 0;
            if (current_->busyOwed == 0) {
                current_->busy = false;
            }
        }
        current_ = next;
        if (next == nullptr) {
            requestTicks(false);
            return simport::kNever;
        }
        if (next->busy) {
            // Zero marks a wait that was pre-empted, and its end is set anew from now. A wait due
            // at cycle 1000 and interrupted at 600 owes 400; picked again at 900, it ends at 1300.
            if (next->busyUntil == 0) {
                next->busyUntil = now + next->busyOwed;
                next->busyOwed = 0;
            }
            if (next->busyUntil > now) {
                // The task is not resumed before its wait ends, but equals may take over
                // meanwhile, so a tick is requested for slicing. The boot task is tested first
                // because its priority has no ready list.
                requestTicks(next != &bootTask_ && ready_[next->priority].size() > 1);
                return next->busyUntil;
            }
            next->busy = false;
            next->busyUntil = 0;
        }
        ++next->runs;
        next->fiber.resume();
    }
}

// Changes no state: a caller that is still at the front of the highest ready list is resumed at
// once unless it asked for a rotation.
void Kernel::switchOut() { current_->fiber.yield(); }

// Suspends the running task until something makes it ready. The new generation number is copied
// into the timer entry; whoever ends the wait raises the number again, so an entry left behind by
// an early wake no longer matches and tick() drops it.
void Kernel::block(State s, bool timed, uint32_t wakeTick) {
    TaskHandle_t t = current_;
    removeReady(t);
    t->state = s;
    t->timed = timed;
    t->timedOut = false;
    ++t->waitGeneration;
    if (timed) {
        t->wakeTick = wakeTick;
        timers_.push(Timer{wakeTick, timerSeq_++, t, t->waitGeneration});
    }
    switchOut();
}

// Derived from core time instead of counted, so it is right even when idle ticks were skipped. It
// wraps at 32 bits, after about 49.7 days at 1 kHz.
uint32_t Kernel::tickCount() const { return started_ ? static_cast<uint32_t>(core().sysTicks()) : 0; }

// Asks for the tick interrupt at the next tick that has work: the earliest
// timed wait, or the next tick when a busy task shares its priority with
// another ready task (time slicing).
void Kernel::requestTicks(bool busyWithRivals) {
    if (!started_) return;
    Core& c = core();
    const uint64_t now = c.sysTicks();
    uint64_t want = UINT64_MAX;
    if (busyWithRivals) want = now + 1;
    if (!timers_.empty()) {
        // The signed difference stays right across the wrap: with now at 0xFFFFFFFE and a wake
        // tick of 5, it gives 7. An overdue entry is served at the next tick.
        const int32_t ahead = static_cast<int32_t>(timers_.top().wakeTick - static_cast<uint32_t>(now));
        const uint64_t at = ahead <= 0 ? now + 1 : now + static_cast<uint64_t>(ahead);
        if (at < want) want = at;
    }
    if (want != UINT64_MAX) c.wantSysTickAt(want);
}

// One call may stand for many elapsed ticks, so it handles each entry that is due by now and stops
// at the first that is not.
void Kernel::tick() {
    tick_ = tickCount();
    while (!timers_.empty()) {
        const Timer top = timers_.top();
        if (static_cast<int32_t>(tick_ - top.wakeTick) < 0) {
            break;
        }
        timers_.pop();
        TaskHandle_t t = top.task;
        if (top.generation != t->waitGeneration || t->state == State::Ready || t->state == State::Parked) {
            continue;  // woken otherwise meanwhile
        }
        t->timedOut = true;
        ++t->waitGeneration;
        makeReady(t);
        // Equal priority counts too: the request rotates the running task to the back, so the
        // woken one need not wait for a slice.
        if (current_ == nullptr || t->priority >= current_->priority) {
            switchRequested_ = true;
        }
    }
    if (current_ != nullptr && started_ && current_->state == State::Ready &&
        ready_[current_->priority].size() > 1) {
        sliceDue_ = true;  // time slicing among equal priorities
    }
}

// Switches for a strictly higher ready task or a recorded request. Inside a handler it does
// nothing, and the request stays recorded.
void Kernel::preemptIfNeeded() {
    if (!inTaskContext() || !started_) {
        return;
    }
    bool higher = false;
    for (int p = configMAX_PRIORITIES - 1; p > current_->priority; --p) {
        if (!ready_[p].empty()) {
            higher = true;
            break;
        }
    }
    if (higher || switchRequested_) {
        switchOut();
    }
}

namespace {
// Blocking suspends the current fiber, so it is allowed only in a running task. On false the
// callers return without having waited.
bool mayBlock(const char* what) {
    Kernel& k = kernel();
    if (core().inHandler()) {
        diagnostic("%s called from an interrupt handler; it cannot block there", what);
        return false;
    }
    if (!k.started() || !k.inTaskContext()) {
        diagnostic("%s called before the scheduler started", what);
        return false;
    }
    return true;
}
}  // namespace

bool Kernel::delayTicks(uint32_t ticks) {
    if (!mayBlock("a delay")) {
        return false;
    }
    // Counted from the current tick, which is already partly over: a delay of 3 asked during tick
    // 100 ends at tick 103, between two and three full periods later.
    block(State::Delayed, true, tickCount() + ticks);
    return true;
}

bool Kernel::delayUntilTick(uint32_t wakeTick) {
    if (!mayBlock("a delay")) {
        return false;
    }
    if (static_cast<int32_t>(wakeTick - tickCount()) <= 0) {
        return true;  // already due: no wait
    }
    block(State::Delayed, true, wakeTick);
    return true;
}

uint32_t Kernel::notifyTake(bool clearOnExit, uint32_t ticks) {
    if (core().inHandler() || !inTaskContext() || !started_) {
        diagnostic("ulTaskNotifyTake called outside a running task");
        return 0;
    }
    TaskHandle_t t = current_;
    // Testing the count first means a notification given before this call is not lost. Zero ticks
    // only polls, and portMAX_DELAY waits without a timer entry.
    if (t->notifyCount == 0 && ticks != 0) {
        block(State::WaitNotify, ticks != portMAX_DELAY, tickCount() + ticks);
    }
    // Read again after the wait; zero now means it timed out. A count of 3 returns 3 and leaves 0
    // when clearing, or 2 otherwise.
    const uint32_t value = t->notifyCount;
    if (value != 0) {
        t->notifyCount = clearOnExit ? 0 : value - 1;
    }
    return value;
}

// Counts the notification even if the task is not waiting, and never switches by itself. The flag
// is written only when a switch is due, so the caller must preset it to pdFALSE and act on it.
void Kernel::notifyGive(TaskHandle_t task, BaseType_t* woken) {
    if (task == nullptr) {
        diagnostic("a notification was given to a task that does not exist");
        return;
    }
    ++task->notifyCount;
    if (task->state == State::WaitNotify) {
        ++task->waitGeneration;
        makeReady(task);
        // An idle core or the boot task ranks as -1, so a woken task of any priority outranks it.
        const int running = current_ != nullptr && current_ != &bootTask_ ? current_->priority : -1;
        if (task->priority > running && woken != nullptr) {
            *woken = pdTRUE;
        }
    }
}

bool Kernel::waitMail(osMailQId q, uint32_t ticks) {
    if (!mayBlock("osMailGet with a timeout")) {
        return false;
    }
    // Must be set before blocking, because mailPosted() finds the waiter by this field. A true
    // result only says that a post ended the wait; the caller still has to fetch the mail.
    current_->waitQueue = q;
    block(State::WaitMail, ticks != osWaitForever, tickCount() + ticks);
    current_->waitQueue = nullptr;
    return !current_->timedOut;
}

// Wakes at most one waiter per post, the earliest created one. In a task, a higher-priority waiter
// takes over before this returns; in a handler the switch is only recorded.
void Kernel::mailPosted(osMailQId q) {
    for (TaskHandle_t t : all_) {
        if (t->state == State::WaitMail && t->waitQueue == q) {
            ++t->waitGeneration;
            makeReady(t);
            const int running = current_ != nullptr ? current_->priority : -1;
            if (t->priority > running) {
                if (inTaskContext()) {
                    switchOut();
                } else {
                    switchRequested_ = true;
                }
            }
            return;
        }
    }
}

void Kernel::yield() {
    if (!inTaskContext()) {
        return;
    }
    // Without this request pickNext() would find the caller still at the front of its list and
    // choose it again.
    switchRequested_ = true;
    switchOut();
}

void Kernel::busyWait(simport::Cycles cycles) {
    if (cycles == 0) {
        return;
    }
    if (core().inHandler() || !inTaskContext()) {
        // Handlers run in zero time in this model; a busy wait there is
        // reported and skipped.
        diagnostic("busy wait of %llu cycles inside an interrupt handler skipped",
                   static_cast<unsigned long long>(cycles));
        return;
    }
    TaskHandle_t t = current_;
    // Nothing due before the end and nobody to share the core with: the
    // wait simply passes, without a trip through the event loop.
    const bool rivals = t != &bootTask_ && ready_[t->priority].size() > 1;
    if (!rivals && !core().halted() && core().port().advanceBy(cycles)) {
        return;
    }
    // The task stays in its ready list while busy, so others can pre-empt it; run() resumes it
    // here once the simulated time has passed.
    t->busy = true;
    t->busyOwed = 0;
    t->busyUntil = core().cycles() + cycles;
    switchOut();
}

}  // namespace host

// ---------------------------------------------------------------- FreeRTOS face

void vTaskNotifyGiveFromISR(TaskHandle_t task, BaseType_t* woken) { host::kernel().notifyGive(task, woken); }

BaseType_t xTaskNotifyGive(TaskHandle_t task) {
    // Must start false, since notifyGive() writes it only when the woken task outranks the caller.
    BaseType_t woken = pdFALSE;
    host::kernel().notifyGive(task, &woken);
    if (woken) {
        host::kernel().yield();
    }
    return pdPASS;
}

uint32_t ulTaskNotifyTake(BaseType_t clearCountOnExit, TickType_t ticksToWait) {
    return host::kernel().notifyTake(clearCountOnExit != pdFALSE, ticksToWait);
}

TickType_t xTaskGetTickCount(void) { return host::kernel().tickCount(); }
TickType_t xTaskGetTickCountFromISR(void) { return host::kernel().tickCount(); }
void vTaskDelay(TickType_t ticks) { host::kernel().delayTicks(ticks); }
void taskYIELD(void) { host::kernel().yield(); }

void vPortYieldFromISR(void) { host::kernel().requestSwitch(); }

// Masks only interrupts at or below the configured urgency; more urgent ones still run and must
// not call the kernel.
void vPortEnterCritical(void) {
    host::core().setBasepri(configLIBRARY_MAX_SYSCALL_INTERRUPT_PRIORITY);
    ++host::kernel().criticalNesting;
}
void vPortExitCritical(void) {
    int& nesting = host::kernel().criticalNesting;
    if (nesting <= 0) {
        host::diagnostic("critical section left more often than entered");
        return;
    }
    // Only the outermost exit lifts the mask: after two entries, the first exit leaves the nesting
    // at 1 and interrupts still masked.
    if (--nesting == 0) {
        host::core().setBasepri(0);
    }
}

void xPortSysTickHandler(void) { host::kernel().tick(); }
extern "C" void SVC_Handler(void) {}
extern "C" void PendSV_Handler(void) { host::kernel().requestSwitch(); }

// The application normally supplies these; the defaults serve tests.
__attribute__((weak)) void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack,
                                                         uint32_t* words) {
    // Static because the caller receives pointers to this memory and may use it after the return.
    static StaticTask_t idleTcb;
    static StackType_t idleStack[configMINIMAL_STACK_SIZE];
    *tcb = &idleTcb;
    *stack = idleStack;
    *words = configMINIMAL_STACK_SIZE;
}
__attribute__((weak)) void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack,
                                                          uint32_t* words) {
    static StaticTask_t timerTcb;
    static StackType_t timerStack[configTIMER_TASK_STACK_DEPTH];
    *tcb = &timerTcb;
    *stack = timerStack;
    *words = configTIMER_TASK_STACK_DEPTH;
}
