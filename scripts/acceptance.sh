#!/usr/bin/env bash
# Acceptance run: gpsdo-sim on the default scenario (6 h, seed 1), then the
# check of its ground truth (tools/acceptance): the mode ladder is climbed in
# order up to mode 11, and from mode 7 on the worst run-length mean of the
# true frequency error stays below half of each mode's fall-back bound.
#
#   scripts/acceptance.sh              builds ./build (scripts/build.sh), runs from there
#   scripts/acceptance.sh BUILD_DIR    builds gpsdo-sim, the chip image and the checker in BUILD_DIR
#
# The run's outputs go to $ACCEPTANCE_OUT (default ${TMPDIR:-/tmp}/gpsdo-acceptance).
# Arguments after "--" go to the checker (e.g. -- --fraction 0.4).
# About one to four minutes, depending on the machine.  Exit status: 0 pass, 1 the check failed, 2 bad input (a
# missing binary, an unreadable truth.csv, a bad option), 3 gpsdo-sim failed,
# 130 stopped by Ctrl-C.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

build=""
if [[ $# -gt 0 && "$1" != "--" ]]; then
    build="$(cd "$1" && pwd)"
    shift
fi
[[ $# -gt 0 && "$1" == "--" ]] && shift

if [[ -z "$build" ]]; then
    "$root/scripts/build.sh" >/dev/null
    build="${BUILD_DIR:-$root/build}"
else
    cmake --build "$build" -j"$(( $(nproc) < 6 ? $(nproc) : 6 ))" --target gpsdo-sim gpsdo_chip gpsdo-acceptance >/dev/null
fi

sim="$build/app/gpsdo-sim"
checker="$build/tools/acceptance/gpsdo-acceptance"
for f in "$sim" "$checker" "$build/chip/gpsdo_chip.so"; do
    [[ -x "$f" || -f "$f" ]] || { echo "acceptance: $f is missing" >&2; exit 2; }
done

out="${ACCEPTANCE_OUT:-${TMPDIR:-/tmp}/gpsdo-acceptance}"
echo "acceptance: default scenario, 6 h, seed 1 -> $out"
start=$(date +%s)
status=0
"$sim" --quiet --duration 6h --seed 1 --out "$out" || status=$?
if [[ $status -ne 0 ]]; then
    echo "acceptance: gpsdo-sim failed with status $status" >&2
    exit $(( status == 1 ? 3 : status ))
fi
echo "acceptance: simulated in $(( $(date +%s) - start )) s of wall time"
echo
status=0
"$checker" "$out/truth.csv" "$@" || status=$?
exit $status
