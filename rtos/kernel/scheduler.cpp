/*
 * Decides which task gets the core, using a FIFO ready list per priority, a timer list sorted by
 * wake tick and a list of all tasks; the port does the actual switching. The running task stays on
 * its ready list until a blocking call removes it under KernelLock, releases the lock and calls
 * kport::switchOut. Ticks, notifications and mail put waiting tasks back through makeReady.
 * pickNext then returns the head of the highest non-empty list, after rotating equals if a slice
 * or switch is pending.
 */
#include "scheduler.h"

namespace rtos {

namespace {
using State = tskTaskControlBlock::State;

// The handler test comes first because inTaskContext is false in a handler too, which would select
// the wrong message.
bool mayBlock(const char* what) {
    if (kport::inHandler()) {
        kport::diagnostic("%s called from an interrupt handler; it cannot block there", what);
        return false;
    }
    if (!scheduler().started() || !kport::inTaskContext()) {
        kport::diagnostic("%s called before the scheduler started", what);
        return false;
    }
    return true;
}

// Wake ticks compare modulo 2^32.
bool before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
}  // namespace

TaskHandle_t Scheduler::create(const char* name, os_pthread entry, const void* arg, int priority,
                               uint32_t stackWords) {
    if (entry == nullptr) {
        kport::diagnostic("thread \"%s\" created without an entry function", name ? name : "?");
        return nullptr;
    }
    // Stack first, then the control block, both from the kernel heap.
    void* stack = pvPortMalloc(static_cast<size_t>(stackWords) * sizeof(StackType_t));
    if (stack == nullptr) {
        return nullptr;
    }
    void* tcbMem = pvPortMalloc(sizeof(StaticTask_t));
    if (tcbMem == nullptr) {
        vPortFree(stack);
        return nullptr;
    }
    TaskHandle_t t = kport::newTaskControlBlock(tcbMem);
    t->name = name ? name : "";
    t->entry = entry;
    t->argument = arg;
    // The priority indexes ready_ and selects a bit of readyMask_, so it must lie in 0 to 6.
    t->priority = priority < 0 ? 0 : priority > configMAX_PRIORITIES - 1 ? configMAX_PRIORITIES - 1 : priority;
    t->stackBlock = stack;
    kport::initTaskContext(t, static_cast<StackType_t*>(stack), stackWords);
    bool takeOver = false;
    {
        kport::KernelLock lock;
        if (allTail_ == nullptr) {
            allHead_ = t;
        } else {
            allTail_->allNext = t;
        }
        allTail_ = t;
        makeReady(t);
        // A task created by a running task with a higher priority takes over.
        takeOver = started_ && current_ != nullptr && t->priority > current_->priority && kport::inTaskContext();
    }
    // The creator is still ready, so create returns the handle once it is given the core again.
    if (takeOver) {
        kport::switchOut();
    }
    return t;
}

void Scheduler::start() { started_ = true; }

void Scheduler::makeReady(TaskHandle_t t) {
    t->state = State::Ready;
    // A task already listed keeps its place in the queue.
    if (t->inReady) {
        return;
    }
    List& q = ready_[t->priority];
    t->readyPrev = q.tail;
    t->readyNext = nullptr;
    if (q.tail == nullptr) {
        q.head = t;
    } else {
        q.tail->readyNext = t;
    }
    q.tail = t;
    ++q.count;
    readyMask_ |= 1u << t->priority;
    t->inReady = true;
}

void Scheduler::removeReady(TaskHandle_t t) {
    if (!t->inReady) {
        return;
    }
    List& q = ready_[t->priority];
    if (t->readyPrev == nullptr) {
        q.head = t->readyNext;
    } else {
        t->readyPrev->readyNext = t->readyNext;
    }
    if (t->readyNext == nullptr) {
        q.tail = t->readyPrev;
    } else {
        t->readyNext->readyPrev = t->readyPrev;
    }
    t->readyPrev = t->readyNext = nullptr;
    // The bit must be clear exactly when the list is empty, because pickNext takes the head of the
    // list without checking it.
    if (--q.count == 0) readyMask_ &= ~(1u << t->priority);
    t->inReady = false;
}

void Scheduler::addTimer(TaskHandle_t t, uint32_t wakeTick) {
    t->wakeTick = wakeTick;
    t->timed = true;
    TaskHandle_t* link = &timers_;
    // Entries with an equal wake tick are passed over, so tasks due together wake in the order
    // they were added. Across the wrap, wake tick 5 sorts after 0xFFFFFFFE because the signed
    // difference is +7.
    while (*link != nullptr && !before(wakeTick, (*link)->wakeTick)) {
        link = &(*link)->timerNext;
    }
    t->timerNext = *link;
    *link = t;
}

void Scheduler::removeTimer(TaskHandle_t t) {
    if (!t->timed) {
        return;
    }
    for (TaskHandle_t* link = &timers_; *link != nullptr; link = &(*link)->timerNext) {
        if (*link == t) {
            *link = t->timerNext;
            break;
        }
    }
    t->timerNext = nullptr;
    t->timed = false;
}

bool Scheduler::nextWake(uint32_t& tick) const {
    if (timers_ == nullptr) {
        return false;
    }
    tick = timers_->wakeTick;
    return true;
}

// Woken before its timeout (notification, mail).
void Scheduler::wake(TaskHandle_t t) {
    if (t->timed) {
        removeTimer(t);
        // removeTimer leaves wakeTick intact, so the dropped time can still be reported.
        kport::timerDropped(t->wakeTick);
    }
    makeReady(t);
}

bool Scheduler::higherReady(int priority) const {
    if (priority >= configMAX_PRIORITIES - 1) return false;
    if (priority < 0) return readyMask_ != 0;
    // The shift leaves only the levels above: with 0 and 3 ready the mask is binary 1001, so
    // priority 2 gives 1 (true) and priority 3 gives 0 (false).
    return (readyMask_ >> (priority + 1)) != 0;
}

TaskHandle_t Scheduler::pickNext() {
    if ((sliceDue_ || switchRequested_) && current_ != nullptr && current_->state == State::Ready) {
        List& q = ready_[current_->priority];
        // Round robin: with A running, the list A, B becomes B, A. A task that is alone at its
        // level, or not at the head, is not moved.
        if (q.count > 1 && q.head == current_) {
            removeReady(current_);
            makeReady(current_);
        }
    }
    sliceDue_ = false;
    switchRequested_ = false;
    // __builtin_clz is undefined for 0, so this test must come first. Mask binary 1001 has 28
    // leading zeros, which selects list 3.
    if (readyMask_ == 0) return nullptr;
    return ready_[31 - __builtin_clz(readyMask_)].head;
}

// Takes the running task off the ready list into a wait; the caller then
// switches out (outside the kernel's lock, so that the switch can happen).
void Scheduler::block(State s, bool timed, uint32_t wakeTick) {
    TaskHandle_t t = current_;
    removeReady(t);
    t->state = s;
    // Cleared for each new wait; only tick sets it, which is how waitMail tells a timeout from a
    // put.
    t->timedOut = false;
    if (timed) {
        addTimer(t, wakeTick);
    }
}

bool Scheduler::tick(uint32_t now) {
    // The list is sorted, so checking the head is enough: with wake ticks 10, 10 and 12, tick 11
    // wakes the first two.
    while (timers_ != nullptr && !before(now, timers_->wakeTick)) {
        TaskHandle_t t = timers_;
        timers_ = t->timerNext;
        t->timerNext = nullptr;
        t->timed = false;
        t->timedOut = true;
        makeReady(t);
        // An equal priority also asks for a switch, so the woken task need not wait for a later
        // slice.
        if (current_ == nullptr || t->priority >= current_->priority) {
            switchRequested_ = true;
        }
    }
    if (current_ != nullptr && started_ && current_->state == State::Ready && ready_[current_->priority].count > 1) {
        sliceDue_ = true;  // time slicing among equal priorities
    }
    // Both flags stay set until pickNext consumes them.
    return switchRequested_ || sliceDue_;
}

bool Scheduler::delayTicks(uint32_t ticks) {
    if (!mayBlock("a delay")) {
        return false;
    }
    {
        kport::KernelLock lock;
        // The sum may wrap: 5 ticks from 0xFFFFFFFE gives wake tick 3.
        block(State::Delayed, true, tickCount() + ticks);
    }
    kport::switchOut();
    return true;
}

bool Scheduler::delayUntilTick(uint32_t wakeTick) {
    if (!mayBlock("a delay")) {
        return false;
    }
    {
        kport::KernelLock lock;
        // The signed difference handles the wrap: wake tick 100 at tick 105 gives -5, so the call
        // succeeds without sleeping.
        if (static_cast<int32_t>(wakeTick - tickCount()) <= 0) {
            return true;  // already due: no wait
        }
        block(State::Delayed, true, wakeTick);
    }
    kport::switchOut();
    return true;
}

uint32_t Scheduler::notifyTake(bool clearOnExit, uint32_t ticks) {
    if (kport::inHandler() || !kport::inTaskContext() || !started_) {
        kport::diagnostic("ulTaskNotifyTake called outside a running task");
        return 0;
    }
    TaskHandle_t t = current_;
    bool wait = false;
    {
        kport::KernelLock lock;
        if (t->notifyCount == 0 && ticks != 0) {
            // With portMAX_DELAY no timer is set and the computed wake tick is ignored.
            block(State::WaitNotify, ticks != portMAX_DELAY, tickCount() + ticks);
            wait = true;
        }
    }
    if (wait) {
        kport::switchOut();
    }
    kport::KernelLock lock;
    // Read again after the wait; it is still 0 after a timeout. A count of 3 returns 3 and leaves
    // 0 with clearOnExit, otherwise 2.
    const uint32_t value = t->notifyCount;
    if (value != 0) {
        t->notifyCount = clearOnExit ? 0 : value - 1;
    }
    return value;
}

void Scheduler::notifyGive(TaskHandle_t task, BaseType_t* woken) {
    if (task == nullptr) {
        kport::diagnostic("a notification was given to a task that does not exist");
        return;
    }
    kport::KernelLock lock;
    // Counted even if the task is not waiting, so its next notifyTake returns at once.
    ++task->notifyCount;
    if (task->state == State::WaitNotify) {
        wake(task);
        const int running = current_ != nullptr && started_ ? current_->priority : -1;
        // The flag is only ever set, never cleared, and no switch happens here; acting on it is
        // left to the caller.
        if (task->priority > running && woken != nullptr) {
            *woken = pdTRUE;
        }
    }
}

bool Scheduler::waitMail(osMailQId q, uint32_t ticks) {
    if (!mayBlock("osMailGet with a timeout")) {
        return false;
    }
    TaskHandle_t t = current_;
    {
        kport::KernelLock lock;
        // Set under the same lock as the state, since mailPosted matches on both.
        t->waitQueue = q;
        block(State::WaitMail, ticks != osWaitForever, tickCount() + ticks);
    }
    kport::switchOut();
    kport::KernelLock lock;
    t->waitQueue = nullptr;
    // True means a put woke the task, not that mail is still there; osMailGet checks the count
    // again.
    return !t->timedOut;
}

void Scheduler::mailPosted(osMailQId q) {
    bool switchNow = false;
    {
        kport::KernelLock lock;
        // Each put wakes at most one waiter, the earliest created one, whatever its priority.
        for (TaskHandle_t t = allHead_; t != nullptr; t = t->allNext) {
            if (t->state == State::WaitMail && t->waitQueue == q) {
                wake(t);
                const int running = current_ != nullptr ? current_->priority : -1;
                if (t->priority > running) {
                    // A task switches itself once the lock is released; a handler can only ask for
                    // a switch on its exit.
                    if (kport::inTaskContext()) {
                        switchNow = true;
                    } else {
                        switchRequested_ = true;
                        kport::switchOnExit();
                    }
                }
                break;
            }
        }
    }
    if (switchNow) {
        kport::switchOut();
    }
}

void Scheduler::yield() {
    if (!kport::inTaskContext()) {
        return;
    }
    {
        kport::KernelLock lock;
        // Makes pickNext move the caller behind its equals; without this flag it would stay at the
        // head and be picked again.
        switchRequested_ = true;
    }
    kport::switchOut();
}

void Scheduler::park(TaskHandle_t t) {
    kport::diagnostic("task \"%s\" returned from its function; it is parked", t->name);
    stop(t);
}

// Both removals accept a task that is not listed, so this works from any state. Neither notifyGive
// nor mailPosted wakes a Parked task.
void Scheduler::stop(TaskHandle_t t) {
    kport::KernelLock lock;
    removeReady(t);
    removeTimer(t);
    t->state = State::Parked;
}

}  // namespace rtos
