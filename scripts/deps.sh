#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs, with apt, only the Debian packages this machine lacks. This is the
# one list of what the project needs; the README points here.
# Usage: scripts/deps.sh [--bench]
#   --bench  also the peers that bench/compare/compare.sh runs beside ours
set -e

# Build: compilers (clang for the sanitizer and fuzz build), CMake and Ninja,
# libtirpc for the name server's wire format, libcrypto (libssl-dev) for the
# access-token proof, GoogleTest and Google Benchmark.
# Tests and CI: iproute2 and util-linux (unshare) for the private network
# namespaces, faketime for the idle-exit test, valgrind for
# scripts/valgrind.sh, procps for the comparison's sysctl settings;
# pkg-config and binutils (nm, objdump) for scripts/sdk-check.sh and the
# exported-symbol tests of abi/.
# Editing: clang-format, for the layout in .clang-format.
# Manual pages: scdoc turns their sources into roff; groff-base renders
# them for the test that checks them; man-db gives the `man -l` the README
# reads them with.
# The Python client: python3 runs its tests; pip, setuptools and wheel
# install it (pip install --no-build-isolation ./python).
PKGS="cmake ninja-build g++ clang libclang-rt-14-dev pkg-config libgtest-dev libgmock-dev \
libbenchmark-dev libtirpc-dev libssl-dev binutils iproute2 util-linux faketime procps valgrind clang-format scdoc groff-base man-db \
python3 python3-pip python3-setuptools python3-wheel"
# The line editing of 'zelbb shell' on a terminal: libedit's readline calls
# (BSD licensed, so the tools stay under the project's permissive license).
PKGS="$PKGS libedit-dev"
# The Debian packages (scripts/package.sh): dpkg-dev, debhelper and dh-python
# build them, fakeroot gives them root-owned files, lintian checks them;
# abigail-tools (abidw, abidiff) compares the libraries' interface with the
# one recorded in abi/ (abi/check-abidiff.sh).
PKGS="$PKGS dpkg-dev debhelper dh-python fakeroot lintian abigail-tools"
# The tests across test hosts (tests/lan/): nftables cuts a host off the
# network; vde_switch and wirefilter delay a host's link (no netem here).
PKGS="$PKGS nftables vde-switch vde-wirefilter"
# The web console (tools/zelweb): cpp-httplib serves HTTP, nlohmann-json
# writes its JSON; its test loads the page in headless Chromium and checks
# /metrics with promtool (the prometheus package).
PKGS="$PKGS libcpp-httplib-dev nlohmann-json3-dev chromium prometheus"
# The side-by-side comparison: rpcbind, redis-server, and redis-tools for the
# peer's own load program; python3-redis (redis-py) for the Python client's
# benchmark (python/bench/).
BENCH_PKGS="rpcbind redis-server redis-tools python3-redis"

case "${1:-}" in
  "") ;;
  --bench) PKGS="$PKGS $BENCH_PKGS" ;;
  *) echo "usage: scripts/deps.sh [--bench]" >&2; exit 2 ;;
esac

missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
fi
