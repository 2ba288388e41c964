#!/usr/bin/env bash
# One command for a new machine: installs what is missing, builds, and runs
# every test with ctest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
cd "${BUILD_DIR:-$root/build}"
# Each test carries its own time limit (tests/CMakeLists.txt).
ctest --output-on-failure -j"$(nproc)"
