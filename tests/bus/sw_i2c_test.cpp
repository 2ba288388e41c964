// The bit-banged master on simulated wires: what a logic analyser on the
// bus would decode for each transfer, acknowledge handling, error flags.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bus/sw_i2c.h"
#include "pin_board.h"
#include "sim/devices/i2c_device.h"

namespace {

using sim::I2cLine;

// A slave at a 7-bit address that can refuse data bytes and answers reads
// with a fixed pattern.
class Responder final : public sim::I2cDevice {
public:
    Responder(sim::I2cBus& bus, uint8_t address) : I2cDevice(bus, address, "responder") {}
    bool ackData = true;
    std::vector<uint8_t> reads{0xA5, 0xC3, 0x0F};
    std::vector<uint8_t> written;

private:
    size_t next_ = 0;
    void onAddressed(bool) override { next_ = 0; }
    bool onWrite(uint8_t byte) override {
        written.push_back(byte);
        return ackData;
    }
    uint8_t onRead() override { return reads[next_++ % reads.size()]; }
    void onEnd(bool) override {}
};

struct BusFixture : ::testing::Test {
    testsupport::PinBoard board;
    GPIO_TypeDef portB{};
    sim::I2cBus bus{board.clock, "sensor"};
    sim::I2cMonitor monitor{bus};
    Responder device{bus, 0x76};
    SW_I2C i2c{0xEC, &portB, GPIO_PIN_8, &portB, GPIO_PIN_9};

    void SetUp() override {
        board.wire(&portB, GPIO_PIN_8, bus, I2cLine::Scl);
        board.wire(&portB, GPIO_PIN_9, bus, I2cLine::Sda);
    }
    void TearDown() override {
        EXPECT_TRUE(bus.scl() && bus.sda()) << "both lines released after every transfer";
    }
};

TEST_F(BusFixture, TransfersOnTheWire) {
    const uint8_t out[2] = {0xF4, 0x93};
    uint8_t in[3] = {};
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* wire;
    };
    const Case cases[] = {
        {"write", [&] { i2c.writeBytes(0xEC, out, 2); }, "S EC A F4 A 93 A P"},
        {"write clears bit 0 of the address", [&] { i2c.writeBytes(0xED, out, 1); }, "S EC A F4 A P"},
        {"read", [&] { i2c.readBytes(0xEC, in, 3); }, "S ED A A5 A C3 A 0F N P"},
        {"read one", [&] { i2c.readBytes(0xEC, in, 1); }, "S ED A A5 N P"},
        {"burst write", [&] { i2c.burstWriteDataBytes(0xEC, 0xF5, out, 2); }, "S EC A F5 A F4 A 93 A P"},
        {"burst read", [&] { i2c.burstReadDataBytes(0xEC, 0xF7, in, 2); }, "S EC A F7 A Sr ED A A5 A C3 N P"},
        {"probe", [&] { i2c.testReadByte(0xEC, in, 0); }, "S ED A P"},
        {"probe and read", [&] { i2c.testReadByte(0xEC, in, 2); }, "S ED A A5 A C3 N P"},
        {"write of nothing", [&] { i2c.writeBytes(0xEC, out, 0); }, "S EC A P"},
        {"read of nothing", [&] { i2c.readBytes(0xEC, in, 0); }, "S ED A P"},
        {"burst read of nothing", [&] { i2c.burstReadDataBytes(0xEC, 0xF7, in, 0); }, "S EC A F7 A Sr ED A P"},
    };
    for (const Case& c : cases) {
        monitor.clear();
        c.run();
        EXPECT_EQ(monitor.text(), c.wire) << c.name;
        EXPECT_EQ(i2c.errorFlags, 0) << c.name;
    }
}

TEST_F(BusFixture, ReadBytesAreDelivered) {
    uint8_t in[3] = {};
    EXPECT_EQ(i2c.readBytes(0xEC, in, 3), in);
    EXPECT_EQ(std::vector<uint8_t>(in, in + 3), device.reads);
    uint8_t reg[2] = {};
    EXPECT_EQ(i2c.burstReadDataBytes(0xEC, 0x88, reg, 2), reg);
    EXPECT_EQ(reg[0], 0xA5);
    EXPECT_EQ(reg[1], 0xC3);
}

TEST_F(BusFixture, EveryBitOfTheDestinationIsReplaced) {
    for (uint8_t before : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0xA5}}) {
        uint8_t in = before;
        i2c.readBytes(0xEC, &in, 1);
        EXPECT_EQ(in, 0xA5) << int(before);
    }
}

TEST_F(BusFixture, AbsentDeviceEndsEveryTransferAfterItsAddress) {
    const uint8_t out[2] = {1, 2};
    struct Case {
        const char* name;
        std::function<void(uint8_t*)> run;
        const char* wire;
    };
    const Case cases[] = {
        {"write", [&](uint8_t*) { i2c.writeBytes(0x4E, out, 2); }, "S 4E N P"},
        {"read", [&](uint8_t* in) { i2c.readBytes(0x4E, in, 2); }, "S 4F N P"},
        {"burst write", [&](uint8_t*) { i2c.burstWriteDataBytes(0x4E, 0x10, out, 2); }, "S 4E N P"},
        {"burst read", [&](uint8_t* in) { i2c.burstReadDataBytes(0x4E, 0x10, in, 2); }, "S 4E N P"},
    };
    for (const Case& c : cases) {
        monitor.clear();
        i2c.errorFlags = 0;
        uint8_t in[2] = {0x11, 0x22};
        c.run(in);
        EXPECT_EQ(monitor.text(), c.wire) << c.name;
        EXPECT_EQ(i2c.errorFlags & 1, 1) << c.name;
        EXPECT_EQ(in[0], 0x11) << c.name << ": buffer untouched";
        EXPECT_EQ(in[1], 0x22) << c.name;
    }
    uint8_t in = 0x33;
    monitor.clear();
    EXPECT_FALSE(i2c.testReadByte(0x4E, &in, 1));
    EXPECT_EQ(monitor.text(), "S 4F N P");
    EXPECT_EQ(in, 0x33);
}

TEST_F(BusFixture, RefusedDataBytesAreFlaggedButTheTransferRunsOn) {
    device.ackData = false;
    const uint8_t out[2] = {1, 2};
    i2c.writeBytes(0xEC, out, 2);
    EXPECT_EQ(monitor.text(), "S EC A 01 N 02 N P");
    EXPECT_EQ(i2c.errorFlags, 1);
    monitor.clear();
    uint8_t in[2] = {};
    i2c.burstReadDataBytes(0xEC, 0xF7, in, 2);
    EXPECT_EQ(monitor.text(), "S EC A F7 N Sr ED A A5 A C3 N P") << "repeated start and reads still happen";
    EXPECT_EQ(i2c.errorFlags, 1);
    EXPECT_EQ(in[0], 0xA5);
}

TEST_F(BusFixture, ProbeLeavesTheErrorFlagsAlone) {
    i2c.writeBytes(0x4E, nullptr, 0);
    ASSERT_EQ(i2c.errorFlags, 1);
    EXPECT_TRUE(i2c.testReadByte(0xEC, nullptr, 0));
    EXPECT_EQ(i2c.errorFlags, 1);
    i2c.writeBytes(0xEC, nullptr, 0);
    EXPECT_EQ(i2c.errorFlags, 0) << "a transfer clears them";
    EXPECT_FALSE(i2c.testReadByte(0x4E, nullptr, 0));
    EXPECT_EQ(i2c.errorFlags, 0);
}

// After acknowledging a read address the slave puts its first data bit on
// SDA at once.  When that bit is 0, a probe of length 0 cannot end with a
// stop condition: the line stays low, and the clock pulses of the next
// transfers shift the slave's bytes out over the master's until a stop
// condition gets through while the slave sends a 1.  The transfers in
// between do not reach the device.
TEST_F(BusFixture, ProbeOfADeviceSendingZeroGarblesTransfersUntilAStopGetsThrough) {
    device.reads = {0x5A};
    EXPECT_TRUE(i2c.testReadByte(0xEC, nullptr, 0));
    EXPECT_FALSE(bus.sda()) << "the slave holds its first bit";
    EXPECT_EQ(monitor.text(), "S ED A") << "no stop condition on the wire";
    const uint8_t out = 0x42;
    int lost = 0;
    for (; lost < 8; ++lost) {
        device.written.clear();
        i2c.writeBytes(0xEC, &out, 1);
        if (device.written == std::vector<uint8_t>{0x42}) break;
    }
    EXPECT_GE(lost, 1);
    EXPECT_LT(lost, 8) << "the bus comes back by itself";
}

TEST_F(BusFixture, AWrittenBitTakesFifteenMicroseconds) {
    // 100 + 50 + 100 passes of six cycles at 100 MHz.
    const uint8_t out = 0x55;
    i2c.writeBytes(0xEC, &out, 1);
    std::vector<sim::TruePs> bytes;
    for (const auto& e : monitor.events()) {
        if (e.kind == sim::I2cMonitor::Event::Byte) bytes.push_back(e.time);
    }
    ASSERT_EQ(bytes.size(), 2u);
    // From one acknowledge clock to the next: eight written bits, and 310
    // passes around the acknowledge (its sample and release, 100 + 50 + 50;
    // the byte's tail, 20 + 20; the next one's lead, 20 + 50).
    EXPECT_EQ(bytes[1] - bytes[0], (8 * 250 + 310) * 6 * testsupport::PinBoard::kPsPerCycle);
}

}  // namespace
