// The LCD module (expander, back-pack, controller) against the controller's
// datasheet facts, talked to over the bus pins.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "bitbang_master.h"
#include "fake_clock.h"
#include "sim/devices/hd44780.h"

namespace {

using sim::kPsPerMs;
using sim::kPsPerUs;
using testsupport::BitBangMaster;
using testsupport::FakeClock;

// Drives a simulated 20 by 4 character LCD through its I2C expander and checks the controller
// state and the rendered rows. The fixture builds in layers: port writes make E pulses, each pulse
// carries a nibble, and two nibbles make an instruction or data byte. Bus, module and master share
// one fake clock, so a busy period ends only as simulated time passes. Tests that exchange bytes
// run initialise() first to reach 4-bit mode, and a byte sent while the controller is busy is
// lost.
constexpr uint8_t kAddress = 0x27;
constexpr uint8_t BL = 0x08;  // backlight line
constexpr uint8_t RS = 0x01;
constexpr uint8_t RW = 0x02;
constexpr uint8_t E = 0x04;

struct LcdFixture : ::testing::Test {
    FakeClock clock;
    sim::I2cBus bus{clock, "lcd"};
    sim::LcdModule lcd{bus, kAddress};
    BitBangMaster master{bus, clock};

    const sim::Hd44780& hd() const { return lcd.controller(); }

    void port(std::vector<uint8_t> bytes) { ASSERT_TRUE(master.write(kAddress, bytes)); }
    // One nibble with an E pulse (the upper four bits of `nibble`).
    void nibble(uint8_t nibble, uint8_t rs) {
        // The controller takes a nibble on the falling edge of E, so data and RS are set up before
        // the pulse and held after it. BL is repeated in each byte because a port write sets all
        // eight lines; without it the backlight would go off.
        const uint8_t b = static_cast<uint8_t>((nibble & 0xF0) | BL | rs);
        port({b, static_cast<uint8_t>(b | E), b});
    }
    void send(uint8_t byte, uint8_t rs) {
        nibble(byte, rs);
        nibble(static_cast<uint8_t>(byte << 4), rs);
    }
    void instruction(uint8_t code) { send(code, 0); }
    void data(uint8_t byte) { send(byte, RS); }
    void text(const std::string& s) {
        for (char c : s) {
            waitReady();
            data(static_cast<uint8_t>(c));
        }
    }
    // Busy flag and address counter, read as two nibbles.
    uint8_t readStatus() {
        std::vector<uint8_t> hi, lo;
        // Ones on the data lines let the controller pull them low, and RW high with RS low selects
        // the status read. The nibble is valid only while E is high, so the bus read happens
        // before the next port write lowers E and raises it again for the low half. Status 0x5A
        // arrives as 0x5 and 0xA in the upper bits of the two bytes.
        port({0xF0 | BL | RW, 0xF0 | BL | RW | E});
        master.read(kAddress, hi, 1);
        port({0xF0 | BL | RW, 0xF0 | BL | RW | E});
        master.read(kAddress, lo, 1);
        port({0xF0 | BL | RW});
        return static_cast<uint8_t>((hi[0] & 0xF0) | (lo[0] >> 4));
    }
    void waitReady() {
        while (readStatus() & 0x80) {
            clock.advance(100 * kPsPerUs);
        }
    }
    // The reset-by-instruction sequence into 4-bit mode, then 2 lines, on.
    void initialise() {
        clock.advance(50 * kPsPerMs);
        // Fixed delays stand in for polling here, because a two-nibble status read needs the 4-bit
        // mode that this sequence is still setting up.
        nibble(0x30, 0);
        clock.advance(5 * kPsPerMs);
        nibble(0x30, 0);
        clock.advance(1 * kPsPerMs);
        nibble(0x30, 0);
        clock.advance(1 * kPsPerMs);
        // In 8-bit mode one E pulse is a whole instruction, so this single nibble switches to
        // 4-bit mode. From here on bytes travel as pairs.
        nibble(0x20, 0);
        waitReady();
        instruction(0x28);
        waitReady();
        instruction(0x0C);
        waitReady();
        instruction(0x01);
        waitReady();
    }
    void moveTo(uint8_t address) {
        waitReady();
        // Bit 7 marks the set-DDRAM-address instruction, so address 0x40 is sent as 0xC0. This
        // also ends CGRAM addressing.
        instruction(static_cast<uint8_t>(0x80 | address));
        waitReady();
    }
};

TEST_F(LcdFixture, PowerOnStateIsEightBitOneLineOffAndBusy) {
    EXPECT_TRUE(hd().eightBitInterface());
    EXPECT_FALSE(hd().twoLines());
    EXPECT_FALSE(hd().displayOn());
    EXPECT_TRUE(hd().incrementMode());
    EXPECT_TRUE(hd().busy());
    clock.advance(11 * kPsPerMs);
    EXPECT_FALSE(hd().busy());
    EXPECT_EQ(lcd.screen(), std::string(20, ' ') + '\n' + std::string(20, ' ') + '\n' +
                                std::string(20, ' ') + '\n' + std::string(20, ' '));
}

TEST_F(LcdFixture, ResetSequenceReachesFourBitTwoLineMode) {
    initialise();
    EXPECT_FALSE(hd().eightBitInterface());
    EXPECT_TRUE(hd().twoLines());
    EXPECT_TRUE(hd().displayOn());
    EXPECT_FALSE(hd().cursorOn());
    EXPECT_EQ(hd().lostWhileBusy(), 0u);
    EXPECT_TRUE(lcd.backlight());
}

TEST_F(LcdFixture, ResetSequenceRecoversFromAHalfSentByte) {
    initialise();
    // A reset of the host in the middle of a byte leaves the controller
    // waiting for a low nibble; the reset sequence still gets it back.
    nibble(0x40, RS);
    // The pending 0x4 takes the first 0x3 as its low half. The second and third 0x3 then pair up
    // as 0x33, which selects 8-bit mode, and the 0x2 after them counts as a whole instruction.
    initialise();
    EXPECT_FALSE(hd().eightBitInterface());
    EXPECT_TRUE(hd().twoLines());
    moveTo(0x00);
    text("ok");
    EXPECT_EQ(lcd.rows()[0].substr(0, 2), "ok");
}

TEST_F(LcdFixture, BusyFlagCoversTheExecutionTimes) {
    initialise();
    instruction(0x01);
    EXPECT_EQ(readStatus() & 0x80, 0x80) << "clear takes 1.52 ms";
    clock.set(clock.now() + sim::Hd44780::kClearTime);
    EXPECT_EQ(readStatus(), 0x00) << "not busy, address 0";
    data('x');
    EXPECT_TRUE(hd().busy());
    clock.advance(sim::Hd44780::kDataTime);
    EXPECT_EQ(readStatus(), 0x01) << "the address counter moved on";
}

TEST_F(LcdFixture, WriteWhileBusyIsLostAndCounted) {
    initialise();
    instruction(0x01);
    data('x');
    // The byte travels as two nibbles but counts as one lost write.
    EXPECT_EQ(hd().lostWhileBusy(), 1u);
    waitReady();
    EXPECT_EQ(hd().ddram(0x00), 0x20);
}

TEST_F(LcdFixture, StatusReadComposesBusyFlagAndAddressFromTwoNibbles) {
    initialise();
    moveTo(0x5A);
    EXPECT_EQ(readStatus(), 0x5A);
    instruction(0x01);
    EXPECT_EQ(readStatus(), 0x80) << "busy, address already 0";
}

TEST_F(LcdFixture, RowsOfTheTwentyByFourModuleStartAtTheirAddresses) {
    initialise();
    // Each controller line holds 40 characters and feeds two rows, so row two starts at 0x00 + 20
    // = 0x14 and row three at 0x40 + 20 = 0x54.
    const struct {
        uint8_t address;
        const char* text;
        unsigned row;
    } rows[] = {{0x00, "row zero", 0}, {0x40, "row one", 1}, {0x14, "row two", 2}, {0x54, "row three", 3}};
    for (const auto& r : rows) {
        moveTo(r.address);
        text(r.text);
    }
    const auto screen = lcd.rows();
    for (const auto& r : rows) {
        std::string expected = r.text;
        expected.resize(20, ' ');
        EXPECT_EQ(screen[r.row], expected) << "row " << r.row;
    }
}

TEST_F(LcdFixture, RowZeroRunsOnIntoRowTwoAndRowTwoIntoRowOne) {
    initialise();
    // 0x12 is column 18 of row zero, so two characters fit before the address reaches 0x14, the
    // start of row two.
    moveTo(0x12);
    text("abcd");
    EXPECT_EQ(lcd.rows()[0].substr(18), "ab");
    EXPECT_EQ(lcd.rows()[2].substr(0, 2), "cd");
    moveTo(0x26);
    text("efg");
    EXPECT_EQ(hd().addressCounter(), 0x41) << "0x27 is followed by 0x40";
    EXPECT_EQ(lcd.rows()[2].substr(18), "ef");
    EXPECT_EQ(lcd.rows()[1].substr(0, 1), "g");
}

TEST_F(LcdFixture, DisplayOffBlanksTheScreenButKeepsMemory) {
    initialise();
    moveTo(0x00);
    text("kept");
    waitReady();
    instruction(0x08);
    EXPECT_EQ(lcd.rows()[0], std::string(20, ' '));
    waitReady();
    instruction(0x0C);
    EXPECT_EQ(lcd.rows()[0].substr(0, 4), "kept");
}

TEST_F(LcdFixture, UserGlyphsRenderAsCloseUnicodeCharacters) {
    static constexpr uint8_t font[64] = {
        0x18, 0x18, 0x07, 0x08, 0x08, 0x08, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F,
        0x1F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F, 0x1F, 0x1F, 0x00, 0x00, 0x00, 0x00, 0x1F,
        0x1F, 0x1F, 0x1F, 0x00, 0x00, 0x00, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x00, 0x00, 0x1F,
        0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x00, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x00,
        0x1B, 0x1B, 0x1B, 0x00, 0x1B, 0x1B, 0x1B, 0x00,
    };
    initialise();
    waitReady();
    // Selects CGRAM address 0; the counter then steps through all 64 bytes, eight rows for each of
    // eight glyphs.
    instruction(0x40);
    for (uint8_t row : font) {
        waitReady();
        data(row);
    }
    EXPECT_TRUE(hd().addressInCgram());
    EXPECT_EQ(hd().cgramRow(7, 4), 0x1B);
    // Returns to DDRAM; without this the codes below would overwrite the glyphs.
    moveTo(0x40);
    for (uint8_t code = 0; code < 8; ++code) {
        waitReady();
        data(code);
    }
    // Codes 8 to 15 show the same eight glyphs again, hence the repeated half in the expected row.
    for (uint8_t code = 8; code < 16; ++code) {
        waitReady();
        data(code);
    }
    EXPECT_EQ(lcd.rows()[1], "℃▂▃▄▅▆█╏℃▂▃▄▅▆█╏    ");
}

TEST(Hd44780CharacterTest, RomAndGlyphMapping) {
    FakeClock clock;
    sim::Hd44780 hd(clock);
    EXPECT_EQ(sim::characterText(hd, 'A'), "A");
    EXPECT_EQ(sim::characterText(hd, 0x5C), "¥");
    EXPECT_EQ(sim::characterText(hd, 0x7E), "→");
    EXPECT_EQ(sim::characterText(hd, 0xB1), "ｱ");
    EXPECT_EQ(sim::characterText(hd, 0xDF), "ﾟ");
    EXPECT_EQ(sim::glyphText({0, 0, 0, 0, 0, 0, 0, 0}), " ");
    EXPECT_EQ(sim::glyphText({0, 0, 0, 0, 0, 0, 0x1F, 0}), "▁");
    EXPECT_EQ(sim::glyphText({0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F}), "█");
    EXPECT_EQ(sim::glyphText({0x0E, 0x11, 0x11, 0x0E, 0, 0, 0, 0}), "▒");
    EXPECT_EQ(sim::glyphText({0, 0, 0x1F, 0, 0x1F, 0x1F, 0x1F, 0}), "▒") << "a gap is not a bar";
}

TEST_F(LcdFixture, ExpanderAbsentAtOtherAddressLeavesTheBusAlone) {
    EXPECT_FALSE(master.write(0x3F, {0x00}));
    EXPECT_EQ(lcd.expander().writes(), 0u);
}

}  // namespace
