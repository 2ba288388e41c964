#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "report/lcd_png.h"
#include "sim/devices/hd44780.h"

namespace fs = std::filesystem;
using app::report::romGlyph;

namespace {

class ManualClock final : public sim::Clock {
public:
    sim::TruePs now() const override { return t; }
    sim::TruePs t = 0;
};

// Drives the controller's pins in 8-bit mode, waiting out each busy time.
void write(sim::Hd44780& lcd, ManualClock& clock, bool rs, uint8_t byte) {
    clock.t += 2 * sim::kPsPerMs;
    lcd.setInputs(rs, false, true, byte);
    lcd.setInputs(rs, false, false, byte);
}

TEST(LcdFont, PrintableGlyphsAreDistinctAndInTheCell) {
    std::set<std::array<uint8_t, 8>> seen;
    for (int code = 0x21; code < 0x80; ++code) {
        const auto g = romGlyph(static_cast<uint8_t>(code));
        EXPECT_EQ(g[7], 0) << "cursor line, code " << code;
        for (uint8_t row : g) EXPECT_EQ(row & ~0x1F, 0) << code;
        EXPECT_TRUE(seen.insert(g).second) << "duplicate glyph at code " << code;
    }
    EXPECT_EQ(romGlyph(' '), (std::array<uint8_t, 8>{}));
}

TEST(LcdPicture, DrawsTheCharactersAndUserGlyphs) {
    ManualClock clock;
    sim::Hd44780 lcd(clock);
    lcd.powerOn();
    clock.t += 20 * sim::kPsPerMs;  // past the power-on busy time
    write(lcd, clock, false, 0x38);  // 8 bits, two lines
    write(lcd, clock, false, 0x0C);  // display on
    write(lcd, clock, false, 0x40);  // CGRAM glyph 0: a full block
    for (int r = 0; r < 8; ++r) write(lcd, clock, true, 0x1F);
    write(lcd, clock, false, 0x80);  // DDRAM 0: row 0, column 0
    write(lcd, clock, true, 'A');
    write(lcd, clock, true, 0x00);

    const auto pic = app::report::drawLcd(lcd, true);
    ASSERT_EQ(pic.rgb.size(), static_cast<size_t>(pic.width) * pic.height * 3);
    // Dot (dx, dy) of the character in column c of row 0.
    auto dark = [&](int c, int dx, int dy) {
        const int x = 16 + c * 24 + dx * 4, y = 16 + dy * 4;
        return pic.rgb[(static_cast<size_t>(y) * pic.width + x) * 3 + 1] < 0x60;
    };
    // 'A' starts .###.
    EXPECT_FALSE(dark(0, 0, 0));
    EXPECT_TRUE(dark(0, 1, 0));
    EXPECT_TRUE(dark(0, 3, 0));
    EXPECT_FALSE(dark(0, 4, 0));
    EXPECT_FALSE(dark(0, 0, 7));
    // The user glyph fills its cell, cursor line included.
    for (int dy = 0; dy < 8; ++dy) EXPECT_TRUE(dark(1, 2, dy)) << dy;
    EXPECT_FALSE(dark(2, 2, 3));  // blank

    const fs::path out = fs::path(testing::TempDir()) / ("lcd-" + std::to_string(::getpid()) + ".png");
    std::string err;
    ASSERT_TRUE(app::report::writePng(pic, out.string(), err)) << err;
    std::ifstream f(out, std::ios::binary);
    char sig[8] = {};
    f.read(sig, 8);
    EXPECT_EQ(std::string(sig, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_FALSE(fs::exists(out.string() + ".part"));
    fs::remove(out);
}

}  // namespace
