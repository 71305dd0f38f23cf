#!/usr/bin/env bash
# Sets everything up and runs the service on the simulated camera.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
exec build/cmd/norvale/norvale serve "$@"
