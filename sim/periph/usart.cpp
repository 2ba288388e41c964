// USART2 and USART6: the baud rate generator, the transmitter with its data
// register and shift register, the receiver with its data register and DMA
// request, and the status flags as the reference manual defines them.
//
// Time on the line is chip time: with 16-fold oversampling a bit lasts BRR
// cycles of the USART's bus clock (OVER8: mantissa x 8 + fraction), so the
// byte time follows the core clock and with it the disciplined oscillator.
// A frame is a start bit, 8 or 9 data bits (M) and 1, 0.5, 2 or 1.5 stop
// bits (CR2 STOP).  The transmitter runs on its own once a byte is in the
// shift register: each byte reaches the board (HostPort::uartTx) at the end
// of its stop bit, whatever the sending task does meanwhile.  TXE and TC
// are brought up to date from the cycle count whenever SR is read, so a
// busy-waiting sender that resumes at the very cycle a frame ends sees it
// ended, whichever of the two events the engine fires first.
//
// A received byte (ChipPort::uartRx, at its stop bit) goes into DR and sets
// RXNE, or sets ORE when RXNE is still set (the byte is lost, DR keeps the
// old one).  With DMAR set, RXNE raises the receive DMA request, and the
// stream's read of DR clears it.  IDLE rises one frame after the last byte
// when no other follows.  Line errors are not modelled: the board hands
// over bytes only.
//
// Clearing rules: RXNE by a read of DR (or writing 0); TC by a read of SR
// followed by a write of DR (or writing 0); PE, FE, NE, ORE and IDLE by a
// read of SR followed by a read of DR; TXE only by writing DR.

#include <cstddef>
#include <cstring>

#include "core.h"
#include "hal_host.h"
#include "stm32f4xx.h"

USART_TypeDef hostUSART2, hostUSART6;

namespace halhost {

namespace {

constexpr uint32_t kReadClearedFlags = USART_SR_PE | USART_SR_FE | USART_SR_NE | USART_SR_ORE | USART_SR_IDLE;

struct UsartModel {
    USART_TypeDef* regs = nullptr;
    uint8_t number = 0;  // 2 or 6: the board's name of the line
    IRQn_Type irq = static_cast<IRQn_Type>(0);
    DmaRequest rxRequest = DmaRequest::Usart2Rx;
    // Transmitter: the frame in the shift register ends at shiftEnd; the
    // data register may hold the next byte.
    bool shifting = false;
    uint8_t shiftByte = 0;
    Cycles shiftEnd = 0;
    bool tdrFull = false;
    uint8_t tdr = 0;
    simport::EventId frameEvent = 0;
    // Receiver: the last stop bit, for IDLE.
    bool idlePending = false;
    Cycles lastRxEnd = 0;
    simport::EventId idleEvent = 0;
    // SR was read since DR was last read / written: the first half of the
    // two clearing sequences, which run independently (a receive DMA
    // stream reading DR does not spoil the sender's SR-then-DR sequence).
    bool srReadForRx = false;
    bool srReadForTx = false;
};

UsartModel usarts[2];
void requestReceive(UsartModel& u);

const char* const kRegisterNames[] = {"SR", "DR", "BRR", "CR1", "CR2", "CR3", "GTPR"};

uint32_t busRead(const volatile void* block, uint32_t offset);
void busWrite(volatile void* block, uint32_t offset, uint32_t value);
uint64_t pollCycles(const volatile void* reg);

hwreg::BlockName names[] = {
    {"USART2", &hostUSART2, sizeof hostUSART2, kRegisterNames, 7, &busRead, &busWrite},
    {"USART6", &hostUSART6, sizeof hostUSART6, kRegisterNames, 7, &busRead, &busWrite},
};
hwreg::PollHint polls[] = {
    {&hostUSART2, sizeof hostUSART2, &pollCycles},
    {&hostUSART6, sizeof hostUSART6, &pollCycles},
};

void reset() {
    std::memset(static_cast<void*>(&hostUSART2), 0, sizeof hostUSART2);
    std::memset(static_cast<void*>(&hostUSART6), 0, sizeof hostUSART6);
    // Reset value of SR: transmitter empty and complete.
    hostUSART2.SR.bits = USART_SR_TXE | USART_SR_TC;
    hostUSART6.SR.bits = USART_SR_TXE | USART_SR_TC;
    usarts[0] = UsartModel{};
    usarts[0].regs = &hostUSART2;
    usarts[0].number = 2;
    usarts[0].irq = USART2_IRQn;
    usarts[0].rxRequest = DmaRequest::Usart2Rx;
    usarts[1] = UsartModel{};
    usarts[1].regs = &hostUSART6;
    usarts[1].number = 6;
    usarts[1].irq = USART6_IRQn;
    usarts[1].rxRequest = DmaRequest::Usart6Rx;
    // A received byte waiting in DR with DMAR set is a request until read.
    for (UsartModel& u : usarts) {
        dmaRequestSource(u.rxRequest, [](void* m) { requestReceive(*static_cast<UsartModel*>(m)); }, &u);
    }
}
ModelReset usartReset{&reset};

UsartModel& modelOf(const volatile void* reg) {
    const auto a = reinterpret_cast<uintptr_t>(reg);
    const auto base6 = reinterpret_cast<uintptr_t>(&hostUSART6);
    return a >= base6 && a < base6 + sizeof hostUSART6 ? usarts[1] : usarts[0];
}

UsartModel* modelOf(uint8_t number) {
    for (UsartModel& u : usarts) {
        if (u.number == number) return &u;
    }
    return nullptr;
}

// USART2 sits on APB1, USART6 on APB2.
uint32_t busClockHz(const UsartModel& u) { return u.number == 2 ? pclk1Hz() : pclk2Hz(); }

// Core cycles of one bit: bus clock cycles per bit (the baud divider)
// times core cycles per bus cycle (the APB divider, a power of two).
Cycles bitCycles(const UsartModel& u) {
    const USART_TypeDef& r = *u.regs;
    const uint32_t brr = r.BRR.bits & 0xFFFFu;
    Cycles perBit = brr;
    if ((r.CR1.bits & USART_CR1_OVER8) != 0u) perBit = ((brr >> 4) << 3) + (brr & 7u);
    if (perBit == 0) perBit = 1;
    const uint32_t pclk = busClockHz(u);
    const Cycles corePerBus = pclk == 0 ? 1 : hclkHz() / pclk;
    return perBit * (corePerBus == 0 ? 1 : corePerBus);
}

// Core cycles of one frame at the present settings.
Cycles frameCycles(const UsartModel& u) {
    // In half bits: start, data, stop (00: 1, 01: 0.5, 10: 2, 11: 1.5).
    constexpr uint32_t kStopHalves[4] = {2, 1, 4, 3};
    const uint32_t dataBits = (u.regs->CR1.bits & USART_CR1_M) != 0u ? 9u : 8u;
    const uint32_t halves = 2u * (1u + dataBits) + kStopHalves[(u.regs->CR2.bits & USART_CR2_STOP) >> 12];
    return bitCycles(u) * halves / 2u;
}

// The interrupt line: any flag with its enable.
void updateInterrupt(UsartModel& u) {
    constexpr uint32_t kEnables = USART_CR1_RXNEIE | USART_CR1_TXEIE | USART_CR1_TCIE | USART_CR1_IDLEIE |
                                  USART_CR1_PEIE;
    const uint32_t cr1 = u.regs->CR1.bits;
    const uint32_t cr3 = u.regs->CR3.bits;
    if ((cr1 & kEnables) == 0u && (cr3 & USART_CR3_EIE) == 0u) return;  // polled or by DMA only
    const uint32_t sr = u.regs->SR.bits;
    const bool rx = (sr & (USART_SR_RXNE | USART_SR_ORE)) != 0u && (cr1 & USART_CR1_RXNEIE) != 0u;
    const bool tx = ((sr & USART_SR_TXE) != 0u && (cr1 & USART_CR1_TXEIE) != 0u) ||
                    ((sr & USART_SR_TC) != 0u && (cr1 & USART_CR1_TCIE) != 0u);
    const bool idle = (sr & USART_SR_IDLE) != 0u && (cr1 & USART_CR1_IDLEIE) != 0u;
    const bool pe = (sr & USART_SR_PE) != 0u && (cr1 & USART_CR1_PEIE) != 0u;
    // EIE: framing, noise and overrun errors during DMA reception.
    const bool err = (sr & (USART_SR_FE | USART_SR_NE | USART_SR_ORE)) != 0u && (cr3 & USART_CR3_EIE) != 0u &&
                     (cr3 & USART_CR3_DMAR) != 0u;
    if (rx || tx || idle || pe || err) host::core().setPending(u.irq);
}

void startFrame(UsartModel& u, uint8_t byte, Cycles start);
void frameEnded(void* ctx);

// Brings the transmitter up to the present cycle: every frame that has
// ended is handed to the board, the data register moves on into the shift
// register, TXE and TC follow.  TC once cleared rises again only when the
// last frame is out.
void catchUp(UsartModel& u) {
    const Cycles now = cycles();
    bool ended = false;
    while (u.shifting && u.shiftEnd <= now) {
        const Cycles end = u.shiftEnd;
        u.shifting = false;
        ended = true;
        port().uartTx(u.number, u.shiftByte);
        if (u.tdrFull) {
            u.tdrFull = false;
            startFrame(u, u.tdr, end);
        }
    }
    uint32_t sr = u.regs->SR.bits;
    const uint32_t before = sr;
    if (!u.tdrFull) sr |= USART_SR_TXE;
    if (ended && !u.shifting && !u.tdrFull) sr |= USART_SR_TC;
    u.regs->SR.bits = sr;
    if (sr != before) updateInterrupt(u);
}

void startFrame(UsartModel& u, uint8_t byte, Cycles start) {
    u.shifting = true;
    u.shiftByte = byte;
    u.shiftEnd = start + frameCycles(u);
    if (u.frameEvent != 0) port().cancel(u.frameEvent);
    u.frameEvent = port().atCycle(u.shiftEnd, &frameEnded, &u);
}

void frameEnded(void* ctx) {
    UsartModel& u = *static_cast<UsartModel*>(ctx);
    u.frameEvent = 0;
    catchUp(u);
}

// IDLE: a frame's time of idle line after the last byte received.
void idleLine(void* ctx) {
    UsartModel& u = *static_cast<UsartModel*>(ctx);
    u.idleEvent = 0;
    if (!u.idlePending) return;
    u.idlePending = false;
    u.regs->SR.bits |= USART_SR_IDLE;
    updateInterrupt(u);
}

// The data register written (by the core or a DMA stream): the
// transmitter takes the byte when it is enabled.
void writeData(UsartModel& u, uint32_t value) {
    catchUp(u);
    USART_TypeDef& r = *u.regs;
    if (u.srReadForTx) r.SR.bits &= ~USART_SR_TC;  // SR read, then DR written
    u.srReadForTx = false;
    if ((r.CR1.bits & (USART_CR1_UE | USART_CR1_TE)) != (USART_CR1_UE | USART_CR1_TE)) return;
    const auto byte = static_cast<uint8_t>(value);
    if (!u.shifting) {
        startFrame(u, byte, cycles());
    } else if (!u.tdrFull) {
        u.tdrFull = true;
        u.tdr = byte;
        r.SR.bits &= ~USART_SR_TXE;
    }  // else: written while TXE was clear, the byte is lost as on the chip
    catchUp(u);
}

// The data register read (by the core or a DMA stream).
uint32_t readData(UsartModel& u) {
    USART_TypeDef& r = *u.regs;
    uint32_t clear = USART_SR_RXNE;
    if (u.srReadForRx) clear |= kReadClearedFlags;  // SR read, then DR read
    u.srReadForRx = false;
    r.SR.bits &= ~clear;
    return r.DR.bits & 0x1FFu;
}

uint32_t readStatus(UsartModel& u) {
    catchUp(u);
    u.srReadForRx = true;
    u.srReadForTx = true;
    return u.regs->SR.bits;
}

// A receive request the DMA serves reads DR through the bus (readData).
void requestReceive(UsartModel& u) {
    if ((u.regs->CR3.bits & USART_CR3_DMAR) != 0u && (u.regs->SR.bits & USART_SR_RXNE) != 0u) {
        dmaRequest(u.rxRequest);
    }
}

uint32_t busRead(const volatile void* block, uint32_t offset) {
    UsartModel& u = modelOf(block);
    if (offset == offsetof(USART_TypeDef, DR)) return readData(u);
    if (offset == offsetof(USART_TypeDef, SR)) return readStatus(u);
    return *reinterpret_cast<const volatile uint32_t*>(reinterpret_cast<uintptr_t>(block) + offset);
}

void busWrite(volatile void* block, uint32_t offset, uint32_t value) {
    UsartModel& u = modelOf(block);
    if (offset == offsetof(USART_TypeDef, DR)) {
        writeData(u, value);
    } else {
        hwreg::unmodelled(reinterpret_cast<volatile void*>(reinterpret_cast<uintptr_t>(block) + offset),
                          "written by DMA (not modelled)");
    }
}

// A loop waiting on SR: nothing changes before the frame in progress ends;
// with none in progress only a timeout can end the wait, checked every
// millisecond.
uint64_t pollCycles(const volatile void* reg) {
    UsartModel& u = modelOf(reg);
    const Cycles now = cycles();
    if (u.shifting) return u.shiftEnd > now ? u.shiftEnd - now : 1u;
    return hclkHz() / 1000u;
}

}  // namespace

void usartReceive(uint8_t uart, uint8_t byte) {
    UsartModel* u = modelOf(uart);
    if (u == nullptr) return;
    USART_TypeDef& r = *u->regs;
    if ((r.CR1.bits & (USART_CR1_UE | USART_CR1_RE)) != (USART_CR1_UE | USART_CR1_RE)) {
        return;  // receiver off: the frame is not seen
    }
    if ((r.SR.bits & USART_SR_RXNE) != 0u) {
        r.SR.bits |= USART_SR_ORE;  // DR still unread: this byte is lost
    } else {
        r.DR.bits = byte;
        r.SR.bits |= USART_SR_RXNE;
    }
    u->lastRxEnd = cycles();
    u->idlePending = true;
    if (u->idleEvent != 0) port().cancel(u->idleEvent);
    u->idleEvent = (r.CR1.bits & USART_CR1_IDLEIE) != 0u ? port().atCycle(u->lastRxEnd + frameCycles(*u), &idleLine, u)
                                                          : 0;
    requestReceive(*u);
    updateInterrupt(*u);
}

}  // namespace halhost

namespace hwreg {

using halhost::UsartModel;

uint32_t usartSrRead(const volatile uint32_t& reg, uint32_t mask) {
    UsartModel& u = halhost::modelOf(&reg);
    // IDLE without its interrupt is found when it is looked at.
    if (u.idlePending && u.idleEvent == 0 && halhost::cycles() >= u.lastRxEnd + halhost::frameCycles(u)) {
        u.idlePending = false;
        u.regs->SR.bits |= USART_SR_IDLE;
    }
    return halhost::readStatus(u) & mask;
}

// Writing 0 clears RXNE and TC (and LBD, CTS); every other bit is status
// that only the hardware changes.
void usartSrWrite(volatile uint32_t& reg, uint32_t value) {
    constexpr uint32_t kClearByZero = USART_SR_RXNE | USART_SR_TC | USART_SR_LBD | USART_SR_CTS;
    halhost::catchUp(halhost::modelOf(&reg));
    reg &= ~(kClearByZero & ~value);
}

uint32_t usartDrRead(const volatile uint32_t& reg, uint32_t mask) {
    return halhost::readData(halhost::modelOf(&reg)) & mask;
}

void usartDrWrite(volatile uint32_t& reg, uint32_t value) { halhost::writeData(halhost::modelOf(&reg), value); }

// BRR, CR1, CR2, CR3: stored; what is not modelled is reported once; an
// enable bit that meets its flag raises the interrupt, DMAR meeting RXNE
// the receive request.
void usartControlWrite(volatile uint32_t& reg, uint32_t value) {
    UsartModel& u = halhost::modelOf(&reg);
    USART_TypeDef& r = *u.regs;
    if (&reg == &r.BRR.bits) {
        checkBits(reg, value, 0xFFFFu);
        reg = value & 0xFFFFu;
        return;
    }
    if (&reg == &r.CR1.bits) {
        // Parity is only reported: the board's bytes carry none.
        checkBits(reg, value,
                  USART_CR1_RE | USART_CR1_TE | USART_CR1_IDLEIE | USART_CR1_RXNEIE | USART_CR1_TCIE |
                      USART_CR1_TXEIE | USART_CR1_PEIE | USART_CR1_M | USART_CR1_UE | USART_CR1_OVER8);
        reg = value & 0xBFFFu;
    } else if (&reg == &r.CR2.bits) {
        checkBits(reg, value, USART_CR2_STOP);
        reg = value & 0x7F7Fu;
    } else {
        checkBits(reg, value, USART_CR3_EIE | USART_CR3_DMAR);
        reg = value & 0x0FFFu;
        halhost::requestReceive(u);
    }
    halhost::updateInterrupt(u);
}

}  // namespace hwreg
