#!/usr/bin/env bash
# Sets everything up and runs every test: the unit tests under
# AddressSanitizer+UBSan (built with clang, whose lock checks, as errors, go
# over the code and the tests), the threaded modules' tests (detector,
# streamer, heartbeat, compressor) under ThreadSanitizer, each fuzz target
# for about 10 s (clang, in build-fuzz, which also builds the service with the
# lock checks), then a normal build with all tests, the black-box tests of
# the built service and the benchmark's smoke run. Builds and tests use one
# job per core (NORVALE_JOBS=N sets another number); each stage's time is
# printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
export NORVALE_JOBS=${NORVALE_JOBS:-$(nproc)}
times=()
stage() {  # stage <name> <command...>: runs the command and notes its time
  local name=$1 start=$SECONDS; shift
  "$@"
  times+=("$(printf '%-12s %5d s' "$name" $((SECONDS - start)))")
}
stage setup scripts/setup.sh
stage asan-build scripts/build.sh build-asan -DCMAKE_C_COMPILER=clang-15 -DCMAKE_CXX_COMPILER=clang++-15 \
  -DNORVALE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
stage asan-test ctest --test-dir build-asan --output-on-failure -j"$NORVALE_JOBS" -LE 'e2e|bench'
stage tsan-build scripts/build.sh build-tsan -DNORVALE_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
stage tsan-test ctest --test-dir build-tsan --output-on-failure -j"$NORVALE_JOBS" \
  -R 'Dhyana|ControllerSeams|Streamer|Heartbeat|PreviewStore|LowPriorityWorker|ParallelCompressor'
stage fuzz env FUZZ_SEED=1 scripts/fuzz.sh 10
stage build scripts/build.sh build
stage test ctest --test-dir build --output-on-failure -j"$NORVALE_JOBS"
printf '%s\n' "${times[@]}" "$(printf '%-12s %5d s' total "$SECONDS")"
