"""The stub's splash picture and its legacy EFI handover in real firmware, in one OVMF
boot with a VGA display. The launcher starts three UKIs made by korvane-uki:

  splash24.efi   a 24-bit picture of odd width (padded rows) as .splash, the pause
                 fixture as its kernel image
  splash32.efi   a 32-bit picture with bit fields and an alpha channel, the same kernel
  handover.efi   the system's kernel image (ovlan around the test kernel) with its major
                 image version patched to 0, a command line and an initrd

The pause fixture stops the machine while the picture is on the screen; the rig takes a
screendump, which must equal pixel for pixel the expected screen: the picture centred
on OVMF's current mode (1280 x 800) over black, the background for a firmware that is
not Apple's, alpha blended over it. The handover UKI starts ovlan through its 64-bit
handover entry, and the test kernel proper reports the block it received: the stub's
type_of_loader, the image's setup header, the command line and the initrd.

Usage: test_stub_splash_handover.py UKI_TOOL STUB LAUNCHER PAUSE OVLAN
"""
import hashlib
import os
import re
import struct
import subprocess
import sys

import newc
import rig
from test_ovlan_efi_boot import check_kernel, efi_type_at
from test_uki_boot import native_kernel as with_image_version_3

SCREEN = (1280, 800)
BLACK = (0, 0, 0)
HDRS = 0x53726448
KASLR_FLAG = 1 << 1
HANDOVER_CMDLINE = "console=ttyS0 korvane.handover=caf\u00e9 quiet"
# One byte per UCS-2 unit: anything from 0x7F on becomes a space.
HANDOVER_CMDLINE_BYTES = b"console=ttyS0 korvane.handover=caf  quiet"
INITRD_MEMBERS = [("etc", 0o40755, b""), ("etc/handover", 0o100644, b"korvane legacy handover\n"),
                  ("blob", 0o100644, bytes((i * 13 + 5) & 0xFF for i in range(30001)))]
# Setup-header fields the stub writes into the block, and the one the kernel image sets
# at run time; every other header byte is the image's own.
WRITTEN = {"type_of_loader": (0x210, 1), "loadflags": (0x211, 1), "code32_start": (0x214, 4),
           "ramdisk_image": (0x218, 4), "ramdisk_size": (0x21C, 4), "cmd_line_ptr": (0x228, 4),
           "setup_data": (0x250, 8)}


def bmp(width, height, depth, rows, info=None):
    """A BMP file from its information header (default: the 40-byte one, no compression)
    and its pixel rows, top row first; rows are stored bottom-up, padded to 4 bytes."""
    stride = (width * depth + 31) // 32 * 4
    pixels = b"".join(row + bytes(stride - len(row)) for row in reversed(rows))
    if info is None:
        info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, depth, 0, len(pixels), 2835, 2835, 0, 0)
    offset = 14 + len(info)
    return struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset) + info + pixels


def picture24(x, y):
    """An RGB pattern without a black pixel, so a misplaced picture shows at its edges."""
    return (16 + (x * 5) % 240, 16 + (y * 3) % 240, 16 + ((x ^ y) * 7) % 240)


def picture32(x, y, width):
    """RGBA: alpha from 0 on the left to 255 on the right, colours varying both ways."""
    return (40 + (y * 9) % 216, 255 - (x * 3) % 200, 30 + ((x + y) * 11) % 226, x * 255 // (width - 1))


def bmp24(width, height):
    rows = [b"".join(bytes((b, g, r)) for r, g, b in (picture24(x, y) for x in range(width))) for y in range(height)]
    return bmp(width, height, 24, rows)


def bmp32_alpha(width, height):
    """A BITMAPV4HEADER (108 bytes) with bit fields: red 0xFF0000, green 0xFF00, blue
    0xFF, alpha 0xFF000000."""
    rows = [b"".join(struct.pack("<I", a << 24 | r << 16 | g << 8 | b)
                     for r, g, b, a in (picture32(x, y, width) for x in range(width))) for y in range(height)]
    stride = width * 4
    info = struct.pack("<IiiHHIIiiIIIIII", 108, width, height, 1, 32, 3, stride * height, 2835, 2835, 0, 0,
                       0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000)
    info += struct.pack("<I", 0x73524742) + bytes(36 + 12)  # "sRGB", no end points, no gamma
    return bmp(width, height, 32, rows, info)


def expected_screen(size, width, height, pixel):
    """The screen after the splash: black, the picture's pixels centred on it."""
    sw, sh = size
    x0, y0 = (sw - width) // 2, (sh - height) // 2
    out = bytearray(3 * sw * sh)
    for y in range(height):
        for x in range(width):
            i = 3 * ((y0 + y) * sw + x0 + x)
            out[i:i + 3] = bytes(pixel(x, y))
    return bytes(out)


def blended(x, y, width):
    """The alpha picture over black: (old x (255 - a) + c x a) >> 8 with old = 0."""
    r, g, b, a = picture32(x, y, width)
    return tuple((c * a) >> 8 for c in (r, g, b))


def version_0_copy(image_path, dest):
    with open(image_path, "rb") as f:
        image = bytearray(f.read())
    (pe,) = struct.unpack_from("<I", image, 0x3C)
    struct.pack_into("<H", image, pe + 24 + 44, 0)
    with open(dest, "wb") as f:
        f.write(image)
    return bytes(image)


def assemble(tool, stub, out, args):
    p = subprocess.run([tool, "--stub", stub, *args, "-o", out], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    return p.returncode == 0, p.stdout


def check_screen(c, label, screen, width, height, pixel):
    c.equal(f"{label}: OVMF's mode is {SCREEN[0]} x {SCREEN[1]}", (screen.width, screen.height), SCREEN)
    if (screen.width, screen.height) != SCREEN:
        return
    count, first = screen.mismatches(expected_screen(SCREEN, width, height, pixel))
    c.equal(f"{label}: every pixel of the screen is the picture centred over black", count, 0)
    if count:
        print(f"  first differences (x, y, got, want): {first}")


def check_handover(c, kernel, image):
    """What the test kernel proper received through the stub's handover."""
    g = kernel.get1
    check_kernel(c, kernel, "handover")
    block = kernel.bytes("boot_params")
    if not c.equal("handover: the kernel reported the whole block", len(block), 4096):
        return
    c.equal("handover: type_of_loader is the stub's", g("hdr.type_of_loader"), 0xFF)
    c.equal("handover: the header magic", g("hdr.header"), HDRS)
    header_end = 0x202 + image[0x201]
    skip = set()
    for offset, width in WRITTEN.values():
        skip.update(range(offset, offset + width))
    differing = [hex(i) for i in range(0x1F1, header_end) if i not in skip and block[i] != image[i]]
    c.equal("handover: every other byte of the setup header is the image's", differing, [])
    c.equal("handover: loadflags is the image's with KASLR_FLAG", g("hdr.loadflags"), image[0x211] | KASLR_FLAG)

    # The protected-mode part starts (setup_sects + 1) x 512 into the copy the kernel
    # image ran from: code pages of their own, not the stub's section.
    mmap = kernel.records("efi.mmap")
    copy = g("hdr.code32_start", 0) - (image[0x1F1] + 1) * 512
    c.equal("handover: the kernel image ran from a page-aligned copy", copy % 4096, 0)
    c.equal("handover: the copy is EfiLoaderCode in the final map", efi_type_at(mmap, copy), 1)
    c.equal("handover: the block is EfiLoaderData", efi_type_at(mmap, g("boot_params.addr", 0)), 2)

    c.equal("handover: the command line, one byte per UCS-2 unit", kernel.bytes("cmdline"), HANDOVER_CMDLINE_BYTES)
    c.equal("handover: the command line is EfiLoaderData", efi_type_at(mmap, g("cmdline.addr", 0)), 2)
    initrd = newc.newc_archive(INITRD_MEMBERS)
    c.equal("handover: the initrd's size and SHA-256", (g("initrd.size"), g("initrd.sha256")),
            (len(initrd), hashlib.sha256(initrd).digest()))
    got = [(m.get("name", b"").rstrip(b"\0").decode(), m.get("mode"), m.get("size"))
           for m in kernel.records("initrd.member")]
    c.equal("handover: the initrd's members", got, newc.member_list(INITRD_MEMBERS))


def main(tool, stub, launcher, pause, ovlan):
    m = rig.Machine("stub-splash-handover", timeout=300, display=True)
    c = rig.Checks()
    d = m.workdir
    kernel = with_image_version_3(pause, d)
    w24, h24, w32, h32 = 201, 120, 160, 90
    files = {}
    for name, data in [("s24.bmp", bmp24(w24, h24)), ("s32.bmp", bmp32_alpha(w32, h32)),
                       ("initrd.img", newc.newc_archive(INITRD_MEMBERS))]:
        files[name] = os.path.join(d, name)
        with open(files[name], "wb") as f:
            f.write(data)
    image = version_0_copy(ovlan, os.path.join(d, "ovlan-v0.efi"))
    for name, args in [("splash24.efi", ["--ovlan", kernel, "--splash", files["s24.bmp"]]),
                       ("splash32.efi", ["--ovlan", kernel, "--splash", files["s32.bmp"]]),
                       ("handover.efi", ["--ovlan", os.path.join(d, "ovlan-v0.efi"), "--cmdline", HANDOVER_CMDLINE,
                                         "--initrd", files["initrd.img"]])]:
        ok, out = assemble(tool, stub, os.path.join(d, name), args)
        if not c.true(f"korvane-uki assembled {name}", ok, out):
            return c.finish(m)
        m.esp.put(f"/EFI/korvane/{name}", source=os.path.join(d, name))
    m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=launcher)
    m.esp.put("/EFI/BOOT/launcher.conf", data=rig.config_text([
        ("start", "/EFI/korvane/splash24.efi"),
        ("start", "/EFI/korvane/splash32.efi"),
        ("start", "/EFI/korvane/handover.efi"),
    ]))

    screens = []
    r = m.boot(on_pause=lambda machine, n: screens.append(machine.screendump()))
    console = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", r.serial_text())

    c.equal("the kernel image stopped the machine twice, once per picture", r.pauses, 2)
    c.equal("both pause runs ended", [run.complete for run in r.report.runs("pause")], [True, True])
    starts = r.report.source("launcher").records("start")
    c.equal("the splash UKIs returned the pause's EFI_ABORTED", [s.get("status") for s in starts[:2]],
            [rig.efi_error(21)] * 2)
    if len(screens) == 2:
        check_screen(c, "24-bit picture", screens[0], w24, h24, picture24)
        check_screen(c, "32-bit alpha picture", screens[1], w32, h32, lambda x, y: blended(x, y, w32))

    c.true("the handover did not come back to the launcher", len(starts) == 2 or "status" not in starts[2],
           starts[2:])
    c.true("the stub logged nothing on the handover", not re.search(
        r"efi-handover\.cpp|kernel-handover\.cpp:\d+@\w+: Bad kernel", console))
    check_handover(c, r.report.source("kernel"), image)
    return c.finish(m, r)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:6]))
