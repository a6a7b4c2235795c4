"""The kernel image's UEFI side in real firmware: OVMF starts ovlan and the test
kernel proper reports what it was handed.

  direct    ovlan is \\EFI\\BOOT\\BOOTX64.EFI: the PE entry builds the block;
            the kernel runs with five-level paging
  uki       ovlan is the .ovlan section of a UKI that firmware starts, with
            "no5lvl": four levels
  launcher  a boot loader first starts a copy whose payload has one corrupted
            byte (the start must fail with EFI_LOAD_ERROR and the three
            messages), then enters the 64-bit handover with a block it built,
            on a processor without five-level paging

Usage: test_ovlan_efi_boot.py MODE OVLAN_IMAGE [LAUNCHER | STUB UKI_TOOL]
"""
import os
import struct
import subprocess
import sys
import tempfile

import rig

KASLR_FLAG = 1 << 1
CR4_LA57 = 1 << 12
EL64 = 0x34364C45
HDRS = 0x53726448
E820_SPECIFIC_PURPOSE = 0xEFFFFFFF
EFI_MEMORY_SP = 1 << 18
BOOT_MEMORY_MAP_GUID = "800f683f-d08b-423a-a293-965c3c6fe2b4"
MIB = 1 << 20


def e820_type(efi_type, attr):
    if efi_type in (1, 2, 3, 4, 7):
        return E820_SPECIFIC_PURPOSE if attr & EFI_MEMORY_SP else 1
    return {0: 2, 5: 2, 6: 2, 8: 5, 9: 3, 10: 4, 11: 2, 12: 2, 13: 2, 14: 7, 15: 1}.get(efi_type)


def e820_from_map(descriptors):
    """The e820 records the EFI memory map converts to: each descriptor by its type,
    neighbours of one type merged, types above 15 left out."""
    out = []
    for d in descriptors:
        t = e820_type(d["type"], d["attr"])
        if t is None:
            continue
        base, length = d["phys"], d["pages"] * 4096
        if out and out[-1][2] == t and out[-1][0] + out[-1][1] == base:
            out[-1] = (out[-1][0], out[-1][1] + length, t)
        else:
            out.append((base, length, t))
    return out


def efi_type_at(descriptors, addr):
    """The EFI memory type of the final map's descriptor that holds addr, or None."""
    for d in descriptors:
        if d["phys"] <= addr < d["phys"] + d["pages"] * 4096:
            return d["type"]
    return None


def check_kernel(c, kernel, label, signature=EL64):
    """What every way in must hand the kernel proper (signature: EL32 on 32-bit firmware)."""
    g = kernel.get1
    c.true(f"{label}: the kernel report is complete", kernel.complete)
    c.equal(f"{label}: the kernel's own checks pass", g("verdict"), 1)
    c.equal(f"{label}: relocations agree with the placement", g("reloc.agree"), 1)
    phys = g("phys.base", 0)
    c.true(f"{label}: placement is 2 MiB-aligned from 16 MiB", phys >= 16 * MIB and phys % (2 * MIB) == 0,
           f"{phys:#x}")
    delta = g("reloc.delta", 1)
    c.true(f"{label}: the virtual offset is a 2 MiB step inside the kernel mapping area",
           delta % (2 * MIB) == 0 and 0 <= delta < 0x3F000000, f"{delta:#x}")
    c.equal(f"{label}: efi_info says {signature.to_bytes(4, 'little').decode()}", g("efi.loader_signature"),
            signature)
    c.equal(f"{label}: efi_info names the system table", g("efi.systab.signature"), 0x5453595320494249)
    c.equal(f"{label}: boot services are gone", (g("efi.systab.boot_services"), g("efi.systab.con_out")), (0, 0))

    mmap = kernel.records("efi.mmap")
    c.true(f"{label}: efi_info carries the final memory map", len(mmap) > 10 and g("efi.mmap.count") == len(mmap))
    e820 = [(r["base"], r["length"], r["type"]) for r in kernel.records("e820")]
    c.equal(f"{label}: e820_entries counts the table", g("bp.e820_entries"), len(e820))
    c.equal(f"{label}: the e820 table is the EFI map converted", e820, e820_from_map(mmap))
    c.equal(f"{label}: alt_mem_k", g("bp.alt_mem_k"), 0x8000)
    c.true(f"{label}: the kernel lies in e820 RAM",
           any(t == 1 and b <= phys < b + n for b, n, t in e820))
    c.equal(f"{label}: the kernel's pages are EfiLoaderCode in the final map", efi_type_at(mmap, phys), 1)

    # ExitBootServices was called with the published map: its table is there and
    # efi_info points into that very record.
    tables = kernel.records("efi.config_table")
    published = [t for t in tables if str(t.get("guid", "")).lower() == BOOT_MEMORY_MAP_GUID]
    c.equal(f"{label}: the boot memory map is published once", len(published), 1)
    if published:
        c.equal(f"{label}: efi_info's map is the published record's", g("efi.mmap.addr"), published[0]["addr"] + 0x28)
        header = published[0].get("memory_map.header", b"")
        c.equal(f"{label}: the record's header is reported", len(header), 0x28)
        if len(header) >= 0x28:
            map_size, desc_size, version, zero, _key, room = struct.unpack_from("<QQIIQQ", header, 0)
            c.equal(f"{label}: the record's map size is efi_info's", map_size, g("efi.mmap.size"))
            c.equal(f"{label}: the record's descriptor size is efi_info's", desc_size, g("efi.mmap.desc_size"))
            c.equal(f"{label}: the record's version is efi_info's", version, g("efi.mmap.desc_version"))
            c.equal(f"{label}: the record's header is zero at 0x14", zero, 0)
            c.true(f"{label}: the record had room for the map", map_size <= room, f"{map_size:#x} of {room:#x}")
        c.equal(f"{label}: the published map lies in EfiACPIReclaimMemory", efi_type_at(mmap, published[0]["addr"]), 9)


def check_pe_block(c, kernel, label):
    """The block the PE entry builds: a fresh page with only its own fields."""
    g = kernel.get1
    c.equal(f"{label}: type_of_loader", g("hdr.type_of_loader"), 0x21)
    c.equal(f"{label}: root_flags", g("hdr.root_flags"), 1)
    c.equal(f"{label}: vid_mode", g("hdr.vid_mode"), 0xFFFF)
    c.equal(f"{label}: initrd_addr_max", g("hdr.initrd_addr_max"), 0x7FFFFFFF)
    c.equal(f"{label}: no setup header copied (no HdrS)", g("hdr.header"), 0)
    c.equal(f"{label}: nothing else of the header", [g("hdr.setup_sects"), g("hdr.boot_flag"), g("hdr.version"),
                                                      g("hdr.xloadflags"), g("hdr.payload_offset")], [0] * 5)
    c.equal(f"{label}: loadflags has KASLR_FLAG only", g("hdr.loadflags"), KASLR_FLAG)
    c.equal(f"{label}: the block is page-aligned", g("boot_params.addr", 1) % 4096, 0)
    c.true(f"{label}: a command line is there", g("cmdline.present") == 1)
    c.equal(f"{label}: secure_boot is 'disabled' (plain OVMF)", g("bp.secure_boot"), 2)
    mmap = kernel.records("efi.mmap")
    c.equal(f"{label}: the block is EfiLoaderData", efi_type_at(mmap, g("boot_params.addr", 0)), 2)
    c.equal(f"{label}: the command line is EfiLoaderData", efi_type_at(mmap, g("cmdline.addr", 0)), 2)


def check_five_levels(c, kernel, label, want):
    """CR4.LA57 as the kernel got it. OVMF runs four levels: with five, CR3 is the
    trampoline's second page (EfiLoaderData below 4 GiB), whose first entry holds the
    firmware's top table with flags 0x67; with four, CR3 is still the firmware's."""
    g = kernel.get1
    cr3, entry = g("cpu.cr3", 0) & ~0xFFF, g("cpu.top_entry0", 0)
    c.equal(f"{label}: CR4.LA57", bool(g("cpu.cr4", 0) & CR4_LA57), want)
    mmap = kernel.records("efi.mmap")
    if want:
        c.true(f"{label}: CR3 is the trampoline's table page below 4 GiB",
               cr3 < 1 << 32 and efi_type_at(mmap, cr3) == 2 and efi_type_at(mmap, cr3 - 4096) == 2, f"{cr3:#x}")
        c.equal(f"{label}: its first entry holds the firmware's top table", entry & 0xFFF, 0x067)
    else:
        c.true(f"{label}: CR3 is the firmware's table", efi_type_at(mmap, cr3) != 2, f"{cr3:#x}")


def boot_direct(c, image):
    m = rig.Machine("ovlan-efi-direct", timeout=240)
    m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=image)
    r = m.boot()
    kernel = r.report.source("kernel")
    check_kernel(c, kernel, "direct")
    check_pe_block(c, kernel, "direct")
    check_five_levels(c, kernel, "direct", True)
    c.equal("direct: the kernel command line is empty", kernel.get1("cmdline.size"), 0)
    c.true("direct: the stub printed nothing", "EFI stub" not in r.serial_text())
    return m, r


def boot_uki(c, image, stub, tool):
    m = rig.Machine("ovlan-efi-uki", timeout=300)
    uki = m.path("uki.efi")
    p = subprocess.run([tool, "--stub", stub, "--ovlan", image, "--cmdline", "console=ttyS0 quiet no5lvl", "-o", uki],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if not c.true("uki: korvane-uki assembled the image", p.returncode == 0, p.stdout):
        return m, None
    m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=uki)
    r = m.boot()
    kernel = r.report.source("kernel")
    check_kernel(c, kernel, "uki")
    check_pe_block(c, kernel, "uki")
    check_five_levels(c, kernel, "uki (no5lvl)", False)
    return m, r


def corrupted_copy(image, dest):
    """The image with one byte in the middle of its compressed payload flipped."""
    with open(image, "rb") as f:
        data = bytearray(f.read())
    setup_sects = data[0x1F1] or 4
    payload_offset, payload_length = struct.unpack_from("<II", data, 0x248)
    at = (setup_sects + 1) * 512 + payload_offset + payload_length // 2
    data[at] ^= 0x40
    with open(dest, "wb") as f:
        f.write(data)


def boot_launcher(c, image, launcher):
    m = rig.Machine("ovlan-efi-launcher", timeout=300, extra_args=["-cpu", "max,la57=off"])
    bad = m.path("bad.efi")
    corrupted_copy(image, bad)
    m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=launcher)
    m.esp.put("/EFI/ovlan/bad.efi", source=bad)
    m.esp.put("/EFI/ovlan/ovlan.efi", source=image)
    cmdline = "console=ttyS0 handover=yes"
    m.esp.put("/EFI/BOOT/launcher.conf", data=rig.config_text([
        ("start", "/EFI/ovlan/bad.efi"),
        ("load_options", cmdline),
        ("handover64", "/EFI/ovlan/ovlan.efi"),
    ]))
    r = m.boot()
    launch = r.report.source("launcher")
    text = r.serial_text().replace("\r", "")

    # The corrupted copy: its reasons on the console and EFI_LOAD_ERROR to its caller.
    c.equal("corrupt: the start returned EFI_LOAD_ERROR", launch.get1("start.0.status"), rig.EFI_LOAD_ERROR)
    warning = text.find("EFI stub: WARNING: Decompression failed: ZSTD-compressed data is")
    error = text.find("EFI stub: ERROR: Failed to decompress kernel\n")
    tail = text.find("EFI stub: ERROR: efi_stub_entry() failed!\n")
    c.true("corrupt: the three messages, in order", 0 <= warning < error < tail,
           f"positions {warning}, {error}, {tail}")

    # The handover: the launcher's block is used as it built it.
    c.equal("handover: the launcher loaded the image", launch.get1("handover.load_status"), rig.EFI_SUCCESS)
    c.equal("handover: the setup header offers the 64-bit handover", launch.get1("handover.header_usable"), 1)
    c.true("handover: the entry did not come back", "handover.returned" not in launch)
    kernel = r.report.source("kernel")
    check_kernel(c, kernel, "handover")
    g = kernel.get1
    c.equal("handover: the block is the launcher's", g("boot_params.addr"), launch.get1("handover.boot_params"))
    c.equal("handover: type_of_loader is the launcher's", g("hdr.type_of_loader"), 0xFF)
    c.equal("handover: the copied setup header is kept", g("hdr.header"), HDRS)
    c.equal("handover: the header's version is kept", g("hdr.version"), 0x020F)
    c.equal("handover: KASLR_FLAG is set", g("hdr.loadflags", 0) & KASLR_FLAG, KASLR_FLAG)
    c.equal("handover: the loader's command line", g("cmdline.size"), len(cmdline))
    check_five_levels(c, kernel, "handover (no LA57)", False)
    return m, r


def main(argv):
    mode, image = argv[1], argv[2]
    c = rig.Checks()
    if mode == "direct":
        m, r = boot_direct(c, image)
    elif mode == "uki":
        m, r = boot_uki(c, image, argv[3], argv[4])
    elif mode == "launcher":
        m, r = boot_launcher(c, image, argv[3])
    else:
        print(f"unknown mode {mode}")
        return 2
    return c.finish(m, r)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
