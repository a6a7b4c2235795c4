"""An image assembled by korvane-uki boots in OVMF, and the stub finds its
sections where the assembler put them: in the base part (the kernel image
is the bare stub, which the UKI starts from memory and which then reports
its own missing kernel), in profile 1 (a kernel image that is not a PE
image), and no profile 2. Also carries an initrd of several megabytes,
devicetree candidates and the other base sections."""
import os
import re
import struct
import subprocess
import sys
import tempfile

import rig


def payload(directory, name, size, seed):
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(bytes((seed * 31 + i * 7 + (i >> 9)) & 0xFF for i in range(size)))
    return path


def native_kernel(stub, directory):
    """The bare stub as a kernel image the UKI starts natively: major image
    version 3 (with 0 it would take the legacy handover)."""
    with open(stub, "rb") as f:
        image = bytearray(f.read())
    (pe,) = struct.unpack_from("<I", image, 0x3C)
    struct.pack_into("<H", image, pe + 24 + 44, 3)
    path = os.path.join(directory, "kernel.efi")
    with open(path, "wb") as f:
        f.write(image)
    return path


def assemble(tool, stub, directory):
    files = {name: payload(directory, name, size, seed) for seed, (name, size) in enumerate([
        ("initrd.img", 3 * 1024 * 1024 + 17), ("os-release", 40), ("uname", 12), ("a.dtb", 0x1000),
        ("b.dtb", 301), ("profile0", 8), ("profile1", 9), ("not-pe.efi", 4096),
    ])}
    uki = os.path.join(directory, "uki.efi")
    cmd = [tool, "--stub", stub, "--ovlan", native_kernel(stub, directory), "--initrd", files["initrd.img"],
           "--osrel", files["os-release"], "--uname", files["uname"], "--cmdline", "console=ttyS0",
           "--dtbauto", files["a.dtb"], "--dtbauto", files["b.dtb"],
           "--profile", files["profile0"], "--cmdline", "profile zero",
           "--profile", files["profile1"], "--ovlan", files["not-pe.efi"], "-o", uki]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(r.stdout, end="")
    return uki if r.returncode == 0 else None


def main(tool, stub):
    m = rig.Machine("uki-boot", timeout=300)
    with tempfile.TemporaryDirectory(prefix="korvane-uki-boot-") as directory:
        uki = assemble(tool, stub, directory)
        if uki is None:
            print("FAIL korvane-uki assembled the image")
            return 1
        m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=uki)
    # The boot manager starts the image without arguments (profile 0); when
    # it returns, the firmware shell starts it again with profiles 1 and 2,
    # then powers the machine off.
    m.esp.put("/startup.nsh", data=b"fs0:\\EFI\\BOOT\\BOOTX64.EFI @1\r\n"
                                   b"fs0:\\EFI\\BOOT\\BOOTX64.EFI @2\r\n"
                                   b"reset -s\r\n")
    r = m.boot()
    text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", r.serial_text())
    first, _, shell = text.partition("EFI Internal Shell")
    c = rig.Checks()
    for name, ok in {
        "machine powered off": not r.timed_out and r.exit_code == 0,
        "firmware loaded the image": "BdsDxe: failed to load" not in text,
        "stub found its section table": "Unable to locate PE section table" not in text,
        "base kernel image started from memory and found no kernel of its own":
            first.count("Image lacks .ovlan section.") == 1,
        "the UKI reported the kernel image's status": "Error starting kernel image: Not found" in first,
        "boot manager saw EFI_NOT_FOUND": re.search(r"failed to start Boot\d+ .*: Not Found", first) is not None,
        "profile 1 replaced the kernel image": "Bad kernel image: Load error" in shell,
        "profile 2 does not exist": "Unable to locate embedded per-profile PE sections: Not found" in shell,
    }.items():
        c.true(name, ok)
    return c.finish(m, r)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
