# Sourced by build-chip.sh and test-chip.sh: checks that the cross
# toolchain (and, with "qemu", the emulator) is there, and says which
# Debian packages are missing if not.
chip_require() {
  local missing=() tool pkg
  local -a needs=(
    "arm-none-eabi-g++:gcc-arm-none-eabi"
    "arm-none-eabi-objcopy:binutils-arm-none-eabi"
    "arm-none-eabi-nm:binutils-arm-none-eabi"
    "arm-none-eabi-readelf:binutils-arm-none-eabi"
  )
  if [ "${1:-}" = qemu ]; then needs+=("qemu-system-arm:qemu-system-arm"); fi
  for entry in "${needs[@]}"; do
    tool="${entry%%:*}"; pkg="${entry#*:}"
    if ! command -v "$tool" >/dev/null 2>&1; then
      [[ " ${missing[*]} " == *" $pkg "* ]] || missing+=("$pkg")
    fi
  done
  # The C library and the C++ headers for the core.
  if command -v arm-none-eabi-g++ >/dev/null 2>&1; then
    if ! echo '#include <cstdint>' | arm-none-eabi-g++ -x c++ -fsyntax-only - >/dev/null 2>&1; then
      missing+=("libstdc++-arm-none-eabi-newlib")
    fi
    if ! echo '#include <stdio.h>' | arm-none-eabi-gcc -x c -fsyntax-only - >/dev/null 2>&1; then
      missing+=("libnewlib-arm-none-eabi")
    fi
  fi
  if [ ${#missing[@]} -ne 0 ]; then
    echo "$(basename "$0"): the cross toolchain is not complete; missing Debian packages: ${missing[*]}" >&2
    echo "  install them with: sudo bash scripts/install-deps.sh   (or: sudo apt-get install ${missing[*]})" >&2
    return 1
  fi
}
