#!/usr/bin/env bash
# Configures and builds the project in ./build (or $BUILD_DIR): everything,
# or only the targets named (scripts/build.sh gpsdo-sim gpsdo_chip).
#
# gpsdo-sim and the chip image are built with profile-guided optimisation
# (about 1.25 times the speed of the default scenario; a run gives the same
# bytes either way):
#   1. an instrumented gpsdo-sim and chip image in BUILD/pgo-train;
#   2. that gpsdo-sim runs 2 simulated hours of the default scenario, which
#      writes its counts into BUILD/pgo-train/profile (about a minute; done
#      again only when the instrumented build changed);
#   3. the build itself, compiled with those counts.
# GPSDO_PGO=0 builds without it (a plain build, as quick as before).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
jobs="$(nproc)"
pgo=()
if [[ "${GPSDO_PGO:-1}" != 0 ]]; then
    train="$build/pgo-train"
    profile="$train/profile"
    cmake -S "$root" -B "$train" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGPSDO_BUILD_TESTS=OFF \
        -DGPSDO_BUILD_BENCH=OFF -DGPSDO_PGO_GENERATE="$profile" -DGPSDO_PGO_PROFILE= >/dev/null
    cmake --build "$train" -j"$jobs" --target gpsdo-sim gpsdo_chip
    stamp="$profile/.trained"
    run=(--quiet --duration 2h)
    if [[ ! -f "$stamp" || "$(cat "$stamp")" != "${run[*]}" ||
          "$train/app/gpsdo-sim" -nt "$stamp" || "$train/chip/gpsdo_chip.so" -nt "$stamp" ]]; then
        echo "build: training run for profile-guided optimisation (2 simulated hours)"
        rm -rf "$profile" "$train/out"
        "$train/app/gpsdo-sim" "${run[@]}" --out "$train/out" ||
            { echo "build: the training run failed" >&2; exit 1; }
        echo "${run[*]}" > "$stamp"
    fi
    pgo=(-DGPSDO_PGO_PROFILE="$profile")
else
    pgo=(-DGPSDO_PGO_PROFILE=)
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${pgo[@]}" >/dev/null
targets=()
[[ $# -gt 0 ]] && targets=(--target "$@")
cmake --build "$build" -j"$jobs" "${targets[@]}"
