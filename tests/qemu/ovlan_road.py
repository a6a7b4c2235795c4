"""The road firmware -> korvane-stub -> ovlan -> test kernel, as the main job and its
QEMU tests take it: assembling a UKI with korvane-uki, what the kernel proper should
receive from it, and a readable account of what it did receive."""
import hashlib
import struct
import subprocess

import rig
import uki
import tcg_log

MIB = 1 << 20
KASLR_FLAG = 1 << 1
CR4_LA57 = 1 << 12
PLACEMENT_LOW = 16 * MIB
VIRTUAL_AREA = 0x3F000000
COMMAND_LINE_MAX = 2047
INITRD_MEDIA_GUID = "5568e427-68fc-4f3d-ac74-ca555231cc68"
RANDOM_SEED_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
PCR_INITRD_AND_OPTIONS = 9
INITRD_TAG = 0x8F3B22EC
LOAD_OPTIONS_TAG = 0x8F3B22ED
TAG_NAMES = {INITRD_TAG: "Ovlan initrd", LOAD_OPTIONS_TAG: "LOADED_IMAGE::LoadOptions", uki.PROFILE_EVENT_TAG: "profile"}
# The PCRs the road's measurements go to, and who measures what into them.
MEASURED_PCRS = [(11, "the UKI's sections (measured by the stub)"),
                 (12, "the stub's command-line extras, profile, credentials and configuration extensions"),
                 (13, "the system extensions (measured by the stub)"),
                 (PCR_INITRD_AND_OPTIONS, "the initrd and load options (measured by the kernel image)")]
# The kernel image's white space for the cut: tab, vertical tab, form feed, carriage return, space.
CUT_SPACE = "\t\v\f\r "


def command_line_bytes(text):
    """The UTF-8 command line the kernel image makes of UTF-16 load options holding text:
    up to the first NUL or line feed, cut at the last white space outside quotes when it
    would pass 2047 bytes."""
    count = cut = 0
    quoted = False
    for ch in text:
        if ch in "\0\n":
            break
        if ch == '"':
            quoted = not quoted
        elif not quoted and ch in CUT_SPACE:
            cut = count
        count += len(ch.encode("utf-8"))
        if count > COMMAND_LINE_MAX:
            return text.encode("utf-8")[:cut]
    return text.encode("utf-8")[:count]


def combined_initrd(parts):
    """The UKI stub's combined initrd: each part padded with zeros to 4 bytes; a single
    part is handed over as it is."""
    if len(parts) == 1:
        return parts[0]
    return b"".join(p + bytes(-len(p) % 4) for p in parts)


def assemble_uki(tool, stub, ovlan, out, cmdline, sections):
    """korvane-uki with the stub, the kernel image, the command line and further
    sections {option: path}; returns (ok, output)."""
    cmd = [tool, "--stub", stub, "--ovlan", ovlan, "--cmdline", cmdline, "-o", out]
    for option, path in sections.items():
        cmd += [option, path]
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return p.returncode == 0, p.stdout


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def kernel_span(elf_path):
    """Bytes the kernel proper's segments take from its physical start (16 MiB) on."""
    with open(elf_path, "rb") as f:
        elf = f.read()
    phoff, = struct.unpack_from("<Q", elf, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
    end = PLACEMENT_LOW
    for i in range(phnum):
        p_type, _flags, _off, _vaddr, paddr, _filesz, memsz = struct.unpack_from("<IIQQQQQ", elf, phoff + i * phentsize)
        if p_type == 1:
            end = max(end, paddr + memsz)
    return end - PLACEMENT_LOW


def config_table(kernel, guid):
    """The kernel's report of a configuration table, or None."""
    for t in kernel.records("efi.config_table"):
        if str(t.get("guid", "")).lower() == guid:
            return t
    return None


def initrd_table(kernel):
    """(base, size) of the initrd configuration table, or None."""
    t = config_table(kernel, INITRD_MEDIA_GUID)
    if not t or len(t.get("initrd", b"")) != 16:
        return None
    return struct.unpack("<QQ", t["initrd"])


def random_seed(kernel):
    t = config_table(kernel, RANDOM_SEED_GUID)
    return None if t is None else t.get("random_seed", b"")


def tagged_events(log, pcr=PCR_INITRD_AND_OPTIONS):
    """[(tag id, tag data, sha256 digest)] of the log's EV_EVENT_TAG events in a PCR."""
    out = []
    for e in log.find(pcr=pcr):
        tag, size = struct.unpack_from("<II", e.data, 0) if len(e.data) >= 8 else (None, 0)
        out.append((tag if e.type == 6 else None, e.data[8:8 + size], e.digests.get("sha256")))
    return out


def described_events(log, pcr):
    """[(text, sha256 digest)] of the events in a PCR: a tagged event's name and data, an
    EV_IPL event's description."""
    out = []
    for e in log.find(pcr=pcr):
        digest = e.digests.get("sha256")
        tagged = uki.tagged_event(e.data) if e.type == uki.EV_EVENT_TAG else None
        if tagged:
            tag, data = tagged
            name = TAG_NAMES.get(tag, f"tag {tag:#x}")
            shown = data.decode("utf-16-le", "replace").rstrip("\0") if tag == uki.PROFILE_EVENT_TAG else ""
            out.append((f"{name} {shown}".rstrip(), digest))
        elif e.type == uki.EV_IPL:
            out.append((repr(uki.ipl_description(e.data)), digest))
        else:
            out.append((f"event type {e.type:#x}", digest))
    return out
def graphics_line(kernel):
    """The frame buffer screen_info describes, as one line."""
    si = kernel.get1("screen_info", b"")
    if len(si) != 64 or si[0x0F] != 0x70:
        return "graphics: no EFI frame buffer"
    width, height, depth, base, size = struct.unpack_from("<HHHII", si, 0x12)
    (linelength,) = struct.unpack_from("<H", si, 0x24)
    red_size, red_pos, green_size, green_pos, blue_size, blue_pos = si[0x26:0x2C]
    high, = struct.unpack_from("<I", si, 0x3A)
    order = {16: "BGR", 0: "RGB"}.get(red_pos, f"red at {red_pos}") if depth == 32 else \
        f"red {red_size}@{red_pos} green {green_size}@{green_pos} blue {blue_size}@{blue_pos}"
    return (f"graphics: EFI frame buffer {width}x{height}, {depth} bits ({order}), {linelength} bytes a line, "
            f"{size} bytes at {high << 32 | base:#x}")


def event_log_lines(kernel):
    """The event-log table the kernel proper finds, and how it meets the firmware's
    final-events table."""
    header = kernel.get1("efi.event_log.header", b"")
    if len(header) != 9:
        return ["event-log table: none"]
    size, counted, fmt = struct.unpack("<IIB", header)
    name = {1: "TCG 1.2", 2: "crypto-agile"}.get(fmt, f"format {fmt}")
    lines = [f"event-log table: {size} bytes, {name}, final events counted: {counted} bytes"]
    log_bytes = kernel.bytes("efi.event_log.log") if "efi.event_log.log.chunk" in kernel else b""
    try:
        log = tcg_log.EventLog(log_bytes)
    except tcg_log.LogError as e:
        return lines + [f"  the copy does not parse: {e}"]
    lines.append(f"  {len(log.events)} events after the header, {len(log.find(pcr=PCR_INITRD_AND_OPTIONS))} "
                 f"of them in PCR 9, banks {', '.join(log.banks)}")
    if "efi.final_events.table.chunk" in kernel:
        table = kernel.bytes("efi.final_events.table")
        final = tcg_log.parse_records(table, 16, log.spec_id.digest_sizes, kernel.get1("efi.final_events.count"))
        tail = log_bytes[size - counted:] == table[16:16 + counted]
        lines.append(f"  the firmware's final-events table holds {len(final)} events; the copy's last {counted} "
                     f"bytes {'are' if tail else 'are NOT'} its first ones")
    return lines


def archives(members):
    """The members of an initrd's concatenated archives, one list per archive, each ending
    with its end record: [[(name, mode, size)]]."""
    out, current = [], []
    for m in members:
        name = m.get("name", b"").rstrip(b"\0").decode("ascii", "replace")
        current.append((name, m.get("mode", 0), m.get("size", 0)))
        if name == "TRAILER!!!":
            out.append(current)
            current = []
    return out + ([current] if current else [])


def archive_title(archive):
    """What an archive is: a sidecar or embedded-file archive of the UKI stub by its
    directory below ".extra", else the archive's first member."""
    names = [name for name, _mode, _size in archive if name != "TRAILER!!!"]
    sidecars = {".extra/credentials": "credentials (sidecar)", ".extra/global_credentials": "global credentials "
                "(sidecar)", ".extra/sysext": "system extensions (sidecar)",
                ".extra/confext": "configuration extensions (sidecar)"}
    for name in names:
        if name in sidecars:
            return sidecars[name]
    if len(names) == 2 and names[0] == ".extra":
        return f"embedded file {names[1]}"
    return f"{len(names)} members from {names[0]}" if names else "empty"


def summary(kernel, launcher=None):
    """What the kernel proper received, as readable lines."""
    g = kernel.get1
    lines = []
    cmdline = kernel.bytes("cmdline") if "cmdline.chunk" in kernel or "cmdline" in kernel else b""
    text = cmdline.decode("utf-8", "replace")
    shown = text if len(text) <= 160 else f"{text[:100]} ... {text[-40:]}"
    lines.append(f"command line ({len(cmdline)} bytes of UTF-8): {shown}")
    if g("initrd.present"):
        lines.append(f"initrd: {g('initrd.size')} bytes at {g('initrd.addr'):#x}, sha256 {g('initrd.sha256').hex()}")
        for i, archive in enumerate(archives(kernel.records("initrd.member"))):
            lines.append(f"  archive {i}: {archive_title(archive)}")
            for name, mode, size in archive:
                lines.append(f"    {mode:06o} {size:9d}  {name}")
        table = initrd_table(kernel)
        lines.append("  initrd table: " + (f"base {table[0]:#x}, size {table[1]}" if table else "none"))
    else:
        lines.append("initrd: none")
    phys, delta = g("phys.base", 0), g("reloc.delta", 0)
    flag = "set" if g("hdr.loadflags", 0) & KASLR_FLAG else "clear"
    lines.append(f"placement: physical {phys:#x}, virtual {0xFFFFFFFF80000000 + PLACEMENT_LOW + delta:#x} "
                 f"(offset {delta:#x} from the link address), KASLR_FLAG {flag}")
    e820 = kernel.records("e820")
    usable = sum(r["length"] for r in e820 if r["type"] == 1)
    lines.append(f"e820: {len(e820)} records, {usable // MIB} MiB usable RAM")
    for r in e820:
        lines.append(f"  {r['base']:#014x}-{r['base'] + r['length'] - 1:#014x} type {r['type']}")
    seed = random_seed(kernel)
    lines.append("random-seed table: " + ("none" if seed is None else f"{len(seed)} bytes"))
    lines.append(graphics_line(kernel))
    lines += event_log_lines(kernel)
    lines.append(f"paging: {5 if g('cpu.cr4', 0) & CR4_LA57 else 4} levels")
    secure_boot = {0: "unset", 1: "unknown", 2: "disabled", 3: "enabled"}.get(g("bp.secure_boot"), "?")
    lines.append(f"secure boot: {secure_boot}; the kernel's own checks: {'passed' if g('verdict') == 1 else 'FAILED'}")
    if launcher is not None and "tcg2.log.chunk" in launcher:
        log = rig.tpm_event_log(launcher)
        tpm = rig.tpm_pcrs(launcher, "sha256")
        for pcr, what in MEASURED_PCRS:
            lines.append(f"PCR {pcr}, {what}:")
            for text, digest in described_events(log, pcr):
                lines.append(f"  {text}: sha256 {digest.hex() if digest else '-'}")
            replay = log.replay("sha256").get(pcr)
            agree = "equals" if replay == tpm.get(pcr) else "DIFFERS FROM"
            lines.append(f"  PCR {pcr} replayed from the log {agree} the TPM's: {tpm.get(pcr, b'').hex()}")
    return lines


def screen_lines(kernel, cols=80):
    """The VGA text screen's lines as the test kernel proper reports them (none when
    screen_info describes no text screen), trailing blanks cut."""
    chars = (kernel.bytes("vga.text") if "vga.text.chunk" in kernel else b"").decode("ascii", "replace")
    return [chars[i:i + cols].rstrip() for i in range(0, len(chars), cols)]


def check_placement(c, label, kernel, randomised, fixed_at=None, where="where the entry chose",
                    span=2 * MIB):
    """The kernel proper's placement, whichever road it came: physically 2 MiB-aligned
    from 16 MiB; randomised, KASLR_FLAG set and a virtual offset of 2 MiB steps that
    keeps its span inside the kernel mapping area; fixed, KASLR_FLAG clear, at its link
    address and physically at fixed_at (where names that place). Returns (phys, delta)."""
    g = kernel.get1
    phys, delta, flags = g("phys.base", 0), g("reloc.delta", -1), g("hdr.loadflags", 0)
    c.true(f"{label}: physical placement 2 MiB-aligned from 16 MiB", phys >= PLACEMENT_LOW and phys % (2 * MIB) == 0,
           f"{phys:#x}")
    if randomised:
        c.equal(f"{label}: KASLR_FLAG is set", flags & KASLR_FLAG, KASLR_FLAG)
        c.true(f"{label}: the virtual offset is a 2 MiB step that keeps the kernel in its area",
               delta % (2 * MIB) == 0 and 0 <= delta <= VIRTUAL_AREA - span, f"{delta:#x} (span {span:#x})")
    else:
        c.equal(f"{label}: KASLR_FLAG is clear", flags & KASLR_FLAG, 0)
        c.equal(f"{label}: the virtual placement is the link address", delta, 0)
        c.equal(f"{label}: the physical placement is {where}", phys, fixed_at)
    return phys, delta


def sha256(data):
    return hashlib.sha256(data).digest()
