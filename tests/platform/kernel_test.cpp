// The host kernel on virtual time: delays, notifications, mail, time
// slicing, pre-emption from interrupts, and misuse.

#include <string>
#include <vector>

#include "cmsis_os.h"
#include "sim_fixture.h"
#include "stm32f4xx_hal.h"

namespace {

struct Mark {
    std::string what;
    uint32_t tick;
    sim::TruePs time;
};
std::vector<Mark> marks;
sim::Engine* engineForMarks = nullptr;

void mark(const std::string& what) {
    marks.push_back(Mark{what, osKernelSysTick(), engineForMarks->now()});
}

// Vector table with EXTI0 (IRQ 6) as a test interrupt source.
void (*testIrq)() = nullptr;
void exti0Handler() {
    if (testIrq) testIrq();
}
void installTestVectors() {
    static VectorHandler table[kVectorCount] = {};
    table[16 + EXTI0_IRQn] = &exti0Handler;
    table[16 + SysTick_IRQn] = [] { osSystickHandler(); };
    table[16 + PendSV_IRQn] = &PendSV_Handler;
    hostInstallVectorTable(table, kVectorCount);
    NVIC_SetPriority(EXTI0_IRQn, 5);
    NVIC_EnableIRQ(EXTI0_IRQn);
}

class KernelTest : public testsupport::SimFixture {
protected:
    KernelTest() {
        marks.clear();
        engineForMarks = &engine;
        testIrq = nullptr;
    }
    // Raise the test interrupt at a true time.
    void irqAt(double seconds) {
        engine.at(sim::seconds(seconds), [] { NVIC_SetPendingIRQ(EXTI0_IRQn); });
    }
    std::vector<std::string> order() const {
        std::vector<std::string> v;
        for (const auto& m : marks) v.push_back(m.what);
        return v;
    }
    const Mark& find(const std::string& what) const {
        for (const auto& m : marks) {
            if (m.what == what) return m;
        }
        static Mark none{"", 0, -1};
        return none;
    }
};

// Each test's firmware: a reset entry that creates its tasks and starts.
#define TEST_MAIN(name, body)     \
    void name() {                 \
        installTestVectors();     \
        body;                     \
        osKernelStart();          \
    }

// ---- delays

void delayTask(const void*) {
    mark("start");
    osDelay(1);
    mark("after 1");
    osDelay(0);  // raised to one tick
    mark("after 0");
    osDelay(10);
    mark("after 10");
    uint32_t wake = osKernelSysTick();
    for (int i = 0; i < 3; ++i) {
        coreSpinCycles(3000);  // work inside the period must not shift it
        osDelayUntil(&wake, 7);
        mark("period");
    }
    for (;;) osDelay(1000);
}
osThreadDef(delayer, delayTask, osPriorityNormal, 0, 128);
TEST_MAIN(delayMain, osThreadCreate(osThread(delayer), nullptr))

TEST_F(KernelTest, DelaysLandOnExactTicks) {
    boot(&delayMain);
    runFor(0.2);
    ASSERT_GE(marks.size(), 7u);
    const uint32_t t0 = marks[0].tick;
    EXPECT_EQ(marks[1].tick, t0 + 1);
    EXPECT_EQ(marks[2].tick, t0 + 2);
    EXPECT_EQ(marks[3].tick, t0 + 12);
    EXPECT_EQ(marks[4].tick, t0 + 19);
    EXPECT_EQ(marks[5].tick, t0 + 26);
    EXPECT_EQ(marks[6].tick, t0 + 33);
    // The tick is 1 ms of core time: 16000 cycles of the 16 MHz HSI here.
    EXPECT_EQ(marks[6].time - marks[5].time, 7 * sim::kPsPerMs);
    EXPECT_EQ(marks[3].time - marks[2].time, 10 * sim::kPsPerMs);
}

// ---- notifications

TaskHandle_t waiter = nullptr;
void giveTwice() {
    BaseType_t woken = pdFALSE;
    vTaskNotifyGiveFromISR(waiter, &woken);
    vTaskNotifyGiveFromISR(waiter, &woken);
    portYIELD_FROM_ISR(woken);
}
void notifyTask(const void*) {
    const uint32_t first = ulTaskNotifyTake(pdFALSE, 1000);  // woken at 10 ms with count 2
    mark("took " + std::to_string(first));
    const uint32_t second = ulTaskNotifyTake(pdFALSE, 1000);  // one left: at once
    mark("took " + std::to_string(second));
    const uint32_t timeout = ulTaskNotifyTake(pdTRUE, 5);
    mark("timeout " + std::to_string(timeout));
    const uint32_t cleared = ulTaskNotifyTake(pdTRUE, 1000);  // 2 more at 50 ms, cleared at once
    mark("cleared " + std::to_string(cleared));
    const uint32_t none = ulTaskNotifyTake(pdTRUE, 0);
    mark("none " + std::to_string(none));
    for (;;) osDelay(1000);
}
osThreadDef(notified, notifyTask, osPriorityNormal, 0, 128);
TEST_MAIN(notifyMain, waiter = osThreadCreate(osThread(notified), nullptr))

TEST_F(KernelTest, NotifyTakeCountsAndTimesOut) {
    testIrq = &giveTwice;
    irqAt(0.010);
    irqAt(0.050);
    boot(&notifyMain);
    runFor(0.1);
    EXPECT_EQ(order(), (std::vector<std::string>{"took 2", "took 1", "timeout 0", "cleared 2", "none 0"}));
    EXPECT_EQ(find("took 2").time, sim::seconds(0.010));
    EXPECT_EQ(find("timeout 0").tick, find("took 1").tick + 5);
    EXPECT_EQ(find("cleared 2").time, sim::seconds(0.050));
}

// ---- timed waits that end early, and waits due at the same tick

TaskHandle_t earlyWaiter = nullptr;
void giveEarly() {
    BaseType_t woken = pdFALSE;
    vTaskNotifyGiveFromISR(earlyWaiter, &woken);
    portYIELD_FROM_ISR(woken);
}
void earlyTask(const void*) {
    mark("early waits");
    ulTaskNotifyTake(pdTRUE, 20);  // given at 5 ms: its 20-tick deadline is void
    mark("early woken");
    osDelay(100);  // must not end at the old deadline
    mark("early delayed");
    for (;;) osDelay(1000);
}
void firstDueTask(const void*) {
    osDelay(30);  // starts waiting at tick 0
    mark("first due");
    for (;;) osDelay(1000);
}
void secondDueTask(const void*) {
    osDelay(1);
    osDelay(29);  // starts waiting at tick 1, due at the same tick as firstDue
    mark("second due");
    for (;;) osDelay(1000);
}
osThreadDef(early, earlyTask, osPriorityNormal, 0, 128);
osThreadDef(secondDue, secondDueTask, osPriorityNormal, 0, 128);
osThreadDef(firstDue, firstDueTask, osPriorityNormal, 0, 128);
TEST_MAIN(timedMain, {
    earlyWaiter = osThreadCreate(osThread(early), nullptr);
    osThreadCreate(osThread(secondDue), nullptr);  // created first, waits second
    osThreadCreate(osThread(firstDue), nullptr);
})

TEST_F(KernelTest, EarlyWakeVoidsTheDeadlineAndEqualDeadlinesWakeInArrivalOrder) {
    testIrq = &giveEarly;
    irqAt(0.005);
    boot(&timedMain);
    runFor(0.2);
    EXPECT_EQ(order(), (std::vector<std::string>{"early waits", "early woken", "first due", "second due",
                                                 "early delayed"}));
    EXPECT_EQ(find("early woken").time, sim::seconds(0.005));
    EXPECT_EQ(find("early delayed").tick, find("early woken").tick + 100);
    EXPECT_EQ(find("second due").tick, find("first due").tick);
    EXPECT_EQ(find("first due").tick, find("early waits").tick + 30);
}

// ---- mail queue

struct Item {
    int producer;
    int seq;
};
osMailQDef(testMail, 4, Item);
osMailQId mailQ = nullptr;
int allocFailures = 0;

void producerTask(const void* arg) {
    const int id = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    for (int seq = 0; seq < 3; ++seq) {
        Item* it = static_cast<Item*>(osMailAlloc(mailQ, 0));
        if (it == nullptr) {
            ++allocFailures;
        } else {
            it->producer = id;
            it->seq = seq;
            osMailPut(mailQ, it);
        }
        osDelay(id == 1 ? 2 : 3);
    }
    for (;;) osDelay(1000);
}
void consumerTask(const void*) {
    osDelay(20);  // let the pool run dry first
    for (;;) {
        osEvent ev = osMailGet(mailQ, osWaitForever);
        if (ev.status == osEventMail) {
            Item* it = static_cast<Item*>(ev.value.p);
            mark("p" + std::to_string(it->producer) + "s" + std::to_string(it->seq));
            osMailFree(mailQ, it);
        }
    }
}
osThreadDef(producer1, producerTask, osPriorityNormal, 0, 128);
osThreadDef(producer2, producerTask, osPriorityNormal, 0, 128);
osThreadDef(consumer, consumerTask, osPriorityNormal, 0, 128);
TEST_MAIN(mailMain, {
    mailQ = osMailCreate(osMailQ(testMail), nullptr);
    osThreadCreate(osThread(producer1), reinterpret_cast<void*>(1));
    osThreadCreate(osThread(producer2), reinterpret_cast<void*>(2));
    osThreadCreate(osThread(consumer), nullptr);
})

TEST_F(KernelTest, MailPoolExhaustionAndFifoOrderAcrossProducers) {
    allocFailures = 0;
    boot(&mailMain);
    runFor(0.1);
    // Posts: t0 p1s0, p2s0; t2 p1s1; t3 p2s1; t4 p1s2 (pool of 4 is full: dropped); t6 p2s2 dropped.
    EXPECT_EQ(allocFailures, 2);
    EXPECT_EQ(order(), (std::vector<std::string>{"p1s0", "p2s0", "p1s1", "p2s1"}));
}

// A block comes back to the pool when it is freed, and only then; a free
// that does not name a block the queue has handed out is refused.
osMailQDef(reuseMail, 3, Item);
osMailQDef(otherMail, 1, Item);
struct ReuseResults {
    Item* blocks[3] = {};
    Item* whenEmpty = reinterpret_cast<Item*>(1);
    Item* afterFree = nullptr;
    Item* afterSecondFree = nullptr;
    osStatus freeStatus = osErrorOS, doubleFree = osOK, insideBlock = osOK, otherQueue = osOK, nullBlock = osOK;
    Item* refill = nullptr;
    Item* received = nullptr;
    Item* afterReceiveFree = nullptr;
    bool done = false;
} reuse;
void reuseTask(const void*) {
    osMailQId q = osMailCreate(osMailQ(reuseMail), nullptr);
    osMailQId other = osMailCreate(osMailQ(otherMail), nullptr);
    for (Item*& b : reuse.blocks) b = static_cast<Item*>(osMailAlloc(q, 0));
    reuse.whenEmpty = static_cast<Item*>(osMailAlloc(q, 0));
    reuse.freeStatus = osMailFree(q, reuse.blocks[1]);
    reuse.afterFree = static_cast<Item*>(osMailAlloc(q, 0));
    reuse.afterSecondFree = static_cast<Item*>(osMailAlloc(q, 0));  // none left again

    Item* foreign = static_cast<Item*>(osMailAlloc(other, 0));
    reuse.otherQueue = osMailFree(q, foreign);
    reuse.insideBlock = osMailFree(q, reinterpret_cast<uint8_t*>(reuse.blocks[0]) + 1);
    reuse.nullBlock = osMailFree(q, nullptr);
    osMailFree(q, reuse.blocks[2]);
    reuse.doubleFree = osMailFree(q, reuse.blocks[2]);
    reuse.refill = static_cast<Item*>(osMailAlloc(q, 0));  // the one free block

    // Through the queue and back: the received block is the one posted,
    // and freeing it makes it the next one handed out.
    reuse.blocks[0]->seq = 7;
    osMailPut(q, reuse.blocks[0]);
    const osEvent ev = osMailGet(q, 0);
    reuse.received = ev.status == osEventMail ? static_cast<Item*>(ev.value.p) : nullptr;
    osMailFree(q, reuse.received);
    reuse.afterReceiveFree = static_cast<Item*>(osMailAlloc(q, 0));
    reuse.done = true;
    for (;;) osDelay(1000);
}
osThreadDef(reuser, reuseTask, osPriorityNormal, 0, 128);
TEST_MAIN(reuseMain, osThreadCreate(osThread(reuser), nullptr))

TEST_F(KernelTest, MailBlockIsReusedOnlyAfterItIsFreed) {
    reuse = ReuseResults{};
    boot(&reuseMain);
    runFor(0.01);
    ASSERT_TRUE(reuse.done);
    for (Item* b : reuse.blocks) ASSERT_NE(b, nullptr);
    EXPECT_NE(reuse.blocks[0], reuse.blocks[1]);
    EXPECT_NE(reuse.blocks[1], reuse.blocks[2]);
    EXPECT_NE(reuse.blocks[0], reuse.blocks[2]);
    EXPECT_EQ(reuse.whenEmpty, nullptr);
    EXPECT_EQ(reuse.freeStatus, osOK);
    EXPECT_EQ(reuse.afterFree, reuse.blocks[1]);
    EXPECT_EQ(reuse.afterSecondFree, nullptr);
    EXPECT_EQ(reuse.otherQueue, osErrorParameter);
    EXPECT_EQ(reuse.insideBlock, osErrorParameter);
    EXPECT_EQ(reuse.nullBlock, osErrorParameter);
    EXPECT_EQ(reuse.doubleFree, osErrorParameter);
    EXPECT_EQ(reuse.refill, reuse.blocks[2]);
    EXPECT_EQ(reuse.received, reuse.blocks[0]);
    EXPECT_EQ(reuse.received->seq, 7);
    EXPECT_EQ(reuse.afterReceiveFree, reuse.blocks[0]);
    // Each refused free is reported.
    size_t refused = 0;
    for (const std::string& d : diagnostics) refused += d.find("osMailFree") != std::string::npos;
    EXPECT_EQ(refused, 4u);
}

// ---- time slicing

void spinTask(const void* arg) {
    const char* name = static_cast<const char*>(arg);
    mark(std::string(name) + " start");
    coreSpinCycles(5 * 16000);  // 5 ms of the 16 MHz core
    mark(std::string(name) + " done");
    for (;;) osDelay(1000);
}
osThreadDef(spinA, spinTask, osPriorityNormal, 0, 128);
osThreadDef(spinB, spinTask, osPriorityNormal, 0, 128);
TEST_MAIN(sliceMain, {
    osThreadCreate(osThread(spinA), const_cast<char*>("A"));
    osThreadCreate(osThread(spinB), const_cast<char*>("B"));
})

TEST_F(KernelTest, BusyTasksOfEqualPriorityShareTheCoreAtTicks) {
    boot(&sliceMain);
    runFor(0.05);
    const Mark& aStart = find("A start");
    const Mark& bStart = find("B start");
    const Mark& aDone = find("A done");
    const Mark& bDone = find("B done");
    // B gets the core at the first tick, not after A's 5 ms.
    EXPECT_EQ(bStart.tick, aStart.tick + 1);
    // Interleaved: both finish near 10 ms of work, not A at 5 ms.
    EXPECT_EQ(bDone.time - aStart.time, sim::seconds(0.010));
    EXPECT_GT(aDone.time - aStart.time, sim::seconds(0.008));
    EXPECT_LE(aDone.time, bDone.time);
}

// ---- pre-emption from an interrupt

TaskHandle_t urgent = nullptr;
void wakeUrgent() {
    BaseType_t woken = pdFALSE;
    vTaskNotifyGiveFromISR(urgent, &woken);
    if (woken) mark("isr: switch requested");
    portYIELD_FROM_ISR(woken);
}
void urgentTask(const void*) {
    for (;;) {
        ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
        mark("urgent runs");
    }
}
void slowTask(const void*) {
    mark("slow start");
    coreSpinCycles(16000 * 3);  // 3 ms
    mark("slow done");
    for (;;) osDelay(1000);
}
osThreadDef(urgentT, urgentTask, osPriorityHigh, 0, 128);
osThreadDef(slowT, slowTask, osPriorityNormal, 0, 128);
TEST_MAIN(preemptMain, {
    urgent = osThreadCreate(osThread(urgentT), nullptr);
    osThreadCreate(osThread(slowT), nullptr);
})

TEST_F(KernelTest, TaskWokenFromInterruptRunsBeforeTheInterruptedTask) {
    testIrq = &wakeUrgent;
    irqAt(0.0015);
    boot(&preemptMain);
    runFor(0.01);
    EXPECT_EQ(order(), (std::vector<std::string>{"slow start", "isr: switch requested", "urgent runs", "slow done"}));
    EXPECT_EQ(find("urgent runs").time, sim::seconds(0.0015));
    EXPECT_EQ(find("slow done").time - find("slow start").time, sim::seconds(0.003));
}

// ---- several tasks woken at one tick

// The tasks the tick wakes run one after the other, each handing the core
// to the next; every turn is counted once.
void turnTask(const void* arg) {
    for (;;) {
        mark(static_cast<const char*>(arg));
        osDelay(1);
    }
}
osThreadDef(turnA, turnTask, osPriorityNormal, 0, 128);
osThreadDef(turnB, turnTask, osPriorityNormal, 0, 128);
osThreadDef(turnC, turnTask, osPriorityNormal, 0, 128);
TEST_MAIN(turnMain, {
    osThreadCreate(osThread(turnA), const_cast<char*>("A"));
    osThreadCreate(osThread(turnB), const_cast<char*>("B"));
    osThreadCreate(osThread(turnC), const_cast<char*>("C"));
})

TEST_F(KernelTest, TasksWokenAtOneTickRunInTurnAndEachTurnIsCounted) {
    boot(&turnMain);
    runFor(0.0045);
    const std::vector<std::string> got = order();
    ASSERT_EQ(got.size(), 15u);  // the first turn and four ticks, three tasks each
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], std::string(1, static_cast<char>('A' + i % 3))) << i;
        EXPECT_EQ(marks[i].tick, marks[0].tick + i / 3) << i;
    }
    simport::ChipProbe probe;
    ASSERT_TRUE(board.probeChip(probe));
    ASSERT_EQ(probe.tasks, 3u);
    for (unsigned t = 0; t < probe.tasks; ++t) {
        EXPECT_EQ(probe.taskRuns[t], 5u) << probe.taskName[t];
    }
}

// ---- busy waits that must not pass on the fast path

// Many short waits, as the bit-banged buses make them: after the first,
// they pass on the fast path unless something stops them.
void spinInSteps(uint32_t cycles) {
    for (uint32_t done = 0; done < cycles; done += 160) coreSpinCycles(160);
}

// A task makes a rival of its own priority ready from task code, then busy
// waits: the rival takes the core at the next tick, not after the wait.
TaskHandle_t rival = nullptr;
void rivalTask(const void*) {
    ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
    mark("rival runs");
    for (;;) osDelay(1000);
}
void wakerTask(const void*) {
    osDelay(2);
    mark("waker spins");
    spinInSteps(1600);  // time now moves on lazily
    xTaskNotifyGive(rival);
    spinInSteps(5 * 16000);  // 5 ms
    mark("waker done");
    for (;;) osDelay(1000);
}
osThreadDef(rivalT, rivalTask, osPriorityNormal, 0, 128);
osThreadDef(wakerT, wakerTask, osPriorityNormal, 0, 128);
TEST_MAIN(rivalMain, {
    rival = osThreadCreate(osThread(rivalT), nullptr);
    osThreadCreate(osThread(wakerT), nullptr);
})

TEST_F(KernelTest, RivalMadeReadyByTheSpinningTaskTakesTheCoreAtTheNextTick) {
    boot(&rivalMain);
    runFor(0.02);
    EXPECT_EQ(order(), (std::vector<std::string>{"waker spins", "rival runs", "waker done"}));
    EXPECT_EQ(find("rival runs").tick, find("waker spins").tick + 1);
    // The rival blocks at once: the waker still spends its whole 5 ms.
    EXPECT_GE(find("waker done").time - find("waker spins").time, sim::seconds(0.005));
}

// A busy wait inside a handler (here one the spinning task raises itself)
// is reported and takes no time; the task's own waits then go on as before.
void spinInIsr() {
    coreSpinCycles(16000);
    mark("isr");
}
void raisingTask(const void*) {
    mark("spin start");
    spinInSteps(16000 * 3 / 2);
    NVIC_SetPendingIRQ(EXTI0_IRQn);
    spinInSteps(16000 * 3 / 2);
    mark("spin done");
    for (;;) osDelay(1000);
}
osThreadDef(raiser, raisingTask, osPriorityNormal, 0, 128);
TEST_MAIN(isrSpinMain, osThreadCreate(osThread(raiser), nullptr))

TEST_F(KernelTest, BusyWaitInAHandlerIsSkippedAndTheInterruptedWaitsGoOn) {
    testIrq = &spinInIsr;
    boot(&isrSpinMain);
    runFor(0.01);
    EXPECT_EQ(order(), (std::vector<std::string>{"spin start", "isr", "spin done"}));
    EXPECT_TRUE(diagnosed("busy wait of 16000 cycles inside an interrupt handler skipped"));
    EXPECT_EQ(find("isr").time - find("spin start").time, sim::seconds(0.0015));
    EXPECT_EQ(find("spin done").time - find("spin start").time, sim::seconds(0.003));
}

// ---- misuse

void blockInIsr() {
    mark(osDelay(5) == osErrorISR ? "delay refused" : "delay accepted");
    mark(ulTaskNotifyTake(pdTRUE, 10) == 0 ? "take refused" : "take accepted");
}
void returningTask(const void*) { mark("returning"); }
void survivorTask(const void*) {
    for (;;) {
        osDelay(10);
        mark("survivor");
    }
}
osThreadDef(returner, returningTask, osPriorityNormal, 0, 128);
osThreadDef(survivor, survivorTask, osPriorityNormal, 0, 128);
TEST_MAIN(misuseMain, {
    osThreadCreate(osThread(returner), nullptr);
    osThreadCreate(osThread(survivor), nullptr);
})

TEST_F(KernelTest, MisuseIsDiagnosedAndContained) {
    testIrq = &blockInIsr;
    irqAt(0.005);
    boot(&misuseMain);
    runFor(0.035);
    EXPECT_TRUE(diagnosed("\"returner\" returned from its function"));
    EXPECT_TRUE(diagnosed("called from an interrupt handler"));
    EXPECT_NE(find("delay refused").time, -1);
    EXPECT_NE(find("take refused").time, -1);
    int survivors = 0;
    for (const auto& m : marks) survivors += m.what == "survivor";
    EXPECT_EQ(survivors, 3);
}

// ---- osKernelStart from a task

void restarterTask(const void*) {
    mark("restarter");
    osKernelStart();
    mark("restarter returned");
}
void bystanderTask(const void*) {
    for (;;) {
        osDelay(5);
        mark("bystander");
    }
}
osThreadDef(restarter, restarterTask, osPriorityNormal, 0, 128);
osThreadDef(bystander, bystanderTask, osPriorityNormal, 0, 128);
TEST_MAIN(restartMain, {
    osThreadCreate(osThread(restarter), nullptr);
    osThreadCreate(osThread(bystander), nullptr);
})

TEST_F(KernelTest, KernelStartFromATaskIsDiagnosedAndTheTaskParked) {
    boot(&restartMain);
    runFor(0.03);
    EXPECT_TRUE(diagnosed("osKernelStart called from a task or an interrupt"));
    EXPECT_EQ(find("restarter returned").time, -1);
    int bystanders = 0;
    for (const auto& m : marks) bystanders += m.what == "bystander";
    EXPECT_GE(bystanders, 5);
}

// ---- a held core

void heldTicker(const void*) {
    for (;;) {
        osDelay(1);
        mark("tick");
    }
}
void heldIsr() { mark("isr"); }
osThreadDef(heldTick, heldTicker, osPriorityNormal, 0, 128);
TEST_MAIN(heldMain, osThreadCreate(osThread(heldTick), nullptr))

TEST_F(KernelTest, HeldCoreRunsNothingAndTakesWhatBecamePendingWhenReleased) {
    testIrq = &heldIsr;
    boot(&heldMain);
    const sim::TruePs holdAt = engine.now() + sim::seconds(0.0100005);
    const sim::TruePs holdEnd = holdAt + sim::seconds(0.005);
    engine.at(holdAt, [this] { EXPECT_TRUE(board.holdCore(sim::seconds(0.005))); });
    irqAt(sim::toSeconds(holdAt) + 0.001);
    runFor(0.03);
    size_t during = 0, after = 0;
    for (const auto& m : marks) {
        if (m.time > holdAt && m.time < holdEnd) ++during;
        if (m.what == "tick" && m.time > holdEnd) ++after;
    }
    EXPECT_EQ(during, 0u) << "something ran while the core was held";
    const Mark& isr = find("isr");
    // The interrupt raised during the hold is taken as the hold ends (to
    // within a core cycle).
    EXPECT_GE(isr.time, holdEnd);
    EXPECT_LT(isr.time, holdEnd + sim::seconds(1e-6));
    EXPECT_GE(after, 10u) << "the tasks did not run again after the hold";
}

// ---- chip events while every task waits
//
// With every task waiting, the task that blocked last fires the chip's
// events itself.  What they do must still come in the event loop's order:
// a world event between two of them in between, nothing past the run's
// end, a stop right after the event that asked for it, and a pin the
// handler drives heard by a watcher added later, uncharged (a handler runs
// between the core's runs, where pin writes cost nothing).

// The timer's update: marked, PA5 toggled, and the task waiting on it
// (updateWaiter) notified.
TIM_HandleTypeDef tickTimer;
TaskHandle_t updateWaiter = nullptr;
void updateIrq() {
    TIM11->SR = ~TIM_SR_UIF;
    mark("tim");
    HAL_GPIO_TogglePin(GPIOA, GPIO_PIN_5);
    BaseType_t woken = pdFALSE;
    vTaskNotifyGiveFromISR(updateWaiter, &woken);
    portYIELD_FROM_ISR(woken);
}
// The vectors, PA5 as an output and TIM11 updating at 1 kHz from the 16 MHz
// core clock, from the instant of power-up.
void startUpdates() {
    static VectorHandler table[kVectorCount] = {};
    table[16 + TIM1_TRG_COM_TIM11_IRQn] = &updateIrq;
    table[16 + SysTick_IRQn] = [] { osSystickHandler(); };
    table[16 + PendSV_IRQn] = &PendSV_Handler;
    hostInstallVectorTable(table, kVectorCount);
    GPIO_InitTypeDef pin{};
    pin.Pin = GPIO_PIN_5;
    pin.Mode = GPIO_MODE_OUTPUT_PP;
    HAL_GPIO_Init(GPIOA, &pin);
    tickTimer.Instance = TIM11;
    tickTimer.Init.Prescaler = 15;
    tickTimer.Init.Period = 999;
    HAL_TIM_Base_Init(&tickTimer);
    HAL_NVIC_EnableIRQ(TIM1_TRG_COM_TIM11_IRQn);
    HAL_TIM_Base_Start_IT(&tickTimer);
}

void tickWaiterTask(const void*) {
    for (;;) {
        ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
        mark("task");
    }
}
osThreadDef(tickWait, tickWaiterTask, osPriorityNormal, 0, 128);
void tickTimerMain() {
    startUpdates();
    updateWaiter = osThreadCreate(osThread(tickWait), nullptr);
    osKernelStart();
}

class ChipEventsWhileTasksWait : public KernelTest {
protected:
    struct Edge {
        sim::TruePs time;
        bool level;
    };
    void SetUp() override {
        // A pin whose changes cost the core cycles when task code makes them.
        board.bindPin(simport::pinId('A', 5), nullptr, sim::Board::kGpioWriteCycles);
        boot(&tickTimerMain);
    }
    void TearDown() override { board.bindPin(simport::pinId('A', 5), nullptr); }
    void watch(bool stopAtSecondEdge = false) {
        board.watchPin(simport::pinId('A', 5), [this, stopAtSecondEdge](sim::TruePs t, bool level) {
            edges.push_back(Edge{t, level});
            if (stopAtSecondEdge && edges.size() == 2) engine.stop();
        });
    }
    std::vector<Edge> edges;
};

TEST_F(ChipEventsWhileTasksWait, WorldEventsTheRunsEndAndAWatcherKeepTheLoopsOrder) {
    constexpr sim::TruePs ms = sim::kPsPerMs;
    engine.runUntil(3 * ms / 2);  // the timer's first update, at 1 ms
    watch();
    engine.at(5 * ms / 2, [] { mark("world"); });
    EXPECT_TRUE(engine.runUntil(42 * ms / 10));
    EXPECT_EQ(engine.now(), 42 * ms / 10);
    const std::vector<std::string> expected = {"tim", "task", "tim", "task", "world", "tim", "task", "tim", "task"};
    EXPECT_EQ(order(), expected);
    sim::TruePs update = 0;
    for (const Mark& m : marks) {
        if (m.what == "tim") {
            update += ms;
            EXPECT_EQ(m.time, update);
        }
        if (m.what == "task") {
            EXPECT_EQ(m.time, update);
        }
    }
    ASSERT_EQ(edges.size(), 3u);
    for (size_t i = 0; i < edges.size(); ++i) {
        EXPECT_EQ(edges[i].time, static_cast<sim::TruePs>(i + 2) * ms) << "edge " << i;
        EXPECT_EQ(edges[i].level, i % 2 == 1) << "edge " << i;
    }
}

TEST_F(ChipEventsWhileTasksWait, AStopAskedForByAWatcherEndsTheRunAfterThatEvent) {
    watch(true);
    EXPECT_FALSE(engine.runUntil(5 * sim::kPsPerMs));
    EXPECT_EQ(engine.now(), 2 * sim::kPsPerMs);
    const std::vector<std::string> toStop = {"tim", "task", "tim", "task"};
    EXPECT_EQ(order(), toStop);
    EXPECT_TRUE(engine.runUntil(7 * sim::kPsPerMs / 2));
    const std::vector<std::string> after = {"tim", "task", "tim", "task", "tim", "task"};
    EXPECT_EQ(order(), after);
    EXPECT_EQ(marks.back().time, 3 * sim::kPsPerMs);
}

// ---- chip events during a busy wait
//
// A task in a long busy wait (short steps, as the buses make them) has the
// chip's events fired from its own wait.  They must still come as the
// event loop brings them: each update at its instant with the task it
// wakes run at once (pre-empting the wait, whose rest is served after), a
// world event in between in its place, a stop right after the event that
// asked for it, the run's end in the middle of the wait, and a pin the
// handler drives heard by a watcher added later, uncharged.

void urgentSpinnerTask(const void*) {
    for (;;) {
        ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
        mark("urgent");
        spinInSteps(1600);  // 0.1 ms
        mark("urgent done");
    }
}
void longSpinnerTask(const void*) {
    mark("spin start");
    spinInSteps(16000 * 5 / 2);  // 2.5 ms
    mark("spin done");
    for (;;) osDelay(1000);
}
osThreadDef(urgentSpin, urgentSpinnerTask, osPriorityHigh, 0, 128);
osThreadDef(longSpin, longSpinnerTask, osPriorityNormal, 0, 128);
void spinThroughUpdatesMain() {
    startUpdates();
    updateWaiter = osThreadCreate(osThread(urgentSpin), nullptr);
    osThreadCreate(osThread(longSpin), nullptr);
    osKernelStart();
}

class ChipEventsDuringABusyWait : public ChipEventsWhileTasksWait {
protected:
    void SetUp() override {
        board.bindPin(simport::pinId('A', 5), nullptr, sim::Board::kGpioWriteCycles);
        boot(&spinThroughUpdatesMain);
    }
    // What every run of this firmware must show, however it was cut: each
    // update at its millisecond with the urgent task at its instant and
    // done 0.1 ms later, and the long wait 2.5 ms plus the 0.1 ms of each
    // update that fell in it.
    void expectTheLoopsTimes() {
        constexpr sim::TruePs ms = sim::kPsPerMs;
        int updates = 0, inWait = 0;
        sim::TruePs update = 0;
        for (const Mark& m : marks) {
            if (m.what == "tim") {
                ++updates;
                EXPECT_EQ(m.time, updates * ms);
                update = m.time;
                if (find("spin start").time < m.time && find("spin done").time > m.time) ++inWait;
            }
            if (m.what == "urgent") EXPECT_EQ(m.time, update);
            if (m.what == "urgent done") EXPECT_EQ(m.time, update + ms / 10);
        }
        EXPECT_EQ(inWait, 2);
        EXPECT_EQ(find("spin done").time - find("spin start").time, 5 * ms / 2 + inWait * ms / 10);
    }
};

TEST_F(ChipEventsDuringABusyWait, UpdatesAWorldEventAndAWatcherKeepTheLoopsOrder) {
    constexpr sim::TruePs ms = sim::kPsPerMs;
    engine.runUntil(ms / 2);
    watch();
    engine.at(25 * ms / 10, [] { mark("world"); });
    EXPECT_TRUE(engine.runUntil(45 * ms / 10));
    const std::vector<std::string> expected = {
        "spin start", "tim", "urgent", "urgent done", "tim", "urgent", "urgent done", "world",
        "spin done",  "tim", "urgent", "urgent done", "tim", "urgent", "urgent done"};
    EXPECT_EQ(order(), expected);
    expectTheLoopsTimes();
    EXPECT_EQ(find("world").time, 25 * ms / 10);
    ASSERT_EQ(edges.size(), 4u);
    for (size_t i = 0; i < edges.size(); ++i) {
        EXPECT_EQ(edges[i].time, static_cast<sim::TruePs>(i + 1) * ms) << "edge " << i;
        EXPECT_EQ(edges[i].level, i % 2 == 0) << "edge " << i;
    }
}

TEST_F(ChipEventsDuringABusyWait, TheRunsEndInsideAWaitResumesItWhereItWas) {
    constexpr sim::TruePs ms = sim::kPsPerMs;
    EXPECT_TRUE(engine.runUntil(205 * ms / 100));  // ends inside the urgent task's wait
    EXPECT_EQ(engine.now(), 205 * ms / 100);
    EXPECT_EQ(marks.back().what, "urgent");
    EXPECT_TRUE(engine.runUntil(265 * ms / 100));  // and inside the long one
    EXPECT_EQ(marks.back().what, "urgent done");
    EXPECT_TRUE(engine.runUntil(45 * ms / 10));
    const std::vector<std::string> expected = {
        "spin start", "tim", "urgent", "urgent done", "tim", "urgent", "urgent done",
        "spin done",  "tim", "urgent", "urgent done", "tim", "urgent", "urgent done"};
    EXPECT_EQ(order(), expected);
    expectTheLoopsTimes();
}

TEST_F(ChipEventsDuringABusyWait, AStopAskedForInAnUpdateEndsTheRunWhenTheCoreHasNothingLeftToRun) {
    constexpr sim::TruePs ms = sim::kPsPerMs;
    watch(true);
    // The second update asks for the stop; the core's run then goes on
    // until every task waits (the urgent task's wait, then the long one's
    // rest), as it does when the loop fires the update.
    EXPECT_FALSE(engine.runUntil(5 * ms));
    EXPECT_EQ(engine.now(), 27 * ms / 10);
    EXPECT_EQ(marks.back().what, "spin done");
    EXPECT_TRUE(engine.runUntil(45 * ms / 10));
    EXPECT_EQ(order().size(), 14u);
    expectTheLoopsTimes();
}

}  // namespace
