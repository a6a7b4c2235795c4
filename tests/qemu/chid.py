"""Computer hardware IDs, computed here independently of the stub: name-based UUIDs of
version 5 (RFC 4122, SHA-1) in the CHID namespace over SMBIOS strings as UTF-16LE,
joined by "&"; and the ".hwids" table that maps them to devicetree compatible strings."""
import hashlib
import struct
import uuid

NAMESPACE = uuid.UUID("70ffd812-4c7f-4c7d-0000-000000000000")
FIELDS = ["manufacturer", "family", "product_name", "product_sku", "baseboard_manufacturer", "baseboard_product"]
# CHID index -> the fields it is made of.
CHIDS = {
    3: FIELDS,
    4: FIELDS[:4],
    5: FIELDS[:3],
    6: ["manufacturer", "product_sku", "baseboard_manufacturer", "baseboard_product"],
    7: ["manufacturer", "product_sku"],
    8: ["manufacturer", "product_name", "baseboard_manufacturer", "baseboard_product"],
    9: ["manufacturer", "product_name"],
    10: ["manufacturer", "family", "baseboard_manufacturer", "baseboard_product"],
    11: ["manufacturer", "family"],
    13: ["manufacturer", "baseboard_manufacturer", "baseboard_product"],
}
DESCRIPTOR_DEVICETREE = 0x1000001C
RECORD = 28


def chid(index, strings):
    """CHID `index` of a machine whose SMBIOS strings (already as the firmware trims them)
    are in `strings`, a dict keyed by FIELDS; missing ones are empty."""
    name = "&".join(strings.get(f, "") for f in CHIDS[index]).encode("utf-16-le")
    digest = hashlib.sha1(NAMESPACE.bytes + name).digest()
    return uuid.UUID(bytes=digest[:16], version=5)


def hwids_table(records):
    """[(uuid, compatible string)] as ".hwids": the records, the end record, then the
    NUL-terminated strings each record's compatible_offset names."""
    strings_at = RECORD * (len(records) + 1)
    body, strings = b"", b""
    for chid_uuid, compatible in records:
        body += struct.pack("<I16sII", DESCRIPTOR_DEVICETREE, chid_uuid.bytes_le, 0, strings_at + len(strings))
        strings += compatible.encode("ascii") + b"\0"
    return body + bytes(RECORD) + strings
