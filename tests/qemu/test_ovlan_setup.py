"""The real-mode setup program in real firmware: SeaBIOS, and QEMU's own boot-protocol
loader (-kernel, -append, -initrd) taking ovlan-test.efi, all the way to the test kernel
proper.

The setup program asks the BIOS, switches to protected mode and enters the 32-bit entry
at code32_start with its boot_params in ESI; the decompressor places and extracts the
kernel proper, which reports the block, the command line, the initrd, the BIOS data area
and the text screen before it powers off. setup_handover holds the checks on what the
setup handed over, taken from that report.

  text      vga=normal with an initrd, three more disks, earlyprintk and debug, a
            randomised placement; then vga=0x0F01 with console=uart8250, edd=off
  vesa      vga=0x317: the linear frame buffer and EDID, edd=skipmbr, quiet, nokaslr: the
            fixed placement and the decompressor's warning on the setup's serial console
  menu      vga=ask answered with keys through the monitor: the list, "scan", a choice
  refusals  -cpu qemu32, 486 and qemu64,-cmov are refused with their texts; an image whose
            setup_sects leaves the setup signature unloaded halts with its message

Usage: test_ovlan_setup.py MODE OVLAN_IMAGE
"""
import os
import struct
import sys
import time

import ovlan_road as road
import rig
import setup_handover as sh

from setup_handover import screen_text

EARLY_CONSOLE = "early console in setup code\r\n"
PROBING = "Probing EDD (edd=off to disable)... ok\r\n"
UNABLE = "Unable to boot - please use a kernel appropriate for your CPU.\r\n"
KASLR_DISABLED = "\r\n\r\nKASLR disabled: 'nokaslr' on cmdline.\r\n\r\n"
PROMPT = b"Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n"
ENTER_MODE = b"Enter a video mode or \"scan\" to scan for additional modes: "
KERNEL_END = b"kernel.end 0x0\n"
# QEMU's loader puts the protected-mode part at code32_start, 0x100000: the entry chooses
# 16 MiB, the kernel's link address, for the kernel proper.
FIXED_PLACEMENT = 16 * road.MIB
PCI_CLASS_VGA = 0x0300


def halted_in_real_mode(live, text, on="serial"):
    """Waits for text on the serial port (or the screen); then the registers and screen."""
    if on == "serial":
        found = live.wait_for("serial", text.encode()) is not None
    else:
        found = False
        while not found and live.running() and time.monotonic() < live.deadline:
            found = any(text in line for line in screen_text(live.monitor))
            time.sleep(0.1)
    if not found:
        return None
    # The text is out before the BIOS call that wrote it has returned: wait (a few
    # seconds at most, on a busy machine) until the processor rests in its HLT.
    regs = live.monitor.registers()
    settle = time.monotonic() + 5
    while regs["HLT"] != 1 and live.running() and time.monotonic() < settle:
        time.sleep(0.1)
        regs = live.monitor.registers()
    return {"regs": regs, "screen": screen_text(live.monitor)}


def seabios_machine(name, image, cmdline, **options):
    """A SeaBIOS machine with a standard VGA and a monitor, QEMU loading image."""
    return rig.Machine(name, timeout=options.pop("timeout", 60), firmware="seabios", kernel=image, append=cmdline,
                       vga="std", monitor=True, **options)


def run_to_kernel(c, m, what, session=None):
    """Boots m until the kernel proper powers it off (or the session returns); the boot
    and the kernel's report, None when the road did not reach it."""
    boot = m.boot(session=session)
    kernel = boot.report.source("kernel")
    ok = c.true(f"{what}: the road reached the test kernel proper, which passed its own checks and reported "
                "the BIOS data area", kernel.complete and kernel.get1("verdict") == 1 and "bda.chunk" in kernel,
                boot.describe())
    return boot, kernel if ok else None


def mbr(signature, valid):
    sector = bytearray(512)
    struct.pack_into("<I", sector, 0x1B8, signature)
    if valid:
        sector[0x1FE:0x200] = b"\x55\xaa"
    return bytes(sector)


def attach_disks(m):
    """Three raw disks besides the boot disk: a valid MBR, one without its boot flag,
    another valid one. Returns [(sector count, first sector)] of all four."""
    disks, args = [], []
    for i, (mib, signature, valid) in enumerate([(2, 0x11223344, True), (3, 0x55667788, False),
                                                 (5, 0x99AABBCC, True)]):
        path = m.path(f"disk{i}.img")
        with open(path, "wb") as f:
            f.write(mbr(signature, valid))
            f.truncate(mib * rig.MIB)
        args += ["-drive", f"if=none,id=d{i},format=raw,file={path}", "-device", f"virtio-blk-pci,drive=d{i}"]
        disks.append((mib * rig.MIB // 512, mbr(signature, valid)))
    with open(m.esp.path, "rb") as f:
        disks.append((os.path.getsize(m.esp.path) // 512, f.read(512)))
    m.extra_args += args
    return disks


def loader_fields(vid_mode, cmdline_at=0x20000, initrd=None, kaslr=False):
    """What QEMU's loader writes into the loaded setup header (offset -> bytes), and the
    KASLR_FLAG the decompressor adds to loadflags when it randomised the placement."""
    loadflags = 0x01 | sh.CAN_USE_HEAP | (road.KASLR_FLAG if kaslr else 0)
    fields = {0x1FA: struct.pack("<H", vid_mode), 0x210: b"\xb0", 0x211: bytes([loadflags]),
              0x224: struct.pack("<H", 0xFE00), 0x228: struct.pack("<I", cmdline_at)}
    if initrd:
        fields[0x218] = struct.pack("<II", *initrd)
    return fields


def text_modes(c, image):
    # vga=normal: disks, an initrd, the serial console from earlyprintk and "debug".
    cmdline = "earlyprintk=serial,ttyS0,115200 debug vga=normal root=/dev/vda2 korvane.setup=text"
    initrd = bytes((i * 13 + 5) & 0xFF for i in range(300000))
    m = seabios_machine("ovlan-setup-text", image, cmdline)
    with open(m.path("initrd.img"), "wb") as f:
        f.write(initrd)
    m.initrd = m.path("initrd.img")
    disks = attach_disks(m)
    boot, kernel = run_to_kernel(c, m, "vga=normal")
    if kernel:
        h = sh.from_kernel_report(kernel)
        bda = sh.bios_data_area(kernel)
        sh.check_cmdline_and_initrd(c, h, cmdline, initrd)
        with open(image, "rb") as f:
            head = f.read(sh.HEADER_END)
        sh.check_header_copy(c, h, head, loader_fields(0xFFFF, initrd=(h.ramdisk_image, len(initrd)), kaslr=True))
        sh.check_zero_elsewhere(c, h)
        sh.check_memory(c, h, boot.firmware_debug)
        sh.check_disks(c, h, disks)
        c.equal("kbd_status: the BIOS's shift flags", h.kbd_status, bda[0x17])
        bda_cursor = (bda[0x50], bda[0x51])
        sh.check_text_screen(c, h, 3, 80, 25, 16, bda_cursor)
        c.equal("vid_mode stays normal", h.vid_mode, 0xFFFF)
        sh.check_edid(c, h)
        c.equal("earlyprintk=serial: the setup's console lines on the serial port", boot.serial_text(),
                EARLY_CONSOLE + PROBING)
        screen = road.screen_lines(kernel)
        c.true("the same lines on the screen, kept across the mode set",
               [line for line in screen if line][-2:] == [EARLY_CONSOLE.strip(), PROBING.strip()], "\n".join(screen))
        c.true("the screen copy was put back with the cursor below it", bda_cursor[1] >= 2, str(bda_cursor))
        road.check_placement(c, "vga=normal", kernel, True)
    if all(ok for _, ok, _ in c.results):
        m.cleanup()

    # vga=0x0F01 (80x50): the serial console from console=, and no disk probing.
    cmdline = "console=uart8250,io,0x3f8,115200 debug edd=off vga=0x0F01"
    m = seabios_machine("ovlan-setup-80x50", image, cmdline)
    boot, kernel = run_to_kernel(c, m, "vga=0x0F01")
    if kernel:
        h = sh.from_kernel_report(kernel)
        bda = sh.bios_data_area(kernel)
        sh.check_text_screen(c, h, 3, 80, 50, 8, (bda[0x50], bda[0x51]))
        c.equal("vga=0x0F01: vid_mode as asked", h.vid_mode, 0x0F01)
        c.equal("edd=off: no EDD records, no MBR signatures, no message",
                (h.eddbuf_entries, h.edd_mbr_sig_buf_entries, PROBING in boot.serial_text()), (0, 0, False))
        c.equal("console=uart8250,io,0x3f8,115200: the early console line on the serial port",
                boot.serial_text(), EARLY_CONSOLE)
        c.equal("no initrd", (h.ramdisk_image, h.ramdisk_size), (0, 0))
        road.check_placement(c, "vga=0x0F01", kernel, True)
    return m, boot


def vesa_mode(c, image):
    cmdline = "vga=0x317 earlyprintk=serial quiet edd=skipmbr nokaslr"
    m = seabios_machine("ovlan-setup-vesa", image, cmdline)
    attach_disks(m)
    boot, kernel = run_to_kernel(c, m, "vga=0x317")
    if not kernel:
        return m, boot
    h = sh.from_kernel_report(kernel)
    s = h.screen()
    c.equal("vga=0x317: a VESA linear frame buffer of 1024x768 with 16 bits per pixel",
            (s["orig_video_isVGA"], s["lfb_width"], s["lfb_height"], s["lfb_depth"], s["lfb_linelength"]),
            (0x23, 1024, 768, 16, 2048))
    c.equal("vga=0x317: the colour fields of 5:6:5 RGB", s["colours"], (5, 11, 6, 5, 5, 0, 0, 0))
    bar = [f["bar0"] & ~0xF for f in kernel.records("pci") if f.get("class") == PCI_CLASS_VGA]
    c.true("vga=0x317: lfb_base is the display adapter's frame buffer BAR", s["lfb_base"] in bar,
           f"{s['lfb_base']:#x} against {[hex(b) for b in bar]}")
    c.equal("vga=0x317: lfb_size is the adapter's 16 MiB in 64 KiB units", s["lfb_size"], 256)
    c.true("vga=0x317: mode attributes supported, colour, graphics, linear", s["vesa_attributes"] & 0x99 == 0x99,
           hex(s["vesa_attributes"]))
    c.equal("vid_mode as asked", h.vid_mode, 0x317)
    sh.check_edid(c, h)
    c.true("edd=skipmbr: EDD records without MBR signatures",
           h.eddbuf_entries == 4 and h.edd_mbr_sig_buf_entries == 0 and h.mbr_signature(0) == 0,
           f"{h.eddbuf_entries} {h.edd_mbr_sig_buf_entries}")
    c.equal("quiet: nothing from the setup on the serial console, only the decompressor's warning",
            boot.serial_text(), KASLR_DISABLED)
    road.check_placement(c, "nokaslr", kernel, False, FIXED_PLACEMENT, "the link address")
    return m, boot


def menu(c, image):
    """vga=ask: ENTER at the prompt, "scan", then "1" (80x50)."""
    cmdline = "vga=ask earlyprintk=serial"
    m = seabios_machine("ovlan-setup-menu", image, cmdline, timeout=120)

    def session(live):
        at = live.wait_for("serial", PROMPT)
        if at is None:
            return None
        live.monitor.type("\r")
        at = live.wait_for("serial", ENTER_MODE, at)
        if at is None:
            return None
        live.monitor.type("scan\r")
        at = live.wait_for("serial", ENTER_MODE, at)
        if at is None:
            return None
        live.monitor.type("1\r")
        return live.wait_for("debugcon", KERNEL_END)

    boot, kernel = run_to_kernel(c, m, "vga=ask, after the menu", session)
    if not kernel:
        return m, boot
    h = sh.from_kernel_report(kernel)
    bda = sh.bios_data_area(kernel)
    text = boot.serial_text()
    lists = text.split(ENTER_MODE.decode())
    # More than 19 modes: three columns.
    c.true("the menu listed the VGA modes and the VESA BIOS's modes in three columns",
           "Mode: Resolution:  Type: " * 3 + "\r\n0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43      VGA   \r\n"
           in lists[0] and "m 317 1024x768x16  VESA  " in lists[0], text)
    # SeaVGABIOS has no text modes from 0x14 to 0x7F: the second list is the first.
    c.true("\"scan\" probed the BIOS modes and listed the modes again",
           len(lists) == 3 and lists[1].startswith("scan\r\n") and
           lists[1][len("scan\r\n"):] == lists[0][lists[0].index("Mode: "):], text)
    c.equal("vga=ask: vid_mode is the position typed", h.vid_mode, 1)
    sh.check_text_screen(c, h, 3, 80, 50, 8, (bda[0x50], bda[0x51]))
    road.check_placement(c, "vga=ask", kernel, True)
    return m, boot


def refusals(c, image):
    cases = [("qemu32", "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"),
             ("486", "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n"),
             ("qemu64,-cmov", "This kernel requires the following features not present on the CPU:\r\ncmov \r\n")]
    m = boot = None
    for cpu, text in cases:
        m = seabios_machine(f"ovlan-setup-cpu-{cpu.replace(',', '')}", image, "earlyprintk=serial", cpu=cpu)
        boot = m.boot(session=lambda live: halted_in_real_mode(live, UNABLE))
        stage = boot.session
        c.true(f"-cpu {cpu}: refused", stage is not None, boot.describe())
        if not stage:
            continue
        c.equal(f"-cpu {cpu}: the refusal on the serial console", boot.serial_text(), text + UNABLE)
        want = [line.rstrip() for line in (text + UNABLE).split("\r\n") if line]
        c.equal(f"-cpu {cpu}: and on the screen", [line for line in stage["screen"] if line][-len(want):], want)
        r = stage["regs"]
        c.true(f"-cpu {cpu}: halted in real mode", r["HLT"] == 1 and not r["CR0"] & 1, str(r))
        c.equal(f"-cpu {cpu}: the kernel proper never ran", boot.report.source("kernel"), {})
        if all(ok for _, ok, _ in c.results):
            m.cleanup()

    # An image whose setup_sects stops short of the signature at 0x4678 is loaded short.
    with open(image, "rb") as f:
        data = bytearray(f.read())
    data[0x1F1] = 0x4678 // 512 - 1
    m = seabios_machine("ovlan-setup-truncated", None, "earlyprintk=serial")
    m.kernel = m.path("truncated.efi")
    with open(m.kernel, "wb") as f:
        f.write(data)
    boot = m.boot(session=lambda live: halted_in_real_mode(live, "No setup signature found...", on="screen"))
    stage = boot.session
    c.true("setup_sects short of the signature: the setup says so", stage is not None, boot.describe())
    if stage:
        c.true("the message is on the screen", "No setup signature found..." in stage["screen"], str(stage["screen"]))
        c.equal("nothing on the serial port: the console was not set up", boot.serial, b"")
        c.true("halted in real mode", stage["regs"]["HLT"] == 1 and not stage["regs"]["CR0"] & 1)
    return m, boot


def main(mode, image):
    c = rig.Checks()
    start = time.monotonic()
    m, boot = {"text": text_modes, "vesa": vesa_mode, "menu": menu, "refusals": refusals}[mode](c, image)
    print(f"[test] {mode}: {time.monotonic() - start:.1f} s")
    return c.finish(m, boot)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
