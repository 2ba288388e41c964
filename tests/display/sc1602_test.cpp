// The LCD driver against the LCD module model, through the bus pins: the
// exact expander bytes, the busy-flag handshake, and what ends up on the
// rendered screen.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "display/sc1602_i2c.h"
#include "pin_board.h"
#include "sim/devices/hd44780.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::I2cLine;

struct LcdDriverFixture : ::testing::Test {
    testsupport::PinBoard board;
    GPIO_TypeDef portA{};
    sim::I2cBus bus{board.clock, "lcd"};
    sim::I2cMonitor monitor{bus};
    sim::LcdModule module{bus, 0x27};
    SC1602_I2C lcd{0x4E, &portA, GPIO_PIN_10, &portA, GPIO_PIN_9};

    void SetUp() override {
        board.wire(&portA, GPIO_PIN_10, bus, I2cLine::Scl);
        board.wire(&portA, GPIO_PIN_9, bus, I2cLine::Sda);
        board.clock.advance(500 * sim::kPsPerMs);  // the module has powered up
    }
    void TearDown() override {
        EXPECT_EQ(module.controller().lostWhileBusy(), 0u) << "the driver wrote while the controller was busy";
    }

    // The expander writes since the last clear(), one entry per transfer,
    // without those of busy-flag reads (the only ones with R/W set).
    std::vector<Bytes> commandWrites() const {
        std::vector<Bytes> out;
        for (const Bytes& w : monitor.writes(0x27)) {
            if (!(w.size() == 1 && (w[0] & 0x02) != 0)) out.push_back(w);
        }
        return out;
    }
    void ready() {
        lcd.initialize();
        monitor.clear();
        board.delays.clear();
    }
};

TEST_F(LcdDriverFixture, InitialisationBytesAndDelays) {
    lcd.initialize();
    const std::vector<Bytes> expected = {
        {0x08, 0x3C, 0x38}, {0x08, 0x3C, 0x38}, {0x08, 0x3C, 0x38}, {0x08, 0x2C, 0x28},
        {0x28}, {0x2C}, {0x28}, {0x28}, {0x88}, {0x8C}, {0x88}, {0x88},  // 0x28
        {0x08}, {0x0C}, {0x08}, {0x08}, {0xE8}, {0xEC}, {0xE8}, {0xE8},  // 0x0E
        {0x08}, {0x0C}, {0x08}, {0x08}, {0x18}, {0x1C}, {0x18}, {0x18},  // 0x01
    };
    EXPECT_EQ(commandWrites(), expected);
    ASSERT_GE(board.delays.size(), 3u);
    EXPECT_EQ(board.delays[0], 5u);
    EXPECT_EQ(board.delays[1], 1u);
    EXPECT_EQ(board.delays[2], 1u);
    const sim::Hd44780& hd = module.controller();
    EXPECT_FALSE(hd.eightBitInterface());
    EXPECT_TRUE(hd.twoLines());
    EXPECT_TRUE(hd.displayOn());
    EXPECT_TRUE(hd.cursorOn());
    EXPECT_FALSE(hd.blinkOn());
    EXPECT_TRUE(hd.incrementMode());
    EXPECT_EQ(hd.addressCounter(), 0);
}

TEST_F(LcdDriverFixture, InstructionAndCharacterBytes) {
    ready();
    struct Case {
        const char* name;
        std::function<void()> run;
        std::vector<Bytes> bytes;
    };
    const Case cases[] = {
        {"clear", [&] { lcd.sendInstruction(0x01); },
         {{0x08}, {0x0C}, {0x08}, {0x08}, {0x18}, {0x1C}, {0x18}, {0x18}}},
        {"character A", [&] { lcd.displayString("A"); }, {{0x49, 0x4D, 0x49}, {0x49}, {0x19, 0x1D, 0x19}, {0x19}}},
        {"line 3 column 13", [&] { lcd.setCursorPosition(3, 13); },
         {{0xE8}, {0xEC}, {0xE8}, {0xE8}, {0x18}, {0x1C}, {0x18}, {0x18}}},
        {"line 1 column 5", [&] { lcd.setCursorPosition(1, 5); },
         {{0xC8}, {0xCC}, {0xC8}, {0xC8}, {0x58}, {0x5C}, {0x58}, {0x58}}},
        {"line 0 column 25", [&] { lcd.setCursorPosition(0, 25); },
         {{0x98}, {0x9C}, {0x98}, {0x98}, {0x38}, {0x3C}, {0x38}, {0x38}}},
        {"display on, cursor off", [&] { lcd.setDisplayOnOff(true, false, false); },
         {{0x08}, {0x0C}, {0x08}, {0x08}, {0xC8}, {0xCC}, {0xC8}, {0xC8}}},
    };
    for (const Case& c : cases) {
        monitor.clear();
        c.run();
        EXPECT_EQ(commandWrites(), c.bytes) << c.name;
    }
}

TEST_F(LcdDriverFixture, CursorAddressesOfTheRows) {
    ready();
    const struct {
        uint8_t line, column, address;
    } cases[] = {{0, 0, 0x00}, {1, 5, 0x45}, {2, 0, 0x14}, {3, 13, 0x61},
                 // Columns beyond 20 go to the last column; 20 itself is kept.
                 {0, 25, 0x13}, {0, 21, 0x13}, {1, 21, 0x53}, {0, 20, 0x14},
                 {4, 2, 0x02},  {5, 1, 0x55}};
    for (const auto& c : cases) {
        lcd.setCursorPosition(c.line, c.column);
        EXPECT_EQ(module.controller().addressCounter(), c.address) << int(c.line) << "," << int(c.column);
    }
}

TEST_F(LcdDriverFixture, BusyFlagReadBytesAndResult) {
    ready();
    monitor.clear();
    const uint8_t status = lcd.getAddressCounterAndBF();
    EXPECT_EQ(status, 0x00);
    EXPECT_EQ(monitor.text(),
              "S 4E A FA A P S 4E A FE A P S 4E A FE A P S 4F A 0E N P "
              "S 4E A FA A P S 4E A FE A P S 4E A FE A P S 4F A 0E N P "
              "S 4E A FA A P S 4E A FA A P");
    lcd.setCursorPosition(1, 7);
    EXPECT_EQ(lcd.getAddressCounterAndBF(), 0x47);
}

// An expander whose two reads return fixed bytes.
class CannedExpander final : public sim::I2cDevice {
public:
    CannedExpander(sim::I2cBus& bus, Bytes reads) : I2cDevice(bus, 0x27, "canned"), reads_(std::move(reads)) {}

private:
    Bytes reads_;
    size_t next_ = 0;
    void onAddressed(bool) override {}
    bool onWrite(uint8_t) override { return true; }
    uint8_t onRead() override { return reads_[next_++ % reads_.size()]; }
    void onEnd(bool) override {}
};

TEST(LcdDriverBusyFlagTest, ComposedFromTheHighNibblesOfTwoReads) {
    testsupport::PinBoard board;
    GPIO_TypeDef portA{};
    sim::I2cBus bus(board.clock, "lcd");
    CannedExpander expander(bus, {0x8F, 0x3F});
    SC1602_I2C lcd(0x4E, &portA, GPIO_PIN_10, &portA, GPIO_PIN_9);
    board.wire(&portA, GPIO_PIN_10, bus, I2cLine::Scl);
    board.wire(&portA, GPIO_PIN_9, bus, I2cLine::Sda);
    EXPECT_EQ(lcd.getAddressCounterAndBF(), 0x83) << "busy, address 3";
}

// An expander in front of a controller that is still busy for its first
// `busyPolls` status reads (a slow module, or one still clearing): the
// instruction bytes it is sent, each with the number of polls that had
// answered busy before it.
class SlowController final : public sim::I2cDevice {
public:
    SlowController(sim::I2cBus& bus, unsigned busyPolls) : I2cDevice(bus, 0x27, "slow"), busyLeft_(busyPolls) {}

    struct Write {
        uint8_t byte;
        unsigned busyAnswers;
    };
    std::vector<Write> writes;

private:
    unsigned busyLeft_;
    unsigned busyAnswers_ = 0;
    bool highNibbleNext_ = true;
    void onAddressed(bool) override {}
    bool onWrite(uint8_t b) override {
        if ((b & 0x02) == 0) writes.push_back({b, busyAnswers_});  // R/W low: not a status read
        return true;
    }
    // A status read is two reads: D7..D4 of the high nibble (BF in D7),
    // then of the low one.
    uint8_t onRead() override {
        const bool high = highNibbleNext_;
        highNibbleNext_ = !highNibbleNext_;
        if (!high) return 0x0F;
        if (busyLeft_ == 0) return 0x0F;
        --busyLeft_;
        ++busyAnswers_;
        return 0x8F;
    }
    void onEnd(bool) override {}
};

TEST(LcdDriverBusyFlagTest, NextInstructionWaitsUntilTheFlagClears) {
    for (unsigned busyPolls : {0u, 1u, 4u}) {
        SCOPED_TRACE(busyPolls);
        testsupport::PinBoard board;
        GPIO_TypeDef portA{};
        sim::I2cBus bus(board.clock, "lcd");
        SlowController controller(bus, busyPolls);
        SC1602_I2C lcd(0x4E, &portA, GPIO_PIN_10, &portA, GPIO_PIN_9);
        board.wire(&portA, GPIO_PIN_10, bus, I2cLine::Scl);
        board.wire(&portA, GPIO_PIN_9, bus, I2cLine::Sda);
        lcd.sendInstruction(0x01);
        // Its eight nibble writes, none before the controller was ready.
        ASSERT_EQ(controller.writes.size(), 8u);
        for (const auto& w : controller.writes) EXPECT_EQ(w.busyAnswers, busyPolls) << int(w.byte);
        EXPECT_EQ(controller.writes[0].byte, 0x08);
        // One 1 ms sleep before each poll: the busy ones, the ready one, and
        // the one that follows the instruction.
        size_t sleeps = 0;
        for (uint32_t d : board.delays) sleeps += d == 1;
        EXPECT_EQ(sleeps, busyPolls + 2);
    }
}

TEST_F(LcdDriverFixture, BacklightOffLeavesBitThreeClear) {
    lcd.backlight = 0;
    lcd.initialize();
    const auto writes = monitor.writes(0x27);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes[0], (Bytes{0x00, 0x34, 0x30}));
    for (const Bytes& w : writes) {
        for (uint8_t b : w) EXPECT_EQ(b & 0x08, 0) << int(b);
    }
    EXPECT_FALSE(module.backlight());
}

TEST_F(LcdDriverFixture, BacklightOnSetsBitThreeEverywhere) {
    lcd.initialize();
    lcd.displayString("x");
    for (const Bytes& w : monitor.writes(0x27)) {
        for (uint8_t b : w) EXPECT_EQ(b & 0x08, 0x08) << int(b);
    }
    EXPECT_TRUE(module.backlight());
}

TEST_F(LcdDriverFixture, TextAndGlyphsOnTheRenderedScreen) {
    ready();
    lcd.setCustomFont();
    EXPECT_TRUE(module.controller().addressInCgram());
    lcd.setCursorPosition(0, 0);
    lcd.displayString("12345678901234567890");
    lcd.setCursorPosition(3, 13);
    lcd.displayString(" 23.45\x08");
    lcd.setCursorPosition(2, 0);
    lcd.displayString("\x09\x0A\x0B");  // 0x0A is a newline, not a glyph
    const auto rows = module.rows();
    EXPECT_EQ(rows[0], "12345678901234567890");
    EXPECT_EQ(rows[3], "              23.45℃");
    EXPECT_EQ(rows[2], "▂▄" + std::string(18, ' '));
}

// A newline moves to the start of row 1 only while the address counter is
// within the first 16 positions of row 0; elsewhere it is dropped.
TEST_F(LcdDriverFixture, NewlineMovesToRowOneOnlyFromTheStartOfRowZero) {
    const struct {
        uint8_t line, column;  // where "ab\ncd" starts
        uint8_t addressAfter;  // of the controller once drawn
    } cases[] = {
        {0, 5, 0x42},   // newline at 0x07: "cd" at the start of row 1
        {0, 13, 0x42},  // at 0x0F, the last position that moves
        {0, 14, 0x12},  // at 0x10: dropped, "abcd" in row 0
        {0, 16, 0x14},  // at 0x12: dropped
        {1, 0, 0x44},   // row 1 at 0x42: dropped
        {2, 0, 0x18},   // row 2 (0x16): dropped
    };
    for (const auto& c : cases) {
        ready();
        lcd.clearDisplay();
        lcd.setCursorPosition(c.line, c.column);
        lcd.displayString("ab\ncd");
        const std::string where = std::to_string(c.line) + "," + std::to_string(c.column);
        EXPECT_EQ(module.controller().addressCounter(), c.addressAfter) << where;
        const auto rows = module.rows();
        if (c.addressAfter == 0x42) {
            EXPECT_EQ(rows[c.line].substr(c.column, 3), "ab ") << where;
            EXPECT_EQ(rows[1].substr(0, 2), "cd") << where;
        } else {
            EXPECT_EQ(rows[c.line].substr(c.column, 4), "abcd") << where;
        }
    }
}

TEST_F(LcdDriverFixture, CharactersBeyondTheRowFollowTheControllerOrder) {
    ready();
    lcd.setCursorPosition(0, 18);
    lcd.displayString("wxyz");
    EXPECT_EQ(module.rows()[0].substr(18), "wx");
    EXPECT_EQ(module.rows()[2].substr(0, 2), "yz");
}

TEST(LcdDriverAbsentTest, EveryOperationEndsWithoutADisplay) {
    testsupport::PinBoard board;
    GPIO_TypeDef portA{};
    sim::I2cBus bus(board.clock, "lcd");
    sim::I2cMonitor monitor(bus);
    SC1602_I2C lcd(0x4E, &portA, GPIO_PIN_10, &portA, GPIO_PIN_9);
    board.wire(&portA, GPIO_PIN_10, bus, I2cLine::Scl);
    board.wire(&portA, GPIO_PIN_9, bus, I2cLine::Sda);
    EXPECT_EQ(lcd.getAddressCounterAndBF(), 0x00) << "an unanswered read means not busy";
    lcd.initialize();
    lcd.setCustomFont();
    lcd.setCursorPosition(3, 13);
    lcd.displayString("no display\nhere");
    lcd.setDisplayOnOff(true, false, false);
    lcd.clearDisplay();
    // One sleep per busy-flag poll, and every poll answers at once.
    size_t polls = 0;
    for (uint32_t d : board.delays) polls += d == 1;
    EXPECT_LT(polls, 400u);
    EXPECT_NE(lcd.errorFlags & 1, 0);
    EXPECT_TRUE(bus.scl() && bus.sda());
}

}  // namespace
