#!/usr/bin/env bash
# One command for a new machine: installs what is missing, builds, and runs
# gpsdo-sim on the default scenario.  Extra arguments go to gpsdo-sim.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
exec "${BUILD_DIR:-$root/build}/app/gpsdo-sim" "$@"
