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
  python3-h5py hdf5-tools dpkg-dev systemd
  python3-tango
  linux-perf valgrind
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
