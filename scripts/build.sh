#!/usr/bin/env bash
# build.sh <build-dir> [cmake options...]: configures and builds with Ninja,
# one job per core (NORVALE_JOBS=N sets another number).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -j"${NORVALE_JOBS:-$(nproc)}"
