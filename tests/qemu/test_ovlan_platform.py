"""What ovlan's EFI stub gathers from real firmware for the kernel proper: the frame
buffer, the Secure Boot state, the event-log copy, memory protection and PCI DMA.

  platform  OVMF with -vga std, swtpm and a PCI bridge with a virtio-rng behind it; the
            launcher asks the TPM for its log first (so that the firmware keeps a
            final-events table), makes every EfiLoaderCode allocation non-executable
            through the DXE services, serves an initrd and starts ovlan with
            "video=efifb:1024x768 efi=disable_early_pci_dma"
  list      the same machine without a TPM; ovlan starts with "video=efifb:list" and no
            PCI option: the modes are listed, nothing is switched and the bridge keeps
            its bus mastering
  secure    OVMF with Secure Boot and the snakeoil keys: the signed launcher starts the
            signed ovlan with "efi=debug"

Usage: test_ovlan_platform.py platform|list|secure OVLAN LAUNCHER
"""
import re
import struct
import sys

import ovlan_road as road
import rig
import tcg_log

VIDEO_TYPE_EFI = 0x70
PCI_CLASS_BRIDGE = 0x0604
PCI_CLASS_VGA = 0x0300
PCI_COMMAND_BUS_MASTER = 1 << 2
VIRTIO_VENDOR = 0x1AF4
VIRTIO_RNG_DEVICES = (0x1005, 0x1044)
BRIDGE_ADDR = 0x1E
# The bridge and the device behind it; the device is the only RNG, so OVMF binds its driver.
BRIDGE_ARGS = ["-device", f"pci-bridge,id=bridge1,chassis_nr=1,addr={BRIDGE_ADDR:#x}",
               "-device", "virtio-rng-pci,bus=bridge1,addr=0x1"]
MACHINE_ARGS = ["-vga", "std"] + BRIDGE_ARGS
# OVMF's exception handler prints this and hangs: the boot ends there.
EXCEPTION = b"!!!! X64 Exception"
ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
MODE_LINE = re.compile(r"^Mode +(\d+) ([* ])([- ]): Resolution (\d+)x(\d+)-(\w*)$")


def utf16(text):
    return text.encode("utf-16-le")


def screen(kernel):
    """screen_info as the kernel proper got it, decoded."""
    si = kernel.get1("screen_info", b"")
    if len(si) != 64:
        return {}
    names = ["red_size", "red_pos", "green_size", "green_pos", "blue_size", "blue_pos", "rsvd_size", "rsvd_pos"]
    out = dict(zip(names, si[0x26:0x2E]))
    (out["isvga"],) = struct.unpack_from("<B", si, 0x0F)
    out["width"], out["height"], out["depth"], out["base"], out["size"] = struct.unpack_from("<HHHII", si, 0x12)
    (out["linelength"],) = struct.unpack_from("<H", si, 0x24)
    (out["pages"],) = struct.unpack_from("<H", si, 0x32)
    out["capabilities"], out["ext_base"] = struct.unpack_from("<II", si, 0x36)
    return out


def pci_functions(kernel):
    return kernel.records("pci")


def bridge_and_device(kernel):
    """The pci-bridge on bus 0 and the virtio-rng on the bus behind it, as the kernel read them."""
    functions = pci_functions(kernel)
    bridge = next((f for f in functions if f.get("class") == PCI_CLASS_BRIDGE and f["bdf"] >> 8 == 0), None)
    behind = None
    if bridge:
        behind = next((f for f in functions if f["bdf"] >> 8 == bridge.get("secondary_bus")
                       and f.get("vendor") == VIRTIO_VENDOR and f.get("device") in VIRTIO_RNG_DEVICES), None)
    return bridge, behind


def check_frame_buffer(c, label, kernel, width, height):
    s = screen(kernel)
    vga = next((f for f in pci_functions(kernel) if f.get("class") == PCI_CLASS_VGA), {})
    c.equal(f"{label}: screen_info describes an EFI frame buffer of {width}x{height}",
            (s.get("isvga"), s.get("width"), s.get("height")), (VIDEO_TYPE_EFI, width, height))
    c.equal(f"{label}: 32 bits deep, blue-green-red-reserved, line length 4 x width",
            (s.get("depth"), s.get("linelength"), s.get("red_size"), s.get("red_pos"), s.get("green_size"),
             s.get("green_pos"), s.get("blue_size"), s.get("blue_pos"), s.get("rsvd_size"), s.get("rsvd_pos")),
            (32, 4 * width, 8, 16, 8, 8, 8, 0, 8, 24))
    c.equal(f"{label}: lfb_size is line length x height, one page, capabilities bit 0",
            (s.get("size"), s.get("pages"), s.get("capabilities"), s.get("ext_base")), (4 * width * height, 1, 1, 0))
    c.equal(f"{label}: the frame buffer is the VGA device's first BAR", s.get("base"), vga.get("bar0", 0) & ~0xF)


def check_block(c, label, kernel):
    g = kernel.get1
    c.equal(f"{label}: the kernel proper ran and its checks passed", (kernel.complete, g("verdict")), (True, 1))


def event_log_copy(kernel):
    """(log_size, final_events_counted, format, log bytes) of the event-log table."""
    header = kernel.get1("efi.event_log.header", b"")
    if len(header) != 9:
        return None
    size, counted, fmt = struct.unpack("<IIB", header)
    return size, counted, fmt, kernel.bytes("efi.event_log.log")


def check_event_log(c, kernel, launch, options, initrd):
    copy = event_log_copy(kernel)
    if not c.true("platform: the event-log table is there", copy is not None):
        return
    size, counted, fmt, log_bytes = copy
    c.equal("platform: a crypto-agile copy, all of it reported", (fmt, kernel.get1("efi.event_log.truncated"),
                                                                   len(log_bytes)), (2, 0, size))
    try:
        log = tcg_log.EventLog(log_bytes)
    except tcg_log.LogError as e:
        c.true("platform: the copy parses to exactly its size", False, repr(e))
        return
    c.true("platform: the copy parses to exactly its size", True)
    c.equal("platform: it holds the PCR 9 events of the load options and the initrd", road.tagged_events(log), [
        (road.LOAD_OPTIONS_TAG, b"LOADED_IMAGE::LoadOptions\0", road.sha256(options)),
        (road.INITRD_TAG, b"Ovlan initrd\0", road.sha256(initrd)),
    ])
    # Replayed, the copy is the TPM as the launcher read it at ExitBootServices: nothing was
    # measured between the copy and the exit.
    for bank in log.banks:
        want = rig.tpm_pcrs(launch, bank)
        c.equal(f"platform: the copy replays to the TPM's PCRs ({bank})",
                log.expected(bank, range(rig.PCR_COUNT)), {i: want.get(i) for i in range(rig.PCR_COUNT)})

    table = kernel.bytes("efi.final_events.table") if "efi.final_events.table.chunk" in kernel else b""
    c.true("platform: the firmware's final-events table is reported",
           len(table) >= 16 and kernel.get1("efi.final_events.size") == len(table))
    try:
        final = tcg_log.parse_records(table, 16, log.spec_id.digest_sizes, kernel.get1("efi.final_events.count"))
    except tcg_log.LogError as e:
        c.true("platform: the final-events table parses", False, repr(e))
        return
    # The events the table held at copy time are the copy's tail, byte for byte.
    ends = [e.offset - 16 for e in final[1:]] + [len(table) - 16]
    held = [i for i, end in enumerate(ends) if end == counted]
    c.true("platform: final_events_counted covers whole final events", counted > 0 and held, f"{counted}, {ends}")
    c.equal("platform: the copy's tail is the final-events table's first events", log_bytes[size - counted:],
            table[16:16 + counted])
    later = final[held[0] + 1:] if held else []
    c.true("platform: the exit from boot services was logged behind the copy",
           any(e.pcr == 5 and e.type == tcg_log.EV_EFI_ACTION for e in later),
           [(e.pcr, hex(e.type), e.data[:40]) for e in later])


def start_from_launcher(m, launcher, ovlan, instructions):
    """The launcher as the boot loader, ovlan beside it, the launcher's instructions."""
    m.esp.put("/EFI/BOOT/BOOTX64.EFI", source=launcher)
    m.esp.put("/EFI/ovlan/ovlan.efi", source=ovlan)
    m.esp.put("/EFI/BOOT/launcher.conf", data=rig.config_text(instructions))
    return m.boot(stop_on_serial=EXCEPTION)


def boot_platform(c, ovlan, launcher):
    m = rig.Machine("ovlan-platform", timeout=300, tpm=True, extra_args=MACHINE_ARGS)
    options = utf16("video=efifb:1024x768 efi=disable_early_pci_dma console=ttyS0")
    initrd = bytes((i * 11 + 5) & 0xFF for i in range(30000))
    r = start_from_launcher(m, launcher, ovlan, [
        ("event_log", 1),
        ("exit_hook", 1),
        ("loader_code_hook", 1),
        ("load_options", options),
        ("initrd", initrd),
        ("start", "/EFI/ovlan/ovlan.efi"),
    ])
    kernel, launch = r.report.source("kernel"), r.report.source("launcher")
    check_block(c, "platform", kernel)
    c.equal("platform: secure_boot is 'disabled' on plain OVMF", kernel.get1("bp.secure_boot"), 2)
    check_frame_buffer(c, "platform", kernel, 1024, 768)
    check_event_log(c, kernel, launch, options, initrd)

    # Memory protection: the firmware made the kernel's pages non-executable; this OVMF has
    # no memory-attribute protocol, so the DXE services made its code executable again.
    protected = launch.records("loader_code")
    c.true("platform: the kernel's pages were made non-executable before it was placed",
           any(p.get("status") == 0 and p.get("address") <= kernel.get1("phys.base", -1) < p["address"] +
               p["pages"] * 4096 for p in protected), protected)

    bridge, behind = bridge_and_device(kernel)
    c.true("platform: the bridge and the device behind it were found", bridge and behind, pci_functions(kernel))
    if bridge and behind:
        c.equal("platform: efi=disable_early_pci_dma cleared the bridge's bus mastering",
                bridge["command"] & PCI_COMMAND_BUS_MASTER, 0)
    c.true("platform: the stub printed no error", "EFI stub" not in r.serial_text(), r.serial_text()[-2000:])
    return m, r


def listed_modes(text):
    """(number, current, usable, width, height, format) of each listed mode line."""
    modes = []
    for line in text.split("\n"):
        match = MODE_LINE.match(line.strip("\r"))
        if match:
            n, cur, unusable, w, h, fmt = match.groups()
            modes.append((int(n), cur == "*", unusable != "-", int(w), int(h), fmt))
    return modes


def boot_list(c, ovlan, launcher):
    m = rig.Machine("ovlan-list", timeout=300, extra_args=MACHINE_ARGS)
    r = start_from_launcher(m, launcher, ovlan, [("load_options", utf16("video=efifb:list quiet")),
                                                 ("start", "/EFI/ovlan/ovlan.efi")])
    kernel = r.report.source("kernel")
    text = ANSI.sub("", r.serial_text()).replace("\r", "")
    check_block(c, "list", kernel)
    heading = re.search(r"Available graphics modes are 0-(\d+)\n", text)
    modes = listed_modes(text)
    c.true("list: the heading names the modes", heading, text[-3000:])
    if heading:
        c.equal("list: one line per mode, in order", [mo[0] for mo in modes], list(range(int(heading.group(1)) + 1)))
    c.true("list: the legend and the key prompt follow",
           "  * = current mode\n  - = unusable mode\n" in text and
           "\nPress any key to continue (or wait 10 seconds)\n" in text)
    current = [mo for mo in modes if mo[1]]
    c.equal("list: exactly one mode is current", len(current), 1)
    c.true("list: the modes are usable 32-bit BGR modes", modes and all(mo[2] and mo[5] == "bgr" for mo in modes),
           modes)
    if current:
        check_frame_buffer(c, "list", kernel, current[0][3], current[0][4])
    c.true("list: waiting for a key that never came is no error", "Unable to read key" not in text)
    bridge, behind = bridge_and_device(kernel)
    c.true("list: the bridge and the device behind it were found", bridge and behind, pci_functions(kernel))
    c.true("list: without the option the bridge keeps its bus mastering",
           bridge and bridge["command"] & PCI_COMMAND_BUS_MASTER, bridge)
    return m, r


def boot_secure(c, ovlan, launcher):
    m = rig.Machine("ovlan-secure", timeout=300, firmware="ovmf-secboot")
    r = start_from_launcher(m, m.sign(launcher), m.sign(ovlan), [("load_options", utf16("efi=debug")),
                                                                  ("start", "/EFI/ovlan/ovlan.efi")])
    kernel = r.report.source("kernel")
    check_block(c, "secure", kernel)
    c.equal("secure: secure_boot is 'enabled' under Secure Boot with the snakeoil keys",
            kernel.get1("bp.secure_boot"), 3)
    c.true("secure: the state is reported at the debug level",
           "EFI stub: UEFI Secure Boot is enabled.\n" in r.serial_text().replace("\r", ""))
    return m, r


BOOTS = {"platform": boot_platform, "list": boot_list, "secure": boot_secure}


def main(argv):
    mode, ovlan, launcher = argv[1], argv[2], argv[3]
    if mode not in BOOTS:
        print(f"unknown mode {mode}")
        return 2
    c = rig.Checks()
    m, r = BOOTS[mode](c, ovlan, launcher)
    return c.finish(m, r)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
