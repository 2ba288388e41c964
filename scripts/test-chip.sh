#!/usr/bin/env bash
# Builds the images for the Cortex-M4F (build-chip/, scripts/build-chip.sh:
# the firmware image with its ELF check, and the kernel test image), runs
# the test image under QEMU's MPS2 AN386 machine with deterministic timing,
# and compares its table of formatting and loop computations with the host
# build's, byte for byte.  Exits non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CHIP_BUILD_DIR:-$root/build-chip}"
host_build="${BUILD_DIR:-$root/build}"
# shellcheck source=chip-toolchain.sh
source "$root/scripts/chip-toolchain.sh"
chip_require qemu || exit 1

# The firmware image, checked from its ELF (vectors, stack pointer, RAM
# budget, nothing of the host's half), and the test image.
fail=0
if ! CHIP_BUILD_DIR="$build" bash "$root/scripts/build-chip.sh"; then
  echo "test-chip: the firmware image did not build or failed its check" >&2
  fail=1
fi
cmake --build "$build" --target chip-test stm32-vectors -j"$(nproc)"

# The host's side of the table.
if [ ! -f "$host_build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$host_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$host_build" --target chip_golden_host -j"$(nproc)" >/dev/null

log="$build/chip-test.log"
status=0
timeout 120 qemu-system-arm -M mps2-an386 -nographic -monitor none \
  -semihosting-config enable=on,target=native -icount shift=0,sleep=off \
  -serial null -no-reboot -kernel "$build/chip-test.elf" 2>"$log" >/dev/null || status=$?
grep -v '^golden: ' "$log" || true

if [ "$status" -ne 0 ]; then
  echo "test-chip: the test image ended with status $status" >&2
  fail=1
fi
if ! grep -q '^ALL PASSED$' "$log"; then
  echo "test-chip: not every check passed" >&2
  fail=1
fi
# The ELF check on the test image (the emulated machine's flash starts at
# 0): its vector table and RAM budget; and a wrong entry must be refused.
if ! FLASH_ORIGIN=0 bash "$root/scripts/check-elf.sh" "$build/chip-test.elf" 8=boardIrq -1=SysTick_Handler \
    -2=PendSV_Handler -5=SVC_Handler -13=faultHandler; then
  fail=1
fi
if FLASH_ORIGIN=0 bash "$root/scripts/check-elf.sh" "$build/chip-test.elf" -1=PendSV_Handler >/dev/null 2>&1; then
  echo "test-chip: check-elf.sh accepted a handler at the wrong position" >&2
  fail=1
fi
# The test image has the C library's snprintf: a symbol it must not have.
if FLASH_ORIGIN=0 ABSENT="no_such_symbol snprintf" bash "$root/scripts/check-elf.sh" "$build/chip-test.elf" \
    >/dev/null 2>&1; then
  echo "test-chip: check-elf.sh accepted a symbol that must be absent" >&2
  fail=1
fi
# On the firmware image: an interrupt it leaves to Default_Handler, and a
# budget its static RAM does not leave free, must be refused.
if [ -f "$build/gpsdo.elf" ]; then
  if bash "$root/scripts/check-elf.sh" "$build/gpsdo.elf" 0=WWDG_IRQHandler >/dev/null 2>&1; then
    echo "test-chip: check-elf.sh accepted an interrupt that only reaches Default_Handler" >&2
    fail=1
  fi
  if MIN_FREE=131072 bash "$root/scripts/check-elf.sh" "$build/gpsdo.elf" >/dev/null 2>&1; then
    echo "test-chip: check-elf.sh accepted a RAM budget the image cannot leave free" >&2
    fail=1
  fi
  # A copy whose EXTI4 entry (word 16 + 10) lost its Thumb bit.
  arm-none-eabi-objcopy -O binary -j .isr_vector "$build/gpsdo.elf" "$build/vectors-arm.bin"
  entry=$(od -An -tu1 -j $(((16 + 10) * 4)) -N1 "$build/vectors-arm.bin" | tr -d ' ')
  printf %b "\\0$(printf %03o $((entry & ~1)))" |
    dd of="$build/vectors-arm.bin" bs=1 seek=$(((16 + 10) * 4)) conv=notrunc status=none
  arm-none-eabi-objcopy --update-section .isr_vector="$build/vectors-arm.bin" "$build/gpsdo.elf" "$build/gpsdo-arm.elf"
  if bash "$root/scripts/check-elf.sh" "$build/gpsdo-arm.elf" 10=EXTI4_IRQHandler >/dev/null 2>&1; then
    echo "test-chip: check-elf.sh accepted a vector without the Thumb bit" >&2
    fail=1
  fi
  rm -f "$build/vectors-arm.bin" "$build/gpsdo-arm.elf"
fi
# The STM32F411's table: every interrupt of the chip at its position, the
# core's exceptions at theirs, the stack pointer at the top of its RAM.
mapfile -t stm32_vectors < <(sed -n 's/^ *\([A-Za-z0-9_]*\)_IRQn = \([0-9]*\),.*/\2=\1_IRQHandler/p' \
  "$root/hal/include/stm32f4xx_irq.h")
stm32_vectors+=(-14=NMI_Handler -13=HardFault_Handler -12=MemManage_Handler -11=BusFault_Handler
  -10=UsageFault_Handler -5=SVC_Handler -4=DebugMon_Handler -2=PendSV_Handler -1=SysTick_Handler)
if ! bash "$root/scripts/check-elf.sh" "$build/stm32-vectors.elf" "${stm32_vectors[@]}" >"$build/stm32-vectors.log"; then
  cat "$build/stm32-vectors.log"
  fail=1
else
  echo "test-chip: STM32F411 vector table: ${#stm32_vectors[@]} handlers at their positions"
fi
grep '^golden: ' "$log" >"$build/golden-chip.txt" || true
"$host_build/chip/chip_golden_host" >"$build/golden-host.txt"
if ! cmp -s "$build/golden-host.txt" "$build/golden-chip.txt"; then
  echo "test-chip: the chip's formatting and loop results differ from the host's:" >&2
  diff "$build/golden-host.txt" "$build/golden-chip.txt" | head -20 >&2 || true
  fail=1
else
  echo "test-chip: $(wc -l <"$build/golden-host.txt") lines of formatting and loop results identical on chip and host"
fi
exit $fail
