"""The road firmware -> korvane-stub -> ovlan -> test kernel, as the main job and its
QEMU tests take it: assembling a UKI with korvane-uki, what the kernel proper should
receive from it, and a readable account of what it did receive."""
import hashlib
import struct
import subprocess

import rig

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
TAG_NAMES = {INITRD_TAG: "Ovlan initrd", LOAD_OPTIONS_TAG: "LOADED_IMAGE::LoadOptions"}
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
        for m in kernel.records("initrd.member"):
            name = m.get("name", b"").rstrip(b"\0").decode("ascii", "replace")
            lines.append(f"  {m.get('mode', 0):06o} {m.get('size', 0):9d}  {name}")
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
    lines.append(f"paging: {5 if g('cpu.cr4', 0) & CR4_LA57 else 4} levels")
    secure_boot = {0: "unset", 1: "unknown", 2: "disabled", 3: "enabled"}.get(g("bp.secure_boot"), "?")
    lines.append(f"secure boot: {secure_boot}; the kernel's own checks: {'passed' if g('verdict') == 1 else 'FAILED'}")
    if launcher is not None and "tcg2.log.chunk" in launcher:
        log = rig.tpm_event_log(launcher)
        tpm = rig.tpm_pcrs(launcher, "sha256")
        lines.append("PCR 9 events measured by the kernel image:")
        for tag, data, digest in tagged_events(log):
            name = TAG_NAMES.get(tag, f"tag {tag}")
            lines.append(f"  {name}: sha256 {digest.hex() if digest else '-'}")
        replay = log.replay("sha256").get(PCR_INITRD_AND_OPTIONS)
        agree = "equals" if replay == tpm.get(PCR_INITRD_AND_OPTIONS) else "DIFFERS FROM"
        lines.append(f"  PCR 9 replayed from the log {agree} the TPM's: {tpm.get(PCR_INITRD_AND_OPTIONS, b'').hex()}")
    return lines


def sha256(data):
    return hashlib.sha256(data).digest()
