#!/usr/bin/env bash
# package.sh [cmake options...]: builds dist/norvale_<version>_amd64.deb from a
# release build in build-package/ (the simulated camera unless the options
# choose the vendor's SDK: -DNORVALE_VENDOR_SDK=ON -DNORVALE_VENDOR_SDK_DIR=...).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build-package -DCMAKE_BUILD_TYPE=Release -DNORVALE_TESTS=OFF "$@"
rm -rf build-package/cpack
(cd build-package && cpack -G DEB -B cpack >/dev/null)
mkdir -p dist
deb=$(ls build-package/cpack/norvale_*_amd64.deb)
mv "$deb" dist/
echo "dist/$(basename "$deb")"
