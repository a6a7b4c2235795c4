"""The main job: assemble a UKI from the built parts with the project's own tools, boot
it under OVMF with swtpm and virtio-rng, and show what the kernel proper received.
With --bios, the same kernel image takes the BIOS road instead: SeaBIOS and QEMU's own
boot-protocol loader (-kernel, -append, -initrd) -> ovlan's real-mode setup -> the
32-bit boot-protocol entry -> the kernel proper.

The road: firmware -> launcher (the test boot manager, which also reports the TPM's
event log and PCRs when the kernel image leaves boot services) -> korvane-stub (the
UKI) -> ovlan -> the test kernel proper, which reports on the debug console. The ESP
also carries credentials and extensions beside the UKI and a random-seed file, so the
kernel proper receives the stub's sidecar archives behind the initrd and the seed file
is rewritten. Then the same kernel image with the same command line and initrd through
its 32-bit boot-protocol entry: SeaBIOS -> the multiboot loader -> ovlan -> the test
kernel."""
import os
import sys

import newc
import ovlan_road as road
import rig
import setup_handover
import uki

CMDLINE = "console=ttyS0 quiet video=efifb:1024x768 korvane.greeting=caf\u00e9 root=/dev/vda2"
SEED_PATH = "/loader/random-seed"
# An SMBIOS OEM string the stub appends to the command line, measured into PCR 12.
SMBIOS_EXTRA = "korvane.from=smbios"
OS_RELEASE = b"ID=korvane\nPRETTY_NAME=\"korvane demo\"\n"
# Sidecar files beside the UKI and in the global credentials directory, which the stub
# packs into archives of their own behind the initrd.
OWN_SIDECARS = {"greeting.cred": b"hello from the ESP\n", "tools.raw": bytes(range(256)) * 16,
                "motd.confext.raw": b"configuration extension\n"}
GLOBAL_CREDENTIALS = {"machine.cred": b"machine credential\n"}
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


def pcr11_from_file(path, launch):
    """PCR 11 (sha256) as the stub's measurement of the image's sections makes it, or
    None when the TPM was not reported."""
    if "tcg2.log.chunk" not in launch:
        return None
    with open(path, "rb") as f:
        return uki.replay([data for _name, data in uki.pcr11_data(f.read())])


def sidecar_archives():
    """The archives the stub adds behind the initrd, in slot order."""
    def pick(files, match, exclude=None):
        return sorted((n, d) for n, d in files.items() if n.endswith(match) and not (exclude and n.endswith(exclude)))
    return [newc.stub_archive(".extra/credentials", 0o500, 0o400, pick(OWN_SIDECARS, ".cred")),
            newc.stub_archive(".extra/global_credentials", 0o500, 0o400, pick(GLOBAL_CREDENTIALS, ".cred")),
            newc.stub_archive(".extra/sysext", 0o555, 0o444, pick(OWN_SIDECARS, ".raw", ".confext.raw")),
            newc.stub_archive(".extra/confext", 0o555, 0o444, pick(OWN_SIDECARS, ".confext.raw")),
            newc.embedded_archive("os-release", OS_RELEASE)]


def main(build_dir):
    stub = built(build_dir, "src", "korvane-stub.efi")
    tool = built(build_dir, "tools", "uki", "korvane-uki")
    ovlan = built(build_dir, "tests", "fixtures", "test-kernel", "ovlan-test.efi")
    launcher = built(build_dir, "tests", "fixtures", "launcher", "launcher.efi")

    m = rig.Machine("main-job", timeout=300, tpm=True, rng=True, vga="std",
                    oem_strings=[f"{uki.CMDLINE_EXTRA_KEY}={SMBIOS_EXTRA}"])
    initrd = newc.newc_archive(INITRD_MEMBERS)
    image = m.path("korvane.efi")
    ok, out = road.assemble_uki(tool, stub, ovlan, image, CMDLINE,
                                {"--initrd": road.write(m.path("initrd.img"), initrd),
                                 "--osrel": road.write(m.path("os-release"), OS_RELEASE)})
    print(out, end="")
    if not ok:
        print("main job: FAILED: korvane-uki could not assemble the image")
        return 1
    print(f"assembled {image}: {os.path.getsize(image)} bytes (stub {stub}, kernel image {ovlan}, "
          f"initrd of {len(initrd)} bytes, command line {CMDLINE!r}; SMBIOS extra {SMBIOS_EXTRA!r})")
    m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=launcher)
    m.esp.put("/EFI/Linux/korvane.efi", source=image)
    for name, data in OWN_SIDECARS.items():
        m.esp.put(f"/EFI/Linux/korvane.efi.extra.d/{name}", data=data)
    for name, data in GLOBAL_CREDENTIALS.items():
        m.esp.put(f"/loader/credentials/{name}", data=data)
    old_seed = os.urandom(512)
    m.esp.put(SEED_PATH, data=old_seed)
    print(f"ESP: {len(OWN_SIDECARS)} files in /EFI/Linux/korvane.efi.extra.d, {len(GLOBAL_CREDENTIALS)} in "
          f"/loader/credentials, a {len(old_seed)}-byte {SEED_PATH}")
    m.esp.put("/EFI/BOOT/launcher.conf", data=rig.config_text([
        # Asking for the TPM's log first makes the firmware keep its final-events table.
        ("event_log", 1), ("exit_hook", 1), ("start", "/EFI/Linux/korvane.efi")]))
    print(f"booting under OVMF with swtpm, virtio-rng and a VGA (work directory {m.workdir}) ...", flush=True)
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
    pcr11 = pcr11_from_file(image, launch)
    if pcr11 is not None:
        print(f"PCR 11 computed here from {os.path.basename(image)}: {pcr11.hex()} "
              f"({'equals' if pcr11 == rig.tpm_pcrs(launch).get(11) else 'DIFFERS FROM'} the TPM's)")
    new_seed = m.esp.get(SEED_PATH) or b""
    refreshed = len(new_seed) == len(old_seed) and new_seed[:32] != old_seed[:32] and not any(new_seed[32:])
    print(f"{SEED_PATH} on the ESP after the boot: " +
          ("rewritten by the stub (a new 32-byte seed, the rest zero)" if refreshed else "NOT refreshed"))
    print("------------------------------------------")
    combined = road.combined_initrd([initrd, *sidecar_archives()])
    received = kernel.bytes("cmdline") == road.command_line_bytes(f"{CMDLINE} {SMBIOS_EXTRA}") and \
        kernel.get1("initrd.sha256") == road.sha256(combined)
    ok = kernel.complete and kernel.get1("verdict") == 1 and received and refreshed and not r.timed_out
    print("main job: " + ("the UKI booted to the kernel proper, which got its command line, its initrd and the "
                          "stub's sidecar archives" if ok
                          else "FAILED: the kernel proper did not get what the UKI and its ESP carry"))
    if ok:
        m.cleanup()
    else:
        print(r.describe())
    return 0 if ok and legacy_boot(build_dir, ovlan, initrd) else 1


def kernel_account(r, road_name, cmdline, initrd, setup=False):
    """Prints what the kernel proper received at the end of a boot-protocol road (and,
    on the BIOS road, what the real-mode setup gathered for it); whether it got the
    command line and initrd."""
    kernel = r.report.source("kernel")
    if not kernel:
        print(r.describe())
        print(f"main job: FAILED: the kernel proper was not reached through {road_name}")
        return False
    print(f"---- what the kernel proper received through {road_name} ----")
    lines = road.summary(kernel)
    for line in lines:
        print(line)
    if setup:
        # Past its command line and initrd, what is not said above already.
        print("---- of it, what the real-mode setup gathered from the BIOS ----")
        for line in setup_handover.summary(setup_handover.from_kernel_report(kernel))[2:]:
            if line not in lines:
                print(line)
    print("------------------------------------------")
    ok = kernel.complete and kernel.get1("verdict") == 1 and kernel.bytes("cmdline") == cmdline.encode() and \
        kernel.get1("initrd.sha256") == road.sha256(initrd) and not r.timed_out
    print("main job: " + (f"{road_name} reached the kernel proper with the command line and initrd" if ok
                          else f"FAILED: the kernel proper did not get them through {road_name}"))
    if not ok:
        print(r.describe())
    return ok


def legacy_boot(build_dir, ovlan, initrd):
    """The kernel image through its 32-bit boot-protocol entry."""
    loader = built(build_dir, "tests", "fixtures", "multiboot-loader", "multiboot-loader.elf")
    m = rig.Machine("main-job-legacy", timeout=60, firmware="seabios", kernel=loader, append=CMDLINE)
    # The multiboot modules: the kernel image, then the initrd.
    m.initrd = f"{ovlan},{road.write(m.path('initrd.img'), initrd)}"
    print(f"booting the kernel image's 32-bit entry: SeaBIOS -> multiboot loader (work directory {m.workdir}) ...",
          flush=True)
    ok = kernel_account(m.boot(), "the 32-bit entry", CMDLINE, initrd)
    if ok:
        m.cleanup()
    return ok


def bios_road(build_dir):
    ovlan = built(build_dir, "tests", "fixtures", "test-kernel", "ovlan-test.efi")
    m = rig.Machine("main-job-bios", timeout=120, firmware="seabios", kernel=ovlan, append=CMDLINE, vga="std")
    initrd = newc.newc_archive(INITRD_MEMBERS)
    m.initrd = road.write(m.path("initrd.img"), initrd)
    print(f"booting {ovlan} under SeaBIOS through QEMU's -kernel loader, with an initrd of {len(initrd)} bytes "
          f"and the command line {CMDLINE!r} (work directory {m.workdir}) ...", flush=True)
    ok = kernel_account(m.boot(), "the BIOS road (setup, 32-bit entry)", CMDLINE, initrd, setup=True)
    if ok:
        m.cleanup()
    return 0 if ok else 1


if __name__ == "__main__":
    args = sys.argv[1:]
    bios = "--bios" in args
    args = [a for a in args if a != "--bios"]
    build_dir = args[0] if args else "build"
    sys.exit(bios_road(build_dir) if bios else main(build_dir))
