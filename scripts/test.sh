#!/usr/bin/env bash
# Sets everything up and runs every test: the unit and black-box tests on a
# normal build, then the unit tests again under AddressSanitizer+UBSan and
# the detector's tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build-asan -DNORVALE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ctest --output-on-failure -j2 -LE 'e2e|tsan')
if [ -d streamer/dhyana ] && grep -q dhyana_test tests/dhyana/CMakeLists.txt 2>/dev/null; then
  scripts/build.sh build-tsan -DNORVALE_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
  (cd build-tsan && ctest --output-on-failure -j2 -R 'Dhyana|Streamer|Heartbeat')
fi
scripts/build.sh build
cd build && ctest --output-on-failure -j2
