// Posting texts to the display queue: never waits, drops when it cannot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "display/task_sc1602.h"
#include "pin_board.h"

namespace {

osMailQDef(testMail, SC1602_MAIL_COUNT, DisplayMessage);

// The handle is a global, so it is reset after each test to keep a queue from leaking into the
// next one.
struct QueueFixture : ::testing::Test {
    testsupport::PinBoard board;
    void TearDown() override { SC1602MailHandle = nullptr; }
    // Polls without waiting and gives nullptr when the queue is empty. The caller owns the block
    // until it passes it to osMailFree.
    DisplayMessage* take() {
        const osEvent e = osMailGet(SC1602MailHandle, 0);
        return e.status == osEventMail ? static_cast<DisplayMessage*>(e.value.p) : nullptr;
    }
};

TEST_F(QueueFixture, DroppedWhileTheQueueDoesNotExist) {
    SC1602MailHandle = nullptr;
    EXPECT_EQ(sendStringSc1602("12:00:00", 0, 12), 0);
}

TEST_F(QueueFixture, FullQueueDropsUntilABlockIsFreed) {
    SC1602MailHandle = osMailCreate(osMailQ(testMail), nullptr);
    for (unsigned i = 0; i < SC1602_MAIL_COUNT; ++i) {
        // The modulo keeps the column within 0 to 19 whatever the queue length.
        ASSERT_EQ(sendStringSc1602("x", 1, static_cast<uint8_t>(i % 20)), 1) << i;
    }
    EXPECT_EQ(sendStringSc1602("dropped", 2, 0), 0);
    // Taking a message empties its queue slot but not its memory block, so the next post still
    // fails; only osMailFree makes room.
    DisplayMessage* first = take();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(sendStringSc1602("still dropped", 2, 0), 0) << "the block is held while it is drawn";
    osMailFree(SC1602MailHandle, first);
    EXPECT_EQ(sendStringSc1602("now", 2, 0), 1);
}

TEST_F(QueueFixture, MessagesKeepOrderPositionAndAtMostTwentyCharacters) {
    SC1602MailHandle = osMailCreate(osMailQ(testMail), nullptr);
    ASSERT_EQ(sendStringSc1602("12345678901234567890", 0, 0), 1);
    // 24 characters are cut to the first 20. The cut ignores the start column: from column 13 all
    // 20 are still kept.
    ASSERT_EQ(sendStringSc1602("123456789012345678901234", 3, 13), 1);
    ASSERT_EQ(sendStringSc1602("", 2, 5), 1);
    // Same order as the posts above, since the queue is first in, first out.
    const struct {
        uint8_t line, column;
        const char* text;
    } expected[] = {{0, 0, "12345678901234567890"}, {3, 13, "12345678901234567890"}, {2, 5, ""}};
    for (const auto& e : expected) {
        DisplayMessage* m = take();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->line, e.line);
        EXPECT_EQ(m->column, e.column);
        EXPECT_EQ(m->command, 0);
        EXPECT_STREQ(m->text, e.text);
        osMailFree(SC1602MailHandle, m);
    }
    // Three posts gave exactly three messages; the long text was not split into a second one.
    EXPECT_EQ(take(), nullptr);
}

}  // namespace
