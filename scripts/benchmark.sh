#!/usr/bin/env bash
# Builds everything and the extraction benchmark, then prints the benchmark figures:
# unpack_kernel against the host libzstd, the sizes of korvane-stub.efi and of ovlan
# without its payload, and a QEMU boot of the UKI against one of a trivial EFI
# application (tests/qemu/benchmark.py). Extra arguments go to that script (--runs N).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
./scripts/setup.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"
cmake --build --preset default --target ovlan_unpack_bench
PYTHONPATH=tests/qemu exec python3 -B tests/qemu/benchmark.py build "$@"
