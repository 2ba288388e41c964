#!/usr/bin/env bash
# Builds the images for the Cortex-M4F in ./build-chip (or $CHIP_BUILD_DIR):
#   gpsdo.elf (with gpsdo.bin, gpsdo.hex, gpsdo.map) for the STM32F411CE, and
#   chip-test.elf, the kernel test image for the emulator (scripts/test-chip.sh).
# Prints flash and RAM use, and checks the firmware's vector table and RAM
# budget (scripts/check-elf.sh).  An image that does not build or fails its
# check is removed: nothing half-built is left behind under its name.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CHIP_BUILD_DIR:-$root/build-chip}"
# shellcheck source=chip-toolchain.sh
source "$root/scripts/chip-toolchain.sh"
outputs=("$build/gpsdo.elf" "$build/gpsdo.bin" "$build/gpsdo.hex" "$build/gpsdo.map")
rm -f "${outputs[@]}"
chip_require || exit 1

flash_size=$((512 * 1024))
ram_size=$((128 * 1024))

usage() {
  local elf="$1"
  read -r text data bss _ < <(arm-none-eabi-size "$elf" | awk 'NR == 2 { print $1, $2, $3 }')
  local flash=$((text + data)) ram=$((data + bss))
  printf '%s: flash %d of %d bytes (%d.%d %%), static RAM %d of %d bytes (%d.%d %%)\n' \
    "$(basename "$elf")" "$flash" "$flash_size" $((flash * 100 / flash_size)) $((flash * 1000 / flash_size % 10)) \
    "$ram" "$ram_size" $((ram * 100 / ram_size)) $((ram * 1000 / ram_size % 10))
}

cmake -S "$root/chip/cm4f" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-none-eabi.cmake" \
  -DGPSDO_FIRMWARE=ON >/dev/null
cmake --build "$build" --target chip-test -j"$(nproc)"
usage "$build/chip-test.elf"

# The interrupts the firmware enables, and the kernel's and the faults'
# exceptions: each must point at its handler.
firmware_vectors=(
  -13=HardFault_Handler -12=MemManage_Handler -11=BusFault_Handler -10=UsageFault_Handler
  -5=SVC_Handler -2=PendSV_Handler -1=SysTick_Handler
  10=EXTI4_IRQHandler 15=DMA1_Stream4_IRQHandler 16=DMA1_Stream5_IRQHandler 17=DMA1_Stream6_IRQHandler
  26=TIM1_TRG_COM_TIM11_IRQHandler 47=DMA1_Stream7_IRQHandler 57=DMA2_Stream1_IRQHandler
  58=DMA2_Stream2_IRQHandler 69=DMA2_Stream6_IRQHandler
)

log="$build/firmware-build.log"
if ! cmake --build "$build" --target gpsdo -j"$(nproc)" >"$log" 2>&1; then
  rm -f "${outputs[@]}"
  echo "build-chip: gpsdo.elf NOT built: the firmware does not compile or link for the STM32F411 yet." >&2
  echo "  Built: the kernel with its Cortex-M4F port, the start-up code and chip-test.elf." >&2
  echo "  Not yet in: the HAL on the chip's registers (the firmware still sees the host's stand-ins)." >&2
  if grep -q 'undefined reference' "$log"; then
    mapfile -t undefined < <(grep -o "undefined reference to \`[^']*'" "$log" | sed "s/undefined reference to //" | sort -u)
    echo "  The link misses ${#undefined[@]} symbols (all in $log):" >&2
    printf '    %s\n' "${undefined[@]}" >&2
  else
    echo "  First errors (all in $log):" >&2
    grep -m 8 -E 'error' "$log" | sed 's/^/    /' >&2 || true
  fi
  exit 1
fi
if ! RAM_SIZE=$ram_size bash "$root/scripts/check-elf.sh" "$build/gpsdo.elf" "${firmware_vectors[@]}"; then
  rm -f "${outputs[@]}"
  echo "build-chip: gpsdo.elf failed its check and was removed" >&2
  exit 1
fi
usage "$build/gpsdo.elf"
echo "build-chip: $build/gpsdo.elf, .bin, .hex and .map"
