#!/usr/bin/env bash
# Builds the whole simulator with AddressSanitizer and
# UndefinedBehaviorSanitizer (in ./build-asan or $ASAN_BUILD_DIR) and runs
# a scenario on it:
#
#   scripts/sanitize.sh [DURATION] [SCENARIO] [gpsdo-sim options...]
#
# DURATION as gpsdo-sim takes it (default 1h), SCENARIO default
# scenarios/default.toml.  Any sanitizer report ends the run and fails the
# script, and so does a leak at exit.  The run's outputs go to
# <build>/sanitize-out.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ASAN_BUILD_DIR:-$root/build-asan}"
duration="${1:-1h}"
scenario="${2:-$root/scenarios/default.toml}"
shift $(( $# < 2 ? $# : 2 ))

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGPSDO_SANITIZE=ON \
  -DGPSDO_BUILD_TESTS=OFF -DGPSDO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target gpsdo-sim gpsdo_chip >/dev/null

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0:exitcode=99"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=99"
out="$build/sanitize-out"
log="$build/sanitize.log"
rm -rf "$out"
start=$(date +%s)
set +e
"$build/app/gpsdo-sim" "$scenario" --duration "$duration" --quiet --out "$out" "$@" >"$log" 2>&1
rc=$?
set -e
secs=$(( $(date +%s) - start ))
if [ $rc -ne 0 ] || grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$log"; then
  echo "sanitize: $(basename "$scenario") for $duration FAILED (exit $rc, ${secs} s)"
  grep -E 'ERROR|runtime error|SUMMARY' "$log" | head -10 || true
  echo "  full output: $log"
  exit 1
fi
echo "sanitize: $(basename "$scenario") for $duration simulated, no report, ${secs} s wall"
