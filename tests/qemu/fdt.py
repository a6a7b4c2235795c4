"""Flattened devicetree blobs for test images: a header, an empty reservation map, the
structure block and the strings block, laid out as devicetree compilers do."""
import struct

MAGIC = 0xD00DFEED
BOOT_CPUID_OFFSET = 0x1C
BEGIN_NODE, END_NODE, PROP, END = 1, 2, 3, 9


def _pad4(data):
    return data + bytes(-len(data) % 4)


def blob(compatible, model, extra_nodes=()):
    """A root node with its "compatible" strings first, a "model" and empty child nodes."""
    strings = b""
    offsets = {}

    def name_offset(name):
        nonlocal strings
        if name not in offsets:
            offsets[name] = len(strings)
            strings += name.encode("ascii") + b"\0"
        return offsets[name]

    def prop(name, value):
        return struct.pack(">III", PROP, len(value), name_offset(name)) + _pad4(value)

    structure = struct.pack(">I", BEGIN_NODE) + _pad4(b"\0")
    structure += prop("compatible", b"".join(s.encode("ascii") + b"\0" for s in compatible))
    structure += prop("model", model.encode("ascii") + b"\0")
    for node in extra_nodes:
        structure += struct.pack(">I", BEGIN_NODE) + _pad4(node.encode("ascii") + b"\0") + struct.pack(">I", END_NODE)
    structure += struct.pack(">II", END_NODE, END)
    header_size, reservations = 40, 16
    off_struct = header_size + reservations
    off_strings = off_struct + len(structure)
    total = off_strings + len(strings)
    header = struct.pack(">10I", MAGIC, total, off_struct, off_strings, header_size, 17, 16, 0, len(strings),
                         len(structure))
    return header + bytes(reservations) + structure + strings


def with_boot_cpuid(data, value):
    """The blob with its header's boot_cpuid_phys replaced, as a fix-up stamps it."""
    return data[:BOOT_CPUID_OFFSET] + struct.pack(">I", value) + data[BOOT_CPUID_OFFSET + 4:]
