// A device that goes away while it holds SDA low with SCL high (in the
// middle of sending a 0 bit, as when a run ends during a transfer): its
// release of the line is a STOP on the wires, which the other listeners
// hear and the dying device itself must not (its handlers are gone).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bitbang_master.h"
#include "sim/devices/i2c_device.h"

namespace {

class ZeroSender final : public sim::I2cDevice {
public:
    ZeroSender(sim::I2cBus& bus, std::string& log) : I2cDevice(bus, 0x20, "zeros"), log_(log) {}

private:
    void onAddressed(bool) override { log_ += "A"; }
    bool onWrite(uint8_t) override { return true; }
    uint8_t onRead() override { return 0x00; }
    void onEnd(bool stop) override { log_ += stop ? "P" : "Sr"; }
    std::string& log_;
};

TEST(DeviceTeardown, DeviceDestroyedWhileDrivingSdaLowReleasesItQuietly) {
    testsupport::FakeClock clock;
    sim::I2cBus bus(clock, "bus");
    testsupport::BitBangMaster master(bus, clock);
    std::string log;
    auto device = std::make_unique<ZeroSender>(bus, log);
    master.start();
    ASSERT_TRUE(master.writeByte(0x20 << 1 | 1));
    master.scl(true);  // the first data bit: the device sends 0
    ASSERT_FALSE(bus.sda());
    ASSERT_EQ(log, "A");

    device.reset();
    EXPECT_TRUE(bus.sda()) << "the line was not let go";
    EXPECT_EQ(log, "A") << "the device heard its own release";
}

}  // namespace
