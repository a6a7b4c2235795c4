"""The kernel image on 32-bit firmware: the 32-bit OVMF runs the IA32 test loader,
which enters ovlan through its two 32-bit ways in, and the test kernel proper reports
what it was handed.

  compat        the loader (BOOTIA32.EFI) first starts a copy of itself that enters a
                corrupted image through the 32-bit handover with its own handle (the
                stub's Exit hands the narrowed EFI_LOAD_ERROR to the loader's start),
                then enters the corrupted image through its .compat entry (the entry
                returns the narrowed status), then starts another copy that only
                reports, and at last boots the good image through the .compat entry
                with "initrd=" files, a TPM measuring them; the firmware's processor
                state is compared all along
  handover      the loader boots the image through the 32-bit handover entry with a
                block it built, a command line and an initrd it serves over LoadFile2
  no_long_mode  a processor without long mode: the .compat entry returns
                EFI_UNSUPPORTED (32-bit) and nothing else happens

Usage: test_ovlan_mixed_mode.py MODE OVLAN_IMAGE IA32_LOADER
"""
import struct
import sys

import newc
import ovlan_road as road
import rig
from test_ovlan_efi_boot import HDRS, check_kernel, check_pe_block, corrupted_copy
from test_ovlan_uki_boot import check_initrd

EL32 = 0x32334C45
UNSUPPORTED32 = 0x80000003
LOAD_ERROR32 = 0x80000001
CR0_PG = 1 << 31
CR4_PAE = 1 << 5
EFER_NXE = 1 << 11
CPU_STATE = ("cr0", "cr3", "cr4", "efer", "gdtr_base", "gdtr_limit")
EFI_INFO_AT = 0x1C0
INITRD_MEMBERS = [("mixed", 0o40755, b""), ("mixed/hello.txt", 0o100644, b"from 32-bit firmware\n")]


def utf16(text):
    return text.encode("utf-16-le")


def machine(name, **kw):
    return rig.Machine(f"ovlan-mixed-{name}", timeout=180, firmware="ovmf-ia32", **kw)


def raw(source, key):
    """A byte value of the report, or None when the fixture never got to write it."""
    return source.bytes(key) if key in source or key + ".chunk" in source else None


def cpu_state(source, prefix):
    return {k: source.get1(f"{prefix}.{k}") for k in CPU_STATE}


def failure_messages(text):
    """Positions of each run of the three messages of a failed extraction."""
    runs, at = [], 0
    while True:
        warning = text.find("EFI stub: WARNING: Decompression failed: ZSTD-compressed data is", at)
        if warning < 0:
            return runs
        error = text.find("EFI stub: ERROR: Failed to decompress kernel\n", warning)
        tail = text.find("EFI stub: ERROR: efi_stub_entry() failed!\n", warning)
        runs.append((warning, error, tail))
        at = warning + 1


def check_efi_info_32(c, kernel, label):
    """efi_info as the block holds it: EL32 and the high halves of both addresses zero."""
    check_kernel(c, kernel, label, signature=EL32)
    block = raw(kernel, "boot_params") or b""
    if not c.equal(f"{label}: the block is reported whole", len(block), 4096):
        return
    signature, st_lo, _desc, _version, map_lo, _size, st_hi, map_hi = struct.unpack_from("<4s7I", block, EFI_INFO_AT)
    c.equal(f"{label}: loader_signature is EL32", signature, b"EL32")
    c.equal(f"{label}: system_table_hi and map_hi are 0", (st_hi, map_hi), (0, 0))
    c.equal(f"{label}: system_table_lo names the system table", st_lo, kernel.get1("efi.systab.addr"))
    c.equal(f"{label}: map_lo names the memory map", map_lo, kernel.get1("efi.mmap.addr"))


def boot_compat(c, image, loader):
    m = machine("compat", tpm=True)
    bad = m.path("bad.efi")
    corrupted_copy(image, bad)
    a = bytes((i * 7) & 0xFF for i in range(3000))
    b = newc.newc_archive(INITRD_MEMBERS)
    cmdline = "console=ttyS0 initrd=\\EFI\\ovlan\\a.img initrd=/EFI/ovlan/b.img korvane.mixed=compat caf\u00e9"
    m.esp.put("/EFI/BOOT/BOOTIA32.EFI", source=loader)
    m.esp.put("/EFI/fail/failing.efi", source=loader)
    m.esp.put("/EFI/next/next.efi", source=loader)
    m.esp.put("/EFI/ovlan/ovlan.efi", source=image)
    m.esp.put("/EFI/ovlan/bad.efi", source=bad)
    m.esp.put("/EFI/ovlan/a.img", data=a)
    m.esp.put("/EFI/ovlan/b.img", data=b)
    m.esp.put("/EFI/fail/ia32-loader.conf", data=rig.config_text([
        ("load_options", "console=ttyS0 korvane.mixed=failing"),
        ("handover32", "/EFI/ovlan/bad.efi"),
        ("return", 0x7),
    ]))
    m.esp.put("/EFI/next/ia32-loader.conf", data=rig.config_text([("return", 0x0)]))
    m.esp.put("/EFI/BOOT/ia32-loader.conf", data=rig.config_text([
        ("start", "/EFI/fail/failing.efi"),
        ("load_options", utf16("console=ttyS0 korvane.mixed=bad")),
        ("compat", "/EFI/ovlan/bad.efi"),
        ("start", "/EFI/next/next.efi"),
        ("load_options", utf16(cmdline)),
        ("compat", "/EFI/ovlan/ovlan.efi"),
    ]))
    r = m.boot()
    loader_report, failing, following = (r.report.source(s) for s in ("bootia32", "failing", "next"))
    g = loader_report.get1
    text = r.serial_text().replace("\r", "")

    # What ovmf-ia32 runs with: PAE paging with no-execute.
    firmware = cpu_state(loader_report, "cpu.begin")
    print(f"[mixed] ovmf-ia32 state: " + ", ".join(f"{k} {v:#x}" for k, v in firmware.items() if v is not None))
    c.true("32-bit OVMF runs with PAE paging and NX", (firmware["cr0"] or 0) & CR0_PG and
           (firmware["cr4"] or 0) & CR4_PAE and (firmware["efer"] or 0) & EFER_NXE, firmware)

    # The handover entry's failure: Exit with the narrowed status and the loader's own handle.
    c.true("failing: the copy entered the handover", failing.get1("handover.0.boot_params") is not None)
    c.true("failing: the entry did not come back to it", "handover.0.returned" not in failing)
    c.equal("failing: Exit handed the narrowed EFI_LOAD_ERROR to the loader's start", g("start.0.status"),
            LOAD_ERROR32)
    # The compat entry's failure: the entry's own result.
    c.equal("compat bad: StartImage refuses the x86-64 image", g("compat.0.start_status"), UNSUPPORTED32)
    c.equal("compat bad: the entry returned the narrowed EFI_LOAD_ERROR", g("compat.0.status"), LOAD_ERROR32)
    c.equal("compat bad: the caller's EBX, ESI, EDI, EBP and ESP came back", g("compat.0.registers_kept"), 1)
    runs = failure_messages(text)
    c.equal("both failures printed their three messages, in order",
            [0 <= w < e < t for w, e, t in runs], [True, True])

    # The firmware's state after each failure is the state it had before.
    for prefix in ("start.0.cpu", "compat.0.cpu", "start.1.cpu"):
        c.equal(f"firmware state kept: {prefix}", cpu_state(loader_report, prefix), firmware)
    c.equal("a following IA32 application runs", (following.complete, following.get1("verdict")), (True, 1))
    c.equal("the following application's return reaches the loader", g("start.1.status"), 0)
    c.equal("the following application sees the firmware's own state", cpu_state(following, "cpu.begin"), firmware)

    # The good image through the .compat entry.
    c.equal("compat: StartImage refuses the x86-64 image", g("compat.1.start_status"), UNSUPPORTED32)
    c.true("compat: the entry did not come back", "compat.1.status" not in loader_report)
    kernel = r.report.source("kernel")
    check_efi_info_32(c, kernel, "compat")
    check_pe_block(c, kernel, "compat")
    c.equal("compat: the command line is the UTF-8 of the load options", raw(kernel, "cmdline"),
            road.command_line_bytes(cmdline))
    check_initrd(c, "compat", kernel, a + b, None)
    c.true("compat: the files' initrd was measured without a complaint", "Failed to measure" not in text)
    c.report_parses(r)
    return m, r


def boot_handover(c, image, loader):
    m = machine("handover")
    initrd = newc.newc_archive(INITRD_MEMBERS)
    cmdline = "console=ttyS0 korvane.mixed=handover"
    m.esp.put("/EFI/BOOT/BOOTIA32.EFI", source=loader)
    m.esp.put("/EFI/ovlan/ovlan.efi", source=image)
    m.esp.put("/EFI/BOOT/ia32-loader.conf", data=rig.config_text([
        ("load_options", cmdline),
        ("initrd", initrd),
        ("handover32", "/EFI/ovlan/ovlan.efi"),
    ]))
    r = m.boot()
    loader_report = r.report.source("bootia32")
    g = loader_report.get1
    c.equal("handover: the setup header offers the 32-bit handover", g("handover.0.header_usable"), 1)
    c.equal("handover: the provider is installed", g("handover.0.initrd_install_status"), 0)
    c.true("handover: the entry did not come back", "handover.0.returned" not in loader_report)
    kernel = r.report.source("kernel")
    check_efi_info_32(c, kernel, "handover")
    k = kernel.get1
    c.equal("handover: the block is the loader's", k("boot_params.addr"), g("handover.0.boot_params"))
    c.equal("handover: type_of_loader is the loader's", k("hdr.type_of_loader"), 0xFF)
    c.equal("handover: the copied setup header is kept", (k("hdr.header"), k("hdr.version")), (HDRS, 0x020F))
    c.equal("handover: the loader's command line", raw(kernel, "cmdline"), cmdline.encode())
    check_initrd(c, "handover", kernel, initrd, newc.member_list(INITRD_MEMBERS))
    c.report_parses(r)
    return m, r


def boot_no_long_mode(c, image, loader):
    m = machine("no-long-mode", cpu="qemu32")
    m.esp.put("/EFI/BOOT/BOOTIA32.EFI", source=loader)
    m.esp.put("/EFI/ovlan/ovlan.efi", source=image)
    m.esp.put("/EFI/BOOT/ia32-loader.conf", data=rig.config_text([
        ("load_options", utf16("console=ttyS0")),
        ("initrd", b"never asked for"),
        ("compat", "/EFI/ovlan/ovlan.efi"),
    ]))
    r = m.boot()
    loader_report = r.report.source("bootia32")
    g = loader_report.get1
    firmware = cpu_state(loader_report, "cpu.begin")
    print(f"[mixed] ovmf-ia32 state on qemu32: " + ", ".join(f"{k} {v:#x}" for k, v in firmware.items()
                                                             if v is not None))
    c.equal("qemu32: the processor has no long mode", g("cpu.begin.long_mode"), 0)
    c.equal("qemu32: StartImage refuses the x86-64 image", g("compat.0.start_status"), UNSUPPORTED32)
    c.equal("qemu32: the compat entry returns EFI_UNSUPPORTED (32-bit)", g("compat.0.status"), UNSUPPORTED32)
    c.equal("qemu32: the caller's registers came back", g("compat.0.registers_kept"), 1)
    c.equal("qemu32: nothing asked for the initrd", g("compat.0.initrd_calls"), 0)
    c.true("qemu32: the stub printed nothing", "EFI stub" not in r.serial_text())
    c.equal("qemu32: the firmware's state is unchanged", cpu_state(loader_report, "compat.0.cpu"), firmware)
    c.equal("qemu32: the loader went on to its end", (loader_report.complete, r.verdict), (True, 1))
    c.report_parses(r)
    return m, r


def main(argv):
    mode, image, loader = argv[1], argv[2], argv[3]
    boots = {"compat": boot_compat, "handover": boot_handover, "no_long_mode": boot_no_long_mode}
    if mode not in boots:
        print(f"unknown mode {mode}")
        return 2
    c = rig.Checks()
    m, r = boots[mode](c, image, loader)
    return c.finish(m, r)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
