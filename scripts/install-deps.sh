#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and benchmarking need (with --bench
# also the comparison peers that only running the benchmarks needs). Only missing packages are
# installed; running it again changes nothing.
set -euo pipefail

packages=(
  # toolchain
  g++ gcc cmake ninja-build pkg-config make binutils
  # libraries
  libasio-dev libtbb-dev librust-blake3-dev libxxhash-dev libicu-dev libspdlog-dev libfmt-dev
  libcli11-dev libjemalloc-dev libabsl-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev clang lld llvm rustc b3sum
  # clang-cl-14, which the tests of MSVC-style lines drive
  clang-tools-14
  # the locale sources localedef builds the test locales from, and setpriv, which runs the
  # tools of the permission tests as an unprivileged user
  locales util-linux
  # the databases the benchmarks link as comparison peers: `make test` compiles every benchmark
  liblmdb-dev libsqlite3-dev
)
# Comparison peers that only running the benchmarks needs; `make bench` asks for them with
# --bench. ccache runs beside the daemon with a cache folder of its own.
bench_packages=(
  ccache
)
if [ "${1:-}" = "--bench" ]; then
  packages+=("${bench_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
