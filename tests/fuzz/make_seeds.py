#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets (tests/fuzz/*/corpus/<target>/seed-*) from
the built artefacts: the stub, UKIs that korvane-uki assembles from it, the kernel image
and its payload as ovlan-pack makes it, the test kernel, the fixtures' code, the splash
pictures of the QEMU test; and, with a boot under OVMF (the main job's road: launcher,
UKI, ovlan, test kernel), what the firmware and the loader really handed over: the
SMBIOS entry points and table, the memory map, the setup_data list, the command line;
with a second boot under OVMF (swtpm, two NUMA nodes and hot-pluggable memory,
"video=efifb:list") the TPM event log and final events the kernel image copied, the
ACPI tables and the graphics modes it listed; and with a boot under SeaBIOS the ACPI
tables in the BIOS area.

  tests/fuzz/make_seeds.py [--build DIR] [--no-boot]

--no-boot keeps the seeds of an earlier boot (seed-qemu-*) as they are. Regression
inputs (regression-*) are never touched. Needs the build (scripts/test.sh or the build
command of README.md); standard library only, plus the rig in tests/qemu for the boot.
"""
import argparse
import ctypes
import uuid
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "tests", "qemu"))

KERNEL_LINK_PHYS = 0x1000000
KERNEL_ALIGN = 0x200000
SMBIOS_EXTRA_KEY = "io.korvane.stub.kernel-cmdline-extra"
SMBIOS3_GUID = "f2fd1544-9794-4a2c-992e-e5bbcf20e394"
SMBIOS_GUID = "eb9d2d31-2d88-11d3-9a16-0090273fc14d"
# Command lines of the QEMU tests and of the host tests' option tables.
COMMAND_LINES = [
    "console=ttyS0 korvane.handover=caf\u00e9 quiet",
    "console=ttyS0 quiet root=/dev/vda1 rw",
    "@1 console=ttyS0",
    "nokaslr efi=debug,nochunk,nosoftreserve mem_encrypt=on",
    "memmap=64M$0x100000000,8G@0x200000000,exactmap mem=4G hugepagesz=1G hugepages=2",
    "video=efifb:1024x768 \"quoted arg=a b\" initrd=\\EFI\\a.img -- after",
    "efi=no_disable_early_pci_dma,disable_early_pci_dma no5lvl noinitrd mem_encrypt=off",
    "memmap=0x1000000!0x2000000 memmap=1G#4G memmap=10M$0x400000,20M$0x4000000 mem=nopentium",
]
INITRD_OPTIONS = [
    "initrd=\\EFI\\a.img",
    "root=x initrd=/EFI/b.img initrd=\\c quiet",
    "initrd=P2/d.img initrd=P2V/x",
    "initrd=//EFI//a.img initrd= initrd=\\empty",
    "console=ttyS0,initrd=EFI\\a.img\ninitrd=\\c",
]


def built(build, *parts):
    path = os.path.join(build, *parts)
    if not os.path.exists(path):
        sys.exit(f"make_seeds: {path} is missing: build first")
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def work_file(work, name, data):
    """Writes data to name in the work directory; returns the path."""
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def utf16(text, nul=True):
    return (text + ("\0" if nul else "")).encode("utf-16-le")


# ---------------------------------------------------------------------------- PE images

def loaded_image(pe):
    """The image as firmware places it in memory: headers, then each section's file bytes
    at its virtual address, zeros elsewhere."""
    (at,) = struct.unpack_from("<I", pe, 0x3C)
    n_sections, opt_size = struct.unpack_from("<H", pe, at + 6)[0], struct.unpack_from("<H", pe, at + 20)[0]
    opt = at + 24
    size_of_image, size_of_headers = struct.unpack_from("<II", pe, opt + 56)
    image = bytearray(size_of_image)
    image[:size_of_headers] = pe[:size_of_headers]
    table = opt + opt_size
    for i in range(n_sections):
        vsize, va, raw_size, raw_at = struct.unpack_from("<IIII", pe, table + 40 * i + 8)
        n = min(vsize, raw_size)
        image[va:va + n] = pe[raw_at:raw_at + n]
    return bytes(image)


def patched_pe(pe, machine=None, major_image_version=None):
    out = bytearray(pe)
    (at,) = struct.unpack_from("<I", out, 0x3C)
    if machine is not None:
        struct.pack_into("<H", out, at + 4, machine)
    if major_image_version is not None:
        struct.pack_into("<H", out, at + 24 + 44, major_image_version)
    return bytes(out)


def assemble(tool, stub, out, args):
    r = subprocess.run([tool, "--stub", stub, "-o", out, *args], capture_output=True, text=True)
    if r.returncode:
        sys.exit(f"make_seeds: korvane-uki failed: {r.stdout}{r.stderr}")
    return read(out)


# ---------------------------------------------------------------------------- ELF files

def elf_compact(data):
    """The same ELF with the padding between the bytes it uses taken out (file offsets
    moved, addresses unchanged): the kernel's 2 MiB-aligned segments in kilobytes."""
    e = bytearray(data)
    phoff, shoff = struct.unpack_from("<QQ", e, 32)
    phnum, shnum = struct.unpack_from("<H", e, 56)[0], struct.unpack_from("<H", e, 60)[0]
    used = [(0, 64), (phoff, phoff + 56 * phnum), (shoff, shoff + 64 * shnum)]
    for i in range(phnum):
        offset, filesz = struct.unpack_from("<Q", e, phoff + 56 * i + 8)[0], struct.unpack_from("<Q", e, phoff + 56 * i + 32)[0]
        if filesz:
            used.append((offset, offset + filesz))
    for i in range(shnum):
        kind, = struct.unpack_from("<I", e, shoff + 64 * i + 4)
        offset, size = struct.unpack_from("<QQ", e, shoff + 64 * i + 24)
        if kind not in (0, 8) and size:
            used.append((offset, offset + size))
    merged = []
    for a, b in sorted(used):
        if merged and a <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], b)
        else:
            merged.append([a, b])
    moves, pos = [], 0
    for a, b in merged:
        start = (pos + 15) // 16 * 16 + a % 16
        if start < pos:
            start += 16
        moves.append((a, b, start))
        pos = start + b - a

    def moved(offset):
        for a, b, start in moves:
            if a <= offset <= b:
                return start + offset - a
        return 0

    out = bytearray(pos)
    for a, b, start in moves:
        out[start:start + b - a] = e[a:b]
    struct.pack_into("<QQ", out, 32, moved(phoff), moved(shoff))
    new_phoff, new_shoff = moved(phoff), moved(shoff)
    for i in range(phnum):
        at = new_phoff + 56 * i + 8
        struct.pack_into("<Q", out, at, moved(struct.unpack_from("<Q", out, at)[0]))
    for i in range(shnum):
        at = new_shoff + 64 * i + 24
        struct.pack_into("<Q", out, at, moved(struct.unpack_from("<Q", out, at)[0]))
    return bytes(out)


def elf_sections(data):
    """{name: (offset, size, type)} of an ELF64 file."""
    shoff, = struct.unpack_from("<Q", data, 40)
    shnum, shstrndx = struct.unpack_from("<HH", data, 60)
    headers = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + 64 * i) for i in range(shnum)]
    names_at = headers[shstrndx][4]
    out = {}
    for h in headers:
        name = data[names_at + h[0]:data.index(b"\0", names_at + h[0])].decode()
        out[name] = (h[4], h[5], h[1])
    return out


def payload_object(path):
    """The frame and the build constants of a payload object that ovlan-pack wrote."""
    data = read(path)
    sections = elf_sections(data)
    shoff, = struct.unpack_from("<Q", data, 40)
    shnum, = struct.unpack_from("<H", data, 60)
    symtab_at, symtab_size, _ = sections[".symtab"]
    strtab_at = sections[".strtab"][0]
    section_offsets = [struct.unpack_from("<Q", data, shoff + 64 * i + 24)[0] for i in range(shnum)]
    symbols = {}
    for at in range(symtab_at, symtab_at + symtab_size, 24):
        name_at, _, _, shndx, value = struct.unpack_from("<IBBHQ", data, at)
        name = data[strtab_at + name_at:data.index(b"\0", strtab_at + name_at)].decode()
        if name and shndx < shnum:
            symbols[name] = section_offsets[shndx] + value
    u32 = lambda name: struct.unpack_from("<I", data, symbols[name])[0]
    u64 = lambda name: struct.unpack_from("<Q", data, symbols[name])[0]
    compressed = u32("payload_compressed_size")
    frame = data[symbols["payload_start"]:symbols["payload_start"] + compressed]
    return {"frame": frame, "unpacked": u32("payload_unpacked_size"), "mem_size": u64("kernel_mem_size"),
            "reloc_limit": u64("kernel_reloc_limit")}


def zstd_decompress(frame, size):
    lib = ctypes.CDLL("libzstd.so.1")
    lib.ZSTD_decompress.restype = ctypes.c_size_t
    lib.ZSTD_decompress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t]
    lib.ZSTD_findFrameCompressedSize.restype = ctypes.c_size_t
    lib.ZSTD_findFrameCompressedSize.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    out = ctypes.create_string_buffer(size)
    # The image keeps the decompressed size behind the frame.
    n = lib.ZSTD_decompress(out, size, frame, lib.ZSTD_findFrameCompressedSize(frame, len(frame)))
    if n != size:
        sys.exit("make_seeds: the payload frame did not decompress")
    return out.raw


def small_kernel(build, elf, work):
    """The kernel ELF without debug sections and padding, and its payload as ovlan-pack
    makes it (the packer accepts the compact file as it does the original)."""
    stripped = os.path.join(work, "stripped.elf")
    objcopy = shutil.which("llvm-objcopy") or shutil.which("llvm-objcopy-14")
    subprocess.run([objcopy, "--strip-debug", elf, stripped], check=True)
    compact = elf_compact(read(stripped))
    path = os.path.join(work, "compact.elf")
    with open(path, "wb") as f:
        f.write(compact)
    obj = os.path.join(work, "payload.o")
    subprocess.run([built(build, "tools", "ovlan", "ovlan-pack"), "--kernel", path, "--output", obj, "--level", "19"],
                   check=True)
    payload = payload_object(obj)
    payload["unpacked_bytes"] = zstd_decompress(payload["frame"], payload["unpacked"])
    return compact, payload


def extract_input(control, payload, virtual_slot, body):
    buffer = (max(payload["unpacked"], payload["mem_size"]) + KERNEL_ALIGN - 1) // KERNEL_ALIGN * KERNEL_ALIGN
    return struct.pack("<BIIIH", control, buffer, payload["reloc_limit"], payload["unpacked"], virtual_slot) + body


def instruction_windows(objdump, path, every, wanted):
    """15-byte windows at instruction starts of a file's code, from objdump's listing:
    every n-th instruction and the first three of each wanted mnemonic."""
    r = subprocess.run([objdump, "-d", path], capture_output=True, text=True, check=True)
    line_form = re.compile(r"^\s*[0-9a-f]+:\s+((?:[0-9a-f]{2} )+)\s*\t?(\S*)")
    code = []  # (bytes, mnemonic) in address order
    for line in r.stdout.splitlines():
        m = line_form.match(line)
        if m:
            code.append((bytes.fromhex(m.group(1).replace(" ", "")), m.group(2)))
    windows, taken = {}, {}
    for i, (raw, mnemonic) in enumerate(code):
        if i % every and (mnemonic not in wanted or taken.get(mnemonic, 0) == 3):
            continue
        taken[mnemonic] = taken.get(mnemonic, 0) + 1
        window = b"".join(b for b, _ in code[i:i + 15])[:15]
        windows[window] = mnemonic
    return windows


# ---------------------------------------------------------------------------- BMP pictures

def bmp_seeds():
    import test_stub_splash_handover as splash

    def paletted(width, height, depth, colours):
        palette = b"".join(struct.pack("<BBBB", (i * 40) & 0xFF, (i * 90) & 0xFF, (i * 20) & 0xFF, 0)
                           for i in range(colours))
        per_byte = 8 // depth
        rows = [bytes(((x + y) % colours) if depth == 8 else
                      sum(((x * per_byte + k + y) % colours) << (8 - depth * (k + 1)) for k in range(per_byte))
                      for x in range((width * depth + 7) // 8)) for y in range(height)]
        stride = (width * depth + 31) // 32 * 4
        info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, depth, 0, stride * height, 2835, 2835, colours, 0)
        return splash.bmp(width, height, depth, rows, info + palette)

    def rgb565(width, height):
        rows = [b"".join(struct.pack("<H", ((x * 3) & 31) << 11 | ((y * 5) & 63) << 5 | ((x + y) & 31))
                         for x in range(width)) for y in range(height)]
        stride = (width * 16 + 31) // 32 * 4
        info = struct.pack("<IiiHHIIiiIIIII", 52, width, height, 1, 16, 3, stride * height, 2835, 2835, 0, 0,
                           0xF800, 0x07E0, 0x001F)
        return splash.bmp(width, height, 16, rows, info)

    return {"bmp24": splash.bmp24(7, 5), "bmp32-alpha": splash.bmp32_alpha(6, 4), "bmp1": paletted(13, 3, 1, 2),
            "bmp4": paletted(9, 4, 4, 16), "bmp8": paletted(5, 5, 8, 7), "bmp16": rgb565(6, 3)}


# ---------------------------------------------------------------------------- devicetrees

# Boards as a devicetree compiler's source describes them: the root's compatible list,
# its model, and the nodes firmware boards carry.
BOARD_SOURCES = {
    "board-two-compatibles": """/dts-v1/;
/ {
    compatible = "acme,box-2000", "acme,box";
    model = "ACME Box 2000";
    #address-cells = <2>;
    #size-cells = <2>;
    chosen { bootargs = "console=ttyS0"; };
    cpus { #address-cells = <1>; #size-cells = <0>; cpu@0 { device_type = "cpu"; reg = <0>; }; };
    memory@80000000 { device_type = "memory"; reg = <0x0 0x80000000 0x0 0x40000000>; };
};
""",
    "board-reserved-memory": """/dts-v1/;
/memreserve/ 0x88000000 0x100000;
/ {
    model = "Korvane reference board";
    compatible = "korvane,reference", "korvane,soc";
    interrupt-parent = <&gic>;
    gic: interrupt-controller@8000000 { compatible = "arm,gic-v3"; reg = <0x0 0x8000000 0x0 0x10000>;
        interrupt-controller; #interrupt-cells = <3>; };
    reserved-memory { #address-cells = <2>; #size-cells = <2>; ranges;
        fw@88000000 { reg = <0x0 0x88000000 0x0 0x100000>; no-map; }; };
};
""",
    "board-compatible-last": """/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    serial-number = "0123456789";
    compatible = "vendor,late-compatible";
    aliases { serial0 = "/uart@9000000"; };
    uart@9000000 { compatible = "arm,pl011"; reg = <0x9000000 0x1000>; };
};
""",
}


def board_blobs(work):
    """Board blobs from a devicetree compiler where one is installed, and the QEMU rig's
    own (as its devicetree tests build them)."""
    import fdt
    blobs = {"rig-firmware-board": fdt.blob(["korvane,firmware-board", "korvane,soc"], "image's own for the firmware board"),
             "rig-addon": fdt.blob(["korvane,addon-q-plain"], "addon q", ["cpus", "memory"])}
    dtc = shutil.which("dtc")
    for name, source in BOARD_SOURCES.items() if dtc else ():
        src = work_file(work, name + ".dts", source.encode())
        out = os.path.join(work, name + ".dtb")
        subprocess.run([dtc, "-q", "-I", "dts", "-O", "dtb", "-o", out, src], check=True)
        blobs[name] = read(out)
    return blobs


def fdt_compatible(blob):
    """The root's first compatible string when the root's properties hold one, else ''."""
    off_struct, off_strings = struct.unpack_from(">II", blob, 8)
    at = off_struct + 8  # BEGIN_NODE and the root's empty name
    while True:
        token, = struct.unpack_from(">I", blob, at)
        if token != 3:
            return ""
        length, name_at = struct.unpack_from(">II", blob, at + 4)
        name = blob[off_strings + name_at:blob.index(b"\0", off_strings + name_at)]
        if name == b"compatible":
            return blob[at + 12:at + 12 + length].split(b"\0")[0].decode()
        at += 12 + (length + 3) // 4 * 4


def devicetree_seeds(blobs):
    seeds = {}
    for name, blob in blobs.items():
        compatible = fdt_compatible(blob).encode()
        seeds[("boot", "fdt", name)] = bytes([0, len(compatible)]) + compatible + blob
        seeds[("boot", "fdt", name + "-fixup")] = bytes([0x21, 5]) + b"other" + blob
    return seeds


def smbios_strings(table):
    """The six strings hardware IDs are made of, from an SMBIOS structure table."""
    strings = {}
    at = 0
    while at + 4 <= len(table):
        kind, length = table[at], table[at + 1]
        end = table.index(b"\0\0", at + length) + 2
        texts = table[at + length:end].split(b"\0")
        pick = lambda number: texts[number - 1] if 0 < number <= len(texts) else b""
        formatted = table[at:at + length]
        if kind == 1 and length >= 0x1B:
            strings.update(manufacturer=pick(formatted[4]), product_name=pick(formatted[5]),
                           product_sku=pick(formatted[0x19]), family=pick(formatted[0x1A]))
        elif kind == 2 and length >= 8:
            strings.update(baseboard_manufacturer=pick(formatted[4]), baseboard_product=pick(formatted[5]))
        if kind == 127:
            break
        at = end
    return strings


def hwids_seeds(smbios_table):
    """.hwids tables that name this machine's hardware IDs (the QEMU machine's SMBIOS
    strings), as the QEMU addon test builds them, with a candidate devicetree."""
    import chid
    import fdt
    raw = smbios_strings(smbios_table)
    texts = {k: v.decode("utf-8", "replace").strip() for k, v in raw.items()}
    order = ["manufacturer", "product_name", "product_sku", "family", "baseboard_manufacturer", "baseboard_product"]
    strings = b"".join(raw.get(k, b"") + b"\0" for k in order)
    seeds = {}
    tables = {
        "chid3": chid.hwids_table([(chid.chid(11, texts), "korvane,family-board"), (chid.chid(3, texts), "korvane,this-board")]),
        "chid11-only": chid.hwids_table([(chid.chid(11, texts), "korvane,family-board")]),
        "no-match": chid.hwids_table([(uuid.UUID(int=1), "korvane,nothing")]),
    }
    for name, table in tables.items():
        dtb = fdt.blob(["korvane,this-board"], "candidate")
        seeds[("boot", "hwids", f"qemu-{name}")] = b"\0" + strings + struct.pack("<H", len(table)) + table + dtb
    firmware_dtb = fdt.blob(["korvane,this-board"], "the firmware's")
    seeds[("boot", "hwids", "qemu-firmware-devicetree")] = b"\1" + strings + struct.pack("<H", len(tables["chid3"])) + \
        tables["chid3"] + firmware_dtb
    return seeds


# ---------------------------------------------------------------------------- GPT disks

def gpt_seeds(work):
    """Small disks written by the QEMU rig's GPT writer (partitions on 4 KiB boundaries
    instead of 1 MiB, so that the disk stays small): the ESP first or second, 512- and
    4096-byte sectors, and one whose primary header is damaged."""
    import gpt
    seeds = {}
    aligned = gpt.ALIGNMENT
    gpt.ALIGNMENT = 4096
    try:
        for sector, blocks in ((512, 160), (4096, 24)):
            for esp_second in (False, True):
                path = os.path.join(work, "disk.img")
                size = sector * blocks
                with open(path, "wb") as f:
                    f.truncate(size)
                esp = gpt.Partition(8 * 1024, gpt.ESP_TYPE, "ESP", uuid.UUID("6f1d2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b"))
                data = gpt.Partition(4 * 1024, gpt.LINUX_DATA_TYPE, "data", uuid.UUID("0d4c7e2a-91b3-4f5e-a6d8-2c1b9e7f3a40"))
                gpt.write_gpt(path, size, sector, [data, esp] if esp_second else [esp, data],
                              uuid.UUID("2a8b9c1d-3e4f-4a5b-8c6d-7e8f9a0b1c2d"))
                disk = read(path)
                control = {512: 0, 4096: 3}[sector]
                name = f"rig-{sector}{'-esp-second' if esp_second else ''}"
                seeds[("boot", "gpt", name)] = bytes([control]) + disk
                if not esp_second:
                    broken = bytearray(disk)
                    broken[sector + 16] ^= 0xFF  # the primary header's CRC
                    seeds[("boot", "gpt", name + "-primary-broken")] = bytes([control]) + bytes(broken)
                    seeds[("boot", "gpt", name + "-aligned-io")] = bytes([control | 0x50]) + disk
    finally:
        gpt.ALIGNMENT = aligned
    return seeds


# ---------------------------------------------------------------------------- drop-in directories

def file_info(name, size, directory=False):
    """An EFI_FILE_INFO record as a FAT driver fills it: sizes, times, attribute, name."""
    units = name.encode("utf-16-le") + b"\0\0"
    time = struct.pack("<HBBBBBBIhBB", 2024, 5, 17, 12, 30, 0, 0, 0, 0x7FF, 0, 0)
    record = struct.pack("<QQQ", 80 + len(units), size, (size + 4095) // 4096 * 4096) + time * 3 + \
        struct.pack("<Q", 0x10 if directory else 0x20) + units
    return record


def drop_in_seeds():
    """The directory of the QEMU sidecar test: its drop-ins and the files there that are
    none, as the firmware lists them."""
    import test_stub_sidecars as sidecars
    files = {**sidecars.OWN_FILES, **{k: v for k, v in sidecars.NOT_DROP_INS.items() if "/" not in k},
             **sidecars.GLOBAL_FILES}
    listing = [(".", b"", True), ("..", b"", True)] + [(n, d, False) for n, d in files.items()] + [("d.cred", b"", True)]
    records = b"".join(struct.pack("<H", len(file_info(n, len(d), dr))) + file_info(n, len(d), dr) +
                       struct.pack("<H", len(d)) + d for n, d, dr in listing)
    seeds = {}
    for control, path in ((1, "\\EFI\\korvane\\a.efi"), (0, "\\EFI\\Linux\\uki+3-1.efi"), (3, "\\EFI\\Linux\\uki.efi")):
        seeds[("boot", "drop_in", f"sidecars-{control}")] = bytes([control]) + utf16(path) + records
    # A record whose name has no NUL inside what the firmware filled, and one cut short.
    whole = file_info("cut.cred", 3)
    odd = struct.pack("<H", len(whole) - 2) + whole[:-2] + struct.pack("<H", 3) + b"abc"
    odd += struct.pack("<H", 60) + whole[:60] + struct.pack("<H", 0)
    seeds[("boot", "drop_in", "records-cut")] = b"\1" + utf16("\\EFI\\a.efi") + odd
    return seeds


# ---------------------------------------------------------------------------- addons

def addon_seeds(tool, work, blobs):
    def addon(name, args):
        out = os.path.join(work, name)
        r = subprocess.run([tool, "--addon", "-o", out, *args], capture_output=True, text=True)
        if r.returncode:
            sys.exit(f"make_seeds: korvane-uki --addon failed: {r.stdout}{r.stderr}")
        return read(out)

    def text(name, data):
        return work_file(work, name, data)

    uname = text("addon-uname", b"6.1.0-fuzz")
    dtb = text("addon.dtb", blobs["rig-addon"])
    cmdline = addon("cmdline.addon.efi", ["--cmdline", "console=ttyS0 quiet\n"])
    payload = addon("payload.addon.efi", ["--initrd", text("addon-initrd", b"070701" + bytes(104)),
                                         "--ucode", text("addon-ucode", b"UCODE"), "--uname", uname])
    devicetrees = addon("dt.addon.efi", ["--dtb", dtb, "--dtbauto", dtb, "--cmdline", "dt=1"])
    seeds = {}
    for name, control, first, second in (("cmdline-payload", 3, cmdline, payload), ("devicetree", 5, devicetrees, cmdline),
                                         ("payload-own-dir", 9, payload, devicetrees)):
        seeds[("boot", "addons", name)] = bytes([control]) + b"6.1.0-fuzz\0" + struct.pack("<I", len(first)) + first + second
    return seeds


# ---------------------------------------------------------------------------- setup_data

def setup_data_input(records, loop=False, below=2, region_pages=2048, image_pages=64):
    """The setup_data target's input: records [(type, data)] laid one after the other at
    8-byte boundaries, linked in order (the last back to the first with loop); addresses
    are offsets plus one."""
    memory = bytearray()
    offsets = []
    for kind, data in records:
        memory += bytes(-len(memory) % 8)
        offsets.append(len(memory))
        memory += struct.pack("<QII", 0, kind, len(data)) + data
    for i, at in enumerate(offsets[:-1]):
        struct.pack_into("<Q", memory, at, offsets[i + 1] + 1)
    if loop and offsets:
        struct.pack_into("<Q", memory, offsets[-1], offsets[0] + 1)
    first = offsets[0] + 1 if offsets else 0
    return struct.pack("<IHIH", first, below, region_pages, image_pages) + bytes(memory)


def built_setup_data():
    e820_ext = b"".join(struct.pack("<QQI", 0x100000000 + i * 0x1000000, 0x800000, 1) for i in range(3))
    pci_rom = struct.pack("<HHIQQQQ", 0x1AF4, 0x1000, 0, 16, 0, 0, 3) + bytes(range(16))
    cc_blob = struct.pack("<I", 0x7F000000)
    indirect = struct.pack("<IIQQ", 7, 0, 64, 1)  # the target: the first 64 bytes of the memory
    return {
        "e820-pci-ccblob": setup_data_input([(1, e820_ext), (3, pci_rom), (7, cc_blob)]),
        "indirect": setup_data_input([(0x80000000, indirect), (5, b"apple-properties")]),
        "loop": setup_data_input([(4, bytes(8)), (9, bytes(4))], loop=True),
    }


# ---------------------------------------------------------------------------- QEMU capture

def boot_uki(build, m, cmdline, sections):
    """The main job's road on machine m: the launcher starts a UKI of the stub, ovlan and
    the test kernel with this command line and further sections."""
    import ovlan_road as road
    import rig
    image = m.path("korvane.efi")
    ok, out = road.assemble_uki(built(build, "tools", "uki", "korvane-uki"), built(build, "src", "korvane-stub.efi"),
                                built(build, "tests", "fixtures", "test-kernel", "ovlan-test.efi"), image, cmdline,
                                sections)
    if not ok:
        sys.exit(f"make_seeds: {out}")
    m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=built(build, "tests", "fixtures", "launcher", "launcher.efi"))
    m.esp.put("/EFI/Linux/korvane.efi", source=image)
    m.esp.put("/EFI/BOOT/launcher.conf", data=rig.config_text([("start", "/EFI/Linux/korvane.efi")]))
    return m.boot()


def boot_capture(build):
    """One boot of the main job's road under OVMF; what the test kernel found."""
    import newc
    import ovlan_road as road
    import rig
    m = rig.Machine("fuzz-seeds", timeout=300, oem_strings=[f"{SMBIOS_EXTRA_KEY}=quiet", "vendor.key=value"])
    initrd = newc.newc_archive([("etc", 0o40755, b""), ("etc/seed", 0o100644, b"fuzz seed\n")])
    r = boot_uki(build, m, COMMAND_LINES[1], {"--initrd": road.write(m.path("initrd.img"), initrd)})
    kernel = r.report.source("kernel")
    if not kernel.complete:
        print(r.describe())
        sys.exit("make_seeds: the boot did not reach the test kernel")
    m.cleanup()
    return kernel


def qemu_seeds(kernel):
    seeds = {}
    # SMBIOS: both entry points when the firmware publishes both, the table once.
    entries = {}
    for table in kernel.records("efi.config_table"):
        if "smbios.entry" in table:
            entries[table["guid"]] = (table["smbios.entry"], table.get("smbios.table", b""))
    entry32, table32 = entries.get(SMBIOS_GUID, (bytes(31), b""))
    entry64, table64 = entries.get(SMBIOS3_GUID, (None, b""))
    table = table64 or table32
    if entry64 is None:
        # OVMF here publishes the 32-bit entry point only: a 64-bit one for the same table,
        # as firmware with SMBIOS 3 writes it.
        entry64 = struct.pack("<5sBBBBBBBIQ", b"_SM3_", 0, 24, 3, 0, 0, 1, 0, len(table), 0)
    for control, name in ((1, "smbios3"), (2, "smbios2"), (3, "both")):
        seeds[("boot", "smbios", f"qemu-{name}")] = bytes([control]) + entry64 + entry32 + table
    seeds.update(hwids_seeds(table))

    # The memory map the kernel image left: as the firmware wrote it, and with room for
    # extension records.
    desc_size = kernel.get1("efi.mmap.desc_size")
    descriptors = b"".join(struct.pack("<IIQQQQ", d["type"], 0, d["phys"], d["virt"], d["pages"], d["attr"]) +
                           bytes(desc_size - 40) for d in kernel.records("efi.mmap"))
    for control, capacity in ((0, 0), (1, 8)):
        seeds[("ovlan", "memory_map", f"qemu-ovmf-{control}")] = struct.pack("<BIH", control, desc_size,
                                                                               capacity) + descriptors

    # The setup_data list as the kernel proper found it (each record's first bytes).
    records = [(r["type"], r.get("head", b"")) for r in kernel.records("setup_data")]
    if records:
        seeds[("ovlan", "setup_data", "qemu-ovmf")] = setup_data_input(records)
    cmdline = kernel.bytes("cmdline")
    seeds[("ovlan", "cmdline_scanners", "qemu-ovmf")] = cmdline
    seeds[("ovlan", "load_options", "qemu-ovmf")] = b"\1" + cmdline.decode("utf-8", "replace").encode("utf-16-le")
    return seeds


# Two NUMA nodes and room for hot-pluggable memory: the firmware's SRAT has ranges of
# both kinds.
NUMA_ARGS = ["-smp", "2", "-object", "memory-backend-ram,id=m0,size=256M", "-object",
             "memory-backend-ram,id=m1,size=256M", "-numa", "node,nodeid=0,cpus=0,memdev=m0", "-numa",
             "node,nodeid=1,cpus=1,memdev=m1"]


def platform_capture(build):
    """One boot under OVMF with swtpm and the NUMA machine: the launcher starts a UKI whose
    kernel image lists the graphics modes ("video=efifb:list") before the test kernel
    reports the event-log copy, the final events and the ACPI tables. The kernel's
    report and the serial console."""
    import rig
    m = rig.Machine("fuzz-seeds-platform", timeout=300, tpm=True, memory="512M,slots=2,maxmem=1G", vga="std",
                    extra_args=NUMA_ARGS)
    r = boot_uki(build, m, "console=ttyS0 video=efifb:list", {})
    kernel = r.report.source("kernel")
    if not kernel.complete or "efi.event_log.log.chunk" not in kernel:
        print(r.describe())
        sys.exit("make_seeds: the platform boot did not reach the test kernel with an event-log copy")
    m.cleanup()
    return kernel, r.serial_text()


def bios_capture(build):
    """One boot under SeaBIOS, QEMU loading the kernel image: the ACPI tables the
    decompressor found in the BIOS area, as the test kernel reports them."""
    import rig
    m = rig.Machine("fuzz-seeds-bios", timeout=120, firmware="seabios",
                    kernel=built(build, "tests", "fixtures", "test-kernel", "ovlan-test.efi"), append="console=ttyS0",
                    extra_args=NUMA_ARGS, memory="512M,slots=2,maxmem=1G")
    r = m.boot()
    kernel = r.report.source("kernel")
    if not kernel.complete or "acpi.rsdp" not in kernel:
        print(r.describe())
        sys.exit("make_seeds: the BIOS boot did not reach the test kernel with an RSDP")
    m.cleanup()
    return kernel


EFI_ACPI_20_GUID = "8868e871-e4f1-11d3-bc22-0080c73c8881"


def acpi_input(control, slot, rsdp, tables):
    """The acpi_tables target's input: the RSDP (its table fields made non-zero, the
    harness points them at the first two tables), an RSDT and an XSDT whose entries name
    the tables in order, then the tables."""
    rsdp = bytearray(rsdp.ljust(36, b"\0"))
    struct.pack_into("<I", rsdp, 16, 1)
    if rsdp[15] >= 2:
        struct.pack_into("<Q", rsdp, 24, 1)

    def root(signature, entry):
        body = b"".join(struct.pack("<I" if entry == 4 else "<Q", i + 1) for i in range(len(tables)))
        return signature + struct.pack("<IBB6s8sI4sI", 36 + len(body), 1, 0, b"KORVAN", b"FUZZSEED", 1, b"KRVN", 1) + body

    out = struct.pack("<BH", control, slot) + bytes(rsdp)
    for t in [root(b"RSDT", 4), root(b"XSDT", 8)] + tables:
        t = t[:0xFFFF]
        out += struct.pack("<H", len(t)) + t
    return out


def acpi_seeds(rsdp, tables, bios_address=None):
    seeds = {}
    signatures = sorted({t[:4].decode("ascii", "replace") for t in tables})
    print(f"make_seeds: ACPI tables {', '.join(signatures)}")
    if bios_address is not None:
        if 0xE0000 <= bios_address < 0x100000:
            seeds["bios-area"] = acpi_input(6 | 8, (bios_address - 0xE0000) // 16, rsdp, tables)
        seeds["ebda"] = acpi_input(5 | 8, 4, rsdp, tables)
        return seeds
    for control, name in ((1 | 8, "efi"), (2 | 8, "efi-acpi10"), (3 | 8, "efi32"), (4 | 8, "setup-efi"),
                          (0 | 8, "block"), (1 | 8 | 0x10, "efi-rsdt"), (0 | 8 | 0x30, "option-address"),
                          (1 | 8 | 0x20, "acpi-off")):
        seeds[name] = acpi_input(control, 0, rsdp, tables)
    return seeds


def platform_seeds(kernel, serial):
    import tcg_log
    seeds = {}
    # The event-log copy and the final events the firmware held: the log as the firmware
    # kept it when the kernel image copied it, its last entry where the copy's last starts.
    log = kernel.bytes("efi.event_log.log")
    parsed = tcg_log.EventLog(log)
    last = parsed.events[-1].offset if parsed.events else 0
    final = kernel.bytes("efi.final_events.table") if "efi.final_events.table.chunk" in kernel else b""
    print(f"make_seeds: event log of {len(log)} bytes, {len(parsed.events)} events, {len(final)} bytes of final events")
    for control, name in ((1 | 4, "tpm"), (4, "cc"), (1, "tpm-no-final"), (1 | 8, "tpm-header-only")):
        seeds[("ovlan", "event_log", f"qemu-{name}")] = struct.pack("<BIH", control, last, len(final)) + final + log
    header = log[:32 + struct.unpack_from("<I", log, 28)[0]]
    seeds[("ovlan", "event_log", "qemu-tcg12-header")] = struct.pack("<BIH", 3, 0, 0) + header

    # ACPI: the RSDP the configuration table names, the root table's entries.
    for table in kernel.records("efi.config_table"):
        if table.get("guid") == EFI_ACPI_20_GUID and "acpi.rsdp" in table:
            n = table.get("acpi.table.count", 0)
            tables = [table[f"acpi.table.{i}.bytes"] for i in range(n) if f"acpi.table.{i}.bytes" in table]
            for name, data in acpi_seeds(table["acpi.rsdp"], tables).items():
                seeds[("ovlan", "acpi_tables", f"qemu-ovmf-{name}")] = data

    # Graphics modes as the kernel image listed them: "Mode %3u %c%c: Resolution WxH-fmt[depth]".
    formats = {"rgb": 0, "bgr": 1, "": 2, "blt": 3}
    modes, current = [], 0
    for m in re.finditer(r"Mode +(\d+) (.)(.): Resolution (\d+)x(\d+)-([a-z]*)(\d*)", serial):
        if m.group(2) == "*":
            current = len(modes)
        modes.append((int(m.group(4)), int(m.group(5)), formats.get(m.group(6), 4)))
    print(f"make_seeds: {len(modes)} graphics modes listed, current {current}")
    if modes:
        chosen = sorted({0, current, len(modes) - 1, *range(1, len(modes), max(1, len(modes) // 5))})[:8]
        body = b"".join(struct.pack("<IIbIIIII", w, h, f, 0, 0, 0, 0, w) for w, h, f in (modes[i] for i in chosen))
        head = struct.pack("<BBB", 2, len(chosen), chosen.index(current))
        for i, option in enumerate(["list", "auto", f"{modes[chosen[-1]][0]}x{modes[chosen[-1]][1]}", "mode=1",
                                    "800x600-bgr,mode=0x1", "640x480-32,bogus"]):
            seeds[("ovlan", "efifb_option", f"qemu-{i}")] = head + body + option.encode()
    return seeds


def bios_seeds(kernel):
    n = kernel.get1("acpi.table.count", 0)
    tables = [kernel.bytes(f"acpi.table.{i}.bytes") for i in range(n)]
    return {("ovlan", "acpi_tables", f"qemu-seabios-{name}"): data
            for name, data in acpi_seeds(kernel.bytes("acpi.rsdp"), tables, kernel.get1("acpi.rsdp.addr")).items()}


# ---------------------------------------------------------------------------- everything

def artefact_seeds(build, work):
    seeds = {}
    stub = built(build, "src", "korvane-stub.efi")
    tool = built(build, "tools", "uki", "korvane-uki")
    pause = built(build, "tests", "fixtures", "pause", "pause.efi")
    probe = built(build, "tests", "fixtures", "probe", "probe.efi")
    ovlan = read(built(build, "tests", "fixtures", "test-kernel", "ovlan-test.efi"))

    def text(name, data):
        return work_file(work, name, data)

    # The stub's PE reading: UKIs as they lie in memory, the stub itself, the kernel
    # image's headers and .compat section (as the stub reads the buffer).
    osrel = text("os-release", b"ID=korvane\nVERSION_ID=1\n")
    uname = text("uname", b"6.1.0-fuzz\n")
    profile0 = text("profile0", b"ID=default\n")
    profile1 = text("profile1", b"ID=debug\nTITLE=Debug\n")
    initrd = text("initrd", b"070701" + bytes(104))
    uki = assemble(tool, stub, os.path.join(work, "uki.efi"),
                   ["--ovlan", pause, "--osrel", osrel, "--cmdline", "quiet", "--initrd", initrd, "--uname", uname,
                    "--profile", profile0, "--profile", profile1, "--cmdline", "debug"])
    plain = assemble(tool, stub, os.path.join(work, "plain.efi"), ["--ovlan", pause, "--cmdline", COMMAND_LINES[1]])
    head = ovlan[:0x5000]
    seeds.update({("boot", "pe_sections", "uki-profiles"): loaded_image(uki),
                  ("boot", "pe_sections", "uki-plain"): loaded_image(plain),
                  ("boot", "pe_sections", "stub"): loaded_image(read(stub)),
                  ("boot", "pe_sections", "ovlan-head"): head,
                  ("boot", "pe_sections", "ovlan-head-machine0"): patched_pe(head, machine=0),
                  ("boot", "pe_sections", "ovlan-head-version0"): patched_pe(head, major_image_version=0)})

    for name, picture in bmp_seeds().items():
        seeds[("boot", "bmp", name)] = picture

    lines = COMMAND_LINES
    seeds[("boot", "load_options", "options")] = b"\0" + utf16(lines[1])
    seeds[("boot", "load_options", "options-profile")] = b"\0" + utf16(lines[2], nul=False)
    seeds[("boot", "load_options", "options-controls")] = b"\0" + utf16("\tquiet\x7f \r\n root=/dev/vda ")
    seeds[("boot", "load_options", "shell")] = b"\1" + utf16("korvane.efi\0@1\0console=ttyS0\0quiet")
    seeds[("boot", "load_options", "shell-addon")] = b"\3" + utf16("korvane.efi\0quiet\0addon=1 x")

    for i, line in enumerate(lines):
        seeds[("ovlan", "cmdline_scanners", f"line-{i}")] = line.encode()
        seeds[("ovlan", "load_options", f"line-{i}")] = bytes([i & 1]) + utf16(line)
    # An EFI_LOAD_OPTION as some boot managers pass it: attributes, the file-path length,
    # the description, a file path, then the command line as OptionalData.
    path = struct.pack("<BBH", 4, 4, 4 + len(utf16("\\EFI\\Linux\\korvane.efi"))) + utf16("\\EFI\\Linux\\korvane.efi")
    path += struct.pack("<BBH", 0x7F, 0xFF, 4)
    option = struct.pack("<IH", 1, len(path)) + utf16("Korvane") + path + utf16(lines[1])
    seeds[("ovlan", "load_options", "efi-load-option")] = b"\1" + option
    for i, options in enumerate(INITRD_OPTIONS):
        seeds[("ovlan", "initrd_files", f"options-{i}")] = bytes([i % 8]) + utf16(options, nul=i % 2 == 0)
    seeds[("ovlan", "initrd_files", "efi-load-option")] = b"\2" + struct.pack("<IH", 1, len(path)) + \
        utf16("Korvane") + path + utf16(INITRD_OPTIONS[1])

    for name, data in built_setup_data().items():
        seeds[("ovlan", "setup_data", name)] = data
    # A map of the fake firmware's shape: 48-byte descriptors, usable RAM between
    # reserved and runtime ranges, soft-reserved and unaccepted memory among them.
    kinds = [(7, 0x0, 0x9F, 0xF), (0, 0x9F000, 0x61, 0xF), (7, 0x100000, 0x7F00, 0xF), (7, 0x8000000, 0x1000, 0x4000F),
             (15, 0x9000000, 0x800, 0xF), (5, 0xBF000000, 0x10, 0x800000000000000F), (9, 0xBF010000, 4, 0xF),
             (11, 0xFEC00000, 1, 0x8000000000000001), (4, 0x100000000, 0x40000, 0xF), (4, 0x140000000, 0x100, 0xF)]
    fake_map = b"".join(struct.pack("<IIQQQQ", t, 0, s, 0, p, a) + bytes(8) for t, s, p, a in kinds)
    seeds[("ovlan", "memory_map", "shaped")] = struct.pack("<BIH", 1, 48, 4) + fake_map
    many = b"".join(struct.pack("<IIQQQQ", 7 if i % 2 else 0, 0, i * 0x200000, 0, 0x100, 0xF) for i in range(140))
    seeds[("ovlan", "memory_map", "more-than-the-table")] = struct.pack("<BIH", 0, 40, 20) + many

    # The kernel: the test kernel and the position-relative one, as ovlan-pack reads
    # them and as the extraction sees their payload.
    objdump = shutil.which("llvm-objdump") or shutil.which("llvm-objdump-14")
    for name in ("korvane-test-kernel", "korvane-pcrel-kernel"):
        elf = built(build, "tests", "fixtures", "test-kernel", f"{name}.elf")
        compact, payload = small_kernel(build, elf, work)
        seeds[("tools", "ovlan_pack", name)] = compact
        seeds[("ovlan", "extract", f"{name}-payload")] = extract_input(0, payload, 5, payload["unpacked_bytes"])
        seeds[("ovlan", "extract", f"{name}-frame")] = extract_input(1, payload, 0, payload["frame"])
        seeds[("ovlan", "extract", f"{name}-frame-moved")] = extract_input(1, payload, 7, payload["frame"])

    # Instructions of the kernel image's own code (64-bit) and of the IA32 loader (32-bit),
    # among them those the #VC handler meets.
    vc = {"in", "out", "inb", "inw", "inl", "outb", "outw", "outl", "cpuid", "rdmsr", "wrmsr", "rdtsc", "rdtscp",
          "movs", "movsb", "movsq", "stos", "ins", "outs", "vmmcall", "wbinvd", "monitor", "mwait", "rep", "cmpxchg"}
    pm = built(build, "tests", "fixtures", "test-kernel", "ovlan-test-pm.elf")
    for i, window in enumerate(sorted(instruction_windows(objdump, pm, 1000, vc))):
        seeds[("ovlan", "insn_decoder", f"pm-{i:03}")] = b"\0" + window
    ia32 = built(build, "tests", "fixtures", "ia32-loader", "ia32-loader.efi")
    for i, window in enumerate(sorted(instruction_windows(objdump, ia32, 300, vc))):
        seeds[("ovlan", "insn_decoder", f"ia32-{i:03}")] = b"\1" + window

    for name, path in (("stub", stub), ("probe", probe), ("pause", pause)):
        seeds[("tools", "uki_stub", name)] = read(path)

    blobs = board_blobs(work)
    seeds.update(devicetree_seeds(blobs))
    seeds.update(gpt_seeds(work))
    seeds.update(drop_in_seeds())
    seeds.update(addon_seeds(tool, work, blobs))
    # The grammar's own cases over modes of every kind: 32-bit formats, a 16-bit bit-mask
    # mode, one for block transfer only.
    modes = [(640, 480, 1, (0, 0, 0, 0)), (1024, 768, 2, (0xF800, 0x7E0, 0x1F, 0)), (1024, 768, 1, (0, 0, 0, 0)),
             (768, 1024, 0, (0, 0, 0, 0)), (1920, 1080, 3, (0, 0, 0, 0))]
    body = b"".join(struct.pack("<IIbIIIII", w, h, f, *m, w) for w, h, f, m in modes)
    for i, option in enumerate(["mode=2,auto", "1024x768-bgr", "1024x768-16", "1024x768x,mode=3x", "mode=5",
                                "auto", "list", "1024x768-rgb,800x600", "mode=0x2"]):
        seeds[("ovlan", "efifb_option", f"grammar-{i}")] = struct.pack("<BBB", 1 | 2 * (i % 2), len(modes), 2) + body + \
            option.encode()
    return seeds


def write_seeds(seeds, keep_qemu):
    targets = {(c, t) for c, t, _ in seeds}
    for component, target in sorted(targets):
        corpus = os.path.join(HERE, component, "corpus", target)
        os.makedirs(corpus, exist_ok=True)
        for f in os.listdir(corpus):
            if f.startswith("seed-") and not (keep_qemu and f.startswith("seed-qemu-")):
                os.remove(os.path.join(corpus, f))
    for (component, target, name), data in sorted(seeds.items()):
        with open(os.path.join(HERE, component, "corpus", target, f"seed-{name}"), "wb") as f:
            f.write(data)
    print(f"make_seeds: {len(seeds)} seeds for {len(targets)} targets")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(TOP, "build"))
    p.add_argument("--no-boot", action="store_true", help="keep the seeds of an earlier boot")
    args = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="korvane-seeds-") as work:
        seeds = artefact_seeds(args.build, work)
    if not args.no_boot:
        seeds.update(qemu_seeds(boot_capture(args.build)))
        seeds.update(platform_seeds(*platform_capture(args.build)))
        seeds.update(bios_seeds(bios_capture(args.build)))
    write_seeds(seeds, args.no_boot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
