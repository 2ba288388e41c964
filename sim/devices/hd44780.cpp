/*
 * Simulates a character LCD controller at the level of its pins, together with the port wiring in
 * front of it and a text renderer behind it. Port levels arrive in LcdBackpack::portChanged and
 * become setInputs calls; a falling edge of E hands the latched nibbles or byte to write, which
 * passes them to instruction or writeData. Each stage stamps times from the shared clock, so later
 * calls can judge set-up, hold and busy times. A broken pin-timing rule changes the outcome only
 * when atEdge_ is set, but a write during the busy time is lost either way. The render functions
 * read the controller through a const reference.
 */
#include "sim/devices/hd44780.h"

namespace sim {

Hd44780::Hd44780(const Clock& clock) : clock_(clock) { powerOn(); }

// CGRAM, the last seen RS, RW and data levels and the counters are not touched here. Since e_
// becomes false, a line E still held high counts as a new rising edge at the next setInputs.
void Hd44780::powerOn() {
    poweredAt_ = clock_.now();
    busyUntil_ = poweredAt_ + kPowerOnBusy;
    initSteps_ = 0;
    eRose_ = eFell_ = kNever;
    addressHoldOpen_ = dataHoldOpen_ = false;
    cycleTimed_ = cycleMissed_ = false;
    e_ = false;
    cycleRs_ = cycleRw_ = false;
    eightBit_ = true;
    lowNibbleNext_ = false;
    highNibble_ = 0;
    driving_ = false;
    driveLevels_ = 0;
    readLatch_ = 0;
    readIsData_ = false;
    ac_ = 0;
    cgramSelected_ = false;
    twoLines_ = false;
    font5x10_ = false;
    displayOn_ = cursorOn_ = blinkOn_ = false;
    increment_ = true;
    shiftOnWrite_ = false;
    shift_ = 0;
    ddram_.fill(0x20);
}

// The order of the blocks matters. A falling edge is judged first, against the old change times,
// and opens the hold windows; the moves are recorded next, so one in the same call as the fall
// gives a hold of 0. The rising edge comes last, so an address moved in the same call gives a
// set-up of 0.
void Hd44780::setInputs(bool rs, bool rw, bool e, uint8_t data) {
    const TruePs t = clock_.now();
    const bool rose = !e_ && e;
    const bool fell = e_ && !e;
    const bool addressMoved = rs != rs_ || rw != rw_;
    const bool dataMoved = data != data_;
    e_ = e;
    // The lines of one expander byte change together: a change in the same
    // byte as an edge of E is 0 ns from it.
    bool takeRs = rs, takeRw = rw;
    uint8_t latched = data;
    bool strobe = true;
    if (fell) {
        strobe = !cycleMissed_;
        if (cycleTimed_) {
            const bool shortPulse = rules_[EnableWidth].check(t - eRose_);
            if (atEdge_ && shortPulse) strobe = false;
            if (!cycleRw_) {
                const bool late = rules_[DataSetup].check(dataMoved ? 0 : t - dataChanged_);
                // data_ still holds the previous level here because the move is recorded further
                // down. If the data moved before this call, data_ is already the new level and the
                // old one is in dataBefore_.
                if (atEdge_ && late) latched = dataMoved ? data_ : dataBefore_;
                dataHoldOpen_ = true;
            }
            addressHoldOpen_ = true;
            eFell_ = t;
        }
    }
    if (addressMoved) {
        // Only the first move after a falling edge is a hold measurement; closing the window keeps
        // later moves from being checked against the same edge.
        if (addressHoldOpen_) rules_[AddressHold].check(t - eFell_);
        addressHoldOpen_ = false;
        rsBefore_ = rs_;
        rwBefore_ = rw_;
        rs_ = rs;
        rw_ = rw;
        addressChanged_ = t;
    }
    if (dataMoved) {
        if (dataHoldOpen_) rules_[DataHold].check(t - eFell_);
        dataHoldOpen_ = false;
        dataBefore_ = data_;
        data_ = data;
        dataChanged_ = t;
    }
    if (rose) {
        // A cycle begun while the internal reset runs is not one the
        // controller takes part in timing.
        cycleTimed_ = t >= poweredAt_ + kPowerOnBusy;
        cycleMissed_ = false;
        if (cycleTimed_) {
            // eRose_ is updated below even for a missed cycle, so the next cycle is measured from
            // the missed edge, not from the last accepted one.
            if (eRose_ != kNever) cycleMissed_ = rules_[EnableCycle].check(t - eRose_) && atEdge_;
            // With no address change since power-on, the lines count as stable from power-on.
            const bool late = rules_[AddressSetup].check(addressChanged_ == kNever ? t - poweredAt_ : t - addressChanged_);
            if (atEdge_ && late) {
                takeRs = rsBefore_;
                takeRw = rwBefore_;
            }
            eRose_ = t;
        }
        if (cycleMissed_) return;
        cycleRs_ = takeRs;
        cycleRw_ = takeRw;
        // In 4-bit mode the byte is taken once, at its first nibble.
        if (cycleRw_ && (eightBit_ || !lowNibbleNext_)) {
            // The value is frozen at the rising edge, so both nibbles of a 4-bit read belong to
            // the same byte even if the busy state changes between them.
            readLatch_ = readByte(cycleRs_);
            readIsData_ = cycleRs_;
        }
    }
    if (fell && strobe) {
        if (cycleRw_) {
            bool done = true;
            if (!eightBit_) {
                done = lowNibbleNext_;
                lowNibbleNext_ = !lowNibbleNext_;
            }
            // Only a completed data read moves the address and starts a busy time. In 4-bit mode
            // that is the fall after the second nibble; a status read has neither effect.
            if (done && readIsData_) {
                moveAddress(increment_);
                busyUntil_ = t + kDataTime;
            }
        } else if (eightBit_) {
            write(cycleRs_, latched);
        } else if (!lowNibbleNext_) {
            highNibble_ = static_cast<uint8_t>(latched & 0xF0);
            lowNibbleNext_ = true;
        } else {
            lowNibbleNext_ = false;
            // The second nibble also arrives on the upper four lines: 0x40 kept from the first and
            // 0x8F latched now give 0x40 | 0x08 = 0x48.
            write(cycleRs_, static_cast<uint8_t>(highNibble_ | (latched >> 4)));
        }
    }
    driving_ = e_ && cycleRw_ && !cycleMissed_;
    if (eightBit_) {
        driveLevels_ = readLatch_;
    } else {
        driveLevels_ = static_cast<uint8_t>(lowNibbleNext_ ? (readLatch_ << 4) : (readLatch_ & 0xF0));
    }
}

uint8_t Hd44780::readByte(bool rs) {
    if (!rs) {
        return static_cast<uint8_t>((busy() ? 0x80 : 0x00) | (ac_ & 0x7F));
    }
    return cgramSelected_ ? cgram_[ac_ & 0x3F] : ddram_[ac_ & 0x7F];
}

void Hd44780::write(bool rs, uint8_t byte) {
    const TruePs t = clock_.now();
    // Matching on the high nibble alone lets the back-pack's 0x3F count as a step, as its low data
    // lines read as ones. The first step is timed from power-on, the later ones from the step
    // before.
    if (!rs && initSteps_ < 3 && (byte & 0xF0) == 0x30) {
        // A function set to 8 bits: a step of the initialisation by
        // instruction after power-on.
        static constexpr Rule kStep[3] = {PowerOnWait, InitWait1, InitWait2};
        const bool early = rules_[kStep[initSteps_]].check(t - (initSteps_ == 0 ? poweredAt_ : lastInitStep_));
        ++initSteps_;
        lastInitStep_ = t;
        // The step has already been counted, so a rejected one still advances the sequence and
        // restarts the wait for the next.
        if (early && atEdge_) return;
    }
    rules_[AfterBusy].check(t - busyUntil_);
    if (busy()) {
        ++lostWhileBusy_;
        return;
    }
    if (rs) {
        writeData(byte);
    } else {
        instruction(byte);
    }
}

// The highest set bit selects the instruction, so the tests must run from 0x80 downwards: 0x38 has
// 0x20 as its top bit and is a function set, with 0x10 and 0x08 as its options. Code 0 matches no
// branch but still costs the normal busy time.
void Hd44780::instruction(uint8_t code) {
    ++instructions_;
    const TruePs now = clock_.now();
    busyUntil_ = now + kInstructionTime;
    const unsigned lineLength = twoLines_ ? 40 : 80;
    if (code & 0x80) {
        ac_ = code & 0x7F;
        cgramSelected_ = false;
    } else if (code & 0x40) {
        ac_ = code & 0x3F;
        cgramSelected_ = true;
    } else if (code & 0x20) {
        eightBit_ = (code & 0x10) != 0;
        twoLines_ = (code & 0x08) != 0;
        font5x10_ = (code & 0x04) != 0;
        lowNibbleNext_ = false;
        // lineLength was computed before twoLines_ changed, so the length is worked out afresh. A
        // shift of 50 becomes 10 on going to two lines, which keeps shift_ below the line length.
        shift_ = static_cast<uint8_t>(shift_ % (twoLines_ ? 40 : 80));
    } else if (code & 0x10) {
        const bool right = (code & 0x04) != 0;
        if (code & 0x08) {
            // Adding lineLength - 1 steps back by one without going negative: a right shift from 0
            // gives 39 with 40-character lines, and cell 0 then appears in column 1.
            shift_ = static_cast<uint8_t>((shift_ + (right ? lineLength - 1 : 1)) % lineLength);
        } else {
            moveAddress(right);
        }
    } else if (code & 0x08) {
        displayOn_ = (code & 0x04) != 0;
        cursorOn_ = (code & 0x02) != 0;
        blinkOn_ = (code & 0x01) != 0;
    } else if (code & 0x04) {
        increment_ = (code & 0x02) != 0;
        shiftOnWrite_ = (code & 0x01) != 0;
    } else if (code & 0x02) {
        ac_ = 0;
        cgramSelected_ = false;
        shift_ = 0;
        // Replaces the shorter busy time set at the top of the function.
        busyUntil_ = now + kClearTime;
    } else if (code & 0x01) {
        ddram_.fill(0x20);
        ac_ = 0;
        cgramSelected_ = false;
        // Clearing also restores the increment direction, but leaves shiftOnWrite_ as it was.
        increment_ = true;
        shift_ = 0;
        busyUntil_ = now + kClearTime;
    }
}

void Hd44780::writeData(uint8_t byte) {
    ++dataWrites_;
    busyUntil_ = clock_.now() + kDataTime;
    if (cgramSelected_) {
        cgram_[ac_ & 0x3F] = byte & 0x1F;
    } else {
        ddram_[ac_ & 0x7F] = byte;
        if (shiftOnWrite_) {
            const unsigned lineLength = twoLines_ ? 40 : 80;
            shift_ = static_cast<uint8_t>((shift_ + (increment_ ? 1 : lineLength - 1)) % lineLength);
        }
    }
    moveAddress(increment_);
}

void Hd44780::moveAddress(bool up) {
    if (cgramSelected_) {
        // Adding 63 under a 6-bit mask is a step down, so 0 wraps to 63.
        ac_ = static_cast<uint8_t>((ac_ + (up ? 1 : 63)) & 0x3F);
    } else {
        ac_ = nextDdram(ac_, up);
    }
}

// Two-line mode has a gap between 0x27 and 0x40, so the line ends are joined explicitly: 0x27 goes
// up to 0x40, and 0x67 to 0x00. Addresses inside the gap can still be set by instruction and step
// by one modulo 128; adding 127 is the step down.
uint8_t Hd44780::nextDdram(uint8_t a, bool up) const {
    if (twoLines_) {
        if (up && a == 0x27) return 0x40;
        if (up && a == 0x67) return 0x00;
        if (!up && a == 0x40) return 0x27;
        if (!up && a == 0x00) return 0x67;
    } else {
        if (up && a == 0x4F) return 0x00;
        if (!up && a == 0x00) return 0x4F;
    }
    return static_cast<uint8_t>((a + (up ? 1 : 127)) & 0x7F);
}

// ---------------------------------------------------------------- back-pack

void LcdBackpack::portChanged(uint8_t levels) {
    backlight_ = (levels & 0x08) != 0;
    const bool e = (levels & 0x04) != 0;
    // Compares with the previous e_, so it must precede the update. Strobes with RS high are
    // counted even when the controller is not attached.
    if (e && !e_ && (levels & 0x01) != 0) ++dataStrobes_;
    e_ = e;
    if (!attached_) return;
    controller_.setInputs((levels & 0x01) != 0, (levels & 0x02) != 0, (levels & 0x04) != 0,
                          static_cast<uint8_t>((levels & 0xF0) | 0x0F));
}

LcdModule::LcdModule(I2cBus& bus, uint8_t address)
    : controller_(bus.clock()), backpack_(controller_), expander_(bus, address) {
    expander_.connect(&backpack_);
}

void LcdModule::powerOn() {
    controller_.powerOn();
    expander_.powerOn();
}

// ---------------------------------------------------------------- renderer

namespace {

// Handles code points up to U+FFFF, in at most three bytes. U+00A5 takes the middle branch and
// becomes 0xC2 0xA5.
std::string utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

// A00 character ROM, codes 0xE0..0xFF.
constexpr char32_t kRomHigh[32] = {
    U'α', U'ä', U'β', U'ε', U'μ', U'σ', U'ρ', U'g', U'√', U'⁻', U'j', U'ˣ', U'¢', U'£', U'ñ', U'ö',
    U'p', U'q', U'θ', U'∞', U'Ω', U'ü', U'Σ', U'π', U'x', U'y', U'千', U'万', U'円', U'÷', U' ', U'█',
};

constexpr std::array<uint8_t, 8> kDegreeCelsius = {0x18, 0x18, 0x07, 0x08, 0x08, 0x08, 0x07, 0x00};
constexpr std::array<uint8_t, 8> kBrokenDoubleBar = {0x1B, 0x1B, 0x1B, 0x00, 0x1B, 0x1B, 0x1B, 0x00};

}  // namespace

std::string glyphText(const std::array<uint8_t, 8>& glyph) {
    std::array<uint8_t, 8> rows{};
    bool blank = true;
    for (unsigned r = 0; r < 8; ++r) {
        rows[r] = glyph[r] & 0x1F;
        blank = blank && rows[r] == 0;
    }
    if (blank) {
        return " ";
    }
    if (rows == kDegreeCelsius) {
        return utf8(U'℃');
    }
    if (rows == kBrokenDoubleBar) {
        return utf8(U'╏');
    }
    // A bar: full rows from some top row down to the bottom of the glyph
    // (row 6, above the cursor line, or row 7), nothing above.
    int bottom = rows[7] != 0 ? 7 : 6;
    int top = bottom;
    while (top >= 0 && rows[top] == 0x1F) {
        --top;
    }
    bool bar = top < bottom;
    for (int r = 0; r <= top && bar; ++r) {
        bar = rows[r] == 0;
    }
    if (bar) {
        // With rows 5 and 6 full and row 7 empty, bottom is 6, top stops at 4 and the height is 2,
        // giving the second block character. If every row down to bottom is full, top ends at -1
        // and the full block is returned above.
        const int height = bottom - top;
        if (height == bottom + 1) {
            return utf8(U'█');
        }
        return utf8(static_cast<char32_t>(U'▁' + height - 1));
    }
    return utf8(U'▒');
}

// The test for 0x5C must come before the ASCII range that contains it. Codes 0x08 to 0x0F repeat
// the eight CGRAM glyphs, and codes without a branch of their own, such as 0x80, show as a space.
std::string characterText(const Hd44780& lcd, uint8_t code) {
    if (code < 0x10) {
        std::array<uint8_t, 8> rows{};
        for (unsigned r = 0; r < 8; ++r) {
            rows[r] = lcd.cgramRow(code & 7, r);
        }
        return glyphText(rows);
    }
    if (code == 0x5C) {
        return utf8(U'¥');
    }
    if (code >= 0x20 && code <= 0x7D) {
        return std::string(1, static_cast<char>(code));
    }
    if (code == 0x7E) {
        return utf8(U'→');
    }
    if (code == 0x7F) {
        return utf8(U'←');
    }
    if (code >= 0xA1 && code <= 0xDF) {
        return utf8(static_cast<char32_t>(0xFF61 + (code - 0xA1)));  // half-width katakana
    }
    if (code >= 0xE0) {
        return utf8(kRomHigh[code - 0xE0]);
    }
    return " ";
}

std::array<std::string, 4> renderRows(const Hd44780& lcd) {
    std::array<std::string, 4> rows;
    for (unsigned r = 0; r < 4; ++r) {
        const bool lit = lcd.displayOn() && (lcd.twoLines() || r % 2 == 0);
        if (!lit) {
            rows[r] = std::string(20, ' ');
            continue;
        }
        // A 20x4 module is a two-line controller with each line folded into
        // two rows: rows 0 and 2 show line 1, rows 1 and 3 line 2.
        const unsigned lineLength = lcd.twoLines() ? 40 : 80;
        const unsigned base = (lcd.twoLines() && r % 2 == 1) ? 0x40 : 0x00;
        const unsigned offset = r >= 2 ? 20 : 0;
        for (unsigned c = 0; c < 20; ++c) {
            // The wrap stays within one line because base is added afterwards. Row 3, column 0,
            // unshifted, reads 0x40 + 20 = 0x54; with a shift of 30 the position is 50 % 40 = 10,
            // so it reads 0x4A.
            const unsigned position = (offset + c + lcd.displayShift()) % lineLength;
            rows[r] += characterText(lcd, lcd.ddram(static_cast<uint8_t>(base + position)));
        }
    }
    return rows;
}

// Each row is 20 characters but may be more bytes, since glyphs are UTF-8. No newline follows the
// last row.
std::string renderScreen(const Hd44780& lcd) {
    const auto rows = renderRows(lcd);
    return rows[0] + '\n' + rows[1] + '\n' + rows[2] + '\n' + rows[3];
}

}  // namespace sim
