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
