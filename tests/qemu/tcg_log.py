"""Reader of TPM 2.0 event logs in the crypto-agile format, with PCR replay.

A log starts with a TCG_PCR_EVENT header record whose event data is the
"Spec ID Event03" structure (the digest algorithms and their sizes), followed by
TCG_PCR_EVENT2 records: PCR index, event type, a list of (algorithm, digest) pairs and
the event data. The final-events table (after GetEventLog was first called) carries
more TCG_PCR_EVENT2 records behind a 16-byte head.
"""
import hashlib
import struct
import uuid
from dataclasses import dataclass

ALGORITHMS = {0x0004: "sha1", 0x000B: "sha256", 0x000C: "sha384", 0x000D: "sha512", 0x0012: "sm3_256"}

EV_PREBOOT_CERT = 0x0
EV_POST_CODE = 0x1
EV_NO_ACTION = 0x3
EV_SEPARATOR = 0x4
EV_ACTION = 0x5
EV_EVENT_TAG = 0x6
EV_S_CRTM_CONTENTS = 0x7
EV_S_CRTM_VERSION = 0x8
EV_PLATFORM_CONFIG_FLAGS = 0xA
EV_IPL = 0xD
EV_EFI_EVENT_BASE = 0x80000000
EV_EFI_VARIABLE_DRIVER_CONFIG = 0x80000001
EV_EFI_VARIABLE_BOOT = 0x80000002
EV_EFI_BOOT_SERVICES_APPLICATION = 0x80000003
EV_EFI_BOOT_SERVICES_DRIVER = 0x80000004
EV_EFI_ACTION = 0x80000007
EV_EFI_PLATFORM_FIRMWARE_BLOB = 0x80000008
EV_EFI_HANDOFF_TABLES = 0x80000009
EV_EFI_VARIABLE_AUTHORITY = 0x800000E0

SPEC_ID_SIGNATURE = b"Spec ID Event03\0"
STARTUP_LOCALITY_SIGNATURE = b"StartupLocality\0"


class LogError(ValueError):
    pass


def reset_value(pcr, size):
    """A PCR's value before its first extension: PCRs 17 to 22 hold all ones until a
    dynamic root of trust resets them, the others zero."""
    return b"\xff" * size if 17 <= pcr <= 22 else bytes(size)


@dataclass
class Event:
    pcr: int
    type: int
    digests: dict   # algorithm name -> digest bytes
    data: bytes
    offset: int     # of the record, in the log or final-events table it came from


@dataclass
class SpecId:
    platform_class: int
    version: tuple  # (major, minor, errata)
    uintn_size: int
    digest_sizes: dict  # algorithm id -> digest size


def _unpack(fmt, data, off):
    size = struct.calcsize(fmt)
    if off < 0 or off + size > len(data):
        raise LogError(f"record runs past the end at offset {off}")
    return struct.unpack_from(fmt, data, off)


def variable_event(data):
    """(vendor GUID, name, value) of a variable measurement's UEFI_VARIABLE_DATA."""
    guid, name_units, size = _unpack("<16sQQ", data, 0)
    name_end = 32 + 2 * name_units
    if name_end + size > len(data):
        raise LogError("variable event runs past its data")
    return uuid.UUID(bytes_le=guid), data[32:name_end].decode("utf-16-le"), data[name_end:name_end + size]


def parse_spec_id(data):
    """The header record's event data."""
    if len(data) < 28 or data[:16] != SPEC_ID_SIGNATURE:
        raise LogError("not a crypto-agile log: no Spec ID Event03 header")
    platform_class, minor, major, errata, uintn_size, count = _unpack("<IBBBBI", data, 16)
    sizes = {}
    for i in range(count):
        alg, size = _unpack("<HH", data, 28 + 4 * i)
        sizes[alg] = size
    return SpecId(platform_class, (major, minor, errata), uintn_size, sizes)


def parse_records(data, off, digest_sizes, count=None):
    """TCG_PCR_EVENT2 records from off to the end of data (or count of them)."""
    events = []
    while (count is None and off < len(data)) or (count is not None and len(events) < count):
        start = off
        pcr, type_, n = _unpack("<III", data, off)
        off += 12
        digests = {}
        for _ in range(n):
            (alg,) = _unpack("<H", data, off)
            if alg not in digest_sizes:
                raise LogError(f"record at {start}: algorithm {alg:#x} is not in the header")
            size = digest_sizes[alg]
            if off + 2 + size > len(data):
                raise LogError(f"record at {start}: digest runs past the end")
            digests[ALGORITHMS.get(alg, f"{alg:#06x}")] = data[off + 2:off + 2 + size]
            off += 2 + size
        (event_size,) = _unpack("<I", data, off)
        off += 4
        if off + event_size > len(data):
            raise LogError(f"record at {start}: event data runs past the end")
        events.append(Event(pcr, type_, digests, data[off:off + event_size], start))
        off += event_size
    return events


class EventLog:
    """A parsed log: .spec_id, .header (the TCG_PCR_EVENT record) and .events."""

    def __init__(self, log, final_events=None, final_skip=0):
        """log: the bytes of the log; final_events: the final-events table (16-byte head
        and records), of which the first final_skip records are already in the log."""
        pcr, type_, _digest, size = _unpack("<II20sI", log, 0)
        if type_ != EV_NO_ACTION or 32 + size > len(log):
            raise LogError("bad header record")
        self.header = Event(pcr, type_, {}, log[32:32 + size], 0)
        self.spec_id = parse_spec_id(self.header.data)
        self.events = parse_records(log, 32 + size, self.spec_id.digest_sizes)
        if final_events:
            _version, count = _unpack("<QQ", final_events, 0)
            final = parse_records(final_events, 16, self.spec_id.digest_sizes, count)
            self.events += final[final_skip:]

    @property
    def banks(self):
        return [ALGORITHMS.get(a, f"{a:#06x}") for a in self.spec_id.digest_sizes]

    def replay(self, bank="sha256"):
        """PCR index -> value after extending every measured event's digest of the bank
        into the PCR's reset value."""
        size = hashlib.new(bank).digest_size
        pcrs = {}
        locality = 0
        for e in self.events:
            if e.type == EV_NO_ACTION:
                if e.data.startswith(STARTUP_LOCALITY_SIGNATURE) and len(e.data) > 16:
                    locality = e.data[16]
                continue
            if bank not in e.digests:
                raise LogError(f"event at {e.offset} has no {bank} digest")
            if e.pcr not in pcrs:
                initial = bytearray(reset_value(e.pcr, size))
                if e.pcr == 0:
                    initial[-1] = locality
                pcrs[e.pcr] = bytes(initial)
            pcrs[e.pcr] = hashlib.new(bank, pcrs[e.pcr] + e.digests[bank]).digest()
        return pcrs

    def expected(self, bank, pcrs):
        """PCR index -> value for each index in pcrs: the replay of its events, or its
        reset value when the log holds none for it."""
        replayed = self.replay(bank)
        size = hashlib.new(bank).digest_size
        return {i: replayed.get(i, reset_value(i, size)) for i in pcrs}

    def find(self, pcr=None, type=None):
        return [e for e in self.events if (pcr is None or e.pcr == pcr) and (type is None or e.type == type)]

