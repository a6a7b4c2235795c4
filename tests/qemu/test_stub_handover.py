"""The stub's main road under OVMF, with images made by korvane-uki around the built
stub and the probe as the kernel image (".ovlan"). The launcher starts them in turn:

  a.efi          base sections: .cmdline, .initrd, .ucode; profiles 0 and 1
  a.efi "@1"     profile 1 replaces .cmdline and .initrd
  a.efi "@2"     no such profile
  b.efi          a single .initrd, no .cmdline
  c.efi          no .ovlan at all

and the probe reports what each start handed it: load options (the UTF-16 command line
with its NUL), the initrd over LoadFile2 (the 4-byte-padded .ucode then .initrd and the
selected profile's .profile packed as ".extra/profile", or a single .initrd as it is). The probe returns EFI_ABORTED each time; the launcher reports
that status coming back, and what was left: no LoadFile2 on the initrd path, no image
still loaded. The firmware console shows the stub's messages with their
"file:line@function: " prefix.
"""
import hashlib
import os
import re
import subprocess
import sys

import newc
import rig
# Sets major image version 3, as the system's kernel image carries it (with 0 the stub
# would take the legacy handover); the probe is linked with 0.
from test_uki_boot import native_kernel as with_image_version_3

PROBE_STATUS = rig.efi_error(21)  # EFI_ABORTED
CMDLINE = "console=ttyS0 quiet"
PROFILE1_CMDLINE = "profile one"
UCODE = b"UCODE"                                   # 5 bytes: padded with 3 zeros
INITRD = rig.newc_archive([("etc", 0o40755, b""), ("etc/motd", 0o100644, b"korvane stub\n")])
PROFILE1_INITRD = b"PROFILE-1"                     # 9 bytes
SINGLE_INITRD = b"abcde"                           # handed over unpadded


def utf16z(text):
    return (text + "\0").encode("utf-16-le")


def pad4(data):
    return data + bytes(-len(data) % 4)


def write(directory, name, data):
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def assemble(tool, stub, out, args):
    r = subprocess.run([tool, "--stub", stub, *args, "-o", out], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    if r.returncode != 0:
        print(r.stdout, end="")
    return r.returncode == 0


def main(tool, stub, launcher, probe):
    m = rig.Machine("stub-handover", timeout=300)
    d = m.workdir
    kernel = with_image_version_3(probe, d)
    f = {name: write(d, name, data) for name, data in [
        ("ucode.img", UCODE), ("initrd.img", INITRD), ("p0", b"ID=0\n"), ("p1", b"ID=1\n"),
        ("p1-initrd.img", PROFILE1_INITRD), ("single.img", SINGLE_INITRD)]}
    ok = (assemble(tool, stub, os.path.join(d, "a.efi"),
                   ["--ovlan", kernel, "--cmdline", CMDLINE, "--initrd", f["initrd.img"], "--ucode", f["ucode.img"],
                    "--profile", f["p0"],
                    "--profile", f["p1"], "--cmdline", PROFILE1_CMDLINE, "--initrd", f["p1-initrd.img"]]) and
          assemble(tool, stub, os.path.join(d, "b.efi"), ["--ovlan", kernel, "--initrd", f["single.img"]]) and
          assemble(tool, stub, os.path.join(d, "c.efi"), ["--cmdline", CMDLINE]))
    if not ok:
        print("FAIL korvane-uki assembled the images")
        return 1

    m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=launcher)
    for name in ("a.efi", "b.efi", "c.efi"):
        m.esp.put(f"/EFI/korvane/{name}", source=os.path.join(d, name))
    m.esp.put("/probe.conf", data=rig.config_text([("status", PROBE_STATUS)]))
    m.esp.put("/EFI/BOOT/launcher.conf", data=rig.config_text([
        ("start", "/EFI/korvane/a.efi"),
        ("load_options", utf16z("@1")),
        ("start", "/EFI/korvane/a.efi"),
        ("load_options", utf16z("@2")),
        ("start", "/EFI/korvane/a.efi"),
        ("start", "/EFI/korvane/b.efi"),
        ("start", "/EFI/korvane/c.efi"),
    ]))
    r = m.boot()
    c = rig.Checks()
    launcher_report = r.report.source("launcher")
    runs = r.report.runs("probe")
    console = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", r.serial_text())

    c.equal("launcher powered off with verdict 1", r.verdict, 1)
    c.equal("launcher followed every instruction", launcher_report.get1("config.errors"), 0)
    c.equal("probe started three times and reported in full", [run.complete for run in runs], [True] * 3)
    if len(runs) != 3 or not launcher_report.complete:
        return c.finish(m, r)
    base, profile1, single = runs

    base_initrd = pad4(UCODE) + pad4(INITRD) + newc.embedded_archive("profile", b"ID=0\n")
    c.equal("load options: the .cmdline as UTF-16 with its NUL", base.bytes("image.load_options"), utf16z(CMDLINE))
    c.equal("LoadOptionsSize = 2 x (n + 1)", base.get1("image.load_options.size"), 2 * (len(CMDLINE) + 1))
    c.equal("initrd: .ucode then .initrd, each padded to 4 bytes, then profile 0's .profile archive",
            base.bytes("initrd.data"), base_initrd)
    c.equal("initrd size and SHA-256", (base.get1("initrd.size"), base.get1("initrd.sha256")),
            (len(base_initrd), hashlib.sha256(base_initrd).digest()))
    c.equal("LoadFile2 with boot policy refused", base.get1("initrd.boot_policy.status"), rig.EFI_UNSUPPORTED)

    profile1_initrd = pad4(UCODE) + pad4(PROFILE1_INITRD) + newc.embedded_archive("profile", b"ID=1\n")
    c.equal("@1: the profile's .cmdline", profile1.bytes("image.load_options"), utf16z(PROFILE1_CMDLINE))
    c.equal("@1: the profile's .initrd with the base .ucode, then its .profile archive",
            profile1.bytes("initrd.data"), profile1_initrd)

    c.equal("single .initrd handed over as the section itself", single.bytes("initrd.data"), SINGLE_INITRD)
    c.equal("no .cmdline: no load options", single.get1("image.load_options.size"), 0)

    starts = launcher_report.records("start")
    c.equal("statuses that reached the launcher", [s.get("status") for s in starts],
            [PROBE_STATUS, PROBE_STATUS, rig.EFI_NOT_FOUND, PROBE_STATUS, rig.EFI_NOT_FOUND])
    c.true("stub and kernel image unloaded after each start",
           all(s.get("loaded_images_after") == s.get("loaded_images_before") for s in starts),
           [(s.get("loaded_images_before"), s.get("loaded_images_after")) for s in starts])
    c.equal("no LoadFile2 provider left on the initrd path", launcher_report.get1("after.initrd_path.status"),
            rig.EFI_NOT_FOUND)

    prefix = r"[\w.-]+\.cpp:\d+@\w+: "
    c.equal("kernel's failure reported three times with the prefix",
            len(re.findall(r"kernel-handover\.cpp:\d+@\w+: Error starting kernel image: Aborted\r?\n", console)), 3)
    c.true("missing profile reported",
           re.search(prefix + r"Unable to locate embedded per-profile PE sections: Not found", console))
    c.true("missing .ovlan reported",
           re.search(r"pe\.cpp:\d+@find_sections: Image lacks \.ovlan section\.\r?\n", console))
    return c.finish(m, r)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))
