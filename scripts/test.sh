#!/usr/bin/env bash
# Sets everything up and runs every test: the unit tests under
# AddressSanitizer+UBSan, the threaded modules' tests (detector, streamer,
# heartbeat) under ThreadSanitizer, each fuzz target for about 10 s (clang,
# in build-fuzz, which also builds the service with clang's lock checks as
# errors), then a normal build with all tests, the black-box tests of the
# built service and the benchmark's smoke run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build-asan -DNORVALE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ctest --output-on-failure -j2 -LE 'e2e|bench')
scripts/build.sh build-tsan -DNORVALE_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build-tsan && ctest --output-on-failure -j2 -R 'Dhyana|Streamer|Heartbeat|PreviewStore|LowPriorityWorker|ParallelCompressor')
FUZZ_SEED=1 scripts/fuzz.sh 10
scripts/build.sh build
cd build && ctest --output-on-failure -j2
