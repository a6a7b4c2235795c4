"""The kernel image's x86 boot-protocol entries, through loaders that are not the EFI
stub, up to the test kernel proper.

  multiboot  SeaBIOS with QEMU's -kernel starts the multiboot loader, the ovlan image
             its first module and an initrd its second; the loader enters _head (the
             32-bit entry) in protected mode with paging off. Boots of well under a
             second each:
             - twice (three times, should two agree) randomised, with five-level
               paging: the placements differ;
             - "nokaslr", VGA text screen: the fixed placement, the warning framed on
               the serial port and on the screen, the cursor in screen_info;
             - "no5lvl" on the same processor, and a processor without LA57, with the
               "console=" forms of the serial port;
             - a block with the sentinel set and garbage in the fields it clears;
             - a payload with one wrong byte: the extraction error, halted;
             - an RSDP address beyond the physical address width: the page-fault report.
  boot64     OVMF starts the launcher, which reads the ovlan image, leaves boot services
             and enters _head + 0x200 in long mode with boot_params and its own
             identity map:
             - randomised, with efi_info (the RSDP from the EFI configuration table,
               placement in the EFI map), "no5lvl";
             - "nokaslr" with the image placed above 4 GiB, without efi_info (e820 and
               the BIOS data area), switching to five-level paging.

Usage: test_ovlan_legacy.py multiboot OVLAN MULTIBOOT_LOADER
       test_ovlan_legacy.py boot64 OVLAN LAUNCHER
"""
import os
import re
import shutil
import struct
import sys
import tempfile

import newc
import ovlan_road as road
import rig

MIB = 1 << 20
EL64 = 0x34364C45
CR4_LA57 = 1 << 12
KERNEL_LINK = 16 * MIB
ENTRY_SOFTWARE_BIT = 1 << 58
SERIAL_TTYS0 = "earlyprintk=serial,ttyS0,115200"
KASLR_DISABLED = b"\r\n\r\nKASLR disabled: 'nokaslr' on cmdline.\r\n\r\n"
HALTED = b" -- System halted"
# Beyond the 40 physical address bits of TCG's processors: mapping it sets reserved bits.
UNREACHABLE = 0x7FF000000000
ACPI_20_GUID = "8868e871-e4f1-11d3-bc22-0080c73c8881"
INITRD_MEMBERS = [("init", 0o100755, b"#!/bin/sh\necho legacy\n"),
                  ("data.bin", 0o100644, bytes((i * 31 + 7) & 0xFF for i in range(40000)))]


def check_kernel(c, label, k, cmdline, initrd):
    """What every boot that reaches the kernel proper must have handed it."""
    g = k.get1
    c.equal(f"{label}: the kernel proper ran and its checks passed", (k.complete, g("verdict")), (True, 1))
    c.equal(f"{label}: its relocated references agree with its placement", g("reloc.agree"), 1)
    phys = g("phys.base", 0)
    c.true(f"{label}: placed 2 MiB-aligned from 16 MiB", phys >= KERNEL_LINK and phys % (2 * MIB) == 0, f"{phys:#x}")
    c.equal(f"{label}: the command line", k.bytes("cmdline") if "cmdline.chunk" in k else None, cmdline.encode())
    c.equal(f"{label}: the initrd's bytes (size, sha256)", (g("initrd.size"), g("initrd.sha256")),
            (len(initrd), road.sha256(initrd)))
    members = [(m.get("name", b"").rstrip(b"\0").decode(), m.get("mode"), m.get("size"))
               for m in k.records("initrd.member")]
    c.equal(f"{label}: the initrd's members", members, newc.member_list(INITRD_MEMBERS))
    e820 = [(r["base"], r["length"], r["type"]) for r in k.records("e820")]
    c.true(f"{label}: the kernel lies in e820 RAM", any(t == 1 and b <= phys < b + n for b, n, t in e820), e820)
    return phys, g("reloc.delta", -1), e820


def check_paging(c, label, k, five, fresh_top):
    """CR4.LA57 as handed over, and what the top table's first entry says about who
    made it: the 32-bit entry's table under a new fifth level (flags 0x67), or the
    decompressor's own fresh top table (flags 0x63 and the software bit)."""
    g = k.get1
    c.equal(f"{label}: CR4.LA57", bool(g("cpu.cr4", 0) & CR4_LA57), five)
    entry = g("cpu.top_entry0", 0)
    if fresh_top:
        c.equal(f"{label}: the top table is the decompressor's own", (entry & 0xFFF, entry & ENTRY_SOFTWARE_BIT),
                (0x063, ENTRY_SOFTWARE_BIT))
    elif five:
        c.equal(f"{label}: the new top level holds the 32-bit entry's tables", entry & 0xFFF, 0x067)


def check_low_memory(c, label, k):
    c.equal(f"{label}: the low memory a paging switch borrows is as the loader left it",
            (k.get1("lowmem.mismatches"), k.get1("lowmem.first_mismatch")), (0, 0))


def serial_tail(boot):
    """The serial bytes the image wrote: everything after the firmware's or the
    launcher's last line."""
    text = boot.serial
    # SeaBIOS ends its last line with a lone CR when it has a screen.
    for marker in (rb"Booting from ROM\.+(\r(?!\n))?", rb"reporting on the debug console\r\n"):
        found = list(re.finditer(marker, text))
        if found:
            text = text[found[-1].end():]
    return text


class Multiboot:
    def __init__(self, ovlan, loader, files):
        self.ovlan, self.loader, self.files = ovlan, loader, files
        self.machines = []

    def boot(self, name, append, options="", initrd=None, image=None, extra=(), halts=False):
        modules = f"{image or self.ovlan}{' ' + options if options else ''}"
        if initrd:
            modules += f",{initrd}"
        m = rig.Machine(f"ovlan-mb-{name}", timeout=60, firmware="seabios", kernel=self.loader, initrd=modules,
                        append=append, extra_args=list(extra))
        self.machines.append(m)
        return m.boot(stop_on_serial=HALTED if halts else None)


def run_multiboot(c, ovlan, loader, files):
    mb = Multiboot(ovlan, loader, files)
    initrd_bytes = newc.newc_archive(INITRD_MEMBERS)
    initrd = road.write(os.path.join(files, "initrd.img"), initrd_bytes)

    # Randomised, five levels: the loader's e820 is what the kernel gets.
    placements = []
    for i in range(3):
        cmdline = f"{SERIAL_TTYS0} quiet korvane.boot={i}"
        r = mb.boot(f"random{i}", cmdline, initrd=initrd)
        k, loader = r.report.source("kernel"), r.report.source("loader")
        label = f"random {i}"
        c.report_parses(r)
        phys, delta, e820 = check_kernel(c, label, k, cmdline, initrd_bytes)
        c.equal(f"{label}: the e820 table is the multiboot memory map",
                e820, [(e["base"], e["length"], e["type"]) for e in loader.records("e820")])
        road.check_placement(c, label, k, True)
        check_paging(c, label, k, True, False)
        check_low_memory(c, label, k)
        rsdp = k.get1("bp.acpi_rsdp_addr", 0)
        c.true(f"{label}: acpi_rsdp_addr is the RSDP the BIOS area holds", 0xE0000 <= rsdp < 0x100000, f"{rsdp:#x}")
        c.equal(f"{label}: nothing printed on the serial port", serial_tail(r), b"")
        placements.append((phys, delta))
        if i == 1 and placements[0] != placements[1]:
            break
    c.true("random: the placements of two boots differ", len(set(placements)) == len(placements), placements)

    # Fixed placement, the warning on the serial port and the VGA text screen.
    cmdline = f"{SERIAL_TTYS0} nokaslr"
    r = mb.boot("nokaslr", cmdline, options="vga", initrd=initrd, extra=["-vga", "std"])
    k, loader = r.report.source("kernel"), r.report.source("loader")
    check_kernel(c, "nokaslr", k, cmdline, initrd_bytes)
    road.check_placement(c, "nokaslr", k, False, KERNEL_LINK, "the link address")
    check_paging(c, "nokaslr", k, True, False)
    c.equal("nokaslr: the warning on the serial port, framed by blank lines", serial_tail(r), KASLR_DISABLED)
    rows = road.screen_lines(k)
    y = loader.get1("screen.orig_y", 0)
    c.equal("nokaslr: the warning on the screen, two rows below the loader's cursor",
            rows[y + 2] if len(rows) > y + 2 else None, "KASLR disabled: 'nokaslr' on cmdline.")
    info = k.bytes("screen_info")
    c.equal("nokaslr: screen_info holds the cursor behind the warning", (info[0], info[1]), (0, y + 4))

    # Four levels: asked for, and on a processor without them.
    cmdline = "console=uart8250,io,0x3f8,115200n8 nokaslr no5lvl"
    r = mb.boot("no5lvl", cmdline, initrd=initrd)
    check_kernel(c, "no5lvl", r.report.source("kernel"), cmdline, initrd_bytes)
    check_paging(c, "no5lvl", r.report.source("kernel"), False, False)
    c.equal("no5lvl: console=uart8250,io,... is the serial console", serial_tail(r), KASLR_DISABLED)
    cmdline = "earlyprintk=ttyS0,115200 nokaslr"
    r = mb.boot("nola57", cmdline, initrd=initrd, extra=["-cpu", "max,la57=off"])
    check_kernel(c, "no LA57", r.report.source("kernel"), cmdline, initrd_bytes)
    check_paging(c, "no LA57", r.report.source("kernel"), False, False)
    c.equal("no LA57: earlyprintk=ttyS0,... is the serial console", serial_tail(r), KASLR_DISABLED)

    # A block whose loader set the sentinel and left garbage behind.
    cmdline = f"{SERIAL_TTYS0} quiet"
    r = mb.boot("sentinel", cmdline, options="sentinel", initrd=initrd)
    k = r.report.source("kernel")
    check_kernel(c, "sentinel", k, cmdline, initrd_bytes)
    c.equal("sentinel: the fields it clears read 0, the sentinel too",
            [k.get1("bp.ext_cmd_line_ptr"), k.get1("bp.ext_ramdisk_image"), k.get1("bp.sentinel")], [0, 0, 0])
    c.true("sentinel: acpi_rsdp_addr was cleared and found again",
           0xE0000 <= k.get1("bp.acpi_rsdp_addr", 0) < 0x100000, f"{k.get1('bp.acpi_rsdp_addr', 0):#x}")

    # One wrong payload byte: the extraction's error, framed, then halted.
    with open(ovlan, "rb") as f:
        image = bytearray(f.read())
    setup_sects = image[0x1F1]
    payload_offset, payload_length = struct.unpack_from("<II", image, 0x248)
    image[(setup_sects + 1) * 512 + payload_offset + payload_length // 2] ^= 0x40
    corrupt = road.write(os.path.join(files, "corrupt.efi"), bytes(image))
    r = mb.boot("corrupt", "console=uart,io,0x3f8,115200 nokaslr", image=corrupt, initrd=initrd, halts=True)
    c.equal("corrupt: the extraction error on the serial port, then halted", serial_tail(r),
            KASLR_DISABLED + b"\r\n\r\nZSTD-compressed data is corrupt\r\n\r\n" + HALTED)
    c.equal("corrupt: the kernel proper never ran", r.report.source("kernel"), {})

    # A table the decompressor reads lies beyond what can be mapped.
    r = mb.boot("pagefault", "earlyprintk=serial,0x3f8,115200", options=f"acpi_rsdp={UNREACHABLE:#x}",
                initrd=initrd, halts=True)
    tail = serial_tail(r)
    report = re.fullmatch(rb"Unexpected page-fault:\r\nError Code: ([0-9a-f]{16})\r\nCR2: 0x([0-9a-f]{16})\r\n"
                          rb"RIP relative to _head: 0x([0-9a-f]{16})\r\n\r\n\r\nStopping.\r\n\r\n\r\n" + HALTED, tail)
    c.true("pagefault: the fatal report on the serial port, then halted", report, tail)
    if report:
        c.true("pagefault: the error code names a reserved bit", int(report.group(1), 16) & 0x8, report.group(1))
        c.equal("pagefault: CR2 is the fault's 2 MiB", int(report.group(2), 16), UNREACHABLE)
        c.true("pagefault: the instruction lies in the image", 0 < int(report.group(3), 16) < 0x1000000)
    c.equal("pagefault: the kernel proper never ran", r.report.source("kernel"), {})
    return mb.machines


def boot64(c, ovlan, launcher, name, cmdline, initrd, settings, memory="1G"):
    m = rig.Machine(f"ovlan-boot64-{name}", timeout=180, memory=memory)
    m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=launcher)
    m.esp.put("/ovlan.efi", source=ovlan)
    m.esp.put("/initrd.img", data=initrd)
    m.esp.put("/EFI/BOOT/launcher.conf", data=rig.config_text(
        [("load_options", cmdline.encode()), ("initrd", "file:/initrd.img")] + settings + [("boot64", "/ovlan.efi")]))
    r = m.boot()
    launch, k = r.report.source("launcher"), r.report.source("kernel")
    c.equal(f"{name}: the launcher left boot services", launch.get1("boot64.exit_status"), 0)
    c.equal(f"{name}: and wrote the low-memory pattern", launch.get1("boot64.low_pattern"), 1)
    return m, r, launch, k


def run_boot64(c, ovlan, launcher):
    initrd = newc.newc_archive(INITRD_MEMBERS)
    machines = []

    cmdline = f"{SERIAL_TTYS0} quiet no5lvl"
    m, r, launch, k = boot64(c, ovlan, launcher, "random", cmdline, initrd, [])
    machines.append(m)
    phys, delta, e820 = check_kernel(c, "boot64 random", k, cmdline, initrd)
    road.check_placement(c, "boot64 random", k, True)
    c.true("boot64 random: moved from where it was loaded", (phys, delta) != (launch.get1("boot64.head"), 0))
    check_paging(c, "boot64 random", k, False, True)
    check_low_memory(c, "boot64 random", k)
    c.equal("boot64 random: efi_info says EL64", k.get1("efi.loader_signature"), EL64)
    mmap = k.records("efi.mmap")
    c.true("boot64 random: placed in conventional memory of the EFI map",
           any(d["type"] == 7 and d["phys"] <= phys < d["phys"] + d["pages"] * 4096 for d in mmap))
    table = road.config_table(k, ACPI_20_GUID) or {}
    c.equal("boot64 random: acpi_rsdp_addr is the ACPI 2.0 configuration table's",
            k.get1("bp.acpi_rsdp_addr"), table.get("addr", "no ACPI 2.0 table"))
    c.equal("boot64 random: nothing printed on the serial port", serial_tail(r), b"")

    cmdline = f"{SERIAL_TTYS0} nokaslr"
    above = 0x180000000
    m, r, launch, k = boot64(c, ovlan, launcher, "fixed", cmdline, initrd,
                             [("boot64.address", above), ("boot64.efi_info", 0)], memory="6G")
    machines.append(m)
    check_kernel(c, "boot64 fixed", k, cmdline, initrd)
    road.check_placement(c, "boot64 fixed", k, False, above, "where the loader put it")
    check_paging(c, "boot64 fixed", k, True, True)
    check_low_memory(c, "boot64 fixed", k)
    c.equal("boot64 fixed: no efi_info", k.get1("efi.loader_signature"), 0)
    c.equal("boot64 fixed: the warning on the serial port, framed by blank lines", serial_tail(r), KASLR_DISABLED)
    return machines


def main(mode, ovlan, loader):
    c = rig.Checks()
    files = tempfile.mkdtemp(prefix="korvane-ovlan-legacy-")
    try:
        if mode == "multiboot":
            machines = run_multiboot(c, ovlan, loader, files)
        else:
            machines = run_boot64(c, ovlan, loader)
        status = c.finish()
    finally:
        shutil.rmtree(files)
    for m in machines:
        if status == 0:
            m.cleanup()
        else:
            print(f"[test] kept {m.workdir}")
    return status


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
