#include "sim/devices/bme280_model.h"

#include <cmath>
#include <utility>

namespace sim {

Bme280Calibration Bme280Calibration::typical() {
    Bme280Calibration c{};
    c.T1 = 27504;
    c.T2 = 26435;
    c.T3 = -1000;
    c.P1 = 36477;
    c.P2 = -10685;
    c.P3 = 3024;
    c.P4 = 2855;
    c.P5 = 140;
    c.P6 = -7;
    c.P7 = 15500;
    c.P8 = -14600;
    c.P9 = 6000;
    c.H1 = 75;
    c.H2 = 362;
    c.H3 = 0;
    c.H4 = 331;
    c.H5 = 35;
    c.H6 = 30;
    return c;
}

// ---------------------------------------------------------------- compensation

namespace bme280 {

int32_t compensateTemperature(const Bme280Calibration& c, int32_t adcT, int32_t* tFine) {
    // Products in 64 bits: the same results wherever the 32-bit formula does
    // not overflow, and defined where it would (blank trimming values with
    // large raw readings, met while searching raw values).
    const int64_t a = (adcT >> 3) - (int32_t{c.T1} << 1);
    const int32_t v1 = static_cast<int32_t>((a * c.T2) >> 11);
    const int64_t d = (adcT >> 4) - int32_t{c.T1};
    const int32_t v2 = static_cast<int32_t>((((d * d) >> 12) * c.T3) >> 14);
    *tFine = v1 + v2;
    return (*tFine * 5 + 128) >> 8;
}

namespace {
// The pressure formula up to its last step, signed, so that a search over
// raw values sees a monotonic function even where the result leaves the
// unsigned range (raw values far outside what the sensor reads).
int64_t pressureFormula(const Bme280Calibration& c, int32_t adcP, int32_t tFine) {
    int64_t v1 = int64_t{tFine} - 128000;
    int64_t v2 = v1 * v1 * int64_t{c.P6};
    v2 = v2 + ((v1 * int64_t{c.P5}) << 17);
    v2 = v2 + (int64_t{c.P4} << 35);
    v1 = ((v1 * v1 * int64_t{c.P3}) >> 8) + ((v1 * int64_t{c.P2}) << 12);
    v1 = (((int64_t{1} << 47) + v1) * int64_t{c.P1}) >> 33;
    if (v1 == 0) {
        return 0;
    }
    int64_t p = 1048576 - adcP;
    p = (((p << 31) - v2) * 3125) / v1;
    v1 = (int64_t{c.P9} * (p >> 13) * (p >> 13)) >> 25;
    v2 = (int64_t{c.P8} * p) >> 19;
    return ((p + v1 + v2) >> 8) + (int64_t{c.P7} << 4);
}
}  // namespace

uint32_t compensatePressure(const Bme280Calibration& c, int32_t adcP, int32_t tFine) {
    return static_cast<uint32_t>(pressureFormula(c, adcP, tFine));
}

uint32_t compensateHumidity(const Bme280Calibration& c, int32_t adcH, int32_t tFine) {
    int32_t x = tFine - 76800;
    x = ((((adcH << 14) - (int32_t{c.H4} << 20) - (int32_t{c.H5} * x)) + 16384) >> 15) *
        (((((((x * int32_t{c.H6}) >> 10) * (((x * int32_t{c.H3}) >> 11) + 32768)) >> 10) + 2097152) *
              int32_t{c.H2} +
          8192) >>
         14);
    x = x - (((((x >> 15) * (x >> 15)) >> 7) * int32_t{c.H1}) >> 4);
    x = x < 0 ? 0 : x;
    x = x > 419430400 ? 419430400 : x;
    return static_cast<uint32_t>(x >> 12);
}

namespace {

// The raw value in [lo, hi] whose image under the monotonic f lies closest
// to target.
template <class F>
int32_t closestRaw(int32_t lo, int32_t hi, double target, F f) {
    const bool rising = f(hi) >= f(lo);
    int32_t a = lo;
    int32_t b = hi;
    while (a < b) {
        const int32_t m = a + (b - a) / 2;
        const double v = f(m);
        if (rising ? v >= target : v <= target) {
            b = m;
        } else {
            a = m + 1;
        }
    }
    if (a > lo && std::fabs(f(a - 1) - target) <= std::fabs(f(a) - target)) {
        return a - 1;
    }
    return a;
}

constexpr int32_t kMax20 = (1 << 20) - 1;

}  // namespace

int32_t rawTemperature(const Bme280Calibration& c, double celsius) {
    // Aim at the fine temperature, which resolves far below 0.01 degree, so
    // that the rounded result is the true value rounded.
    return closestRaw(0, kMax20, celsius * 5120.0, [&](int32_t adc) {
        int32_t fine;
        compensateTemperature(c, adc, &fine);
        return static_cast<double>(fine);
    });
}

int32_t rawPressure(const Bme280Calibration& c, double pascals, int32_t tFine) {
    return closestRaw(0, kMax20, pascals * 256.0,
                      [&](int32_t adc) { return static_cast<double>(pressureFormula(c, adc, tFine)); });
}

int32_t rawHumidity(const Bme280Calibration& c, double percent, int32_t tFine) {
    return closestRaw(0, 0xFFFF, percent * 1024.0,
                      [&](int32_t adc) { return static_cast<double>(compensateHumidity(c, adc, tFine)); });
}

}  // namespace bme280

// ---------------------------------------------------------------- device

namespace {

// Oversampling code to sample count: 000 skipped, then x1, x2, x4, x8, x16.
unsigned samples(unsigned code) {
    static constexpr unsigned kCount[8] = {0, 1, 2, 4, 8, 16, 16, 16};
    return kCount[code & 7];
}

constexpr TruePs kStandby[8] = {
    500 * kPsPerUs, 62500 * kPsPerUs, 125 * kPsPerMs, 250 * kPsPerMs,
    500 * kPsPerMs, 1000 * kPsPerMs, 10 * kPsPerMs,  20 * kPsPerMs,
};

constexpr uint8_t kModeMask = 0x03;
constexpr uint8_t kModeNormal = 0x03;

}  // namespace

I2cTimingLimits Bme280Model::timingLimits() {
    // Fast mode, with the part's own data set-up and hold (the hold for a
    // bus of up to 100 pF).
    I2cTimingLimits l = I2cTimingLimits::fastMode();
    l[I2cRule::DataSetup] = 160 * kPsPerNs;
    l[I2cRule::DataHold] = 80 * kPsPerNs;
    return l;
}

Bme280Model::Bme280Model(I2cBus& bus, uint8_t address, const Bme280Calibration& calibration)
    : I2cDevice(bus, address, "bme280", timingLimits()), calibration_(calibration) {
    const Bme280Calibration& c = calibration_;
    const uint16_t words[12] = {c.T1,
                                static_cast<uint16_t>(c.T2),
                                static_cast<uint16_t>(c.T3),
                                c.P1,
                                static_cast<uint16_t>(c.P2),
                                static_cast<uint16_t>(c.P3),
                                static_cast<uint16_t>(c.P4),
                                static_cast<uint16_t>(c.P5),
                                static_cast<uint16_t>(c.P6),
                                static_cast<uint16_t>(c.P7),
                                static_cast<uint16_t>(c.P8),
                                static_cast<uint16_t>(c.P9)};
    for (unsigned i = 0; i < 12; ++i) {
        nvm_[0x88 + 2 * i] = static_cast<uint8_t>(words[i] & 0xFF);
        nvm_[0x89 + 2 * i] = static_cast<uint8_t>(words[i] >> 8);
    }
    nvm_[0xA1] = c.H1;
    nvm_[0xE1] = static_cast<uint8_t>(static_cast<uint16_t>(c.H2) & 0xFF);
    nvm_[0xE2] = static_cast<uint8_t>(static_cast<uint16_t>(c.H2) >> 8);
    nvm_[0xE3] = c.H3;
    nvm_[0xE4] = static_cast<uint8_t>((c.H4 >> 4) & 0xFF);
    nvm_[0xE5] = static_cast<uint8_t>((c.H4 & 0x0F) | ((c.H5 & 0x0F) << 4));
    nvm_[0xE6] = static_cast<uint8_t>((c.H5 >> 4) & 0xFF);
    nvm_[0xE7] = static_cast<uint8_t>(c.H6);
    powerOn();
}

void Bme280Model::powerOn() {
    reset();
    pointer_ = 0;
    expectRegister_ = true;
    frozen_ = false;
}

void Bme280Model::reset() {
    ctrlHum_ = 0;
    osrsH_ = 0;
    ctrlMeas_ = 0;
    config_ = 0;
    // Data registers before the first measurement: the "skipped" values.
    data_ = {0x80, 0x00, 0x00, 0x80, 0x00, 0x00, 0x80, 0x00};
    measuring_ = false;
    filterPrimed_ = false;
    forcedEnd_ = kNoConversion;
    resetAt_ = now();
    startupUntil_ = resetAt_ + kStartupTime;
}

void Bme280Model::setAmbient(const Ambient& ambient) {
    catchUp(now());
    source_ = nullptr;
    ambient_ = ambient;
}

void Bme280Model::setAmbientSource(AmbientSource source) {
    catchUp(now());
    source_ = std::move(source);
}

Ambient Bme280Model::ambientAt(TruePs t) const { return source_ ? source_(t) : ambient_; }

TruePs Bme280Model::measurementTime() const {
    // Typical figures: 1 ms, then 2 ms per temperature sample, and 2 ms per
    // sample plus 0.5 ms for pressure and humidity when they are measured.
    const unsigned t = samples(ctrlMeas_ >> 5);
    const unsigned p = samples(ctrlMeas_ >> 2);
    const unsigned h = samples(osrsH_);
    TruePs us = 1000 + 2000 * TruePs{t};
    if (p != 0) us += 2000 * TruePs{p} + 500;
    if (h != 0) us += 2000 * TruePs{h} + 500;
    return us * kPsPerUs;
}

TruePs Bme280Model::standbyTime() const { return kStandby[config_ >> 5]; }

void Bme280Model::catchUp(TruePs now) {
    if (frozen_) {
        return;
    }
    for (;;) {
        const uint8_t mode = ctrlMeas_ & kModeMask;
        if (measuring_) {
            if (measurementEnd_ > now) {
                return;
            }
            measure(measurementEnd_);
            measuring_ = false;
            if (mode != kModeNormal) {
                ctrlMeas_ &= static_cast<uint8_t>(~kModeMask);  // forced: back to sleep
                return;
            }
            nextStart_ = measurementEnd_ + standbyTime();
        } else {
            if (mode != kModeNormal || nextStart_ > now) {
                return;
            }
            // Long unread stretches: the filter has settled long before the
            // last few dozen cycles, so the earlier ones need not be run.
            const TruePs cycle = measurementTime() + standbyTime();
            const TruePs behind = now - nextStart_;
            if (behind > 64 * cycle) {
                nextStart_ += (behind / cycle - 32) * cycle;
            }
            measuring_ = true;
            measurementEnd_ = nextStart_ + measurementTime();
        }
    }
}

void Bme280Model::measure(TruePs at) {
    ++measurements_;
    const Ambient a = ambientAt(at);
    const Bme280Calibration& c = calibration_;
    const int32_t idealT = bme280::rawTemperature(c, a.temperature);
    int32_t fine;
    bme280::compensateTemperature(c, idealT, &fine);
    const int32_t idealP = bme280::rawPressure(c, a.pressure, fine);
    const int32_t idealH = bme280::rawHumidity(c, a.humidity, fine);

    // IIR filter on temperature and pressure; it starts from the first
    // sample after a reset or a change of its coefficient.
    static constexpr unsigned kCoefficient[8] = {1, 2, 4, 8, 16, 16, 16, 16};
    const unsigned coefficient = kCoefficient[(config_ >> 2) & 7];
    if (!filterPrimed_) {
        filterT_ = idealT;
        filterP_ = idealP;
        filterPrimed_ = true;
    } else {
        filterT_ = (filterT_ * (coefficient - 1) + idealT) / coefficient;
        filterP_ = (filterP_ * (coefficient - 1) + idealP) / coefficient;
    }
    // Without the filter the resolution is 16 bits at x1 plus one bit per
    // doubling of the oversampling; with it, the full 20 bits.
    auto output = [&](double filtered, int32_t ideal, unsigned code) -> uint32_t {
        if ((code & 7) == 0) {
            return 0x80000;
        }
        if (coefficient > 1) {
            return static_cast<uint32_t>(std::lround(filtered)) & 0xFFFFF;
        }
        const unsigned bits = 16 + (code > 5 ? 5 : code) - 1;
        return static_cast<uint32_t>(ideal) & (0xFFFFFu << (20 - bits)) & 0xFFFFF;
    };
    const uint32_t adcT = output(filterT_, idealT, ctrlMeas_ >> 5);
    const uint32_t adcP = output(filterP_, idealP, (ctrlMeas_ >> 2) & 7);
    const uint32_t adcH = (osrsH_ & 7) == 0 ? 0x8000 : static_cast<uint32_t>(idealH);
    data_ = {static_cast<uint8_t>(adcP >> 12), static_cast<uint8_t>(adcP >> 4),
             static_cast<uint8_t>((adcP & 0x0F) << 4), static_cast<uint8_t>(adcT >> 12),
             static_cast<uint8_t>(adcT >> 4), static_cast<uint8_t>((adcT & 0x0F) << 4),
             static_cast<uint8_t>(adcH >> 8), static_cast<uint8_t>(adcH & 0xFF)};
}

void Bme280Model::writeRegister(uint8_t reg, uint8_t value) {
    const TruePs t = now();
    catchUp(t);
    switch (reg) {
        case 0xE0:
            if (value == 0xB6) {
                reset();
            }
            break;
        case 0xF2:
            ctrlHum_ = value & 0x07;
            break;
        case 0xF4: {
            const uint8_t before = ctrlMeas_ & kModeMask;
            ctrlMeas_ = value;
            osrsH_ = ctrlHum_;  // a humidity setting counts from here
            const uint8_t mode = value & kModeMask;
            if (mode == 0) {
                measuring_ = false;
            } else if (mode == kModeNormal) {
                if (before != kModeNormal && !measuring_) {
                    nextStart_ = t;
                    catchUp(t);
                }
            } else if (!measuring_) {
                measuring_ = true;
                measurementEnd_ = t + measurementTime();
                forcedEnd_ = measurementEnd_;
            }
            break;
        }
        case 0xF5:
            if (((value ^ config_) & 0x1C) != 0) {
                filterPrimed_ = false;
            }
            config_ = value & 0xFD;
            break;
        default:
            break;  // read-only or reserved
    }
}

uint8_t Bme280Model::readRegister(uint8_t reg) const {
    if (reg >= 0xF7 && reg <= 0xFE) {
        return data_[reg - 0xF7];
    }
    switch (reg) {
        case 0xD0:
            return kChipId;
        case 0xF2:
            return ctrlHum_;
        case 0xF3:
            return static_cast<uint8_t>((measuring_ ? 0x08 : 0x00) | (now() < startupUntil_ ? 0x01 : 0x00));
        case 0xF4:
            return ctrlMeas_;
        case 0xF5:
            return config_;
        default:
            return nvm_[reg];
    }
}

uint8_t Bme280Model::peek(uint8_t reg) {
    settle();
    catchUp(now());
    return readRegister(reg);
}

void Bme280Model::onAddressed(bool read) {
    expectRegister_ = true;
    readTimed_ = false;
    if (read) {
        // Results that complete during the burst wait in the shadow
        // registers until it ends.
        catchUp(now());
        frozen_ = true;
    }
}

bool Bme280Model::onWrite(uint8_t byte) {
    // Writes come as register, value pairs; there is no auto-increment.
    if (expectRegister_) {
        pointer_ = byte;
        expectRegister_ = false;
    } else {
        writeRegister(pointer_, byte);
        expectRegister_ = true;
    }
    return true;
}

bool Bme280Model::answersAddress() {
    const bool early = rules_[StartupTime].check(now() - resetAt_);
    return !(early && bus().partsAtEdge());
}

uint8_t Bme280Model::onRead() {
    if (!readTimed_ && forcedEnd_ != kNoConversion && pointer_ >= 0xF7 && pointer_ <= 0xFE) {
        readTimed_ = true;  // once a burst
        // The data of a forced measurement, read before it ended, are the
        // previous ones.
        const TruePs t = now();
        rules_[ForcedRead].check(t - forcedEnd_);
        if (t >= forcedEnd_) forcedEnd_ = kNoConversion;
    }
    return readRegister(pointer_++);
}

void Bme280Model::onEnd(bool) { frozen_ = false; }

}  // namespace sim
