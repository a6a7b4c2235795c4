"""What the real-mode setup program hands over, and the checks on it.

A Handover holds the setup's boot_params block (4 KiB), the command line and the initrd
as the test kernel proper reports them (from_kernel_report) at the end of the road
BIOS -> setup -> 32-bit entry -> decompressor -> kernel proper. The decompressor between
the setup and the kernel changes only what the checks allow for: the KASLR_FLAG of
loadflags, acpi_rsdp_addr, and the cursor in screen_info once it prints on the screen.
"""
import hashlib
import re
import struct
from dataclasses import dataclass

VGA_TEXT = 0xB8000
BOOT_PARAMS_SIZE = 4096
HEADER_AT, HEADER_END = 0x1F1, 0x26C
CAN_USE_HEAP = 0x80
E820_SIZE = 20
EDD_RECORD_SIZE = 82

# Fields the setup program writes; every other byte of the block stays zero. The scratch
# word is the 32-bit entry's own, the IST query stores whatever the BIOS returned, and
# acpi_rsdp_addr is what the decompressor found.
WRITTEN = [(0x000, 0x040, "screen_info"), (0x060, 0x070, "ist_info"), (0x070, 0x078, "acpi_rsdp_addr"),
           (0x140, 0x1C0, "edid_info"),
           (0x1E0, 0x1E4, "alt_mem_k"), (0x1E4, 0x1E8, "scratch"), (0x1E8, 0x1EC, "counts and kbd_status"),
           (HEADER_AT, HEADER_END, "setup header"), (0x290, 0x2D0, "edd_mbr_sig_buffer"),
           (0x2D0, 0xCD0, "e820_table"), (0xD00, 0xEEC, "eddbuf")]


@dataclass
class Handover:
    boot_params: bytes
    cmdline: bytes = b""
    initrd_sha256: bytes = b""
    initrd_size: int = 0

    def u8(self, at):
        return self.boot_params[at]

    def u16(self, at):
        return struct.unpack_from("<H", self.boot_params, at)[0]

    def u32(self, at):
        return struct.unpack_from("<I", self.boot_params, at)[0]

    # Setup header fields.
    vid_mode = property(lambda self: self.u16(0x1FA))
    type_of_loader = property(lambda self: self.u8(0x210))
    loadflags = property(lambda self: self.u8(0x211))
    code32_start = property(lambda self: self.u32(0x214))
    ramdisk_image = property(lambda self: self.u32(0x218))
    ramdisk_size = property(lambda self: self.u32(0x21C))
    heap_end_ptr = property(lambda self: self.u16(0x224))
    cmd_line_ptr = property(lambda self: self.u32(0x228))
    # Memory, keyboard and disks.
    ext_mem_k = property(lambda self: self.u16(0x002))
    alt_mem_k = property(lambda self: self.u32(0x1E0))
    e820_entries = property(lambda self: self.u8(0x1E8))
    eddbuf_entries = property(lambda self: self.u8(0x1E9))
    edd_mbr_sig_buf_entries = property(lambda self: self.u8(0x1EA))
    kbd_status = property(lambda self: self.u8(0x1EB))
    edid = property(lambda self: self.boot_params[0x140:0x1C0])

    def e820(self):
        n = min(self.e820_entries, 128)
        return [struct.unpack_from("<QQI", self.boot_params, 0x2D0 + i * E820_SIZE) for i in range(n)]

    def mbr_signature(self, slot):
        return self.u32(0x290 + 4 * slot)

    def edd_records(self):
        """[{drive, version, interface, cylinders, heads, sectors, params}] as stored."""
        out = []
        for i in range(min(self.eddbuf_entries, 6)):
            at = 0xD00 + i * EDD_RECORD_SIZE
            drive, version, interface, cyl, heads, sectors = struct.unpack_from("<BBHHBB", self.boot_params, at)
            out.append({"drive": drive, "version": version, "interface": interface, "cylinders": cyl,
                        "heads": heads, "sectors": sectors, "params": self.boot_params[at + 8:at + EDD_RECORD_SIZE]})
        return out

    def screen(self):
        """screen_info as a dict of the fields the setup program fills."""
        b = self.boot_params
        names = ["orig_x", "orig_y", "ext_mem_k", "orig_video_page", "orig_video_mode", "orig_video_cols", "flags",
                 "orig_video_ega_bx", "orig_video_lines", "orig_video_isVGA", "orig_video_points", "lfb_width",
                 "lfb_height", "lfb_depth", "lfb_base", "lfb_size", "lfb_linelength", "colours", "vesapm_seg",
                 "vesapm_off", "pages", "vesa_attributes"]
        values = (b[0], b[1]) + struct.unpack_from("<HHBBB", b, 2) + struct.unpack_from("<H", b, 0x0A) + \
            (b[0x0E], b[0x0F]) + struct.unpack_from("<HHHHII", b, 0x10) + struct.unpack_from("<H", b, 0x24) + \
            (tuple(b[0x26:0x2E]),) + struct.unpack_from("<HHHH", b, 0x2E)
        return dict(zip(names, values))


def from_kernel_report(kernel):
    """The hand-over as the test kernel proper reports it (its boot_params, cmdline and
    initrd keys)."""
    h = Handover(kernel.bytes("boot_params"), kernel.bytes("cmdline") if kernel.get1("cmdline.present") else b"")
    if kernel.get1("initrd.present"):
        h.initrd_sha256, h.initrd_size = kernel.get1("initrd.sha256"), kernel.get1("initrd.size")
    return h


def screen_text(monitor, cols=80, lines=25):
    """The text screen's lines as they are in the guest's memory now."""
    cells = monitor.memory(VGA_TEXT, cols * lines * 2)
    chars = cells[0::2].decode("ascii", "replace")
    return [chars[i:i + cols].rstrip() for i in range(0, len(chars), cols)]


def bios_data_area(kernel):
    """The BIOS data area (physical 0x400 to 0x4FF) as the test kernel proper reports it."""
    return kernel.bytes("bda") if "bda.chunk" in kernel else bytes(0x100)


def seabios_e820(firmware_log):
    """The e820 map SeaBIOS prints in its debug log: [(base, length, type)]."""
    text = firmware_log.decode("ascii", "replace")
    at = text.rfind("e820 map has")
    out = []
    for m in re.finditer(r"^\s*\d+: ([0-9a-f]{16}) - ([0-9a-f]{16}) = (\d+)", text[at:], re.M):
        base, end = int(m.group(1), 16), int(m.group(2), 16)
        out.append((base, end - base, int(m.group(3))))
    return out


def summary(h):
    """What the setup program handed over, as readable lines."""
    s = h.screen()
    lines = [f"command line ({len(h.cmdline)} bytes): {h.cmdline.decode('utf-8', 'replace')}",
             f"initrd: {h.initrd_size} bytes at {h.ramdisk_image:#x}, sha256 {h.initrd_sha256.hex()}"
             if h.initrd_size else "initrd: none",
             f"e820: {h.e820_entries} records; E801 {h.alt_mem_k} KiB from 1 MiB, INT 15h AH=88h {h.ext_mem_k} KiB"]
    lines += [f"  {base:#014x}-{base + length - 1:#014x} type {kind}" for base, length, kind in h.e820()]
    lines.append(f"disks: {h.eddbuf_entries} EDD records, MBR signatures of {h.edd_mbr_sig_buf_entries} drives")
    for rec in h.edd_records():
        total = struct.unpack_from("<Q", rec["params"], 16)[0]
        lines.append(f"  drive {rec['drive']:#x}: EDD {rec['version']:#x}, {total} sectors, "
                     f"MBR signature {h.mbr_signature(rec['drive'] - 0x80):#010x}")
    if s["orig_video_isVGA"] == 0x23:
        lines.append(f"screen: VESA frame buffer {s['lfb_width']}x{s['lfb_height']}x{s['lfb_depth']} at "
                     f"{s['lfb_base']:#x} (vid_mode {h.vid_mode:#x})")
    else:
        lines.append(f"screen: text mode {s['orig_video_mode']}, {s['orig_video_cols']}x{s['orig_video_lines']}, "
                     f"cursor at {s['orig_x']},{s['orig_y']} (vid_mode {h.vid_mode:#x})")
    edid = h.edid
    lines.append("EDID: " + ("the monitor's block" if edid[:8] == b"\x00\xff\xff\xff\xff\xff\xff\x00" else "none"))
    lines.append(f"keyboard shift flags {h.kbd_status:#04x}; loader {h.type_of_loader:#x}, loadflags {h.loadflags:#x}")
    return lines


def check_zero_elsewhere(c, h):
    allowed = bytearray(BOOT_PARAMS_SIZE)
    for start, end, _ in WRITTEN:
        allowed[start:end] = b"\1" * (end - start)
    stray = [i for i, v in enumerate(h.boot_params) if v and not allowed[i]]
    c.true("boot_params: every byte outside the setup's fields is zero", not stray,
           f"non-zero at {[hex(i) for i in stray[:16]]}")


def check_header_copy(c, h, image, loader):
    """The header copy is the image's header with the loader's fields (a dict of offset
    -> bytes) written in."""
    want = bytearray(image[HEADER_AT:HEADER_END])
    for at, value in loader.items():
        want[at - HEADER_AT:at - HEADER_AT + len(value)] = value
    got = h.boot_params[HEADER_AT:HEADER_END]
    diff = [hex(HEADER_AT + i) for i in range(len(want)) if want[i] != got[i]]
    c.true("boot_params: the setup header copy is the image's with the loader's fields", not diff,
           f"differs at {diff}")


def check_memory(c, h, firmware_log):
    """E820 as SeaBIOS logged it; E801 and 88h consistent with it."""
    bios = seabios_e820(firmware_log)
    c.true("SeaBIOS logged its e820 map", len(bios) > 0)
    c.equal("e820_table: the BIOS's map, entry by entry", h.e820(), bios)
    ram_end = next((base + length for base, length, kind in bios if base == 0x100000 and kind == 1), 0)
    alt_end = 0x100000 + h.alt_mem_k * 1024
    c.true("alt_mem_k (E801): 15 MiB and the 64 KiB blocks of e820's RAM from 16 MiB",
           ram_end > 16 * 2**20 and alt_end == ram_end & ~0xFFFF,
           f"alt_mem_k {h.alt_mem_k} KiB ends at {alt_end:#x}; e820 RAM ends at {ram_end:#x}")
    c.equal("ext_mem_k (INT 15h AH=88h): the same capped at 63 MiB", h.ext_mem_k, min(h.alt_mem_k, 0xFC00))


def check_disks(c, h, disks):
    """EDD records and MBR signatures: disks is [(sector count, first sector bytes)] of the
    attached disks; the BIOS numbers them 0x80 on in its own order, found by size."""
    records = h.edd_records()
    c.equal("eddbuf_entries: one record per disk", h.eddbuf_entries, len(disks))
    last_valid = 0
    for i, rec in enumerate(records):
        total = struct.unpack_from("<Q", rec["params"], 16)[0]
        match = [d for d in disks if d[0] == total]
        c.true(f"EDD drive {rec['drive']:#x}: a disk of {total} sectors", rec["drive"] == 0x80 + i and len(match) == 1)
        if len(match) != 1:
            continue
        sector = match[0][1]
        c.true(f"EDD drive {rec['drive']:#x}: EDD version, 512-byte sectors, legacy geometry",
               rec["version"] >= 0x20 and struct.unpack_from("<H", rec["params"], 24)[0] == 512 and
               rec["sectors"] > 0 and (rec["cylinders"] + 1) * (rec["heads"] + 1) * rec["sectors"] <= total,
               str({k: v for k, v in rec.items() if k != "params"}))
        c.equal(f"edd_mbr_sig_buffer[{i}]: bytes 0x1B8-0x1BB of the disk's first sector",
                h.mbr_signature(i), struct.unpack_from("<I", sector, 0x1B8)[0])
        if sector[0x1FE:0x200] == b"\x55\xaa":
            last_valid = i + 1
    c.equal("edd_mbr_sig_buf_entries: up to the last disk whose first sector ends in 55 AA",
            h.edd_mbr_sig_buf_entries, last_valid)


def check_text_screen(c, h, mode, cols, lines, points, cursor):
    s = h.screen()
    c.equal("screen_info: text mode, size, font, VGA",
            (s["orig_video_mode"], s["orig_video_cols"], s["orig_video_lines"], s["orig_video_points"],
             s["orig_video_isVGA"]), (mode, cols, lines, points, 1))
    c.equal("screen_info: the cursor where the BIOS has it", (s["orig_x"], s["orig_y"]), cursor)


def check_edid(c, h):
    e = h.edid
    c.true("edid_info: the monitor's EDID block (header and checksum)",
           e[:8] == b"\x00\xff\xff\xff\xff\xff\xff\x00" and sum(e) % 256 == 0, e.hex())


def check_cmdline_and_initrd(c, h, cmdline, initrd):
    c.equal("the command line arrives intact", h.cmdline, cmdline.encode())
    c.equal("the initrd arrives intact (size, SHA-256)", (h.initrd_size, h.initrd_sha256),
            (len(initrd), hashlib.sha256(initrd).digest()))
