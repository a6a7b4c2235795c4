"""An image assembled by korvane-uki boots in OVMF, and the stub finds its
sections where the assembler put them: in the base part (the probe as the
kernel image, which reports what it was handed: profile 0's .cmdline as its
load options and, over LoadFile2, an initrd of several megabytes joined with the
.ucode and followed by the archives of the base .osrel and profile 0's .profile,
checked by size and SHA-256), in profile 1 (a kernel image that is not a PE
image), and no profile 2. The base part also carries .uname, which the stub
does not use yet; devicetree candidates come with their choice."""
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile

import newc
import rig


def payload(directory, name, size, seed):
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(bytes((seed * 31 + i * 7 + (i >> 9)) & 0xFF for i in range(size)))
    return path


def native_kernel(image_path, directory):
    """A copy of a PE image that the UKI starts natively: major image version 3,
    as the system's kernel image carries it (with 0, as the test applications are
    linked, the stub would take the legacy handover)."""
    with open(image_path, "rb") as f:
        image = bytearray(f.read())
    (pe,) = struct.unpack_from("<I", image, 0x3C)
    struct.pack_into("<H", image, pe + 24 + 44, 3)
    path = os.path.join(directory, "kernel.efi")
    with open(path, "wb") as f:
        f.write(image)
    return path


PROBE_STATUS = rig.efi_error(21)  # EFI_ABORTED
CMDLINE = "console=ttyS0"
PROFILE0_CMDLINE = "profile zero"


def pad4(data):
    return data + bytes(-len(data) % 4)


def assemble(tool, stub, probe, directory):
    files = {name: payload(directory, name, size, seed) for seed, (name, size) in enumerate([
        ("initrd.img", 3 * 1024 * 1024 + 17), ("ucode.img", 5), ("os-release", 40), ("uname", 12),
        ("profile0", 8), ("profile1", 9), ("not-pe.efi", 4096),
    ])}
    uki = os.path.join(directory, "uki.efi")
    cmd = [tool, "--stub", stub, "--ovlan", native_kernel(probe, directory), "--initrd", files["initrd.img"],
           "--ucode", files["ucode.img"], "--osrel", files["os-release"], "--uname", files["uname"],
           "--cmdline", CMDLINE,
           "--profile", files["profile0"], "--cmdline", PROFILE0_CMDLINE,
           "--profile", files["profile1"], "--ovlan", files["not-pe.efi"], "-o", uki]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(r.stdout, end="")
    if r.returncode != 0:
        return None, None
    def data(name):
        with open(files[name], "rb") as f:
            return f.read()
    return uki, (pad4(data("ucode.img")) + pad4(data("initrd.img")) +
                 newc.embedded_archive("os-release", data("os-release")) +
                 newc.embedded_archive("profile", data("profile0")))


def main(tool, stub, probe):
    m = rig.Machine("uki-boot", timeout=300)
    with tempfile.TemporaryDirectory(prefix="korvane-uki-boot-") as directory:
        uki, initrd = assemble(tool, stub, probe, directory)
        if uki is None:
            print("FAIL korvane-uki assembled the image")
            return 1
        m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=uki)
    m.esp.put("/probe.conf", data=rig.config_text([("status", PROBE_STATUS), ("dump_max", 0)]))
    # The boot manager starts the image without arguments (profile 0); when
    # it returns, the firmware shell starts it again with profiles 1 and 2,
    # then powers the machine off.
    m.esp.put("/startup.nsh", data=b"fs0:\\EFI\\BOOT\\BOOTX64.EFI @1\r\n"
                                   b"fs0:\\EFI\\BOOT\\BOOTX64.EFI @2\r\n"
                                   b"reset -s\r\n")
    r = m.boot()
    text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", r.serial_text())
    first, _, shell = text.partition("EFI Internal Shell")
    runs = r.report.runs("probe")
    c = rig.Checks()
    c.true("machine powered off", not r.timed_out and r.exit_code == 0)
    c.true("firmware loaded the image", "BdsDxe: failed to load" not in text)
    c.true("stub found its section table", "Unable to locate PE section table" not in text)
    c.equal("the base part's kernel image, the probe, ran once and reported in full",
            [run.complete for run in runs], [True])
    if len(runs) == 1:
        probe_report = runs[0]
        c.equal("load options: profile 0's .cmdline over the base one, UTF-16 with its NUL",
                probe_report.bytes("image.load_options"), (PROFILE0_CMDLINE + "\0").encode("utf-16-le"))
        c.equal("initrd loaded over LoadFile2", probe_report.get1("initrd.load.status"), 0)
        c.equal("initrd: .ucode then the multi-MB .initrd, each padded to 4 bytes, then the .osrel and "
                ".profile archives (size, SHA-256)",
                (probe_report.get1("initrd.size"), probe_report.get1("initrd.sha256")),
                (len(initrd), hashlib.sha256(initrd).digest()))
    c.true("the UKI reported the kernel image's status", "Error starting kernel image: Aborted" in first)
    c.true("boot manager saw the probe's status",
           re.search(r"failed to start Boot\d+ .*: Aborted", first) is not None)
    c.true("profile 1 replaced the kernel image", "Bad kernel image: Load error" in shell)
    c.true("profile 2 does not exist", "Unable to locate embedded per-profile PE sections: Not found" in shell)
    return c.finish(m, r)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
