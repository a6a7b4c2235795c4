"""The benchmark figures (scripts/benchmark.sh): the extraction's speed against the host
libzstd, the sizes of the stub and of ovlan without its payload, and the time a boot of
the UKI takes against a boot of a trivial EFI application in the same machine.

Usage: benchmark.py BUILD_DIR [--runs N]

Extraction: the unpack benchmark (tests/unit/kernel-image/bench), unpack_kernel's path and
the system libzstd decoding the same 72 MiB kernel in one process on one processor, in
interleaved rounds; the ratio is the median of the rounds' ratios of libzstd's time to
unpack_kernel's (1.0: as fast). Two partial runs of the extraction (the image's decoder
alone, and without the relocation) show which step holds a ratio below 0.9 back; the
output ends with that, when there is such a step.
Boots: OVMF without TPM, the UKI (korvane-stub, ovlan around the test kernel, a small
initrd and a command line) as BOOTX64.EFI until the test kernel proper has reported and
powered off, against the power-off fixture as BOOTX64.EFI until it powers off; each N
times, in turn.
"""
import argparse
import json
import os
import statistics
import struct
import subprocess
import sys

import newc
import ovlan_road as road
import rig

PAYLOAD_LENGTH_AT = 0x24C  # setup header: the compressed payload's length
EXTRACTION_ROUNDS = 61
TARGET_RATIO = 0.9


def built(build, *parts):
    path = os.path.join(build, *parts)
    if not os.path.exists(path):
        sys.exit(f"benchmark: {path} is missing (scripts/benchmark.sh builds it)")
    return path


def extraction(build, runs):
    bench = built(build, "tests", "unit", "kernel-image", "bench", "ovlan_unpack_bench")
    out = subprocess.run([bench, "--json", "--phases", "--rounds", str(runs)], capture_output=True, text=True,
                         check=True).stdout
    return json.loads(out)


def held_back(ex):
    """What keeps the extraction below 0.9 of libzstd's speed, or None."""
    if ex["ratio"] >= TARGET_RATIO:
        return None
    decoder = ex["image_decoder"]["ratio"]
    placed = ex["unpack_no_relocation"]["ratio"]
    steps = (f"(the image's decoder alone {decoder:.2f}, with the placement {placed:.2f}, "
             f"with the relocation {ex['ratio']:.2f})")
    if decoder < TARGET_RATIO:
        return f"held back by the image's decoder itself {steps}"
    return f"held back by the segment placement and the relocation, which libzstd does not do {steps}"


def sizes(build):
    stub = os.path.getsize(built(build, "src", "korvane-stub.efi"))
    image = built(build, "tests", "fixtures", "test-kernel", "ovlan-test.efi")
    with open(image, "rb") as f:
        data = f.read()
    (payload,) = struct.unpack_from("<I", data, PAYLOAD_LENGTH_AT)
    return stub, len(data), payload


def boot_times(build, runs):
    stub = built(build, "src", "korvane-stub.efi")
    tool = built(build, "tools", "uki", "korvane-uki")
    ovlan = built(build, "tests", "fixtures", "test-kernel", "ovlan-test.efi")
    trivial = built(build, "tests", "fixtures", "power-off", "power-off.efi")
    uki_times, trivial_times = [], []
    for i in range(runs):
        m = rig.Machine(f"bench-uki-{i}", timeout=300)
        uki = m.path("korvane.efi")
        initrd = newc.newc_archive([("etc", 0o40755, b""), ("etc/bench", 0o100644, b"benchmark\n")])
        ok, out = road.assemble_uki(tool, stub, ovlan, uki, "console=ttyS0 quiet",
                                    {"--initrd": road.write(m.path("initrd.img"), initrd)})
        if not ok:
            sys.exit(f"benchmark: korvane-uki failed: {out}")
        m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=uki)
        r = m.boot()
        if r.verdict != 1 or not r.report.source("kernel").complete:
            print(r.describe())
            sys.exit("benchmark: the UKI did not reach the kernel proper")
        uki_times.append(r.elapsed)
        m.cleanup()

        m = rig.Machine(f"bench-trivial-{i}", timeout=300)
        m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=trivial)
        r = m.boot()
        if r.verdict != 1:
            print(r.describe())
            sys.exit("benchmark: the trivial application did not power off")
        trivial_times.append(r.elapsed)
        m.cleanup()
    return statistics.median(uki_times), statistics.median(trivial_times)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build")
    p.add_argument("--runs", type=int, default=5, help="boots of each kind (default 5)")
    args = p.parse_args()

    ex = extraction(args.build, EXTRACTION_ROUNDS)
    stub, image, payload = sizes(args.build)
    uki, trivial = boot_times(args.build, args.runs)
    print("---- benchmark ----")
    print(f"extraction: unpack_kernel {ex['unpack_kernel']['median_ms']:.1f} ms, host libzstd "
          f"{ex['host_libzstd']['median_ms']:.1f} ms for the 72 MiB kernel (medians of {ex['rounds']} interleaved "
          f"rounds on one processor): ratio {ex['ratio']:.2f}")
    print(f"korvane-stub.efi: {stub} bytes")
    print(f"ovlan without its payload: {image - payload} bytes (ovlan-test.efi {image} bytes, payload {payload})")
    print(f"boot under OVMF (medians of {args.runs}): the UKI through the kernel proper {uki:.2f} s, "
          f"a trivial EFI application {trivial:.2f} s: ratio {uki / trivial:.2f}")
    reason = held_back(ex)
    if reason:
        print(f"extraction ratio {reason}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
