#!/usr/bin/env bash
# Installs the Debian packages the build, tests and tools need (only those missing).
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config git curl
  libzmq3-dev cppzmq-dev bitshuffle liblz4-dev
  libboost1.81-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev
  clang-15 libfuzzer-15-dev
  python3 python3-pytest python3-zmq python3-numpy python3-matplotlib
  libpng-dev python3-pil python3-prometheus-client
  chromium chromium-driver python3-selenium
  python3-h5py hdf5-tools dpkg-dev systemd lintian man-db
  python3-tango nexus-tools
  linux-perf valgrind
  prometheus nodejs
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

# The tests' tools from the npm registry (tests/npm/package.json): the OpenAPI
# linters (redocly, spectral) and the accessibility engine. Debian's npm only where no npm came
# with nodejs; the locked versions, checked against the lock's hashes, and
# no install scripts run.
if ! command -v npm >/dev/null; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq npm
fi
npm_dir="$(dirname "$0")/../tests/npm"
if [ ! -f "$npm_dir/node_modules/.package-lock.json" ] ||
   [ "$npm_dir/package-lock.json" -nt "$npm_dir/node_modules/.package-lock.json" ]; then
  npm ci --prefix "$npm_dir" --ignore-scripts --no-audit --no-fund --loglevel=error
fi

# silx, for the test that NeXus viewers read the receiver's files: Debian's
# python3-silx cannot be installed beside libboost1.81-dev (its dependencies
# want Boost 1.74), so its package is unpacked, not installed, and the test
# puts it on PYTHONPATH; the modules it uses need only numpy and h5py.
silx=/opt/norvale-test/python3-silx
if [ ! -d "$silx/usr/lib/python3/dist-packages/silx" ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  tmp=$(mktemp -d)
  chmod 777 "$tmp"  # apt downloads as its own user, _apt
  (cd "$tmp" && apt-get download -qq python3-silx)
  $sudo mkdir -p "$silx"
  $sudo dpkg -x "$tmp"/python3-silx_*.deb "$silx"
  rm -rf "$tmp"
fi
