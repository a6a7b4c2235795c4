#!/usr/bin/env bash
# Builds everything, assembles a UKI around the test kernel and boots it under
# OVMF in QEMU with swtpm and virtio-rng, printing what the kernel proper
# received, then the same kernel image through its 32-bit boot-protocol
# entry under SeaBIOS; exits non-zero when a boot fails. With --bios the
# kernel image takes the BIOS road instead (SeaBIOS and QEMU's -kernel loader,
# the real-mode setup).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
./scripts/setup.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"
exec python3 -B tests/qemu/main_job.py build "$@"
