#!/usr/bin/env bash
# build.sh <build-dir> [cmake options...]: configures and builds with Ninja, two jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -j2
