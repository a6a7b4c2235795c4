"""PE/COFF facts the tests compare with what firmware measured."""
import hashlib
import struct


def authenticode_digest(data, algorithm="sha256"):
    """The image hash that firmware extends for a loaded PE image: the headers without the
    checksum and the certificate-table entry, the sections in file order, then any bytes
    behind them that are not the certificate table."""
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    if data[:2] != b"MZ" or data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE image")
    coff = pe + 4
    sections, = struct.unpack_from("<H", data, coff + 2)
    optional_size, = struct.unpack_from("<H", data, coff + 16)
    opt = coff + 20
    magic, = struct.unpack_from("<H", data, opt)
    directories = opt + (112 if magic == 0x20B else 96)
    checksum = opt + 64
    cert_entry = directories + 4 * 8
    size_of_headers, = struct.unpack_from("<I", data, opt + 60)
    _cert_offset, cert_size = struct.unpack_from("<II", data, cert_entry)

    h = hashlib.new(algorithm)
    h.update(data[:checksum])
    h.update(data[checksum + 4:cert_entry])
    h.update(data[cert_entry + 8:size_of_headers])
    table = opt + optional_size
    raw = []
    for i in range(sections):
        size, offset = struct.unpack_from("<II", data, table + 40 * i + 16)
        if size:
            raw.append((offset, size))
    hashed = size_of_headers
    for offset, size in sorted(raw):
        h.update(data[offset:offset + size])
        hashed += size
    if len(data) > hashed + cert_size:
        h.update(data[hashed:len(data) - cert_size])
    return h.digest()
