// The generic RTOS interface over the kernel.

#include "cmsis_os.h"

#include <cstring>

#include "scheduler.h"

namespace {
// Adding 3 maps osPriorityHigh (+2) to 5; osPriorityError (127) gives 130, which Scheduler::create
// clamps to 6.
int toKernelPriority(osPriority p) {
    // Seven levels: idle = 0, normal = 3, realtime = 6.
    return static_cast<int>(p) - static_cast<int>(osPriorityIdle);
}
}  // namespace

osThreadId osThreadCreate(const osThreadDef_t* def, void* argument) {
    if (def == nullptr) {
        return nullptr;
    }
    return rtos::scheduler().create(def->name, def->pthread, argument, toKernelPriority(def->tpriority),
                                 def->stacksize);
}

osThreadId osThreadGetId(void) { return rtos::scheduler().current(); }

// startScheduler is [[noreturn]], so no status is produced and no return statement is needed.
osStatus osKernelStart(void) { kport::startScheduler(); }

int32_t osKernelRunning(void) { return rtos::scheduler().started() ? 1 : 0; }

uint32_t osKernelSysTick(void) { return rtos::scheduler().tickCount(); }

osStatus osDelay(uint32_t millisec) {
    // Milliseconds are passed on as ticks one for one, which holds only while configTICK_RATE_HZ
    // is 1000.
    const uint32_t ticks = millisec == 0 ? 1 : millisec;
    return rtos::scheduler().delayTicks(ticks) ? osOK : osErrorISR;
}

osStatus osDelayUntil(uint32_t* previousWakeTime, uint32_t millisec) {
    if (previousWakeTime == nullptr) {
        return osErrorParameter;
    }
    // The wake time counts from the previous one, not from now, so a period does not drift: 100
    // plus 20 gives 120 even when called at tick 105. The caller's variable advances even if the
    // wait is refused.
    const uint32_t wake = *previousWakeTime + millisec;
    *previousWakeTime = wake;
    return rtos::scheduler().delayUntilTick(wake) ? osOK : osErrorISR;
}

void osSystickHandler(void) {
    if (rtos::scheduler().started()) {
        xPortSysTickHandler();
    }
}

// ---------------------------------------------------------------- mail queues
//
// A mail queue is a pool of fixed blocks and a FIFO of block pointers, both
// in the kernel heap.

struct os_mailQ_cb {
    uint32_t queueSize;
    uint32_t itemSize;
    uint8_t* pool;       // queueSize blocks of itemSize bytes
    // A marker is 1 from osMailAlloc until osMailFree, also while the block is queued or held by
    // the receiver.
    uint8_t* used;       // one marker per block
    void** fifo;         // ring of queueSize pointers
    uint32_t head;
    uint32_t count;
};

osMailQId osMailCreate(const osMailQDef_t* def, osThreadId) {
    if (def == nullptr || def->queue_sz == 0 || def->item_sz == 0) {
        return nullptr;
    }
    auto* q = static_cast<os_mailQ_cb*>(pvPortMalloc(sizeof(os_mailQ_cb)));
    void* fifo = pvPortMalloc(def->queue_sz * sizeof(void*));
    void* pool = pvPortMalloc(def->queue_sz * def->item_sz);
    void* used = pvPortMalloc(def->queue_sz);
    // All four requests are made before this check, since vPortFree ignores nullptr and can undo
    // any mix of successes.
    if (q == nullptr || fifo == nullptr || pool == nullptr || used == nullptr) {
        vPortFree(used);
        vPortFree(pool);
        vPortFree(fifo);
        vPortFree(q);
        return nullptr;
    }
    q->queueSize = def->queue_sz;
    q->itemSize = def->item_sz;
    q->pool = static_cast<uint8_t*>(pool);
    q->used = static_cast<uint8_t*>(used);
    q->fifo = static_cast<void**>(fifo);
    q->head = 0;
    q->count = 0;
    std::memset(q->used, 0, q->queueSize);
    if (def->cb != nullptr) {
        *def->cb = q;
    }
    return q;
}

void* osMailAlloc(osMailQId q, uint32_t) {
    if (q == nullptr) {
        return nullptr;
    }
    // Finding and marking a block must not be interrupted, or a task and a handler could claim the
    // same one.
    const uint32_t saved = kport::maskKernelInterrupts();
    void* block = nullptr;
    for (uint32_t i = 0; i < q->queueSize; ++i) {
        if (q->used[i] == 0) {
            q->used[i] = 1;
            block = q->pool + static_cast<size_t>(i) * q->itemSize;
            break;
        }
    }
    kport::restoreInterruptMask(saved);
    return block;
}

void* osMailCAlloc(osMailQId q, uint32_t millisec) {
    void* block = osMailAlloc(q, millisec);
    if (block != nullptr) {
        std::memset(block, 0, q->itemSize);
    }
    return block;
}

namespace {
// Accepts only the start of a block: with 4 blocks of 12 bytes, offset 24 gives index 2, while 30
// (inside a block) and 48 (past the pool) are refused.
bool blockIndex(osMailQId q, const void* mail, uint32_t& index) {
    const uint8_t* p = static_cast<const uint8_t*>(mail);
    if (p < q->pool || p >= q->pool + static_cast<size_t>(q->queueSize) * q->itemSize) {
        return false;
    }
    const size_t off = static_cast<size_t>(p - q->pool);
    if (off % q->itemSize != 0) {
        return false;
    }
    index = static_cast<uint32_t>(off / q->itemSize);
    return true;
}
}  // namespace

osStatus osMailPut(osMailQId q, void* mail) {
    uint32_t index = 0;
    if (q == nullptr || mail == nullptr || !blockIndex(q, mail, index) || q->used[index] == 0) {
        kport::diagnostic("osMailPut of a block that is not allocated from that queue");
        return osErrorParameter;
    }
    {
        kport::KernelLock lock;
        if (q->count == q->queueSize) {
            return osErrorResource;  // cannot happen with blocks from the pool
        }
        // The free slot follows the newest entry and wraps: size 4, head 3, count 2 gives slot 1.
        q->fifo[(q->head + q->count) % q->queueSize] = mail;
        ++q->count;
    }
    // Called after the lock is released, because it may switch to the woken task.
    rtos::scheduler().mailPosted(q);
    return osOK;
}

osEvent osMailGet(osMailQId q, uint32_t millisec) {
    osEvent ev{};
    ev.def.mail_id = q;
    if (q == nullptr) {
        ev.status = osErrorParameter;
        return ev;
    }
    if (q->count == 0 && millisec != 0) {
        if (!rtos::scheduler().waitMail(q, millisec)) {
            // waitMail returns false for a refused call as well as for a timeout; a refusal in a
            // handler is reported as osErrorISR.
            ev.status = kport::inHandler() ? osErrorISR : osEventTimeout;
            return ev;
        }
    }
    kport::KernelLock lock;
    // A woken task can still find the queue empty if another task took the mail first; that counts
    // as a timeout, while an empty poll (millisec 0) gives osOK.
    if (q->count == 0) {
        ev.status = millisec == 0 ? osOK : osEventTimeout;
        return ev;
    }
    ev.value.p = q->fifo[q->head];
    q->head = (q->head + 1) % q->queueSize;
    --q->count;
    // The block stays marked as used until the receiver passes it to osMailFree.
    ev.status = osEventMail;
    return ev;
}

osStatus osMailFree(osMailQId q, void* mail) {
    uint32_t index = 0;
    if (q == nullptr || mail == nullptr || !blockIndex(q, mail, index) || q->used[index] == 0) {
        kport::diagnostic("osMailFree of a block that is not allocated from that queue");
        return osErrorParameter;
    }
    kport::KernelLock lock;
    // No task needs waking here, since osMailAlloc never waits for a block.
    q->used[index] = 0;
    return osOK;
}
