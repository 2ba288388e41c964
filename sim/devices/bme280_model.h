// BME280 temperature, pressure and humidity sensor on the two-wire bus.
//
// Register map, chip id, soft reset, calibration block, the normal and
// forced measurement modes with their measurement and standby times, the
// oversampling and IIR filter settings, and data registers that stay
// consistent through a burst read.  The raw values are chosen so that the
// datasheet's compensation gives back the true ambient values.
//
// Timing: the bus interface is a fast-mode one with the part's own longer
// data set-up and hold.  The part also checks that it is not accessed
// before its start-up time has passed after power-on or a soft reset, and
// that the data of a forced measurement are not read before it ends (they
// are then the previous results); at the edge of its datasheet limits it does
// not answer its address while starting up.

#include <array>
#include <cstdint>
#include <functional>

#include "sim/devices/i2c_device.h"

namespace sim {

// The trimming words as the datasheet names them.
struct Bme280Calibration {
    uint16_t T1;
    int16_t T2, T3;
    uint16_t P1;
    int16_t P2, P3, P4, P5, P6, P7, P8, P9;
    uint8_t H1;
    int16_t H2;
    uint8_t H3;
    int16_t H4, H5;  // 12-bit signed
    int8_t H6;

    // A set as found in real parts.
    static Bme280Calibration typical();
};

// The datasheet's integer compensation, as the reference for the device
// model and for tests.
namespace bme280 {
// Hundredths of a degree Celsius; stores the fine temperature.
int32_t compensateTemperature(const Bme280Calibration& c, int32_t adcT, int32_t* tFine);
// Pascals in units of 1/256; 0 when the formula's divisor is 0.
uint32_t compensatePressure(const Bme280Calibration& c, int32_t adcP, int32_t tFine);
// Percent relative humidity in units of 1/1024.
uint32_t compensateHumidity(const Bme280Calibration& c, int32_t adcH, int32_t tFine);

// The raw reading whose compensation comes closest to a true value.
int32_t rawTemperature(const Bme280Calibration& c, double celsius);
int32_t rawPressure(const Bme280Calibration& c, double pascals, int32_t tFine);
int32_t rawHumidity(const Bme280Calibration& c, double percent, int32_t tFine);
}  // namespace bme280

struct Ambient {
    double temperature = 25.0;  // degrees Celsius
    double pressure = 101325.0;  // pascals
    double humidity = 50.0;     // percent relative humidity
};

class Bme280Model final : public I2cDevice {
public:
    static constexpr uint8_t kDefaultAddress = 0x76;
    static constexpr uint8_t kChipId = 0x60;
    static constexpr TruePs kStartupTime = 2 * kPsPerMs;

    enum Rule : unsigned { StartupTime, ForcedRead, kRules };
    static I2cTimingLimits timingLimits();

    using AmbientSource = std::function<Ambient(TruePs)>;

    explicit Bme280Model(I2cBus& bus, uint8_t address = kDefaultAddress,
                         const Bme280Calibration& calibration = Bme280Calibration::typical());

    // Supply comes up: registers at their defaults, sleep mode.
    void powerOn();
    // The ambient from now on (measurements completed before keep theirs).
    void setAmbient(const Ambient& ambient);
    // Or a function of true time, asked at the end of each measurement.
    void setAmbientSource(AmbientSource source);

    // Test face.
    // A register as a read would return it now.
    uint8_t peek(uint8_t reg);
    uint64_t measurements() const { return measurements_; }
    const Bme280Calibration& calibration() const { return calibration_; }
    // Measurement time and standby time of the settings now in force.
    TruePs measurementTime() const;
    TruePs standbyTime() const;
    // The part's own timing rules, from construction on.
    const std::array<TimingRule, kRules>& timing() const { return rules_; }

private:
    void onAddressed(bool read) override;
    bool onWrite(uint8_t byte) override;
    uint8_t onRead() override;
    void onEnd(bool stop) override;
    bool answersAddress() override;

    void reset();
    void catchUp(TruePs now);
    void measure(TruePs at);
    void writeRegister(uint8_t reg, uint8_t value);
    uint8_t readRegister(uint8_t reg) const;
    Ambient ambientAt(TruePs t) const;

    Bme280Calibration calibration_;
    std::array<uint8_t, 256> nvm_{};  // calibration bytes at their addresses
    AmbientSource source_;
    Ambient ambient_;

    // Registers.
    uint8_t ctrlHum_ = 0;
    uint8_t osrsH_ = 0;  // humidity oversampling in force (set by a ctrl_meas write)
    uint8_t ctrlMeas_ = 0;
    uint8_t config_ = 0;
    std::array<uint8_t, 8> data_{};  // 0xF7..0xFE
    TruePs startupUntil_ = 0;
    TruePs resetAt_ = 0;

    // Measurement cycle.
    bool measuring_ = false;
    TruePs measurementEnd_ = 0;
    TruePs nextStart_ = 0;
    bool filterPrimed_ = false;
    double filterT_ = 0;
    double filterP_ = 0;
    uint64_t measurements_ = 0;

    // Bus side.
    uint8_t pointer_ = 0;
    bool expectRegister_ = true;
    bool frozen_ = false;  // a read is in progress: the data registers hold still

    static constexpr TruePs kNoConversion = INT64_MIN;
    TruePs forcedEnd_ = kNoConversion;  // end of a forced measurement whose data are unread
    bool readTimed_ = false;            // this burst's read has been timed
    std::array<TimingRule, kRules> rules_{TimingRule("start-up time", kStartupTime),
                                          TimingRule("read after forced conversion", 0)};
};

}  // namespace sim
