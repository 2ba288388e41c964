// HD44780-compatible character LCD controller, seen from its pins, and the
// usual I2C back-pack that wires it to a port expander.
//
// RS and R/W are taken at the rising edge of E, which starts the bus cycle;
// a write cycle latches the data lines at the falling edge of E, a read
// cycle drives them while E is high.  After power-on it talks 8 bits;
// in 4-bit mode every byte is two nibbles on DB7..DB4, high nibble first,
// and every E pulse (read or write) moves on to the other nibble.  While an
// instruction executes the busy flag reads 1; the execution times are those
// of the typical 270 kHz oscillator.  An instruction or data byte written
// while busy is lost, as on the real part, and counted so that a test can
// tell a driver that did not wait.
//
// The controller also checks the timing of its pins (the figures of the
// 2.7-4.5 V supply, the larger ones): width and cycle of the E pulse,
// set-up and hold of RS, R/W and the data around E, the waits of the
// initialisation by instruction after power-on (the first three function
// sets to 8 bits), and instructions or data written before the previous
// one has finished.  A bus cycle whose E rose during the internal reset
// (the expander's power-on state raises E) is not timed.  At the edge of
// its datasheet limits the controller misses a strobe that is too short or
// too soon, takes RS and R/W set up too late and data set up too late as
// they were before, and ignores an initialisation step sent too early.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "sim/devices/pcf8574.h"
#include "sim/devices/timing_rule.h"
#include "sim/time.h"

namespace sim {

class Hd44780 {
public:
    static constexpr TruePs kPowerOnBusy = 10 * kPsPerMs;
    static constexpr TruePs kClearTime = 1520 * kPsPerUs;
    static constexpr TruePs kInstructionTime = 37 * kPsPerUs;
    static constexpr TruePs kDataTime = 41 * kPsPerUs;

    enum Rule : unsigned {
        EnableWidth,   // E high
        EnableCycle,   // rise of E to the next rise
        AddressSetup,  // RS, R/W to the rise of E
        AddressHold,   // fall of E to a change of RS, R/W
        DataSetup,     // data to the fall of E in a write
        DataHold,      // fall of E in a write to a change of the data
        PowerOnWait,   // power-on to the first function set
        InitWait1,     // first function set to the second
        InitWait2,     // second to the third
        AfterBusy,     // end of the previous execution to the next write (negative: written while busy)
        kRules
    };

    explicit Hd44780(const Clock& clock);

    // Supply comes up: 8-bit interface, one line, display off, increment
    // without shift, DDRAM cleared; busy for about 10 ms.  CGRAM keeps
    // whatever it held (it is not initialised by the reset).
    void powerOn();

    // Pin face: the levels of RS, R/W, E and DB7..DB0 (bit n = DBn).
    void setInputs(bool rs, bool rw, bool e, uint8_t data);
    uint8_t dataDriveMask() const { return driving_ ? (eightBit_ ? 0xFF : 0xF0) : 0x00; }
    uint8_t dataDriveLevels() const { return driveLevels_; }

    // Test face.
    bool busy() const { return clock_.now() < busyUntil_; }
    uint8_t addressCounter() const { return ac_; }
    bool addressInCgram() const { return cgramSelected_; }
    bool eightBitInterface() const { return eightBit_; }
    bool twoLines() const { return twoLines_; }
    bool font5x10() const { return font5x10_; }
    bool displayOn() const { return displayOn_; }
    bool cursorOn() const { return cursorOn_; }
    bool blinkOn() const { return blinkOn_; }
    bool incrementMode() const { return increment_; }
    uint8_t displayShift() const { return shift_; }
    uint8_t ddram(uint8_t address) const { return ddram_[address & 0x7F]; }
    // Row r (0..7) of user glyph g (0..7), pixels in bits 4..0.
    uint8_t cgramRow(unsigned glyph, unsigned row) const { return cgram_[((glyph & 7) << 3) | (row & 7)]; }
    // Writes and instructions that came while the controller was busy.
    uint64_t lostWhileBusy() const { return lostWhileBusy_; }
    uint64_t instructions() const { return instructions_; }
    uint64_t dataWrites() const { return dataWrites_; }

    // The timing rules, from construction on (power-ons included).
    const std::array<TimingRule, kRules>& timing() const { return rules_; }
    // Act on a broken rule as a part at the edge of its datasheet limits.
    void setAtEdge(bool on) { atEdge_ = on; }

private:
    static constexpr TruePs kNever = INT64_MIN;
    void write(bool rs, uint8_t byte);
    void instruction(uint8_t code);
    void writeData(uint8_t byte);
    uint8_t readByte(bool rs);
    void moveAddress(bool up);
    uint8_t nextDdram(uint8_t address, bool up) const;

    const Clock& clock_;
    TruePs busyUntil_ = 0;

    // Interface.
    bool e_ = false;
    bool cycleRs_ = false, cycleRw_ = false;  // taken at the rising edge of E
    bool eightBit_ = true;
    bool lowNibbleNext_ = false;  // 4-bit mode: the high nibble has been taken
    uint8_t highNibble_ = 0;
    bool driving_ = false;
    uint8_t driveLevels_ = 0;
    uint8_t readLatch_ = 0;  // byte being read out, nibble by nibble
    bool readIsData_ = false;

    // Controller state.
    uint8_t ac_ = 0;
    bool cgramSelected_ = false;
    bool twoLines_ = false;
    bool font5x10_ = false;
    bool displayOn_ = false, cursorOn_ = false, blinkOn_ = false;
    bool increment_ = true, shiftOnWrite_ = false;
    uint8_t shift_ = 0;  // display shift, 0..39 (or 0..79 in one-line mode)
    std::array<uint8_t, 128> ddram_{};
    std::array<uint8_t, 64> cgram_{};

    uint64_t lostWhileBusy_ = 0;
    uint64_t instructions_ = 0;
    uint64_t dataWrites_ = 0;

    // Timing.
    std::array<TimingRule, kRules> rules_{
        TimingRule("enable pulse width", 450 * kPsPerNs),   TimingRule("enable cycle", 1000 * kPsPerNs),
        TimingRule("address set-up", 60 * kPsPerNs),        TimingRule("address hold", 20 * kPsPerNs),
        TimingRule("data set-up", 195 * kPsPerNs),          TimingRule("data hold", 10 * kPsPerNs),
        TimingRule("wait after power-on", 15 * kPsPerMs),   TimingRule("wait after 1st function set", 4100 * kPsPerUs),
        TimingRule("wait after 2nd function set", 100 * kPsPerUs), TimingRule("instruction after busy", 0),
    };
    bool atEdge_ = false;
    bool rs_ = false, rw_ = false;  // the pins now
    uint8_t data_ = 0;
    bool rsBefore_ = false, rwBefore_ = false;  // before their last change
    uint8_t dataBefore_ = 0;
    TruePs addressChanged_ = kNever, dataChanged_ = kNever;
    TruePs eRose_ = kNever, eFell_ = kNever;
    bool addressHoldOpen_ = false, dataHoldOpen_ = false;  // no change since E fell
    bool cycleTimed_ = false;   // this E cycle is timed
    bool cycleMissed_ = false;  // this strobe was missed
    TruePs poweredAt_ = 0;
    unsigned initSteps_ = 0;
    TruePs lastInitStep_ = 0;
};

// The common back-pack: expander line P0 RS, P1 R/W, P2 E, P3 backlight,
// P4..P7 = DB4..DB7.  DB0..DB3 are not connected; the controller's inputs
// have pull-ups, so they read high.
class LcdBackpack final : public PortPeripheral {
public:
    explicit LcdBackpack(Hd44780& controller) : controller_(controller) {}

    void portChanged(uint8_t levels) override;
    uint8_t drivenMask() const override { return attached_ ? controller_.dataDriveMask() & 0xF0 : 0; }
    uint8_t drivenLevels() const override { return attached_ ? controller_.dataDriveLevels() & 0xF0 : 0; }

    bool backlight() const { return backlight_; }
    // false: the controller is missing or dead; nothing reaches it and it
    // drives nothing, so the expander's port reads its own pull-ups.
    void setControllerAttached(bool attached) { attached_ = attached; }
    // Test face: rising edges of E with RS high (a data nibble written or a
    // data read started), whether or not a controller is there to take them.
    uint64_t dataStrobes() const { return dataStrobes_; }

private:
    Hd44780& controller_;
    bool backlight_ = false;
    bool attached_ = true;
    bool e_ = false;
    uint64_t dataStrobes_ = 0;
};

// What the person at the bench sees on a 20-column, 4-row module: one UTF-8
// string of 20 characters per row.  Blank when the display is off; in
// one-line mode only rows 0 and 2 are driven.  The character ROM is the
// common A00 one; user glyphs are shown as the closest Unicode character
// (see glyphText).
std::array<std::string, 4> renderRows(const Hd44780& lcd);
// The four rows joined by line feeds.
std::string renderScreen(const Hd44780& lcd);
// One character code as UTF-8 (codes 0..15 through the controller's CGRAM).
std::string characterText(const Hd44780& lcd, uint8_t code);
// A user glyph (8 rows, pixels in bits 4..0): blank as a space, the
// degree-Celsius sign as "℃", a full-width bar rising from the bottom as
// ▁▂▃▄▅▆ by its height and █ when it fills the seven rows above the cursor
// line, the double bar broken in its middle row as "╏"; anything else "▒".
std::string glyphText(const std::array<uint8_t, 8>& rows);

// A whole module: expander, back-pack and controller, at a 7-bit address.
class LcdModule {
public:
    // Time comes from the bus's clock.
    explicit LcdModule(I2cBus& bus, uint8_t address = Pcf8574::kDefaultAddress);

    void powerOn();
    Hd44780& controller() { return controller_; }
    const Hd44780& controller() const { return controller_; }
    Pcf8574& expander() { return expander_; }
    bool backlight() const { return backpack_.backlight(); }
    void setControllerAttached(bool attached) { backpack_.setControllerAttached(attached); }
    uint64_t dataStrobes() const { return backpack_.dataStrobes(); }
    std::array<std::string, 4> rows() const { return renderRows(controller_); }
    std::string screen() const { return renderScreen(controller_); }

private:
    Hd44780 controller_;
    LcdBackpack backpack_;
    Pcf8574 expander_;
};

}  // namespace sim
