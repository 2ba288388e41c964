#!/usr/bin/env bash
# Builds the images for the Cortex-M4F in ./build-chip (or $CHIP_BUILD_DIR):
#   gpsdo.elf (with gpsdo.bin, gpsdo.hex, gpsdo.map) for the STM32F411CE, and
#   chip-test.elf, the kernel test image for the emulator (scripts/test-chip.sh).
# Prints flash and RAM use, and checks the firmware image from its ELF
# (scripts/check-elf.sh: vectors, stack pointer, RAM budget, nothing of the
# host's half).  An image that does not build or fails its check is
# removed: nothing half-built or unchecked is left behind under its name.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CHIP_BUILD_DIR:-$root/build-chip}"
# shellcheck source=chip-toolchain.sh
source "$root/scripts/chip-toolchain.sh"
outputs=("$build/gpsdo.elf" "$build/gpsdo.bin" "$build/gpsdo.hex" "$build/gpsdo.map")
rm -f "${outputs[@]}"
# Until the image has passed its check, any exit (a failure, an interrupt)
# takes it away again.
trap 'rm -f "${outputs[@]}"' EXIT
# Each build runs in a process group of its own, which a signal to this
# script stops as a whole: no compiler or linker goes on after the script
# has gone, to leave an image that was never checked.
build_group=
build() {  # build TARGET [LOG]
  if [ $# -ge 2 ]; then
    setsid cmake --build "$build" --target "$1" -j"$(nproc)" >"$2" 2>&1 &
  else
    setsid cmake --build "$build" --target "$1" -j"$(nproc)" &
  fi
  build_group=$!
  local status=0
  wait "$build_group" || status=$?
  build_group=
  return $status
}
stop() {
  if [ -n "$build_group" ]; then
    kill -TERM -- "-$build_group" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 -- "-$build_group" 2>/dev/null || break; sleep 0.1; done
  fi
  exit "$1"
}
trap 'stop 130' INT
trap 'stop 143' TERM
chip_require || exit 1

flash_size=$((512 * 1024))
ram_size=$((128 * 1024))

# Flash: the image as it is written to the chip (.bin: the vector table,
# code, constants and the initial values of .data, with the alignment gaps
# between them).  RAM: .data, .bss (the kernel heap in it) and the main
# stack the linker script reserves at the top of RAM; what is left is free
# (the C library's heap may grow into it).
usage() {
  local elf="$1" flash data bss stack
  flash=$(stat -c %s "${elf%.elf}.bin")
  read -r data bss < <(arm-none-eabi-size -A "$elf" | awk '$1 == ".data" { d = $2 } $1 == ".bss" { b = $2 }
    END { print d + 0, b + 0 }')
  stack=$((16#$(arm-none-eabi-nm "$elf" | awk '$3 == "_main_stack_size" { print $1 }')))
  local ram=$((data + bss + stack))
  printf '%s: flash %d of %d bytes (%d.%d %%), RAM %d of %d bytes (%d.%d %%: data %d, bss %d, main stack %d), %d free\n' \
    "$(basename "$elf")" "$flash" "$flash_size" $((flash * 100 / flash_size)) $((flash * 1000 / flash_size % 10)) \
    "$ram" "$ram_size" $((ram * 100 / ram_size)) $((ram * 1000 / ram_size % 10)) "$data" "$bss" "$stack" \
    $((ram_size - ram))
}

cmake -S "$root/chip/cm4f" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-none-eabi.cmake" >/dev/null
build chip-test
usage "$build/chip-test.elf"

# The vectors that must point at the firmware's own handlers: the kernel's
# and the faults' exceptions, and every interrupt of the chip that the
# firmware or the HAL names (NAME_IRQn, enabled or given a priority), with
# its handler NAME_IRQHandler.  A handler missing or misspelled would leave
# the interrupt on Default_Handler, which stops the core.
firmware_vectors=(
  -13=HardFault_Handler -12=MemManage_Handler -11=BusFault_Handler -10=UsageFault_Handler
  -5=SVC_Handler -2=PendSV_Handler -1=SysTick_Handler
)
declare -A irq_number=()
while read -r name number; do irq_number[$name]=$number; done < <(
  sed -n 's/^ *\([A-Za-z0-9_]*\)_IRQn = \([0-9]*\),.*/\1 \2/p' "$root/hal/include/stm32f4xx_irq.h")
mapfile -t named < <(cd "$root" && grep -rhoE --include='*.cpp' --include='*.h' '\b[A-Za-z0-9_]+_IRQn\b' \
  platform discipline gnss display sensor bus text hal/src | sed 's/_IRQn$//' | sort -u)
device_irqs=0
for name in "${named[@]}"; do
  if [ -n "${irq_number[$name]:-}" ]; then
    firmware_vectors+=("${irq_number[$name]}=${name}_IRQHandler")
    device_irqs=$((device_irqs + 1))
  fi
done
if [ "$device_irqs" -eq 0 ]; then
  echo "build-chip: found no interrupt of the chip named in the firmware's sources (hal/include/stm32f4xx_irq.h unreadable?)" >&2
  exit 1
fi

log="$build/firmware-build.log"
if ! build gpsdo "$log"; then
  rm -f "${outputs[@]}"
  echo "build-chip: gpsdo.elf NOT built: the firmware does not compile or link for the STM32F411." >&2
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
if grep -q 'warning:' "$log"; then
  echo "build-chip: the firmware built with warnings (all in $log):" >&2
  grep 'warning:' "$log" | sed 's/^/    /' >&2
fi
# The console's stream functions are the firmware's own
# (text/stdio_cm4f.cpp): the C library's stream layer, whose per-stream
# state two time-sliced writers would share unlocked, must not be linked
# (a call of another stream function, fputs or fprintf say, would bring it
# back).
stream_layer="__sinit __swbuf_r __sfvwrite_r __sflush_r _fflush_r _vfprintf_r _vfiprintf_r _printf_r _putchar_r _puts_r"
if ! ABSENT="$stream_layer" RAM_SIZE=$ram_size bash "$root/scripts/check-elf.sh" "$build/gpsdo.elf" "${firmware_vectors[@]}"; then
  rm -f "${outputs[@]}"
  echo "build-chip: gpsdo.elf failed its check and was removed" >&2
  exit 1
fi
usage "$build/gpsdo.elf"
trap - EXIT
echo "build-chip: $build/gpsdo.elf, .bin, .hex and .map"
