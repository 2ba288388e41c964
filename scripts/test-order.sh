#!/usr/bin/env bash
# Runs every test executable of the build twice over in a shuffled order
# (--gtest_repeat=2 --gtest_shuffle), each as one process: a test that
# leans on another's leftovers, or on running first, fails here although
# ctest (one process per case) passes it.
#
#   scripts/test-order.sh [SEED]    SEED for --gtest_random_seed (default:
#                                   from the clock, printed by each run)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
seed="${1:-0}"
cd "$build"
mapfile -t binaries < <(ctest --show-only=json-v1 | python3 -c '
import json, sys
print("\n".join(sorted({t["command"][0] for t in json.load(sys.stdin)["tests"]})))')
failed=0
for b in "${binaries[@]}"; do
  if ! (cd "$(dirname "$b")" && "$b" --gtest_repeat=2 --gtest_shuffle --gtest_random_seed="$seed" \
        --gtest_brief=1 >"$build/test-order-$(basename "$b").log" 2>&1); then
    echo "test-order: $(basename "$b") FAILED (log: $build/test-order-$(basename "$b").log)"
    failed=1
  fi
done
[ $failed -eq 0 ] && echo "test-order: ${#binaries[@]} executables pass twice over in shuffled order"
exit $failed
