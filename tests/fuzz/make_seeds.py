#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets (tests/fuzz/*/corpus/<target>/seed-*) from
the built artefacts: the stub, UKIs that korvane-uki assembles from it, the kernel image
and its payload as ovlan-pack makes it, the test kernel, the fixtures' code, the splash
pictures of the QEMU test; and, with a boot under OVMF (the main job's road: launcher,
UKI, ovlan, test kernel), what the firmware and the loader really handed over: the
SMBIOS entry points and table, the memory map, the setup_data list, the command line.

  tests/fuzz/make_seeds.py [--build DIR] [--no-boot]

--no-boot keeps the seeds of an earlier boot (seed-qemu-*) as they are. Regression
inputs (regression-*) are never touched. Needs the build (scripts/test.sh or the build
command of README.md); standard library only, plus the rig in tests/qemu for the boot.
"""
import argparse
import ctypes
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

def boot_capture(build):
    """One boot of the main job's road under OVMF; what the test kernel found."""
    import newc
    import ovlan_road as road
    import rig
    m = rig.Machine("fuzz-seeds", timeout=300, oem_strings=[f"{SMBIOS_EXTRA_KEY}=quiet", "vendor.key=value"])
    image = m.path("korvane.efi")
    initrd = newc.newc_archive([("etc", 0o40755, b""), ("etc/seed", 0o100644, b"fuzz seed\n")])
    ok, out = road.assemble_uki(built(build, "tools", "uki", "korvane-uki"), built(build, "src", "korvane-stub.efi"),
                                built(build, "tests", "fixtures", "test-kernel", "ovlan-test.efi"), image,
                                COMMAND_LINES[1], {"--initrd": road.write(m.path("initrd.img"), initrd)})
    if not ok:
        sys.exit(f"make_seeds: {out}")
    m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=built(build, "tests", "fixtures", "launcher", "launcher.efi"))
    m.esp.put("/EFI/Linux/korvane.efi", source=image)
    m.esp.put("/EFI/BOOT/launcher.conf", data=rig.config_text([("start", "/EFI/Linux/korvane.efi")]))
    r = m.boot()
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


# ---------------------------------------------------------------------------- everything

def artefact_seeds(build, work):
    seeds = {}
    stub = built(build, "src", "korvane-stub.efi")
    tool = built(build, "tools", "uki", "korvane-uki")
    pause = built(build, "tests", "fixtures", "pause", "pause.efi")
    probe = built(build, "tests", "fixtures", "probe", "probe.efi")
    ovlan = read(built(build, "tests", "fixtures", "test-kernel", "ovlan-test.efi"))

    def text(name, data):
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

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
    write_seeds(seeds, args.no_boot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
