#!/usr/bin/env bash
# Installs the reference tools and oracle sources that only the benchmarks use
# (never the README's two commands): real trees nobody here wrote and the
# programs whose answers or timings ours are compared with.
#   scripts/bench-tools.sh
set -euo pipefail
BENCH_APT_PACKAGES=(
  # Real trees: the Go and Rust standard libraries, Django.
  golang-1.19-src rust-src python3-django
  # Oracles: Go's static call graph, Python's complexity counter.
  golang-go golang-golang-x-tools radon
  # Reference timings and peak memory.
  universal-ctags hyperfine time
)
missing=()
for p in "${BENCH_APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
