#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, in ./build-fuzz or $FUZZ_BUILD_DIR)
# and runs each for a fixed number of runs:
#
#   scripts/fuzz.sh [RUNS] [TARGET...]
#
# RUNS (default 2000) is the runs of the receive-path target; the formatter
# and the scenario loader are cheaper per input and get 10 and 3 times
# as many.  Each target first replays the crashes already found
# (fuzz/regressions/<target>/), then fuzzes from the seed corpus
# (fuzz/corpus/<target>/, read only) and the inputs it found before
# (<build>/corpus/<target>/).  A crash, sanitizer report, leak or
# out-of-memory fails the script; its input is left in <build>/artifacts/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
runs="${1:-2000}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_receive_path fuzz_format fuzz_scenario)

declare -A scale=([fuzz_receive_path]=1 [fuzz_format]=10 [fuzz_scenario]=3)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DGPSDO_FUZZ=ON -DGPSDO_BUILD_TESTS=OFF -DGPSDO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null

status=0
for t in "${targets[@]}"; do
  exe="$build/fuzz/$t"
  work="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$work" "$artifacts"
  log="$build/$t.log"
  n=$((runs * ${scale[$t]:-1}))

  regressions=("$root/fuzz/regressions/$t"/*)
  if [ -e "${regressions[0]}" ]; then
    if ! "$exe" "${regressions[@]}" >"$log" 2>&1; then
      echo "$t: a recorded crash input fails again (see $log)"
      status=1
      continue
    fi
  fi

  start=$(date +%s)
  if "$exe" -runs="$n" -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "$work" "$root/fuzz/corpus/$t" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
  fi
  secs=$(( $(date +%s) - start ))
  # The last status line: "#N  DONE  cov: C ft: F corp: ..." (or the last
  # progress line before a crash).
  last="$(grep -E '^#[0-9]+' "$log" | tail -1 || true)"
  cov="$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$last")"
  ft="$(sed -n 's/.*ft: \([0-9]*\).*/\1/p' <<<"$last")"
  corp="$(sed -n 's/.*corp: \([0-9]*\).*/\1/p' <<<"$last")"
  done_runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  echo "$t: $result, runs ${done_runs:-?} of $n, cov ${cov:-?}, ft ${ft:-?}, corpus ${corp:-?}, ${secs} s"
  if [ "$result" != ok ]; then
    grep -E 'ERROR|runtime error|SUMMARY|Test unit written' "$log" | head -5 || true
    echo "  full output: $log"
  fi
done
exit $status
