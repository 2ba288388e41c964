// A picture of the LCD module: the controller's 20x4 characters drawn dot
// by dot from a 5x8 font of our own (the character ROM's printable part,
// plus the user glyphs from the controller's CGRAM), written as PNG.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {
class Hd44780;
}

namespace app::report {

// The eight dot rows (bits 4..0) of one character code as the module's ROM
// shows it; user glyph codes (0..15) are not in the ROM and come from CGRAM.
std::array<uint8_t, 8> romGlyph(uint8_t code);

struct LcdPicture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3
};

// Draws the module as it shows now.
LcdPicture drawLcd(const sim::Hd44780& lcd, bool backlight);

// Writes the picture as PNG to `path` (under path.part, renamed when done).
// False with the reason in `error`.
bool writePng(const LcdPicture& picture, const std::string& path, std::string& error);

}  // namespace app::report
