#!/usr/bin/env bash
# Soak run: the default scenario for a long simulated time (30 days unless
# told otherwise), then the checks of a long run from its outputs:
#   - the simulator's memory flat: peak resident memory at the end within 10 %
#     of its value at the end of simulated day 1 (summary.md, Health);
#   - the kernel heap back to its settled value at every per-second look
#     (health.csv: heap_mismatches stays 0);
#   - every task given the core in every simulated minute (tasks_idle 0);
#   - one console record per evaluated run (records = the trace's
#     "mode N, diff D" reports, one per run);
#   - no chip reset.
# Not part of CI: at 140 to 630 simulated seconds per wall second, 30 days take
# 70 minutes to 5 hours of wall time on one core.  One status line per
# simulated day.
#
#   scripts/soak.sh [DURATION] [BUILD_DIR]     e.g. scripts/soak.sh 3d
#   scripts/soak.sh --check DIR                 only the checks, on the outputs
#                                               of an earlier run (one stopped
#                                               with Ctrl-C included)
#
# DURATION as gpsdo-sim takes it (default 30d); BUILD_DIR a build to use as
# it is, otherwise ./build-soak is configured and built for the run.  Outputs go to
# $SOAK_OUT (default ${TMPDIR:-/tmp}/gpsdo-soak).  Exit status: 0 when every
# check holds, 1 when one fails, 2 on bad usage, 3 when gpsdo-sim failed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [[ "${1:-}" == "--check" ]]; then
    out="${2:?soak: --check needs the output directory}"
    for f in health.csv console.log trace.log summary.md; do
        [[ -f "$out/$f" ]] || { echo "soak: $out/$f is missing" >&2; exit 2; }
    done
    grep '^| simulated |' "$out/summary.md" || true
else
    duration="${1:-30d}"
    build="${2:-}"
    if [[ -z "$build" ]]; then
        # A build of its own for the long run, made as scripts/build.sh makes
        # ./build (link-time and profile-guided optimisation), only gpsdo-sim
        # and the chip image.
        build="$root/build-soak"
        BUILD_DIR="$build" "$root/scripts/build.sh" gpsdo-sim gpsdo_chip >/dev/null
    fi
    sim="$build/app/gpsdo-sim"
    [[ -x "$sim" ]] || { echo "soak: no gpsdo-sim at $sim" >&2; exit 2; }
    out="${SOAK_OUT:-${TMPDIR:-/tmp}/gpsdo-soak}"

    echo "soak: default scenario for $duration -> $out"
    start=$(date +%s)
    status=0
    # gpsdo-sim's status lines (one per simulated 10 minutes when stderr is
    # not a terminal) thinned to one per simulated day; anything else it
    # says, errors included, passes.
    "$sim" --duration "$duration" --out "$out" 2> >(awk '/^gpsdo-sim: [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T/ { if (++n % 144) next } { print; fflush() }' >&2) || status=$?
    if [[ $status -ne 0 ]]; then
        echo "soak: gpsdo-sim failed with status $status" >&2
        exit 3
    fi
    echo "soak: simulated in $(( $(date +%s) - start )) s of wall time"
fi

fail=0
check() {  # check NAME OK DETAIL
    if [[ "$2" == 1 ]]; then echo "  ok    $1: $3"; else echo "  FAIL  $1: $3"; fail=1; fi
}

# health.csv: minute,time_s,heap_free,heap_boot,heap_lowest,heap_mismatches,tasks_idle,resets
read -r minutes mismatches idle resets lowest < <(awk -F, 'NR > 1 {
        n++; mis = $6; if ($7 > 0) idle += $7; res = $8; low = $5
    } END { print n + 0, mis + 0, idle + 0, res + 0, low + 0 }' "$out/health.csv")
check "heap" "$([[ $mismatches -eq 0 ]] && echo 1)" "$mismatches per-second looks not back at the settled value (lowest free ever $lowest bytes), $minutes minutes"
check "tasks" "$([[ $idle -eq 0 ]] && echo 1)" "$idle task-minutes without the core"
check "resets" "$([[ $resets -eq 0 ]] && echo 1)" "$resets chip resets"

records=$(grep -vc '^\$' "$out/console.log" || true)
runs=$(grep -Ec $'\tmode [0-9]+, diff ' "$out/trace.log" || true)
check "records" "$([[ $records -eq $runs ]] && echo 1)" "$records console records for $runs evaluated runs"

# summary.md: "| simulator peak memory | 7 MB; 7 MB at the end of day 1, +0.0 % since |"
mem=$(grep '^| simulator peak memory' "$out/summary.md" | sed 's/^| simulator peak memory | //; s/ |$//' || true)
pct=$(sed -n 's/.*, \([-+][0-9.]*\) % since.*/\1/p' <<<"$mem")
if [[ -n "$pct" ]]; then
    check "memory" "$(awk -v p="$pct" 'BEGIN { print (p <= 10 && p >= -10) ? 1 : 0 }')" "$mem"
else
    echo "  --    memory: $mem (runs of a day or less have no day-1 figure)"
fi
exit $fail
