// The few core registers the port touches, at their architectural
// addresses.
#pragma once

#include <cstdint>

namespace cm4f {

inline volatile uint32_t& reg(uintptr_t address) { return *reinterpret_cast<volatile uint32_t*>(address); }
inline volatile uint8_t& reg8(uintptr_t address) { return *reinterpret_cast<volatile uint8_t*>(address); }

constexpr uintptr_t kIcsr = 0xE000ED04u;
constexpr uintptr_t kVtor = 0xE000ED08u;
constexpr uintptr_t kShprPendSv = 0xE000ED22u;  // SHPR3 byte of exception 14
constexpr uintptr_t kShprSysTick = 0xE000ED23u; // SHPR3 byte of exception 15
constexpr uintptr_t kShprSvc = 0xE000ED1Fu;     // SHPR2 byte of exception 11
constexpr uintptr_t kFpccr = 0xE000EF34u;

constexpr uint32_t kIcsrPendSvSet = 1u << 28;
constexpr uint32_t kFpccrAspen = 1u << 31;  // set CONTROL.FPCA on floating-point use
constexpr uint32_t kFpccrLspen = 1u << 30;  // lazy stacking of s0-s15

// Priority bytes hold the priority in their top four bits.
constexpr uint32_t kPrioShift = 8 - 4;
constexpr uint32_t kLowestPriority = 15u << kPrioShift;

inline uint32_t ipsr() {
    uint32_t v;
    __asm volatile("mrs %0, ipsr" : "=r"(v));
    return v;
}
inline uint32_t basepri() {
    uint32_t v;
    __asm volatile("mrs %0, basepri" : "=r"(v));
    return v;
}
inline void setBasepri(uint32_t v) {
    __asm volatile("msr basepri, %0\n dsb\n isb" : : "r"(v) : "memory");
}
inline void barrier() { __asm volatile("dsb\n isb" : : : "memory"); }
inline void disableInterrupts() { __asm volatile("cpsid i" : : : "memory"); }

}  // namespace cm4f
