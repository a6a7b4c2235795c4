"""What the UKI stub measures, computed on the host from the image file: its sections in
unified-section order (the base part with the selected profile over it, ".pcrsig" left
out), each as its name with a NUL and then its contents as loaded; and the PCR values
those measurements extend to."""
import hashlib
import struct

UNIFIED_SECTIONS = [".ovlan", ".osrel", ".cmdline", ".initrd", ".ucode", ".splash", ".dtb", ".uname", ".sbat",
                    ".pcrsig", ".pcrpkey", ".profile", ".dtbauto", ".hwids"]
PROFILE_BASE = 0xFFFFFFFF
PROFILE_EVENT_TAG = 0x13aed6db
EV_IPL = 13
EV_EVENT_TAG = 6
CMDLINE_EXTRA_KEY = "io.korvane.stub.kernel-cmdline-extra"


def section_table(image):
    """[(name, contents as loaded)] of a PE image in table order: VirtualSize bytes, the
    raw data and zeros behind it where the raw data is shorter."""
    if image[:2] != b"MZ":
        raise ValueError("not a PE image")
    (pe,) = struct.unpack_from("<I", image, 0x3C)
    if image[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE image")
    count, = struct.unpack_from("<H", image, pe + 6)
    optional_size, = struct.unpack_from("<H", image, pe + 20)
    table = pe + 24 + optional_size
    out = []
    for i in range(count):
        raw_name, vsize, _vaddr, raw_size, raw_ptr = struct.unpack_from("<8sIIII", image, table + 40 * i)
        name = raw_name.rstrip(b"\0").decode("ascii")
        data = image[raw_ptr:raw_ptr + min(vsize, raw_size)]
        out.append((name, data + bytes(vsize - len(data))))
    return out


def profile_sections(image, profile=0):
    """The unified sections the stub finds for a profile: {name: contents}."""
    table = section_table(image)
    starts = [i for i, (name, _) in enumerate(table) if name == ".profile"]
    parts = [table[:starts[0] if starts else len(table)]]
    if profile != PROFILE_BASE and profile < len(starts):
        end = starts[profile + 1] if profile + 1 < len(starts) else len(table)
        parts.append(table[starts[profile]:end])
    elif profile not in (0, PROFILE_BASE):
        raise ValueError(f"no profile {profile}")
    found = {}
    for part in parts:
        seen = {}
        for name, data in part:
            if name in UNIFIED_SECTIONS and data and name not in seen:
                seen[name] = data
        found.update(seen)
    return found


def measured_sections(image, profile=0):
    """[(name, contents)] in the order the stub measures them into PCR 11."""
    found = profile_sections(image, profile)
    return [(name, found[name]) for name in UNIFIED_SECTIONS if name in found and name != ".pcrsig"]


def pcr11_data(image, profile=0):
    """The buffers the stub hashes into PCR 11, in order, with their descriptions."""
    out = []
    for name, data in measured_sections(image, profile):
        out.append((name, name.encode("ascii") + b"\0"))
        out.append((name, data))
    return out


def extend(value, data, bank="sha256"):
    return hashlib.new(bank, value + hashlib.new(bank, data).digest()).digest()


def replay(buffers, bank="sha256", start=None):
    """The PCR after extending each buffer's digest in turn, from start (the reset value)."""
    value = start if start is not None else bytes(hashlib.new(bank).digest_size)
    for data in buffers:
        value = extend(value, data, bank)
    return value


def ucs2z(text):
    return (text + "\0").encode("utf-16-le")


def ipl_description(event_data):
    """The text of an EV_IPL event's UCS-2 description with its NUL, or None when the
    data is not that."""
    if len(event_data) < 2 or len(event_data) % 2 or event_data[-2:] != b"\0\0":
        return None
    return event_data[:-2].decode("utf-16-le", "replace")


def tagged_event(event_data):
    """(tag, data) of an EV_EVENT_TAG event's data, or None when it is malformed."""
    if len(event_data) < 8:
        return None
    tag, size = struct.unpack_from("<II", event_data, 0)
    if size != len(event_data) - 8:
        return None
    return tag, event_data[8:]
