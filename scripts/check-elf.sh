#!/usr/bin/env bash
# Checks a Cortex-M4F image by reading its ELF with the cross binutils:
#   - the vector table is at the start of flash, where the core reads it at
#     reset, and its word 0 (the initial stack pointer) is the top of RAM;
#   - the reset vector and every listed exception or interrupt point at
#     their handlers (not at Default_Handler), as Thumb addresses (bit 0
#     set: the core faults on taking a vector without it);
#   - static RAM use (.data, .bss with the kernel heap, and the main stack
#     the linker script reserves) leaves at least MIN_FREE bytes of RAM free;
#   - nothing of the host's half is in it: no symbol of its namespaces or of
#     its register instances (hostGPIOA, ...), and, when the linker's map is
#     beside the image (IMAGE.map), no object built from sim/, hal/host/ or
#     rtos/ports/host/ was given to the linker;
#   - none of the symbols listed in ABSENT is defined in it.
# Usage: check-elf.sh IMAGE.elf [IRQ=Handler ...]
#   IRQ is the interrupt number (0..), or a core exception as a negative
#   number (-1 SysTick, -2 PendSV, -5 SVCall, -13 HardFault, ...).
# Environment: FLASH_ORIGIN (0x08000000), RAM_ORIGIN (0x20000000),
#   RAM_SIZE (131072), MIN_FREE (16384), ABSENT (symbol names, blank
#   separated; none by default).
set -euo pipefail
elf="${1:?usage: check-elf.sh IMAGE.elf [IRQ=Handler ...]}"
shift
flash_origin=$((${FLASH_ORIGIN:-0x08000000}))
ram_origin=$((${RAM_ORIGIN:-0x20000000}))
ram_size=$((${RAM_SIZE:-131072}))
min_free=$((${MIN_FREE:-16384}))
[ -f "$elf" ] || { echo "check-elf: no such image: $elf" >&2; exit 2; }

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
trap 'echo "check-elf: could not read $elf (line $LINENO)" >&2' ERR
arm-none-eabi-objcopy -O binary -j .isr_vector "$elf" "$tmp/vectors.bin"
mapfile -t words < <(od -An -v -tx4 -w4 "$tmp/vectors.bin" | tr -d ' ')
arm-none-eabi-nm "$elf" >"$tmp/nm.txt"
symbol() { awk -v s="$1" '$3 == s { print $1; exit }' "$tmp/nm.txt"; }

fail=0
report() { echo "check-elf: $*"; }
problem() { echo "check-elf: FAIL $*" >&2; fail=1; }

if [ ${#words[@]} -lt 16 ]; then
  problem "no vector table (.isr_vector) in $elf"
  exit 1
fi

table="$(arm-none-eabi-readelf -S -W "$elf" | sed -n 's/^ *\[ *[0-9]*\] //p' | awk '$1 == ".isr_vector" { print $3 }')"
if [ $((16#${table:-ffffffff})) -eq "$flash_origin" ]; then
  report "vector table at 0x$(printf %08x "$flash_origin"), the start of flash"
else
  problem "vector table at 0x${table:-?}, the core reads it at 0x$(printf %08x "$flash_origin")"
fi

sp=$((16#${words[0]}))
top=$((ram_origin + ram_size))
if [ "$sp" -eq "$top" ]; then
  report "initial stack pointer 0x$(printf %08x "$sp") = top of RAM"
else
  problem "initial stack pointer 0x$(printf %08x "$sp"), top of RAM is 0x$(printf %08x "$top")"
fi

default_addr="$(symbol Default_Handler)"
for pair in -15=Reset_Handler "$@"; do
  irq="${pair%%=*}"
  handler="${pair#*=}"
  slot=$((16 + irq))
  if [ "$slot" -lt 1 ] || [ "$slot" -ge ${#words[@]} ]; then
    problem "interrupt $irq is outside the vector table (${#words[@]} entries)"
    continue
  fi
  want="$(symbol "$handler")"
  entry=$((16#${words[$slot]}))
  got=$((entry & ~1))
  if [ -z "$want" ]; then
    problem "interrupt $irq: no symbol $handler in the image"
  elif [ "$got" -ne $((16#$want)) ]; then
    problem "interrupt $irq: the table points at 0x$(printf %08x "$got"), $handler is at 0x$want"
  elif [ -n "$default_addr" ] && [ "$((16#$want))" -eq "$((16#$default_addr))" ]; then
    problem "interrupt $irq: $handler is only Default_Handler"
  elif [ $((entry & 1)) -eq 0 ]; then
    problem "interrupt $irq: the table holds $handler without the Thumb bit (0x$(printf %08x "$entry"))"
  else
    report "interrupt $irq -> $handler"
  fi
done

section_size() {
  arm-none-eabi-size -A "$elf" | awk -v s="$1" '$1 == s { print $2; found = 1 } END { if (!found) print 0 }'
}
data=$(section_size .data)
bss=$(section_size .bss)
stack=$((16#$(symbol _main_stack_size)))
arm-none-eabi-nm -S "$elf" >"$tmp/nm-sizes.txt"
heap_sym="$(awk '$4 ~ /ucHeap/ && !found { print $2; found = 1 }' "$tmp/nm-sizes.txt")"
heap=$((16#${heap_sym:-0}))
used=$((data + bss + stack))
free=$((ram_size - used))
report "static RAM: data $data + bss $bss (kernel heap $heap of it) + main stack $stack = $used of $ram_size bytes, $free free"
if [ "$free" -lt "$min_free" ]; then
  problem "only $free bytes of RAM left free, at least $min_free wanted"
fi

# The host's half: the simulator (sim, simport), its peripheral models and
# register mechanism (halhost, hwreg, the host* register instances), the
# host port of the kernel (host, ctx).
arm-none-eabi-nm -C "$elf" | sed -E 's/^[0-9a-fA-F]* *[A-Za-z?-] //' >"$tmp/names.txt"
grep -E '^(sim|simport|halhost|hwreg|host|ctx)::|^host[A-Z][A-Za-z0-9_]*(\(|$)' "$tmp/names.txt" >"$tmp/host-names.txt" || true
if [ -s "$tmp/host-names.txt" ]; then
  problem "$(wc -l <"$tmp/host-names.txt") symbols of the host's half in the image, such as: $(head -3 "$tmp/host-names.txt" | paste -sd' ')"
fi
map="${elf%.elf}.map"
if [ -f "$map" ]; then
  grep -E '^LOAD ' "$map" | grep -E '/(sim|hal/host|rtos/ports/host)/' >"$tmp/host-objects.txt" || true
  if [ -s "$tmp/host-objects.txt" ]; then
    problem "objects of the host's half linked: $(head -3 "$tmp/host-objects.txt" | sed 's/^LOAD //' | paste -sd' ')"
  else
    report "nothing of the host's half among the $(grep -c '^LOAD ' "$map") inputs of the link"
  fi
fi
if [ -n "${ABSENT:-}" ]; then
  present=()
  for name in $ABSENT; do
    if [ -n "$(symbol "$name")" ]; then
      present+=("$name")
    fi
  done
  if [ ${#present[@]} -gt 0 ]; then
    problem "symbols that must not be in the image are: ${present[*]}"
  else
    report "none of the $(wc -w <<<"$ABSENT") symbols that must not be in the image"
  fi
fi
exit $fail
