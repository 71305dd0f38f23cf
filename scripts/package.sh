#!/usr/bin/env bash
# package.sh [cmake options...]: builds dist/norvale_<version>_amd64.deb from a
# build in build-package/ (-O2 -g, stripped when packed, as Debian builds it).
# The simulated camera unless the options choose the vendor's SDK:
#   scripts/package.sh -DNORVALE_VENDOR_SDK=ON -DNORVALE_VENDOR_SDK_DIR=/path/to/vendor/lib
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build-package -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVALE_TESTS=OFF "$@"
rm -rf build-package/cpack
(cd build-package && cpack -G DEB -B cpack >/dev/null)
mkdir -p dist
deb=$(ls build-package/cpack/norvale_*_amd64.deb)
mv "$deb" dist/
echo "dist/$(basename "$deb")"
