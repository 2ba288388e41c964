// GPIO ports A, B, C, H and the EXTI lines.  Outputs are driven onto the
// board's nets through the host port; reads return the level on the net,
// as the input data register does on the chip (an open-drain output that is
// released reads whatever the line carries).

#include <cstring>
#include <initializer_list>

#include "core.h"
#include "hal_host.h"
#include "stm32f4xx_hal.h"

// HAL calls edit the register images of the ports, and drivePin turns the image of one pin into a
// drive type and level for the host port. A pin in alternate-function mode takes its level from a
// source that a peripheral model registers. Input edges go the other way: extiListener marks the
// line pending and raises its interrupt, and HAL_GPIO_EXTI_IRQHandler later clears the mark and
// runs the callback. The tables are indexed by pin number, which is port index times 16 plus bit.
GPIO_TypeDef hostGPIOA, hostGPIOB, hostGPIOC, hostGPIOH;

namespace halhost {
namespace {

struct Exti {
    bool rising = false;
    bool falling = false;
    // Pins of the same number on different ports share this entry, so the latest HAL_GPIO_Init
    // wins; -1 matches no port and keeps the line silent.
    int8_t port = -1;  // port index whose pin feeds this line
};
Exti exti[16];
uint32_t extiPending = 0;

struct Alternate {
    uint8_t af = 0;
    AlternateSource source = nullptr;
    void* ctx = nullptr;
};
// Eight ports of 16 pins; port H has index 7, so its pins are 112 to 127 and the ports between C
// and H leave a gap.
Alternate alternates[128];

// What each pin was last told to do: the bit-banged buses write their pins
// far more often than the levels change, and a repeat changes nothing.
struct Driven {
    simport::Drive drive = simport::Drive::Input;
    bool level = false;
    // False after a reset, so the first drive reaches the host port even if it equals the defaults
    // above.
    bool valid = false;
};
Driven driven[128];

int portIndex(const GPIO_TypeDef* p) {
    if (p == &hostGPIOA) return 0;
    if (p == &hostGPIOB) return 1;
    if (p == &hostGPIOC) return 2;
    if (p == &hostGPIOH) return 7;
    return -1;
}

IRQn_Type extiIrq(int line) {
    if (line <= 4) return static_cast<IRQn_Type>(EXTI0_IRQn + line);
    if (line <= 9) return EXTI9_5_IRQn;
    return EXTI15_10_IRQn;
}

simport::Drive outputType(const GPIO_TypeDef* p, int n) {
    return ((p->OTYPER >> n) & 1u) ? simport::Drive::OpenDrain : simport::Drive::PushPull;
}

// Works from the registers alone, so callers must update them first.
void drivePin(GPIO_TypeDef* p, int n) {
    const int idx = portIndex(p);
    if (idx < 0) return;
    const PinId pin = static_cast<PinId>(idx * 16 + n);
    const uint32_t mode = (p->MODER >> (2 * n)) & 3u;
    bool level = ((p->ODR >> n) & 1u) != 0;
    simport::Drive drive = simport::Drive::Input;  // inputs, analog
    if (mode == 1u) {
        drive = outputType(p, n);
    } else if (mode == 2u) {
        // An alternate function drives the pin only when its peripheral
        // has an output there and has it enabled.
        const Alternate& a = alternates[pin];
        // Four bits per pin, eight pins per register: pin 10 is in AFR[1], bits 8 to 11.
        const uint32_t af = (p->AFR[n / 8] >> (4 * (n % 8))) & 0xFu;
        if (a.source != nullptr && a.af == af && a.source(a.ctx, level)) {
            drive = outputType(p, n);
        }
    }
    Driven& d = driven[pin];
    if (d.valid && d.drive == drive && d.level == level) return;
    d = Driven{drive, level, true};
    port().pinDrive(pin, drive, level);
}

void drivePins(GPIO_TypeDef* p, uint32_t mask) {
    // Each round clears the lowest set bit: 0x0C drives pin 2, then 0x08 drives pin 3.
    for (uint32_t m = mask & 0xFFFFu; m != 0; m &= m - 1) {
        drivePin(p, __builtin_ctz(m));
    }
}

GPIO_TypeDef* portOf(PinId pin) {
    switch (pin / 16) {
        case 0: return &hostGPIOA;
        case 1: return &hostGPIOB;
        case 2: return &hostGPIOC;
        case 7: return &hostGPIOH;
        default: return nullptr;
    }
}

void extiListener(void* ctx, PinId pin, bool level) {
    (void)ctx;
    const int line = pin % 16;
    const Exti& e = exti[line];
    // A listener outlives a move of its line to another port: with PA3 and then PB3 set up, port
    // is 1 and edges on PA3 (3 / 16 = 0) stop here.
    if (e.port != pin / 16) return;
    if ((level && e.rising) || (!level && e.falling)) {
        extiPending |= 1u << line;
        host::core().setPending(extiIrq(line));
    }
}

void reset() {
    for (GPIO_TypeDef* p : {&hostGPIOA, &hostGPIOB, &hostGPIOC, &hostGPIOH}) {
        std::memset(p, 0, sizeof *p);
    }
    for (Exti& e : exti) e = Exti{};
    extiPending = 0;
    for (Alternate& a : alternates) a = Alternate{};
    for (Driven& d : driven) d = Driven{};
}
ModelReset gpioReset{&reset};

}  // namespace

void setAlternateOutput(PinId pin, uint8_t af, AlternateSource source, void* ctx) {
    alternates[pin] = Alternate{af, source, ctx};
    // Applies the source at once if the pin is already in alternate-function mode; otherwise
    // HAL_GPIO_Init picks it up when it switches the mode.
    alternateOutputChanged(pin);
}

void alternateOutputChanged(PinId pin) {
    GPIO_TypeDef* p = portOf(pin);
    if (p != nullptr && ((p->MODER >> (2 * (pin % 16))) & 3u) == 2u) {
        drivePin(p, pin % 16);
    }
}

PinId pinOf(const GPIO_TypeDef* p, uint16_t mask) {
    int n = 0;
    while (n < 15 && ((mask >> n) & 1u) == 0) ++n;
    return static_cast<PinId>(portIndex(p) * 16 + n);
}

}  // namespace halhost

using namespace halhost;

void HAL_GPIO_Init(GPIO_TypeDef* p, const GPIO_InitTypeDef* init) {
    if (p == nullptr || init == nullptr || portIndex(p) < 0) return;
    for (int n = 0; n < 16; ++n) {
        if (((init->Pin >> n) & 1u) == 0) continue;
        const uint32_t mode = init->Mode & 3u;
        p->MODER = (p->MODER & ~(3u << (2 * n))) | (mode << (2 * n));
        const bool od = (init->Mode & 0x10u) != 0;
        p->OTYPER = (p->OTYPER & ~(1u << n)) | ((od ? 1u : 0u) << n);
        p->OSPEEDR = (p->OSPEEDR & ~(3u << (2 * n))) | ((init->Speed & 3u) << (2 * n));
        p->PUPDR = (p->PUPDR & ~(3u << (2 * n))) | ((init->Pull & 3u) << (2 * n));
        if (mode == 2u) {
            p->AFR[n / 8] = (p->AFR[n / 8] & ~(0xFu << (4 * (n % 8)))) | ((init->Alternate & 0xFu) << (4 * (n % 8)));
        }
        if ((init->Mode & 0x10000000u) != 0) {  // external interrupt
            Exti& e = exti[n];
            e.port = static_cast<int8_t>(portIndex(p));
            e.rising = (init->Mode & 0x00100000u) != 0;
            e.falling = (init->Mode & 0x00200000u) != 0;
            // Repeating the set-up of a pin takes no further listener slot, because listenPin
            // reuses the entry with the same function and context.
            listenPin(static_cast<PinId>(e.port * 16 + n), &extiListener, nullptr);
        }
        // Last, so that the net sees only the finished configuration of the pin.
        drivePin(p, n);
    }
}

void HAL_GPIO_DeInit(GPIO_TypeDef* p, uint32_t pins) {
    for (int n = 0; n < 16; ++n) {
        if ((pins >> n) & 1u) {
            // Mode 0 is input, so the drivePin below releases the net.
            p->MODER &= ~(3u << (2 * n));
            drivePin(p, n);
        }
    }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* p, uint16_t pin) {
    return port().pinLevel(pinOf(p, pin)) ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

// The level stays in ODR whatever the pin's mode, so a write before HAL_GPIO_Init sets the level
// an output starts with.
void HAL_GPIO_WritePin(GPIO_TypeDef* p, uint16_t pin, GPIO_PinState state) {
    if (state != GPIO_PIN_RESET) {
        p->ODR |= pin;
    } else {
        p->ODR &= ~static_cast<uint32_t>(pin);
    }
    for (uint32_t bits = pin; bits != 0; bits &= bits - 1) {
        drivePin(p, __builtin_ctz(bits));
    }
}

void HAL_GPIO_TogglePin(GPIO_TypeDef* p, uint16_t pin) {
    p->ODR ^= pin;
    drivePins(p, pin);
}

void HAL_GPIO_EXTI_IRQHandler(uint16_t pin) {
    if ((extiPending & pin) != 0u) {
        // Cleared before the callback, so an edge that arrives while it runs is marked again and
        // not lost.
        extiPending &= ~static_cast<uint32_t>(pin);
        HAL_GPIO_EXTI_Callback(pin);
    }
}

__attribute__((weak)) void HAL_GPIO_EXTI_Callback(uint16_t) {}
