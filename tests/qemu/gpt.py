"""GUID partition tables for the rig's disk images, any logical sector size.

Writes the protective MBR, the primary header and entry array and their backup copies
at the end of the disk, as firmware expects to find them.
"""
import struct
import uuid
import zlib
from dataclasses import dataclass, field

ESP_TYPE = uuid.UUID("c12a7328-f81f-11d2-ba4b-00a0c93ec93b")
LINUX_DATA_TYPE = uuid.UUID("0fc63daf-8483-4772-8e79-3d69d8477de4")
XBOOTLDR_TYPE = uuid.UUID("bc13c2ff-59e6-4262-a352-b275fd6f7172")

ENTRY_COUNT = 128
ENTRY_SIZE = 128
HEADER_SIZE = 92
ALIGNMENT = 1024 * 1024


@dataclass
class Partition:
    """One partition; first_lba and last_lba are filled in by write_gpt."""
    size: int                      # bytes, a multiple of the sector size
    type_guid: uuid.UUID = LINUX_DATA_TYPE
    name: str = ""
    guid: uuid.UUID = field(default_factory=uuid.uuid4)
    attributes: int = 0
    first_lba: int = 0
    last_lba: int = 0

    def offset(self, sector_size):
        return self.first_lba * sector_size


def _header(sector_size, disk_guid, my_lba, alternate_lba, first_usable, last_usable, entries_lba, entries_crc):
    fields = struct.pack("<8sIIIIQQQQ16sQIII", b"EFI PART", 0x00010000, HEADER_SIZE, 0, 0,
                         my_lba, alternate_lba, first_usable, last_usable, disk_guid.bytes_le,
                         entries_lba, ENTRY_COUNT, ENTRY_SIZE, entries_crc)
    crc = zlib.crc32(fields)
    fields = fields[:16] + struct.pack("<I", crc) + fields[20:]
    return fields + bytes(sector_size - HEADER_SIZE)


def _protective_mbr(sector_size, total_sectors):
    mbr = bytearray(sector_size)
    size = min(total_sectors - 1, 0xFFFFFFFF)
    mbr[446:462] = struct.pack("<B3sB3sII", 0, b"\x00\x02\x00", 0xEE, b"\xff\xff\xff", 1, size)
    mbr[510:512] = b"\x55\xaa"
    return bytes(mbr)


def write_gpt(path, disk_size, sector_size, partitions, disk_guid=None):
    """Lays the partitions out in order, each on a 1 MiB boundary, and writes the tables
    into the (already sized) image file at path."""
    if len(partitions) > ENTRY_COUNT:
        raise ValueError(f"at most {ENTRY_COUNT} partitions")
    disk_guid = disk_guid or uuid.uuid4()
    total = disk_size // sector_size
    entry_sectors = ENTRY_COUNT * ENTRY_SIZE // sector_size
    first_usable = 2 + entry_sectors
    last_usable = total - 1 - entry_sectors - 1
    align = ALIGNMENT // sector_size
    lba = align
    for p in partitions:
        if p.size % sector_size:
            raise ValueError(f"partition {p.name!r}: size is not a multiple of {sector_size}")
        p.first_lba = lba
        p.last_lba = lba + p.size // sector_size - 1
        if p.last_lba > last_usable:
            raise ValueError(f"partition {p.name!r} does not fit on the disk")
        lba = -(-(p.last_lba + 1) // align) * align

    entries = bytearray(ENTRY_COUNT * ENTRY_SIZE)
    for i, p in enumerate(partitions):
        name = p.name.encode("utf-16-le")[:72].ljust(72, b"\0")
        entries[i * ENTRY_SIZE:(i + 1) * ENTRY_SIZE] = struct.pack(
            "<16s16sQQQ72s", p.type_guid.bytes_le, p.guid.bytes_le, p.first_lba, p.last_lba, p.attributes, name)
    entries_crc = zlib.crc32(entries)
    backup_entries_lba = total - 1 - entry_sectors

    with open(path, "r+b") as f:
        f.seek(0)
        f.write(_protective_mbr(sector_size, total))
        f.write(_header(sector_size, disk_guid, 1, total - 1, first_usable, last_usable, 2, entries_crc))
        f.write(entries)
        f.seek(backup_entries_lba * sector_size)
        f.write(entries)
        f.write(_header(sector_size, disk_guid, total - 1, 1, first_usable, last_usable, backup_entries_lba,
                        entries_crc))
    return disk_guid
