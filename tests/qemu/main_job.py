"""The main job: assemble a UKI from the built parts with the project's own tools, boot
it under OVMF with swtpm and virtio-rng, and show what the kernel proper received.

The road: firmware -> launcher (the test boot manager, which also reports the TPM's
event log and PCRs when the kernel image leaves boot services) -> korvane-stub (the
UKI) -> ovlan -> the test kernel proper, which reports on the debug console. Then the
same kernel image with the same command line and initrd through its 32-bit
boot-protocol entry: SeaBIOS -> the multiboot loader -> ovlan -> the test kernel."""
import os
import sys

import newc
import ovlan_road as road
import rig

CMDLINE = "console=ttyS0 quiet korvane.greeting=caf\u00e9 root=/dev/vda2"
INITRD_MEMBERS = [
    ("init", 0o100755, b"#!/bin/sh\necho 'korvane: the initrd arrived'\n"),
    ("etc", 0o40755, b""),
    ("etc/hostname", 0o100644, b"korvane-demo\n"),
    ("etc/payload.bin", 0o100644, bytes((i * 31 + 7) & 0xFF for i in range(200000))),
]


def built(build_dir, *parts):
    path = os.path.join(build_dir, *parts)
    if not os.path.exists(path):
        raise SystemExit(f"main job: {path} is missing; build first")
    return path


def main(build_dir):
    stub = built(build_dir, "src", "korvane-stub.efi")
    tool = built(build_dir, "tools", "uki", "korvane-uki")
    ovlan = built(build_dir, "tests", "fixtures", "test-kernel", "ovlan-test.efi")
    launcher = built(build_dir, "tests", "fixtures", "launcher", "launcher.efi")

    m = rig.Machine("main-job", timeout=300, tpm=True, rng=True)
    initrd = newc.newc_archive(INITRD_MEMBERS)
    uki = m.path("korvane.efi")
    ok, out = road.assemble_uki(tool, stub, ovlan, uki, CMDLINE, {"--initrd": road.write(m.path("initrd.img"), initrd)})
    print(out, end="")
    if not ok:
        print("main job: FAILED: korvane-uki could not assemble the image")
        return 1
    print(f"assembled {uki}: {os.path.getsize(uki)} bytes (stub {stub}, kernel image {ovlan}, "
          f"initrd of {len(initrd)} bytes, command line {CMDLINE!r})")
    m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=launcher)
    m.esp.put("/EFI/Linux/korvane.efi", source=uki)
    m.esp.put("/EFI/BOOT/launcher.conf", data=rig.config_text([("exit_hook", 1), ("start", "/EFI/Linux/korvane.efi")]))
    print(f"booting under OVMF with swtpm and virtio-rng (work directory {m.workdir}) ...", flush=True)
    r = m.boot()

    kernel, launch = r.report.source("kernel"), r.report.source("launcher")
    stub_lines = [line for line in r.serial_text().replace("\r", "").split("\n") if "EFI stub" in line]
    if stub_lines:
        print("---- the kernel image said ----")
        print("\n".join(stub_lines))
    if not kernel:
        print("---- no report from the kernel proper ----")
        print(r.describe())
        print("main job: FAILED: the kernel proper was not reached")
        return 1
    print("---- what the kernel proper received ----")
    for line in road.summary(kernel, launch):
        print(line)
    print("------------------------------------------")
    received = kernel.bytes("cmdline") == road.command_line_bytes(CMDLINE) and \
        kernel.get1("initrd.sha256") == road.sha256(initrd)
    ok = kernel.complete and kernel.get1("verdict") == 1 and received and not r.timed_out
    print("main job: " + ("the UKI booted to the kernel proper, which got its command line and initrd" if ok
                          else "FAILED: the kernel proper did not get what the UKI carries"))
    if ok:
        m.cleanup()
    else:
        print(r.describe())
    return 0 if ok and legacy_boot(build_dir, ovlan, initrd) else 1


def legacy_boot(build_dir, ovlan, initrd):
    """The kernel image through its 32-bit boot-protocol entry."""
    loader = built(build_dir, "tests", "fixtures", "multiboot-loader", "multiboot-loader.elf")
    m = rig.Machine("main-job-legacy", timeout=60, firmware="seabios", kernel=loader, append=CMDLINE)
    # The multiboot modules: the kernel image, then the initrd.
    m.initrd = f"{ovlan},{road.write(m.path('initrd.img'), initrd)}"
    print(f"booting the kernel image's 32-bit entry: SeaBIOS -> multiboot loader (work directory {m.workdir}) ...",
          flush=True)
    r = m.boot()
    kernel = r.report.source("kernel")
    if not kernel:
        print(r.describe())
        print("main job: FAILED: the kernel proper was not reached through the 32-bit entry")
        return False
    print("---- what the kernel proper received through the 32-bit entry ----")
    for line in road.summary(kernel):
        print(line)
    print("------------------------------------------")
    ok = kernel.complete and kernel.get1("verdict") == 1 and kernel.bytes("cmdline") == CMDLINE.encode() and \
        kernel.get1("initrd.sha256") == road.sha256(initrd)
    print("main job: " + ("the 32-bit entry reached the kernel proper with the same command line and initrd" if ok
                          else "FAILED: the kernel proper did not get them through the 32-bit entry"))
    if ok:
        m.cleanup()
    return ok


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "build"))
