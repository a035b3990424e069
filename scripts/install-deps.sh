#!/usr/bin/env bash
# Installs the Debian packages needed to build and test, and any packages
# named as arguments. Safe to run again.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache lld pkg-config git
  zlib1g-dev libdeflate-dev libbz2-dev liblzma-dev libssl-dev
  libboost-dev liblmdb-dev lmdb-utils nlohmann-json3-dev libhdf5-dev hdf5-tools liblapack-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  samtools bcftools tabix graphviz
  python3 openssl tinyproxy microsocks
  vt-examples bwa art-nextgen-simulation-tools mosdepth
  "$@"
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
