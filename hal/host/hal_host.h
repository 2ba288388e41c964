// Internals shared by the peripheral models of the host HAL.  Each model
// is one file; it registers a reset function so that a fresh chip runtime
// starts from reset values, and listens to the pins it is wired to.
#pragma once

#include <cstdint>

#include "sim/chip_port.h"
#include "stm32f4xx_hal.h"

namespace halhost {

using simport::Cycles;
using simport::PinId;

extern simport::HostPort* currentHostPort;
inline simport::HostPort& port() { return *currentHostPort; }
inline Cycles cycles() { return currentHostPort->cycles(); }

// Registered reset functions run, in registration order, when a chip
// runtime is created.
struct ModelReset {
    explicit ModelReset(void (*fn)());
    void (*fn)();
    ModelReset* next;
};
void resetModels(simport::HostPort& port, simport::ResetCause cause);
simport::ResetCause resetCause();

// Pin level changes seen by the chip (inputs driven by the board).
using PinListener = void (*)(void* ctx, PinId pin, bool level);
void listenPin(PinId pin, PinListener fn, void* ctx);
void pinChanged(PinId pin, bool level);
PinId pinOf(const GPIO_TypeDef* port, uint16_t mask);  // first pin of the mask

// Clock tree as the RCC model has set it.
uint32_t sysclkHz();
uint32_t hclkHz();
uint32_t pclk1Hz();
uint32_t pclk2Hz();
// I2S kernel clock (PLLI2S output), nominal: with the core clock it forms
// an exact ratio, since both derive from the same PLL input.
uint32_t i2sClockHz();
// Timer kernel clock of a timer instance (twice its APB clock when the APB
// divider is not 1).
uint32_t timerClockHz(const TIM_TypeDef* tim);
// The RCC model tells the timer model that the bus clocks changed.
void timerClocksChanged();
// The frequency MCO1 puts out on PA8; 0 while PA8 is not its output.
uint32_t mco1Hz();

// Peripheral outputs on pins in alternate-function mode (TIM3_CH2 on PB5).
// While the pin's function is `af`, the GPIO model drives it with the level
// the source reports; a source that reports false does not drive (output
// disabled, the pin floats).  The source calls alternateOutputChanged when
// its level may have changed.
using AlternateSource = bool (*)(void* ctx, bool& level);
void setAlternateOutput(PinId pin, uint8_t af, AlternateSource source, void* ctx);
void alternateOutputChanged(PinId pin);
// The pin is in alternate-function mode with function `af`.
bool pinHasFunction(PinId pin, uint8_t af);

// Bytes arriving at a UART receiver (USART model); dropped when no model.
void usartReceive(uint8_t uart, uint8_t byte);

// DMA request lines of the peripherals.  A peripheral raises its request
// when it has an item to move (a capture, a received byte, an empty
// transmit register); the DMA model serves it on the stream and channel
// the reference manual maps it to, when that stream is enabled with that
// channel selected, moving one item between the stream's peripheral
// address (through busRead/busWrite, so the peripheral sees the access)
// and memory.  Returns false when no stream serves the request now: the
// item stays where it is (a capture stays in CCRx with its flag set).
enum class DmaRequest : uint8_t {
    Tim2Ch1,   // DMA1 S5 ch3
    Tim2Ch2,   // DMA1 S6 ch3
    Tim2Ch3,   // DMA1 S1 ch3
    Tim2Ch4,   // DMA1 S6 ch3, S7 ch3
    Tim2Up,    // DMA1 S1 ch3, S7 ch3
    Tim3Ch1,   // DMA1 S4 ch5
    Tim3Ch2,   // DMA1 S5 ch5
    Tim3Ch3,   // DMA1 S7 ch5
    Tim3Ch4,   // DMA1 S2 ch5
    Tim3Up,    // DMA1 S2 ch5
    Usart2Rx,  // DMA1 S5 ch4, S7 ch6
    Usart2Tx,  // DMA1 S6 ch4
    Usart6Rx,  // DMA2 S1 ch5, S2 ch5
    Usart6Tx,  // DMA2 S6 ch5, S7 ch5
    Spi1Tx,    // DMA2 S2 ch2, S3 ch3, S5 ch3
    Spi2Tx,    // DMA1 S4 ch0
};
bool dmaRequest(DmaRequest request);
// A request that is a level rather than an event (a USART's RXNE with DMAR
// set) stays up until it is served: a stream enabled while it is up serves
// it at once.  The peripheral registers how to raise it again; the DMA
// model calls that when a stream on the request's route is enabled.
using DmaRequestPoll = void (*)(void* ctx);
void dmaRequestSource(DmaRequest request, DmaRequestPoll poll, void* ctx);

}  // namespace halhost
