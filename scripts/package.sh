#!/usr/bin/env bash
# package.sh [cmake options...]: builds dist/norvale_<version>_amd64.deb from a
# build in build-package/ with Debian's build flags (dpkg-buildflags, all
# hardening: fortify, stack protector, relro, bind-now, PIE), stripped when
# packed, as Debian builds it; then checks it with lintian and prints the
# unit's exposure score (systemd-analyze security). Fails on a lintian error
# or warning, or a score above 2.
# The simulated camera unless the options choose the vendor's SDK:
#   scripts/package.sh -DNORVALE_VENDOR_SDK=ON -DNORVALE_VENDOR_SDK_DIR=/path/to/vendor/lib
# The maintainer named in the package:
#   scripts/package.sh -DNORVALE_MAINTAINER="Beamline Controls <controls@example.org>"
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

# Log lines name the full path of their source file: without fixfilepath's
# -ffile-prefix-map, which would cut it to "./"; debug info keeps its mapping.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all reproducible=-fixfilepath"
flags() { dpkg-buildflags --get "$1"; }
cflags="$(flags CPPFLAGS) $(flags CFLAGS)"
cxxflags="$(flags CPPFLAGS) $(flags CXXFLAGS)"
ldflags="$(flags LDFLAGS)"
scripts/build.sh build-package -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVALE_TESTS=OFF \
  "-DCMAKE_C_FLAGS=$cflags" "-DCMAKE_CXX_FLAGS=$cxxflags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags" "$@"
rm -rf build-package/cpack
(cd build-package && cpack -G DEB -B cpack >/dev/null)
mkdir -p dist
deb=dist/$(basename "$(ls build-package/cpack/norvale_*_amd64.deb)")
mv build-package/cpack/norvale_*_amd64.deb "$deb"
echo "$deb"

# lintian at every level; errors and warnings fail the build.
tags=$(lintian -I -E --pedantic --tag-display-limit 0 "$deb" || true)
[ -n "$tags" ] && echo "$tags"
count() { grep -c "^$1: " <<<"$tags" || true; }
echo "lintian: $(count E) errors, $(count W) warnings, $(count I) info, $(count P) pedantic"

# The unit's exposure score, from the unit as packed.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
score=$(systemd-analyze security --offline=yes --root="$unpacked" norvale.service 2>&1 |
        sed -n 's/^→ Overall exposure level for norvale.service: \([0-9.]*\).*/\1/p')
echo "systemd-analyze security: exposure $score"

[ "$(count E)" -eq 0 ] && [ "$(count W)" -eq 0 ] || { echo "lintian found errors or warnings" >&2; exit 1; }
awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 2.0) }' || { echo "exposure above 2" >&2; exit 1; }
