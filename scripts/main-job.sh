#!/usr/bin/env bash
# Builds everything and boots the stub under OVMF in QEMU, printing what the
# firmware console showed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
./scripts/setup.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"
exec python3 -B tests/qemu/main_job.py build
