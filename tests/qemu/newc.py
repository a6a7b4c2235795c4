"""newc ("070701") cpio archives for test initrds, written on the host."""
import stat

TRAILER = "TRAILER!!!"


def _align4(data):
    return data + bytes(-len(data) % 4)


def newc_archive(members, start_inode=1):
    """members: [(name, mode, data)], a directory with data b"". Ends with the trailer."""
    out = b""
    entries = list(members) + [(TRAILER, 0, b"")]
    for i, (name, mode, data) in enumerate(entries):
        raw_name = name.encode() + b"\0"
        inode = 0 if name == TRAILER else start_inode + i
        nlink = 2 if stat.S_ISDIR(mode) else 1
        fields = [inode, mode, 0, 0, nlink, 0, len(data), 0, 0, 0, 0, len(raw_name), 0]
        header = b"070701" + b"".join(b"%08X" % f for f in fields)
        out += _align4(header + raw_name) + _align4(data)
    return out


def member_list(members):
    """What a reader reports for newc_archive(members): (name, mode, size), trailer included."""
    return [(name, mode, len(data)) for name, mode, data in members] + [(TRAILER, 0, 0)]


# The UKI stub's own archives: lower-case hexadecimal, a link count of 1 for directories
# too, nothing recorded but names, modes and sizes, and its fixed end record (with its
# upper-case "B").
STUB_TRAILER = (b"070701" + b"00000000" * 4 + b"00000001" + b"00000000" * 6 + b"0000000B" + b"00000000" +
                b"TRAILER!!!\0" + bytes(3))


def _stub_entry(inode, mode, name, data):
    raw_name = name.encode() + b"\0"
    fields = [inode, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(raw_name), 0]
    return _align4(b"070701" + b"".join(b"%08x" % f for f in fields) + raw_name) + _align4(data)


def stub_archive(prefix, dir_mode, file_mode, files):
    """What the stub packs below prefix: a directory (0555) for each leading component,
    prefix itself with dir_mode, then each (name, data) of files, in the order given,
    as prefix/name with file_mode; inodes count from 1."""
    dirs = [prefix[:i] for i, ch in enumerate(prefix) if ch == "/" and i > 0 and prefix[i - 1] != "/"]
    entries = [(d, stat.S_IFDIR | 0o555, b"") for d in dirs] + [(prefix, stat.S_IFDIR | dir_mode, b"")]
    entries += [(f"{prefix}/{name}", stat.S_IFREG | file_mode, data) for name, data in files]
    return b"".join(_stub_entry(i + 1, mode, name, data) for i, (name, mode, data) in enumerate(entries)) + \
        STUB_TRAILER


def embedded_archive(name, data):
    """The stub's archive of one embedded section: ".extra/<name>", read-only."""
    return stub_archive(".extra", 0o555, 0o444, [(name, data)])
