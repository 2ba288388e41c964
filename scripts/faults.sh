#!/usr/bin/env bash
# The long fault scenarios of the reliability suite: runs each with gpsdo-sim,
# checks its outcome from the output files (faults/check.awk) and prints a
# table of figures.  Not part of CI: the whole set is about 1.5 simulated
# days, some ten minutes of wall time with four runs side by side.
#
#   scripts/faults.sh [-j N] [--sim PATH] [NAME...]
#
#   -j N        runs side by side (default 4)
#   --sim PATH  the gpsdo-sim to use; otherwise build-faults/ (or $BUILD_DIR)
#               is configured and built (gpsdo-sim and the chip image,
#               $BUILD_JOBS compile jobs, default 6)
#   NAME...     only these scenarios (names below)
#
# Outputs of each run go to build-faults-out/<name>/ (truth.csv, trace.log,
# console.log, summary.md, ...; docs/outputs.md explains them), the checker's
# figures to build-faults-out/<name>/figures.txt.  Exit status: 0 when every
# outcome holds, 1 when one fails (or a run fails), 2 on bad usage.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-faults}"
out="$root/build-faults-out"
jobs=4
sim=""
only=()
while [ $# -gt 0 ]; do
    case "$1" in
        -j) jobs="$2"; shift 2 ;;
        -j*) jobs="${1#-j}"; shift ;;
        --sim) sim="$2"; shift 2 ;;
        -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        -*) echo "faults.sh: unknown option $1" >&2; exit 2 ;;
        *) only+=("$1"); shift ;;
    esac
done

# name | T (fault begins, s) | E (fault ends) | END (last second looked at, 0: the
# end of the run) | what must hold.  The checks use the names of check.awk's
# figures (see there); "resets" is the number of chip resets of the run.
scenarios=(
    "three-satellites|600|1200|0|resets==0 && ng>=500 && ng<=560 && modeout>=mode0 && fallbacks==0"
    "garbage-burst|300|303|0|resets==0 && fallbacks==0 && ng==0 && relock>=0"
    "sensor-vanish|120|300|0|resets==0 && ng==0 && relock>=0"
    "pps-missing|7200|7200|0|resets==0 && skipped==1 && ctrlskip==0 && fallbacks==0 && modemin==mode0 && recovery>=0 && recovery<=3600 && rms<=2*rms0"
    "pps-extra|7200|7200|0|resets==0 && skipped==1 && ctrlskip==0 && fallbacks==0 && modemin==mode0 && recovery>=0 && recovery<=3600 && rms<=2*rms0"
    "pps-outage-long|7200|10800|0|resets==0 && modeout==mode0 && ng>=2900 && ng<=3300 && relock>=0 && relock<=2^mode0+120 && recovery>=0 && recovery<=3600 && rms<=2*rms0"
    "temperature-step|7200|7200|14400|resets==0 && peak<=1.2e-10 && tail<=peak/2"
    "temperature-step-hold|7200|7200|0|resets==0 && peak<=1.2e-10 && recovery>=0 && tail<=2*band"
    "corrupt-hour|7200|10800|0|resets==0 && csng>=5000 && csngout==0 && runs>=1 && ng==0 && fallbacks==0 && modeout==mode0 && recovery>=0 && recovery<=3600 && rms<=2*rms0"
    "core-hold|7200|7202|0|resets==1 && modemin==0 && relock>=0 && modeback>=0 && tail<=2*band"
)

selected=()
for s in "${scenarios[@]}"; do
    name="${s%%|*}"
    if [ ${#only[@]} -eq 0 ] || printf '%s\n' "${only[@]}" | grep -qx "$name"; then selected+=("$s"); fi
done
for n in "${only[@]}"; do
    printf '%s\n' "${scenarios[@]}" | cut -d'|' -f1 | grep -qx "$n" || { echo "faults.sh: no scenario '$n'" >&2; exit 2; }
done

if [ -z "$sim" ]; then
    [ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j"${BUILD_JOBS:-6}" --target gpsdo-sim gpsdo_chip >/dev/null
    sim="$build/app/gpsdo-sim"
fi
[ -x "$sim" ] || { echo "faults.sh: no gpsdo-sim at $sim" >&2; exit 2; }
mkdir -p "$out"

run_one() {
    local name="$1" dir="$out/$1"
    local start=$SECONDS
    if "$sim" "$root/scenarios/$name.toml" --quiet --out "$dir" 2>"$out/$name.stderr"; then
        echo "$((SECONDS - start))" >"$out/$name.wall"
    else
        echo "failed" >"$out/$name.wall"
    fi
}

echo "faults.sh: ${#selected[@]} scenarios, $jobs side by side, outputs in $out" >&2
for s in "${selected[@]}"; do
    name="${s%%|*}"
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    echo "  running $name" >&2
    run_one "$name" &
done
wait

status=0
printf '| scenario | resets | mode before -> lowest (back after) | restarts NG | first run after (s) | band | peak | recovery (s) | RMS y100 before / after | tail | check sum ng in / out | wall (s) | outcome |\n'
printf '|---|---:|---|---:|---:|---:|---:|---:|---|---:|---|---:|---|\n'
for s in "${selected[@]}"; do
    IFS='|' read -r name T E END check <<<"$s"
    dir="$out/$name"
    wall="$(cat "$out/$name.wall" 2>/dev/null || echo failed)"
    if [ "$wall" = failed ] || [ ! -f "$dir/summary.md" ]; then
        printf '| %s | | | | | | | | | | | | RUN FAILED (%s) |\n' "$name" "$(head -c 200 "$out/$name.stderr" 2>/dev/null | tr '\n' ' ')"
        status=1
        continue
    fi
    resets="$(awk -F'|' '$2 ~ /chip resets/ { split($3, a, " "); print a[1] }' "$dir/summary.md")"
    # health.csv (minute,time_s,heap_free,heap_boot,heap_lowest,heap_mismatches,tasks_idle,resets):
    # every run must keep the kernel heap at its settled value at each
    # per-second look and give every task the core in every minute.
    health="$(awk -F, 'NR > 1 { mis = $6; idle += $7 } END { printf "heap=%d idle=%d", mis, idle }' "$dir/health.csv" 2>/dev/null || true)"
    figures="$(awk -v T="$T" -v E="$E" -v END_S="$END" -f "$root/faults/check.awk" "$dir/truth.csv" "$dir/trace.log") $health"
    echo "resets=${resets:-?} $figures" >"$dir/figures.txt"
    check="heap==0 && idle==0 && $check"
    verdict="$(awk -v figs="resets=${resets:-999} $figures" -v check="$check" 'BEGIN {
        n = split(figs, kv, " ")
        for (i = 1; i <= n; i++) { split(kv[i], p, "="); v[p[1]] = p[2] + 0 }
        # Evaluate "a op b && ..." with figure names, numbers, *, /, +, -, ^.
        m = split(check, terms, / *&& */)
        bad = ""
        for (i = 1; i <= m; i++) {
            if (!match(terms[i], /(<=|>=|==|<|>)/)) { bad = bad " ?" terms[i]; continue }
            op = substr(terms[i], RSTART, RLENGTH)
            l = val(substr(terms[i], 1, RSTART - 1)); r = val(substr(terms[i], RSTART + RLENGTH))
            ok = op == "<=" ? l <= r : op == ">=" ? l >= r : op == "==" ? l == r : op == "<" ? l < r : l > r
            if (!ok) bad = bad " " terms[i]
        }
        print bad == "" ? "ok" : "FAILED:" bad
    }
    function val(e,   x, y, k) {
        gsub(/ /, "", e)
        if ((k = last(e, "+-")) > 1) { x = val(substr(e, 1, k - 1)); y = val(substr(e, k + 1)); return substr(e, k, 1) == "+" ? x + y : x - y }
        if ((k = last(e, "*/")) > 0) { x = val(substr(e, 1, k - 1)); y = val(substr(e, k + 1)); return substr(e, k, 1) == "*" ? x * y : x / y }
        if ((k = index(e, "^")) > 0) return val(substr(e, 1, k - 1)) ^ val(substr(e, k + 1))
        if (e ~ /^[a-z]/) return (e in v) ? v[e] : -1e300
        return e + 0
    }
    function last(e, ops,   i, c) {
        for (i = length(e); i > 0; i--) {
            c = substr(e, i, 1)
            if (index(ops, c) && !(i > 1 && substr(e, i - 1, 1) ~ /[eE]/)) return i
        }
        return 0
    }')"
    [ "$verdict" = ok ] || status=1
    awk -v figs="$figures" -v name="$name" -v resets="${resets:-?}" -v wall="$wall" -v verdict="$verdict" -v T="$T" 'BEGIN {
        n = split(figs, kv, " ")
        for (i = 1; i <= n; i++) { split(kv[i], p, "="); v[p[1]] = p[2] }
        # Before an hour the loop is still pulling in: no band to speak of.
        if (T + 0 < 3600) v["band"] = v["peak"] = v["recovery"] = v["rms0"] = v["rms"] = v["tail"] = "-"
        back = v["modeback"] + 0 > 0 ? sprintf(" (%d s)", v["modeback"]) : ""
        rec = v["recovery"] != "-" && v["recovery"] + 0 < 0 ? "not within" : v["recovery"]
        printf "| %s | %s | %s -> %s%s | %s | %.0f | %s | %s | %s | %s / %s | %s | %s / %s | %s | %s |\n", name, resets,
            v["mode0"], v["modemin"], back, v["ng"], v["relock"], v["band"], v["peak"], rec, v["rms0"], v["rms"],
            v["tail"], v["csng"], v["csngout"], wall, verdict
    }'
done
exit $status
