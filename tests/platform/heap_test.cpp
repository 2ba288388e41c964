// The kernel heap: first fit, coalescing, exhaustion and bad frees.

#include <gtest/gtest.h>

#include <vector>

#include "FreeRTOS.h"
#include "core_cm4.h"
#include "sim_fixture.h"

namespace {

void idleMain() {
    for (;;) coreSpinCycles(1u << 30);
}

class HeapTest : public testsupport::SimFixture {
protected:
    void SetUp() override { boot(&idleMain); }
};

TEST_F(HeapTest, FirstFitReusesTheLowestHoleThatFits) {
    const size_t free0 = xPortGetFreeHeapSize();
    EXPECT_EQ(free0, configTOTAL_HEAP_SIZE - 8u);  // less the end marker
    char* a = static_cast<char*>(pvPortMalloc(100));
    char* b = static_cast<char*>(pvPortMalloc(200));
    char* c = static_cast<char*>(pvPortMalloc(100));
    ASSERT_TRUE(a && b && c);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    EXPECT_EQ(free0 - xPortGetFreeHeapSize(), 112u + 208u + 112u);  // 8-byte header, 8-byte rounding
    vPortFree(b);
    char* d = static_cast<char*>(pvPortMalloc(50));  // fits in b's hole
    EXPECT_EQ(d, b);
    char* e = static_cast<char*>(pvPortMalloc(300));  // does not: after c
    EXPECT_GT(e, c);
    for (char* p : {a, c, d, e}) vPortFree(p);
    EXPECT_EQ(xPortGetFreeHeapSize(), free0);
    // Everything coalesced back into one block.
    void* big = pvPortMalloc(free0 - 8);
    EXPECT_NE(big, nullptr);
    vPortFree(big);
}

TEST_F(HeapTest, ExhaustionReturnsNullAndLeavesTheHeapIntact) {
    std::vector<void*> blocks;
    for (;;) {
        void* p = pvPortMalloc(1000);
        if (p == nullptr) break;
        blocks.push_back(p);
    }
    EXPECT_EQ(blocks.size(), 31u);  // 31 x 1008 bytes fit in 31992
    EXPECT_EQ(pvPortMalloc(0), nullptr);
    EXPECT_EQ(pvPortMalloc(40000), nullptr);
    void* small = pvPortMalloc(500);
    EXPECT_NE(small, nullptr);  // the rest still serves smaller requests
    vPortFree(small);
    for (void* p : blocks) vPortFree(p);
    EXPECT_EQ(xPortGetFreeHeapSize(), configTOTAL_HEAP_SIZE - 8u);
    EXPECT_LT(xPortGetMinimumEverFreeHeapSize(), 1100u);
}

TEST_F(HeapTest, FreeingWhatIsNotAHeapBlockIsDiagnosedAndIgnored) {
    const size_t free0 = xPortGetFreeHeapSize();
    int onStack = 0;
    vPortFree(&onStack);
    char* p = static_cast<char*>(pvPortMalloc(64));
    vPortFree(p + 8);  // inside a block
    vPortFree(p);
    vPortFree(p);  // twice
    EXPECT_EQ(xPortGetFreeHeapSize(), free0);
    int reports = 0;
    for (const auto& d : diagnostics) reports += d.find("vPortFree") != std::string::npos;
    EXPECT_EQ(reports, 3);
}

}  // namespace
